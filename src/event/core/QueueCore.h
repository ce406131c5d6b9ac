// The core of an event queue: what posting, the dispatch loop, removal, the timed
// withdrawal of a synchronous poster, draining and destruction share (the inbox, the
// pending list, the node pool, the queue lock, the stop request, the count of searching
// posters, the delivery in progress and the waiting drainers), and the rules by which
// they meet:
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
//                       (recycle, recycleBatched, flush, as event::NodePool)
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
//   loopFrame           the calling thread's LoopFrame slot
//   Channels            the real-time channels' registry (event/realtime/RealtimeChannels.h, or
//                       NoRealtimeChannels); storeFromChannel fills a node from a slot,
//                       payloadFromChannel a delivery (its priority too)
//
// The loop's bookkeeping (latency, statistics, tracing, the spin while posts come
// densely) is the caller's: it passes Hooks (see runLoop()) that the core calls at
// fixed points, and countRun() only while the queue stands.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "event/core/DeferredReply.h"
#include "event/core/Detached.h"
#include "event/core/EventStates.h"
#include "event/core/Inbox.h"
#include "event/core/SyncWaiter.h"
#include "event/realtime/NoRealtimeChannels.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

// The dispatch loop's own record, on the loop thread's stack. When the last
// reference to a queue goes on the queue's own thread (inside onEvent, or when
// the loop drops a handler or event that owned the queue), the destructor marks
// it and clears `queue`, and the loop leaves without touching the freed queue. It
// also tells a post that it runs on the queue's own thread; once the queue is gone
// it names no queue, so a queue made later at the same address is not mistaken
// for it.
//
// While a synchronous delivery runs, `deferral` points at the core's record of it
// (QueueCore<Traits>::Deferral, on the loop's stack), through which the handler may defer
// its answer (EventHandler::deferReply); null otherwise, so that a deferral outside that
// onEvent, or of an asynchronous event, finds nothing.
struct LoopFrame {
    const void* queue;  // the queue whose loop this is
    bool queueDestroyed;
    void* deferral;
};

template <typename Traits>
class QueueCore {
  public:
    using Node = typename Traits::Node;
    using Payload = typename Traits::Payload;
    using Waiter = typename Traits::Waiter;
    using Lock = typename Traits::Lock;
    using WeakHandler = typename Traits::WeakHandler;
    template <typename T>
    using Atomic = typename Traits::template Atomic<T>;

    // The loop wakes at least once a second.
    static constexpr uint64_t kMaxWaitUs = 1000000;
    // When posts have been arriving less than kDenseGapUs apart, the loop watches for
    // the next one (the Hooks' spinForPost()) before it sleeps, and under such a
    // stream it is never woken through the kernel. At an audio cadence (a buffer every
    // few milliseconds) it sleeps at once.
    static constexpr uint64_t kDenseGapUs = 50;
    // How long it watches: a little longer than such a gap.
    static constexpr uint64_t kSpinUs = 50;
    // A real-time poster's events (a driver's callback every few tens of microseconds)
    // come with the jitter of its thread's wake-ups: while they arrive less than
    // kRealtimeDenseGapUs apart, the loop watches for the next one that long, so that the
    // poster rarely pays for a futex wake. A poster at an audio cadence of a millisecond
    // or more is not dense: the loop sleeps at once.
    static constexpr uint64_t kRealtimeDenseGapUs = 200;

    QueueCore() = default;
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    // ---------------------------------------------------------------------------------
    // Posting, removal, the timed withdrawal

