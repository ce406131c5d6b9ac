// The state that the rooms of the event queue share, and the rules they keep.
//
//   EventQueue.cpp     construction, destruction, start and stop, accessors, settings
//   Posting.cpp        posting: a node filled and handed to the core, the wait of a
//                      synchronous poster
//   EventHandler.cpp   a handler's calls: its posts, deferring an answer (SyncReply),
//                      and taking back and draining its events
//   DispatchLoop.*     the loop on the queue's own thread: its thread, and its
//                      bookkeeping around the core's passes
//   QueueReport.cpp    dump() and the statistics line
//   RealtimePoster.cpp the real-time poster: its side of a channel
//                      (RealtimeChannel.h, its registry RealtimeChannels.h,
//                      SystemChannelTraits.h), which the core's loop takes in or
//                      delivers from
//   DeliveryLatency.*  the loop's latency recorder
//   StallWatchdog.*    the process's stall watchdog, and the slot it reads of a queue
//   QueueCore.h        the core that posting, the loop, removal, the timed withdrawal
//                      and destruction share, templated on its traits
//                      (SystemQueueTraits.h here), which wires its parts: Intake.h,
//                      EventRemoval.h, DrainWait.h, QueueShutdown.h, EventStates.h
//                      and loop/ (LoopPass.h, LoopIdle.h, Deliverer.h); NodeList.*,
//                      NodePool.*, Inbox.h, SyncWaiter.h, DeferredReply.h,
//                      Detached.h the pieces it is built of (docs/design.md lists
//                      them all)
//
// Hand-off: posters publish nodes to the inbox (event/core/Inbox.h) without a lock; the
// loop, and whoever else must see everything pending (a unique post, a removal, a
// count, a timed-out poster, dump()), takes the whole inbox under `queueLock` and
// merges it into the pending list in posting order. The loop announces its sleep to
// the inbox while it still holds `queueLock`, so nothing merged by someone else can
// slip past that announcement; a poster that finds the loop asleep wakes it.
//
// Locks:
//   queueLock          the pending list, the state, the thread and its id
//   a pool stripe's    one stripe's free nodes: posters' allocations only
//   a SyncWaiter's     one synchronous poster's wait (event/core/SyncWaiter.h)
//   a reply book's     one queue's outstanding deferred answers (event/core/DeferredReply.h);
//                      taken before a SyncWaiter's, never together with queueLock
//   the priority's     the remembered priority, the loans of waiting synchronous
//                      posters and the thread's own outgoing loan
//                      (platform/Scheduling.h); never held together with queueLock
//                      or another priority's
//   the loan chains'   one per process (platform/Scheduling.h): the outgoing loans
//                      and their moves along chains of waits; taken before a
//                      priority's, never together with queueLock
//   the waits' records one per process (event/watch/WaitCycle.h): which queue's thread waits
//                      on which queue (posts, drains, joins); never held together with
//                      queueLock, a priority's or the loan chains' lock
//   the stall          the slots that the stall watchdog reads (event/watch/StallWatchdog.h),
//   registry's         one for the process; never held together with queueLock
// No lock of the queue is held while a handler runs or while a reference to a handler
// or event is dropped. Once queueLock is released, a call touches nothing of the queue
// that could be gone: a handler may destroy the queue as soon as an event is delivered
// (what a call took out is let go after the unlock, see event/core/Detached.h), unless the
// destructor waits for the call (a waker, a timed-out poster).
//
// Checked: the core (event/core/QueueCore.h), where these rules live, is the code that
// tests/queue_model_test.cpp runs under the Relacy model checker, in scenarios where a
// duplicate is dropped, an event removed and a timed-out poster withdraws while a
// handler destroys the queue; it reports a use of the freed queue, a race on what a
// node holds, a deadlock or a lost wake-up. tests/inbox_model_test.cpp checks the
// inbox's own protocol more deeply.
//
// Clocks: due times, the loop's wait and response times are measured on the
// monotonic clock, so stepping the time of day neither holds nor hurries events; the
// start time that the statistics show is wall-clock time.
//
// Latency: the loop alone records each delivery (event/report/DeliveryLatency.h). The
// response is counted when the event is taken; the run ends with the clock read of
// the loop's next pass, or, for a synchronous post, with a read of its own before the
// poster is released. A delivery is also a trace section, when traced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "event/core/SystemQueueTraits.h"
#include "event/report/DeliveryLatency.h"
#include "event/report/RefusalReporter.h"
#include "event/watch/StallWatchdog.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/Scheduling.h"
#include "platform/Thread.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio {

namespace event {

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
          latency(queueName),
          stall(queueName) {}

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
    // A post for which no node could be had: logged without flooding. Returns
    // ZOR_NO_MEMORY.
    ZORStatus refuseForMemory(const std::string& queueName);

    // --- DispatchLoop.* ---
    class DispatchLoop;

    // The inbox, the count of posts, the pool, queueLock, the pending list, the stop
    // request and the searching posters, each on the cache line it had here.
    event::SystemQueueCore core;
    // Posts refused for want of a node, and when the log last said so.
    event::RefusalReporter noMemory;

    platform::Condition stopCondition;  // stop() calls waiting for the one that joins
    std::shared_ptr<platform::Thread> thread GUARDED_BY(core.queueLock);
    State state GUARDED_BY(core.queueLock) = STOPPED;
    platform::ThreadId loopThreadId GUARDED_BY(core.queueLock);
    bool joining GUARDED_BY(core.queueLock) = false;  // a stop() is joining the thread
    Counters stats;
    // Whether the thread that start() made has left the loop (it may not be joined yet,
    // after a stop() refused on that thread). Cleared by start(), set by the loop as it
    // leaves, read by dump(); relaxed: a snapshot for the text, ordering nothing.
    std::atomic<bool> loopEnded{false};
    // The name of the pending-depth trace counter, "<queue> pending"; set by the
    // constructor and only read afterwards.
    const std::string depthCounterName;
    // The priority asked for the queue's thread and that thread's kernel id: applied
    // by the loop before its first pass and to the running thread by that id, with the
    // loans of synchronous posters above it (Posting.cpp). Has a lock of its own, never
    // held together with queueLock. Destroyed before `core`: it waits for the posters
    // that are ending their loans, which touch nothing else of the queue.
    platform::ThreadPriority priority;

    // Written by the loop only, behind the loop's hot fields.
    event::DeliveryLatency latency;
    // What the stall watchdog sees of this queue's deliveries: the loop writes it as
    // each watched delivery begins and ends (event/watch/StallWatchdog.h).
    event::StallSlot stall;
};

}  // namespace zoraudio
