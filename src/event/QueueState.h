// The state that the rooms of the event queue share, and the rules they keep.
//
//   EventQueue.cpp     construction, destruction, start and stop, accessors, settings
//   Posting.cpp        posting, the duplicate check, removal, a timed-out poster
//   DispatchLoop.*     the loop on the queue's own thread, as named steps
//   QueueReport.cpp    dump() and the statistics line
//   DeliveryLatency.*  the loop's latency recorder; NodeList.*, NodePool.*, Inbox.h,
//                      SyncWaiter.h the pieces they are built of
//
// Hand-off: posters publish nodes to the inbox (event/Inbox.h) without a lock; the
// loop, and whoever else must see everything pending (a unique post, a removal, a
// count, a timed-out poster, dump()), takes the whole inbox under `queueLock` and
// merges it into the pending list in posting order. The loop announces its sleep to
// the inbox while it still holds `queueLock`, so nothing merged by someone else can
// slip past that announcement; a poster that finds the loop asleep wakes it.
//
// Locks:
//   queueLock          the pending list, the state, the thread and its id
//   a pool stripe's    one stripe's free nodes: posters' allocations only
//   a SyncWaiter's     one synchronous poster's wait (event/SyncWaiter.h)
//   the priority's     the remembered priority (platform/Scheduling.h); never held
//                      together with queueLock
// No lock of the queue is held while a handler runs or while a reference to a handler
// or event is dropped. Once queueLock is released, a call touches nothing of the queue
// that could be gone: a handler may destroy the queue as soon as an event is delivered
// (what a call took out is let go after the unlock, see event/Detached.h), unless the
// destructor waits for the call (a waker, a timed-out poster).
//
// Clocks: due times, the loop's wait and response times are measured on the
// monotonic clock, so stepping the time of day neither holds nor hurries events; the
// start time that the statistics show is wall-clock time.
//
// Latency: the loop alone records each delivery (event/DeliveryLatency.h). The
// response is counted when the event is taken; the run ends with the clock read of
// the loop's next pass, or, for a synchronous post, with a read of its own before the
// poster is released. A delivery is also a trace section, when traced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "event/DeliveryLatency.h"
#include "event/Detached.h"
#include "event/NodeList.h"
#include "event/NodePool.h"
#include "event/RefusalReporter.h"
#include "event/SyncWaiter.h"
#include "event/SystemInboxTraits.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/Scheduling.h"
#include "platform/Thread.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio {

namespace event {

inline constexpr const char* kQueueTag = "ZOREventQ";

// The dispatch loop's own record, on the loop thread's stack. When the last
// reference to a queue goes on the queue's own thread (inside onEvent, or when
// the loop drops a handler or event that owned the queue), the destructor marks
// it and clears `queue`, and the loop leaves without touching the freed queue. It
// also tells a post that it runs on the queue's own thread; once the queue is gone
// it names no queue, so a queue made later at the same address is not mistaken
// for it.
struct LoopFrame {
    const EventQueue* queue;
    bool queueDestroyed;
};
// The frame of the loop that runs on this thread, or null.
extern thread_local LoopFrame* tLoopFrame;

inline bool onLoopThreadOf(const EventQueue* queue) {
    return tLoopFrame != nullptr && tLoopFrame->queue == queue;
}

}  // namespace event

#define QLOGD(level, ...) \
    ZOR_LOGD(platform::kModuleEventQueue, level, event::kQueueTag, __VA_ARGS__)

