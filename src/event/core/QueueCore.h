// The core of an event queue: what posting, the dispatch loop, removal, the timed
// withdrawal of a synchronous poster, draining and destruction share (the inbox, the
// pending list, the node pool, the queue lock, the stop request, the count of searching
// posters, the delivery in progress and the waiting drainers), and the rules by which
// they meet. This class owns those words (event/core/CoreWords.h) and wires the parts
// that do each job; each part's header says who touches what in it:
//
//   Intake         posting, the registration of a real-time channel, the posts counted
//                  (event/core/Intake.h)
//   EventRemoval   removal, take, count and the timed withdrawal (event/core/EventRemoval.h)
//   DrainWait      whether a handler is drained, and the wait for it
//                  (event/core/DrainWait.h)
//   LoopPass       the dispatch loop's passes: take from a batch or the first due node
//                  (event/core/loop/LoopPass.h), with LoopState (its memory), LoopIdle
//                  (spin or sleep) and Deliverer (the handler's run, the deferral)
//   QueueShutdown  destruction (event/core/QueueShutdown.h)
//   EventStates    the transitions of an event and what they keep (event/core/EventStates.h:
//                  the pending list, DrainerList, DeliveryInProgress, RingSlots)
//
// Every part is stateless and inline, called with the core's words: the library pays
// for no call or indirection that the core in one piece would not. The rules:
//
//   - A node's references (event, handler) and its waiter are moved into the caller's
//     own storage under the queue lock, and the emptied node goes back to the pool
//     there. The references are dropped, and waiters settled, after the unlock.
//   - After the unlock a call touches nothing of the queue that a handler could free:
//     once a node may have been delivered, its handler may destroy the queue. Only
//     the destructor's waits keep the queue for a call: a poster waking the loop
//     (counted by the inbox) and a timed-out poster that raised `searchingPosters`
//     while its event was pending.
//   - The destructor marks the loop's frame when it runs on the loop's thread, settles
//     the waiters of what is pending and lets it go, then waits for the searching
//     posters and for the wakers, in that order.
//   - An event changes state only through the transitions of `states`
//     (event/core/EventStates.h: admit, take in, claim, begin delivery from a node or from a
//     ring's batch, end delivery, leave, leave all), each under the queue lock, and each
//     keeps its share of the accounting: the pending list and its id counts, the
//     drainers' counts, a ring's room, the delivery in progress. A new path uses them
//     and forgets no count.
//   - The delivery in progress lasts from the take of its node or slot to the loop's
//     next pass (or its leaving): the core keeps whose it is until then, so that a drain
//     can tell, and dump() shows it. While someone drains, every transition counts the
//     events of the drainers' handlers; with nobody draining, each costs one test of an
//     empty list under the lock it holds anyway.
//
// Traits supplies everything that the core touches besides its own logic, so that the
// same code runs in the library (SystemQueueTraits: std::atomic, platform::Mutex, the
// futex, the monotonic clock, event::Node, NodeList, NodePool) and in tests:
// tests/queue_model_test.cpp runs it under the Relacy model checker, with atomics, a
// mutex, a futex, nodes, references and a pool that Relacy watches, and
// tests/queue_core_clock_test.cpp with a clock and a futex that the test drives. Every
// hook is a static inline function or a type: the library pays nothing for it. Traits
// provides, besides what event/core/Inbox.h asks (Atomic, the orders, fenceAcquire, pause,
// futexWait, futexWake, next, setNext):
//
//   kCacheLineBytes     the alignment that keeps the posters', the pool's and the
//                       loop's words apart
//   Node, List, Pool    the node, the pending list (as event::NodeList) and the pool
//                       (recycle, recycleBatched, flush, as event::NodePool; and
//                       postsCounted, where postsCounted() is called)
//   Mutex, Lock         the queue lock and its scoped lock (constructible with
//                       platform::kSpinFirst, unlock()); Condition, for the waiters
//   Waiter              a synchronous poster's waiter (event::BasicSyncWaiter)
//   Event, setDone      the event type and the setting of its done flag
//   Payload             what a node holds for delivery (the event and handler
//                       references); storePayload, takePayload, drop, eventId, event
//   WeakHandler         the handler reference of a node and a payload, which never
//                       keeps the handler alive: handlerOf(payload), sameHandler(a, b),
//                       ofHandler(node, handler)
//   HandlerRef          the handler as held while it runs (reset()); runHandler, given
//                       the payload and the WeakHandler to lock
//   sync, unique, waiter, setWaiter, dueTimeUs, priority    a node's other fields
//   nowUs               the monotonic clock, read once per pass of the loop (again
//                       under the lock only when the first node is not due by then)
//   loopFrame           the calling thread's LoopFrame slot (event/core/LoopFrame.h)
//   Channels            the real-time channels' registry (event/realtime/RealtimeChannels.h, or
//                       NoRealtimeChannels); storeFromChannel fills a node from a slot,
//                       payloadFromChannel a delivery (its priority too)
//
// The loop's bookkeeping (latency, statistics, tracing, the spin while posts come
// densely) is the caller's: it passes Hooks (see LoopPass::runLoop()) that the core calls
// at fixed points, and countRun() only while the queue stands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event/core/CoreWords.h"
#include "event/core/DrainWait.h"
#include "event/core/EventRemoval.h"
#include "event/core/EventStates.h"
#include "event/core/Intake.h"
#include "event/core/QueueShutdown.h"
#include "event/core/loop/Deliverer.h"
#include "event/core/loop/LoopPass.h"
#include "event/core/loop/LoopState.h"
#include "event/realtime/NoRealtimeChannels.h"
#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
class QueueCore : public CoreWords<Traits> {
  public:
    using Node = typename Traits::Node;
    using Payload = typename Traits::Payload;
    using Waiter = typename Traits::Waiter;
    using WeakHandler = typename Traits::WeakHandler;
    using LoopState = event::LoopState<Traits>;
    using Delivery = typename EventStates<Traits>::Delivery;
    // The delivery in progress, as dump() shows it.
    using InDelivery = typename EventStates<Traits>::InDelivery;
    using Drainer = typename EventStates<Traits>::Drainer;
    using Reply = typename Deliverer<Traits>::Reply;
    using ReplyBook = typename Deliverer<Traits>::ReplyBook;
    using Deferral = typename Deliverer<Traits>::Deferral;
    using DeferRefusal = typename Deliverer<Traits>::DeferRefusal;

