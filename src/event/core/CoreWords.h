// The words that the parts of a queue's core share: the inbox, the count of early refusals, the
// book of deferred answers, the node pool, the queue lock, the real-time channels, the
// states of the pending events and the one in delivery (event/core/EventStates.h), the
// stop request and the count of searching posters, each on the cache line of those who
// write it. The parts (Intake, EventRemoval, DrainWait, LoopPass, LoopIdle, Deliverer,
// QueueShutdown) are stateless and take these words by reference; QueueCore
// (event/core/QueueCore.h), which derives from this, owns them and wires the parts.
//
// Who writes what is said at each word below; the rules by which the parts meet are
// QueueCore's (event/core/QueueCore.h). Traits is the core's.
#pragma once

#include <cstdint>

#include "event/core/DeferredReply.h"
#include "event/core/EventStates.h"
#include "event/core/Inbox.h"
#include "platform/ThreadAnnotations.h"

namespace zoraudio::event {

template <typename Traits>
struct CoreWords {
    using Node = typename Traits::Node;
    using ReplyBook = BasicReplyBook<Traits>;
    template <typename T>
    using Atomic = typename Traits::template Atomic<T>;

    CoreWords() = default;
    CoreWords(const CoreWords&) = delete;
    CoreWords& operator=(const CoreWords&) = delete;

    // What posters write, on a cache line of their own: the inbox, and the count of the
    // posts refused before they took a node (relaxed: a statistic, read on its own;
    // rare, so it may share the line). The pool counts every other post.
    alignas(Traits::kCacheLineBytes) Inbox<Node, Traits> inbox;
    Atomic<uint64_t> earlyRefusals{0};
    // The outstanding deferred answers (event/core/DeferredReply.h), made at the first
    // deferral: the loop's thread's (see Deliverer::defer()), then the destructor's. On the
    // posters' line, which has room for it: written once, read only as a delivery defers and as the
    // queue goes, it costs the posters nothing.
    ReplyBook* replyBook = nullptr;
    alignas(Traits::kCacheLineBytes) typename Traits::Pool pool;

    alignas(Traits::kCacheLineBytes) typename Traits::Mutex queueLock;
    // The real-time posters' channels (event/realtime/RealtimeChannels.h).
    typename Traits::Channels channels GUARDED_BY(queueLock);
    // The pending list, the delivery in progress and the waiting drainers, changed only
    // through its transitions (event/core/EventStates.h).
    EventStates<Traits> states GUARDED_BY(queueLock){inbox, pool, channels};
    // Set by stop() (release, under queueLock) and read by the loop (acquire) before
    // the first pass, after every pass and, under queueLock, before it sleeps.
    Atomic<bool> stopRequested{false};
    // Timed-out synchronous posters that are looking for their event in the queue.
    // Raised under the poster's waiter lock while its event is pending, so that the
    // destructor, which settles every pending waiter under that lock first, sees it;
    // lowered (release) as the poster's last touch of the queue; the destructor waits
    // (acquire) until it is back to zero.
    Atomic<uint32_t> searchingPosters{0};
};

}  // namespace zoraudio::event