    // Hands `node`, filled but for its references, to the loop: into the inbox, or for
    // a unique post into the pending list unless a pending event has its id (then the
    // node goes back to the pool under the lock and `payload` goes at the return).
    // Wakes the loop if it sleeps. Any thread, without the queue lock; touches nothing
    // of the queue once the node may have been delivered, but for its waking.
    void publish(Node* node, Payload payload) EXCLUDES(queueLock) {
        bool mustWake = false;
        if (!Traits::sync(*node) && Traits::unique(*node)) {
            // Dropping a duplicate must see every pending event, the inbox's too.
            Lock lock(queueLock);
            states.takeInLocked();
            if (states.containsIdLocked(Traits::eventId(payload))) {
                // Dropped; nothing logged, nobody woken. The node goes back empty while
                // the lock is held: once it is released, the pending event that this one
                // duplicates may be delivered and its handler may destroy the queue. The
                // references are this call's own and go at its return.
                pool.recycle(node);
                return;
            }
            Traits::storePayload(*node, std::move(payload));
            // Straight into the list, so that the check and the place in the posting
            // order are one step: a plain post that races this one is merged behind it.
            states.admitLocked(node);
            mustWake = inbox.claimWake();
        } else {
            Traits::storePayload(*node, std::move(payload));
            mustWake = inbox.push(node);
        }
        // Only this poster's waking is left, if it is a waker of the loop: the destructor
        // waits for those. Anything else of the queue may be gone already.
        if (mustWake) {
            inbox.wakeLoop();
            inbox.finishWake();
        }
    }

    // Registers a real-time poster's channel, which wakes the loop through the inbox.
    // Any thread; takes the queue lock briefly.
    template <typename Channel>
    void addChannel(Channel* channel) EXCLUDES(queueLock) {
        Lock lock(queueLock);
        channels.addLocked(channel, &inbox);
    }

    // Whether a ring holds slots to take in: the loop's spin, on the loop's thread
    // without the lock (only the loop removes channels, see RealtimeChannels).
    bool channelsHavePublished() const NO_THREAD_SAFETY_ANALYSIS { return channels.hasPublished(); }

    // Removes the pending events that `matches` accepts and returns how many: their
    // posters are released with ZOR_CANCELED and their references dropped once the
    // lock is released, when the queue may already be gone (a handler of another
    // event may destroy it, or the last reference to a removed event may): nothing of
    // the queue is touched then. When memory for what they hold runs out, nothing is
    // removed: `refused` runs, still under the lock (so it may read the queue), and 0
    // is returned. Any thread, without the queue lock.
    template <typename Match, typename Refused>
    size_t removePending(Match&& matches, Refused&& refused) EXCLUDES(queueLock) {
        DetachedList<Traits> removed;
        size_t count = 0;
        {
            Lock lock(queueLock);
            states.takeInLocked();
            count = states.countPendingLocked(matches);
            if (!removed.reserve(count)) {
                refused();
                return 0;
            }
            states.leaveMatchingLocked(matches, removed);
        }
        removed.letGo(ZOR_CANCELED);
        return count;
    }

    // Takes the pending events that `matches` accepts out of the queue as
    // removePending() does, and hands them to the caller in list order. Nothing is
    // allocated under the lock: the events are counted under it, room is made without
    // it (`makeRoom(count)`: room for `count` more in the caller's storage, false when
    // memory ran out), and they are taken under it again, counted anew (and room made
    // again) if more came meanwhile. After the unlock, `hand(payload)` takes what the
    // caller keeps out of each payload, in list order; then their posters are released
    // with ZOR_CANCELED and the rest is dropped. Returns how many were taken; when
    // memory runs out, nothing is taken, `refused` runs (without the lock) and 0 is
    // returned. Any thread, without the queue lock.
    template <typename Match, typename MakeRoom, typename Hand, typename Refused>
    size_t takePending(Match&& matches, MakeRoom&& makeRoom, Hand&& hand, Refused&& refused)
        EXCLUDES(queueLock) {
        DetachedList<Traits> taken;
        size_t room = 0;
        size_t count = 0;
        for (;;) {
            {
                Lock lock(queueLock);
                states.takeInLocked();  // the rings' events are pending too
                count = states.countPendingLocked(matches);
                if (count <= room) {
                    if (count != 0) {
                        states.leaveMatchingLocked(matches, taken);
                    }
                    break;
                }
            }
            if (!taken.reserve(count) || !makeRoom(count)) {
                refused();
                return 0;
            }
            room = count;
        }
        taken.letGo(ZOR_CANCELED, hand);
        return count;
    }