    // The loop's pace (see LoopPass and LoopState).
    static constexpr uint64_t kMaxWaitUs = LoopPass<Traits>::kMaxWaitUs;
    static constexpr uint64_t kDenseGapUs = LoopState::kDenseGapUs;
    static constexpr uint64_t kSpinUs = LoopState::kSpinUs;
    static constexpr uint64_t kRealtimeDenseGapUs = LoopState::kRealtimeDenseGapUs;

    QueueCore() = default;
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    // ---------------------------------------------------------------------------------
    // Posting (Intake)

    // Hands `node`, filled but for its references, to the loop; `payload` goes at the
    // return if the post is dropped as a duplicate. Any thread, without the queue lock;
    // never blocks beyond it (see Intake::publish()).
    void publish(Node* node, Payload payload) EXCLUDES(this->queueLock) {
        Intake<Traits>::publish(*this, node, payload);
    }
    // Registers a real-time poster's channel. Any thread; takes the queue lock briefly.
    template <typename Channel>
    void addChannel(Channel* channel) EXCLUDES(this->queueLock) {
        Intake<Traits>::addChannel(*this, channel);
    }
    // Whether a ring holds slots to take in: the loop's thread, without the lock.
    bool channelsHavePublished() const { return Intake<Traits>::channelsHavePublished(*this); }
    // Every post that reached the queue. Any thread; never blocks.
    uint64_t postsCounted() const { return Intake<Traits>::postsCounted(*this); }

    // ---------------------------------------------------------------------------------
    // Removal, take, count, the timed withdrawal (EventRemoval)