// Hidden: nothing of it belongs to the library's exported interface. The padding
// that the analyzer reports is the cache-line alignment of the members, on purpose.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct __attribute__((visibility("hidden"))) EventQueue::Impl {
    // `queueName` is the queue's own, which outlives this state.
    explicit Impl(const std::string& queueName)
        : depthCounterName(queueName + " pending"),
          priority(event::kQueueTag, "queue (" + queueName + ")"),
          latency(queueName) {}

    // Counters of Stats that the loop writes (a relaxed load and store: one writer,
    // no read-modify-write needed) and getStats() reads; relaxed ordering is enough
    // since each value is a snapshot on its own.
    struct Counters {
        std::atomic<uint64_t> startTimeUs{0};
        std::atomic<uint64_t> wakeups{0};
        std::atomic<uint64_t> responseSumMs{0};
        std::atomic<uint64_t> worstResponseMs{0};
    };
    static void add(std::atomic<uint64_t>& counter, uint64_t amount) {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

    // --- Posting.cpp ---
    // Hands `node`, filled but for its references, to the loop: into the inbox, or for
    // a unique post into the pending list unless a pending event has its id (then the
    // node goes back to the pool and the references go at the return). Wakes the
    // loop if it sleeps. Any thread, without the queue lock; touches nothing of the
    // queue once the node may have been delivered, but for its waking.
    void publish(event::Node* node, std::shared_ptr<Event> event,
                 std::weak_ptr<EventHandler> handler) EXCLUDES(queueLock);
    // A post for which no node could be had: logged without flooding. Returns
    // ZOR_NO_MEMORY.
    ZORStatus refuseForMemory(const std::string& queueName);
    // Moves every node of the inbox into the pending list, in posting order.
    // Returns whether there was any.
    bool mergeInboxLocked() REQUIRES(queueLock);
    // How many pending nodes `matches` accepts.
    template <typename Match>
    size_t countPendingLocked(Match&& matches) const REQUIRES(queueLock);
    // Unlinks the pending nodes that `matches` accepts, takes what they hold into
    // `out` (which has room for them) and gives them back to the pool.
    template <typename Match>
    void detachPendingLocked(Match&& matches, event::DetachedList& out) REQUIRES(queueLock);
    // The destructor only, which nothing else can free meanwhile: releases the
    // posters of `nodes` with `result`, drops their references and recycles them.
    // Without the queue lock.
    void discard(event::Node* nodes, ZORStatus result) EXCLUDES(queueLock);
    // A synchronous poster whose time ran out: takes its event back if it is still
    // pending (ZOR_TIMED_OUT), or waits for whoever took it to settle the waiter.
    // The poster's thread, without the queue lock.
    ZORStatus withdrawTimedOut(event::SyncWaiter& waiter) EXCLUDES(queueLock);

    // --- DispatchLoop.* ---
    class DispatchLoop;

    // What posters write, on a cache line of its own: the inbox and the count of
    // posts (relaxed: a statistic, read on its own).
    alignas(64) event::EventInbox inbox;
    std::atomic<uint64_t> eventsPosted{0};
    alignas(64) event::NodePool pool;
    // Posts refused for want of a node, and when the log last said so.
    event::RefusalReporter noMemory;

    alignas(64) platform::Mutex queueLock;
    event::NodeList pending GUARDED_BY(queueLock);
    platform::Condition stopCondition;  // stop() calls waiting for the one that joins
    std::shared_ptr<platform::Thread> thread GUARDED_BY(queueLock);
    State state GUARDED_BY(queueLock) = STOPPED;
    platform::ThreadId loopThreadId GUARDED_BY(queueLock);
    bool joining GUARDED_BY(queueLock) = false;  // a stop() is joining the thread
    Counters stats;
    // Set by stop() (release, under queueLock) and read by the loop (acquire) before
    // the first pass, after every pass and, under queueLock, before it sleeps.
    std::atomic<bool> stopRequested{false};
    // Timed-out synchronous posters that are looking for their event in the queue.
    // Raised under the poster's waiter lock while its event is pending, so that the
    // destructor, which settles every pending waiter under that lock first, sees it;
    // lowered (release) as the poster's last touch of the queue; the destructor waits
    // (acquire) until it is back to zero.
    std::atomic<uint32_t> searchingPosters{0};
    // Whether the thread that start() made has left the loop (it may not be joined yet,
    // after a stop() refused on that thread). Cleared by start(), set by the loop as it
    // leaves, read by dump(); relaxed: a snapshot for the text, ordering nothing.
    std::atomic<bool> loopEnded{false};
    // The name of the pending-depth trace counter, "<queue> pending"; set by the
    // constructor and only read afterwards.
    const std::string depthCounterName;
    // The priority asked for the queue's thread and that thread's kernel id: applied
    // by the loop before its first pass and to the running thread by that id. Has a
    // lock of its own, never held together with queueLock.
    platform::ThreadPriority priority;

    // Written by the loop only, behind the loop's hot fields.
    event::DeliveryLatency latency;
};

}  // namespace zoraudio