    // How many pending events `matches` accepts, now: what a removal with that match
    // would find (everything posted taken in, the rings too). The delivery in progress
    // and a batch claimed from a ring are being delivered, not pending. Nothing is let
    // go. Any thread, without the queue lock; blocks only on it.
    template <typename Match>
    size_t countPending(Match&& matches) EXCLUDES(queueLock) {
        Lock lock(queueLock);
        states.takeInLocked();
        return states.countPendingLocked(matches);
    }

    // A synchronous poster whose time ran out: takes its event back if it is still
    // pending (ZOR_TIMED_OUT), or waits for whoever took it to settle the waiter.
    // The poster's thread, without the queue lock.
    ZORStatus withdrawTimedOut(Waiter& waiter) EXCLUDES(queueLock) {
        // While the event is pending the queue is alive (its destructor settles every
        // pending waiter first), so a raised searchingPosters keeps it so: the
        // destructor waits until it is lowered, which is this poster's last touch of
        // the queue. The event found is let go only after that, since dropping it may
        // destroy the queue on this very thread. Raised relaxed: the waiter's lock
        // orders it before the destructor's settling.
        const bool searching =
            waiter.pinIfPending([this] { searchingPosters.fetch_add(1, Traits::kRelaxed); });
        if (!searching) {
            return waiter.waitOrGiveUp();  // taken for delivery, or being settled
        }
        Detached<Traits> found;
        bool taken = false;
        {
            Lock lock(queueLock);
            // All of it, the rings too: the drainers' counts must hold what was posted
            // when this event leaves.
            states.takeInLocked();
            Node* previous = nullptr;
            for (Node* node = states.pendingList().front(); node != nullptr;
                 node = Traits::next(node)) {
                if (Traits::waiter(*node) == &waiter) {
                    states.leaveLocked(previous, node, found);
                    taken = true;
                    break;
                }
                previous = node;
            }
        }
        // Release: every access above happens before the destructor's acquire load.
        searchingPosters.fetch_sub(1, Traits::kRelease);
        if (!taken) {
            // The loop took it for delivery, or a removal or the destructor did.
            return waiter.waitOrGiveUp();
        }
        // Nobody settles this waiter: this poster took its event back.
        found.waiter = nullptr;
        found.letGo(ZOR_TIMED_OUT);
        return ZOR_TIMED_OUT;
    }

    // ---------------------------------------------------------------------------------
    // The dispatch loop

    // The loop's memory, on its thread's stack: its frame, installed in the thread's
    // slot for the loop's lifetime, and the idle policy's memory.
    struct LoopState {
        explicit LoopState(const void* queue)
            : frame{queue, false, nullptr}, outerFrame(Traits::loopFrame()) {
            Traits::loopFrame() = &frame;
        }
        ~LoopState() { Traits::loopFrame() = outerFrame; }
        LoopState(const LoopState&) = delete;
        LoopState& operator=(const LoopState&) = delete;

        LoopFrame frame;
        LoopFrame* const outerFrame;
        uint64_t lastArrivalUs = 0;  // when a pass last found posts in the inbox or a ring
        bool dense = false;          // the last two arrivals came less than kDenseGapUs apart
        uint64_t spinUs = kSpinUs;   // how long a spin of this idle spell watches
        bool spun = false;           // this idle spell has had its spin
    };

    // What one delivery takes out of its node or slot (see EventStates).
    using Delivery = typename EventStates<Traits>::Delivery;
    // The delivery in progress, as dump() shows it.
    using InDelivery = typename EventStates<Traits>::InDelivery;