    // Removes the pending events that `matches` accepts; returns how many. Any thread,
    // without the queue lock; blocks only on it.
    template <typename Match, typename Refused>
    size_t removePending(Match&& matches, Refused&& refused) EXCLUDES(this->queueLock) {
        return EventRemoval<Traits>::removePending(*this, matches, refused);
    }
    // Takes the pending events that `matches` accepts, handed to `hand` in list order;
    // returns how many. Any thread, without the queue lock; blocks only on it.
    template <typename Match, typename MakeRoom, typename Hand, typename Refused>
    size_t takePending(Match&& matches, MakeRoom&& makeRoom, Hand&& hand, Refused&& refused)
        EXCLUDES(this->queueLock) {
        return EventRemoval<Traits>::takePending(*this, matches, makeRoom, hand, refused);
    }
    // How many pending events `matches` accepts, now. Any thread, without the queue
    // lock; blocks only on it.
    template <typename Match>
    size_t countPending(Match&& matches) EXCLUDES(this->queueLock) {
        return EventRemoval<Traits>::countPending(*this, matches);
    }
    // A synchronous poster whose time ran out takes its event back, or waits for whoever
    // took it. The poster's thread, without the queue lock; blocks until it is settled.
    ZORStatus withdrawTimedOut(Waiter& waiter) EXCLUDES(this->queueLock) {
        return EventRemoval<Traits>::withdrawTimedOut(*this, waiter);
    }

    // ---------------------------------------------------------------------------------
    // The dispatch loop (LoopPass, Deliverer)

    // Passes until a stop is requested or the queue is destroyed on this thread (see
    // LoopPass::runLoop() for the Hooks). The loop's thread; blocks while it idles.
    template <typename Hooks>
    void runLoop(LoopState& loop, Hooks& hooks) {
        LoopPass<Traits>::runLoop(*this, loop, hooks);
    }
    // One pass under the lock: takes the first due node (true) or idles (false). The
    // loop's thread; blocks while it idles.
    template <typename Hooks>
    bool takeDueNode(LoopState& loop, Delivery& delivery, Hooks& hooks) {
        return LoopPass<Traits>::takeDueNode(*this, loop, delivery, hooks);
    }
    // Runs the handler and releases the synchronous poster. The loop's thread, without
    // the lock; blocks while the handler runs.
    template <typename Hooks>
    void deliver(LoopState& loop, Delivery& delivery, Hooks& hooks) {
        Deliverer<Traits>::deliver(*this, loop, delivery, hooks);
    }
    // EventHandler::deferReply(): defers the answer of the synchronous delivery of
    // `event` in progress on this thread. The loop's thread, inside onEvent; never
    // blocks beyond the reply book's lock.
    static Reply* defer(const typename Traits::Event* event, DeferRefusal& refusal) {
        return Deliverer<Traits>::defer(event, refusal);
    }

    // ---------------------------------------------------------------------------------
    // Draining (DrainWait)

    // Whether none of `handler`'s events is pending or being delivered, now. Any thread;
    // blocks only on the queue lock.
    bool isDrained(const WeakHandler& handler) EXCLUDES(this->queueLock) {
        return DrainWait<Traits>::isDrained(*this, handler);
    }
    // Waits until none of `handler`'s events is pending or being delivered, for at most
    // `timeoutUs`; false when the time ran out first. Any thread but the loop's; blocks
    // until then.
    bool waitDrained(const WeakHandler& handler, uint64_t timeoutUs) EXCLUDES(this->queueLock) {
        return DrainWait<Traits>::waitDrained(*this, handler, timeoutUs);
    }

    // ---------------------------------------------------------------------------------
    // Destruction (QueueShutdown)

    // The queue `queue`, whose core this is, goes. Where its last reference went; blocks
    // only for the searching posters and the wakers.
    void shutDown(const void* queue) EXCLUDES(this->queueLock) {
        QueueShutdown<Traits>::shutDown(*this, queue);
    }
};

}  // namespace zoraudio::event