    // Passes until a stop is requested or the queue is destroyed on this thread. Hooks
    // has, called on the loop's thread:
    //   passBegins(nowUs)              each pass, before the lock
    //   takenLocked(delivery)          an event was taken, under the lock
    //   spinForPost(waitUs)            watch briefly for a post or a stop; true if one came
    //   wokeUp()                       an idle spell was ended
    //   beginRun(delivery, event)      before the handler runs
    //   handlerReturned()              after it; touches nothing of the queue
    //   countRun(delivery, ran)        after it, only while the queue stands
    template <typename Hooks>
    void runLoop(LoopState& loop, Hooks& hooks) {
        // A batch taken straight from a ring is delivered to its end, even past a stop.
        while (!stopRequested.load(Traits::kAcquire) || batchUnderWay()) {
            Delivery delivery;
            if (!takeFromBatch(delivery, hooks) && !takeDueNode(loop, delivery, hooks)) {
                continue;  // it idled
            }
            deliver(loop, delivery, hooks);
            if (loop.frame.queueDestroyed) {
                return;  // the handler dropped the last reference to this queue
            }
            delivery.handler.reset();
            Traits::drop(delivery.payload);
            if (loop.frame.queueDestroyed) {
                return;  // that handler or event held the last reference to this queue
            }
        }
        // Stopped: the last delivery has ended (after the merge of what it posted);
        // real-time posters find the loop awake and do not wake it. The ended delivery's
        // handler reference goes after the unlock (declared first, it outlives the lock).
        WeakHandler ended;
        Lock lock(queueLock);
        channels.markAwakeLocked();
        states.takeInArrivalsLocked();
        states.endBatchLocked();
        states.endDeliveryLocked(ended);
    }

    // The loop's thread, without the lock: the batch that a pass claimed from a ring
    // (RealtimeChannels::claimBatchLocked()) is the loop's alone until the next pass.
    bool batchUnderWay() const NO_THREAD_SAFETY_ANALYSIS { return channels.batchUnderWay(); }
    // The loop's thread, without the lock: for the one transition that it makes alone
    // (EventStates::beginDeliveryFromBatch()).
    EventStates<Traits>& statesOnLoop() NO_THREAD_SAFETY_ANALYSIS { return states; }

    // Takes the next slot of the batch under way into `delivery` (true); false when
    // there is none. The loop's thread, without the lock.
    template <typename Hooks>
    bool takeFromBatch(Delivery& delivery, Hooks& hooks) {
        if (!batchUnderWay()) {
            return false;
        }
        const uint64_t nowUs = Traits::nowUs();
        hooks.passBegins(nowUs);
        statesOnLoop().beginDeliveryFromBatch(nowUs, delivery);
        hooks.takenLocked(delivery);  // touches only the statistics' atomics
        return true;
    }

    // One pass under the lock: takes the first due node into `delivery` (true), or
    // gets ready to idle, then idles without the lock (false).
    template <typename Hooks>
    bool takeDueNode(LoopState& loop, Delivery& delivery, Hooks& hooks) {
        // The pass's "now", read before the lock: when the front node is due by then, it
        // is the node to take whatever the time is now, and the clock stays out of the
        // locked section.
        uint64_t nowUs = Traits::nowUs();
        hooks.passBegins(nowUs);
        Idle next;
        {
            // The handler reference of the delivery that this pass ends: dropped after the
            // unlock (declared before the lock, it outlives it), before any idling.
            WeakHandler ended;
            Lock lock(queueLock, platform::kSpinFirst);
            channels.markAwakeLocked();
            bool arrived = states.takeInArrivalsLocked();
            // After the take-in: what the delivery posted of its handler counts before the
            // delivery ends (or the batch it came from), so a drain of that handler does
            // not see it drained between.
            states.endBatchLocked();
            states.endDeliveryLocked(ended);
            channels.tendLocked();  // after the delivery from a ring that it may free
            Node* previous = nullptr;
            uint64_t waitUs = kMaxWaitUs;
            Node* due = firstDueLocked(nowUs, previous, waitUs);
            // A ring's due events that outrank every due pending node go straight from
            // the ring, a batch per pass; otherwise the rings are taken into the list.
            const bool batch = states.claimBatchLocked(nowUs, due);
            const bool ringsTaken = !batch && states.takeInRingsLocked();
            if (arrived || batch || ringsTaken) {
                const uint64_t gapUs = nowUs - loop.lastArrivalUs;
                const bool realtime = batch || ringsTaken;
                loop.dense = gapUs < (realtime ? kRealtimeDenseGapUs : kDenseGapUs);
                loop.spinUs = realtime ? kRealtimeDenseGapUs : kSpinUs;
                loop.lastArrivalUs = nowUs;
            }
            if (batch) {
                loop.spun = false;
                states.beginDeliveryFromBatch(nowUs, delivery);
                delivery.depth = states.pendingList().size();
                hooks.takenLocked(delivery);
                return true;
            }
            if (ringsTaken) {
                previous = nullptr;
                waitUs = kMaxWaitUs;
                due = firstDueLocked(nowUs, previous, waitUs);
            }
            if (due != nullptr) {
                loop.spun = false;
                states.beginDeliveryLocked(previous, due, nowUs, delivery);
                hooks.takenLocked(delivery);
                return true;
            }
            next = prepareIdleLocked(loop, waitUs);
        }
        idle(loop, next, hooks);
        return false;
    }

    using Reply = BasicReplyRecord<Traits>;
    using ReplyBook = BasicReplyBook<Traits>;

    // A synchronous delivery in progress, on the loop's stack, as the loop's frame
    // points at it while onEvent runs: what a deferral needs, and the reply it made.
    struct Deferral {
        QueueCore* core;
        Delivery* delivery;
        Reply* reply;
    };

    // Why defer() made no reply.
    enum class DeferRefusal { kNone, kNoDelivery, kTwice, kNoMemory };

    // EventHandler::deferReply(): defers the answer of the synchronous delivery of
    // `event` in progress on this thread to a new reply, returned counted once for the
    // caller; null, with `refusal` set, outside its onEvent (or for an asynchronous
    // event, which has none), for a second deferral, or when memory is short. The loop's
    // thread, inside onEvent; never blocks beyond the reply book's lock.
    static Reply* defer(const typename Traits::Event* event, DeferRefusal& refusal) {
        LoopFrame* const frame = Traits::loopFrame();
        Deferral* const deferral =
            frame != nullptr ? static_cast<Deferral*>(frame->deferral) : nullptr;
        if (deferral == nullptr || event == nullptr ||
            Traits::event(deferral->delivery->payload) != event) {
            refusal = DeferRefusal::kNoDelivery;
            return nullptr;
        }
        if (deferral->reply != nullptr) {
            refusal = DeferRefusal::kTwice;
            return nullptr;
        }
        // Only the loop makes the book, inside onEvent; only the destructor closes it, on
        // this thread or once the loop has ended: the pointer is this thread's.
        QueueCore& core = *deferral->core;
        if (core.replyBook == nullptr) {
            core.replyBook = Traits::template create<ReplyBook>();
        }
        Reply* const reply = core.replyBook == nullptr
                                 ? nullptr
                                 : Reply::make(core.replyBook, deferral->delivery->waiter,
                                               Traits::copyEvent(deferral->delivery->payload));
        if (reply == nullptr) {
            refusal = DeferRefusal::kNoMemory;
            return nullptr;
        }
        deferral->reply = reply;
        refusal = DeferRefusal::kNone;
        return reply;
    }

    // Runs the handler and releases the synchronous poster; the queue's bookkeeping
    // only while the queue stands. A delivery ends when onEvent returns, deferred or not:
    // the run counted, a drain and the stall watchdog see it end here.
    template <typename Hooks>
    void deliver(LoopState& loop, Delivery& delivery, Hooks& hooks) {
        Deferral deferral{this, &delivery, nullptr};
        if (delivery.waiter != nullptr) {
            delivery.waiter->markTaken();
            loop.frame.deferral = &deferral;
        }
        // The poster of a synchronous post holds on to the event, and so does the
        // delivery: its done flag can be set after onEvent.
        typename Traits::Event* const delivered = Traits::event(delivery.payload);
        hooks.beginRun(delivery, delivered);
        const WeakHandler& target = *delivery.target;
        const bool ran = Traits::runHandler(delivery.payload, target, delivery.handler,
                                            delivery.waiter != nullptr);
        hooks.handlerReturned();
        // A synchronous poster finds its run counted when it is released; not counted
        // when the handler has just destroyed this queue.
        if (!loop.frame.queueDestroyed) {
            hooks.countRun(delivery, ran);
        }
        // The waiter belongs to the poster, so it is released even when the handler has
        // just destroyed this queue.
        if (delivery.waiter != nullptr) {
            loop.frame.deferral = nullptr;
            if (Reply* const reply = Traits::deferredReply(deferral.reply)) {
                // Deferred: the waiter is the reply's. Answered or dropped inside onEvent
                // (or its queue destroyed there), its poster has returned and the waiter
                // is gone, its stack slot soon another call's: the loop must not touch
                // it, not even to read it. The record touches it only while it still
                // holds it, under the book's lock.
                reply->onEventReturned();
                Reply::release(reply);
            } else {
                delivery.waiter->settleDelivered(ran, delivered);
            }
            // A poster just answered often posts again at once: the loop watches for it
            // before it sleeps, as under a dense stream.
            loop.dense = true;
        }
    }

    // ---------------------------------------------------------------------------------
    // Draining

    // One drain waiting for a handler's events to go (see EventStates).
    using Drainer = typename EventStates<Traits>::Drainer;

    // Whether none of `handler`'s events is pending (the inbox merged) or being
    // delivered, now. Any thread; blocks only on the queue lock.
    bool isDrained(const WeakHandler& handler) EXCLUDES(queueLock) {
        Lock lock(queueLock);
        return states.countOfHandlerLocked(handler) == 0;
    }

    // Waits until none of `handler`'s events is pending or being delivered, for at most
    // `timeoutUs` (monotonic): true at the first moment it is so, even if more come
    // after it; false when the time ran out first. The caller keeps the queue alive for
    // the call. Any thread but the loop's; blocks until then.
    bool waitDrained(const WeakHandler& handler, uint64_t timeoutUs) EXCLUDES(queueLock) {
        Drainer drainer(handler);
        Lock lock(queueLock);
        if (states.beginDrainLocked(drainer)) {
            return true;
        }
        const uint64_t deadlineUs = Traits::nowUs() + timeoutUs;
        while (!drainer.drained) {
            const uint64_t nowUs = Traits::nowUs();
            if (nowUs >= deadlineUs) {
                break;
            }
            drainer.condition.waitForUs(lock, deadlineUs - nowUs);
        }
        return states.endDrainLocked(drainer);
    }

    // ---------------------------------------------------------------------------------
    // Destruction

    // The queue `queue`, whose core this is, goes: where its last reference went, once
    // its loop has ended or when this is the loop's own thread. Tells that loop to
    // leave without touching the queue, releases the synchronous posters of what is
    // pending with ZOR_CANCELED and drops it, then waits until no timed-out poster
    // looks for its event and no poster is waking the loop. Blocks only for those.
    // Nobody drains it: a drainer holds a reference to the queue.
    void shutDown(const void* queue) EXCLUDES(queueLock) {
        LoopFrame* const frame = Traits::loopFrame();
        if (frame != nullptr && frame->queue == queue) {
            frame->queueDestroyed = true;
            frame->queue = nullptr;
        }
        Node* nodes = nullptr;
        decltype(channels.closeAllLocked()) closed = nullptr;
        {
            Lock lock(queueLock);
            nodes = states.leaveAllLocked();
            closed = channels.closeAllLocked();
        }
        discard(nodes, ZOR_CANCELED);
        // Deferred answers still outstanding: their posters hear ZOR_CANCELED, and the
        // replies, which may outlive the queue, find their book closed.
        if (replyBook != nullptr) {
            ReplyBook::close(replyBook);
            replyBook = nullptr;
        }
        // What the rings still hold goes here, once no real-time poster wakes the loop.
        Traits::Channels::finishClosing(closed);
        // Acquire: pairs with the searching poster's release as it leaves.
        while (searchingPosters.load(Traits::kAcquire) != 0) {
            Traits::pause();
        }
        inbox.waitForWaker();
    }

    // Every post that reached the queue: the queue's posts (eventsPosted) and the ring
    // events taken in. Any thread; never blocks (relaxed loads: a snapshot).
    uint64_t postsCounted() const NO_THREAD_SAFETY_ANALYSIS {
        return eventsPosted.load(Traits::kRelaxed) + states.ringEventsTakenIn();
    }

    // What posters write, on a cache line of their own: the inbox and the count of
    // posts (counted by the queue's post, relaxed: a statistic, read on its own).
    alignas(Traits::kCacheLineBytes) Inbox<Node, Traits> inbox;
    Atomic<uint64_t> eventsPosted{0};
    // The outstanding deferred answers (event/core/DeferredReply.h), made at the first
    // deferral: the loop's thread's (see defer()), then the destructor's. On the posters'
    // line, which has room for it: written once, read only as a delivery defers and as
    // the queue goes, it costs the posters nothing.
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

  private:
    // What the loop does when nothing is due.
    struct Idle {
        // kStop: a stop was asked for; kRetry: a post came in as the loop announced its
        // sleep; either way the next pass sees to it.
        enum class Kind { kStop, kRetry, kSpin, kSleep } kind = Kind::kRetry;
        uint64_t waitUs = 0;  // at most until the next due time
        uint32_t seq = 0;     // the wake sequence to sleep on
    };

    // The first due node at `nowUs` (read again when the front is not due by then),
    // behind `previous`; null when none is, with `waitUs` until the first due time.
    Node* firstDueLocked(uint64_t& nowUs, Node*& previous, uint64_t& waitUs) REQUIRES(queueLock) {
        const typename Traits::List& pending = states.pendingList();
        if (pending.empty()) {
            return nullptr;
        }
        if (Traits::dueTimeUs(*pending.front()) > nowUs) {
            nowUs = Traits::nowUs();
        }
        for (Node* node = pending.front(); node != nullptr; node = Traits::next(node)) {
            const uint64_t dueTimeUs = Traits::dueTimeUs(*node);
            if (dueTimeUs <= nowUs) {
                return node;
            }
            waitUs = std::min(waitUs, dueTimeUs - nowUs);
            previous = node;
        }
        return nullptr;
    }

    // Chooses how to idle for at most `waitUs`; announces the sleep to the inbox when
    // it is to sleep.
    Idle prepareIdleLocked(LoopState& loop, uint64_t waitUs) REQUIRES(queueLock) {
        pool.flush();  // posters may need the nodes while the loop idles
        Idle next;
        next.waitUs = waitUs;
        if (loop.dense && !loop.spun) {
            next.kind = Idle::Kind::kSpin;
            return next;
        }
        if (stopRequested.load(Traits::kRelaxed)) {
            next.kind = Idle::Kind::kStop;
            return next;
        }
        next.seq = inbox.wakeSeq();
        // The inbox's announcement first, then the real-time posters': each fails when a
        // post came in since the take-in, and real-time posters see no announcement that
        // an ordinary post made fail.
        if (!inbox.trySleep()) {
            return next;  // a post came in: take it
        }
        if (!channels.announceSleepLocked()) {
            inbox.cancelSleep();
            return next;
        }
        if (channels.stuckLocked()) {
            next.waitUs = std::min(next.waitUs, Traits::Channels::kRetryUs);
        }
        next.kind = Idle::Kind::kSleep;
        return next;
    }

    template <typename Hooks>
    void idle(LoopState& loop, const Idle& next, Hooks& hooks) EXCLUDES(queueLock) {
        switch (next.kind) {
            case Idle::Kind::kStop:
            case Idle::Kind::kRetry:
                return;
            case Idle::Kind::kSpin:
                loop.spun = true;
                if (hooks.spinForPost(std::min(next.waitUs, loop.spinUs))) {
                    // A post that the spin catches stands for a wait that a post ended.
                    hooks.wokeUp();
                }
                return;
            case Idle::Kind::kSleep:
                inbox.sleep(next.seq, next.waitUs);
                hooks.wokeUp();
                loop.spun = false;
                loop.dense = false;
                return;
        }
    }

    // The destructor only, which nothing else can free meanwhile: releases the
    // posters of `nodes` with `result`, drops their references and recycles them.
    void discard(Node* nodes, ZORStatus result) EXCLUDES(queueLock) {
        while (nodes != nullptr) {
            Node* const next = Traits::next(nodes);
            if (Waiter* const waiter = Traits::waiter(*nodes); waiter != nullptr) {
                waiter->settle(result, nullptr);
                Traits::setWaiter(*nodes, nullptr);
            }
            Payload held = Traits::takePayload(*nodes);
            Traits::drop(held);
            pool.recycle(nodes);
            nodes = next;
        }
    }
};

}  // namespace zoraudio::event
