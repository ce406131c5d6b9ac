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
//   - An event changes state only through the transitions (admit, take in, claim, begin
//     delivery from a node or from a ring's batch, end delivery, leave, leave all; see
//     "The transitions" below), each under the queue lock, and each keeps its share of
//     the accounting: the pending list and its id counts, the drainers' counts, a ring's
//     room, the delivery in progress. A new path uses them and forgets no count.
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
// provides, besides what event/Inbox.h asks (Atomic, the orders, fenceAcquire, pause,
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
//   Channels            the real-time channels' registry (event/RealtimeChannel.h, or
//                       NoRealtimeChannels); storeFromChannel fills a node from a slot
//
// The loop's bookkeeping (latency, statistics, tracing, the spin while posts come
// densely) is the caller's: it passes Hooks (see runLoop()) that the core calls at
// fixed points, and countRun() only while the queue stands.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "event/Detached.h"
#include "event/Inbox.h"
#include "event/RealtimeChannel.h"
#include "event/SyncWaiter.h"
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
struct LoopFrame {
    const void* queue;  // the queue whose loop this is
    bool queueDestroyed;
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
            takeInLocked();
            pending.countIds();  // from the first unique post on, the check is a lookup
            if (pending.containsId(Traits::eventId(payload))) {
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
            admitLocked(node);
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

    // ---------------------------------------------------------------------------------
    // The transitions: the one place where an event changes state, and where each
    // change keeps the accounting of it (the pending list and its id counts, the
    // drainers' counts, a ring's room, the delivery in progress). Every path goes
    // through them, all under the queue lock:
    //
    //   admitLocked                  posted (inbox, unique post, ring slot) -> pending
    //   takeInLocked                 everything posted -> pending (the inbox, then rings)
    //   claimBatchLocked             ring slots -> claimed for delivery straight from
    //                                the ring (they count as being delivered)
    //   beginDeliveryLocked          pending node -> being delivered
    //   beginDeliveryFromBatchLocked claimed slot -> being delivered (its room given back)
    //   endDeliveryLocked            being delivered -> ended
    //   leaveLocked                  pending node -> handed back undelivered (removed,
    //                                taken, withdrawn)
    //   leaveAllLocked               everything pending -> discarded (the destructor)

    // Moves every node of the inbox into the pending list, in posting order.
    // Returns whether there was any.
    bool mergeInboxLocked() REQUIRES(queueLock) {
        Node* node = inbox.takeAll();
        const bool any = node != nullptr;
        while (node != nullptr) {
            Node* const next = Traits::next(node);
            admitLocked(node);
            node = next;
        }
        return any;
    }

    // Moves what the inbox and the real-time channels' rings hold into the pending list:
    // the inbox's nodes in posting order, then each ring's slots in its order, each in a
    // node from the pool (a slot for which no node can be had stays in its ring, for a
    // later take-in). Returns whether there was any. What every path that must see all
    // that was posted goes through: the loop (the rings only while it claims no batch),
    // a unique post, a removal, a take, a timed withdrawal, a count, a drain, dump().
    bool takeInLocked() REQUIRES(queueLock) {
        const bool merged = mergeInboxLocked();
        return takeInRingsLocked() || merged;
    }
    bool takeInRingsLocked() REQUIRES(queueLock) {
        // Runs under the lock, which the analysis cannot see through the call.
        const auto take = [this](auto& slot, const auto& handler) NO_THREAD_SAFETY_ANALYSIS {
            return this->takeSlotLocked(slot, handler);
        };
        return channels.takeInLocked(take);
    }
    // One slot into a node from the pool; false when no node can be had.
    template <typename Slot, typename Handler>
    bool takeSlotLocked(Slot& slot, const Handler& handler) REQUIRES(queueLock) {
        Node* const node = pool.allocate();
        if (node == nullptr) {
            return false;
        }
        fillFromSlot(*node, slot, handler);
        admitLocked(node);
        return true;
    }
    // Named only where a ring's slot is taken in: a core without channels needs none.
    template <typename Slot, typename Handler>
    static void fillFromSlot(Node& node, Slot& slot, const Handler& handler) {
        Traits::storeFromChannel(node, slot, handler);
    }
    template <typename Slot, typename Handler>
    static uint64_t payloadFromSlot(Payload& payload, int32_t& priority, Slot& slot,
                                    const Handler& handler) {
        return Traits::payloadFromChannel(payload, priority, slot, handler);
    }
    static uint64_t payloadFromSlot(Payload&, int32_t&, NoRealtimeChannels::Slot&,
                                    const NoRealtimeChannels::HandlerRef&) {
        return 0;  // never called: such a core has no ring
    }
    // The channel's handler reference, which lives as long as its ring.
    static const WeakHandler* targetOf(const WeakHandler& handler) { return &handler; }
    static const WeakHandler* targetOf(const NoRealtimeChannels::HandlerRef&) {
        return nullptr;  // never called: such a core has no ring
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

    // How many pending nodes `matches` accepts.
    template <typename Match>
    size_t countPendingLocked(Match&& matches) const REQUIRES(queueLock) {
        size_t count = 0;
        for (const Node* node = pending.front(); node != nullptr; node = Traits::next(node)) {
            count += matches(*node) ? 1 : 0;
        }
        return count;
    }

    // Unlinks the pending nodes that `matches` accepts, takes what they hold into
    // `out` (which has room for them) and gives them back to the pool.
    template <typename Match>
    void detachPendingLocked(Match&& matches, DetachedList<Traits>& out) REQUIRES(queueLock) {
        Node* previous = nullptr;
        Node* node = pending.front();
        while (node != nullptr) {
            Node* const next = Traits::next(node);
            if (matches(*node)) {
                leaveLocked(previous, node, out);
            } else {
                previous = node;
            }
            node = next;
        }
    }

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
            takeInLocked();
            count = countPendingLocked(matches);
            if (!removed.reserve(count)) {
                refused();
                return 0;
            }
            detachPendingLocked(matches, removed);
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
                takeInLocked();  // the rings' events are pending too
                count = countPendingLocked(matches);
                if (count <= room) {
                    if (count != 0) {
                        detachPendingLocked(matches, taken);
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
            return waiter.wait();  // taken for delivery, or being settled
        }
        Detached<Traits> found;
        bool taken = false;
        {
            Lock lock(queueLock);
            // All of it, the rings too: the drainers' counts must hold what was posted
            // when this event leaves.
            takeInLocked();
            Node* previous = nullptr;
            for (Node* node = pending.front(); node != nullptr; node = Traits::next(node)) {
                if (Traits::waiter(*node) == &waiter) {
                    leaveLocked(previous, node, found);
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
            return waiter.wait();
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
            : frame{queue, false}, outerFrame(Traits::loopFrame()) {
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

    // What one delivery takes out of its node or slot, and lets go after onEvent. A
    // node's handler reference is not among it: the core keeps it (deliveredHandler).
    struct Delivery {
        Payload payload;
        typename Traits::HandlerRef handler;  // held while onEvent runs
        // The handler to run, locked into `handler` before onEvent: deliveredHandler for
        // a node, the channel's own reference for a slot delivered straight from a ring.
        const WeakHandler* target = nullptr;
        Waiter* waiter = nullptr;
        uint64_t takenUs = 0;
        uint64_t responseUs = 0;
        size_t depth = 0;      // pending once the event was taken
        int32_t priority = 0;  // as posted (the node's or the slot's), never read again
    };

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
        takeInArrivalsLocked();
        endDeliveryLocked(ended);
    }

    // The loop's thread, without the lock: only the loop claims a batch from a ring
    // (RealtimeChannels::claimBatchLocked()) and takes its slots, under the lock.
    bool batchUnderWay() const NO_THREAD_SAFETY_ANALYSIS { return channels.batchUnderWay(); }

    // A short pass while a batch is under way: ends the delivery before and takes the
    // batch's next slot into `delivery` (true); false when no batch is under way.
    template <typename Hooks>
    bool takeFromBatch(Delivery& delivery, Hooks& hooks) {
        if (!batchUnderWay()) {
            return false;
        }
        const uint64_t nowUs = Traits::nowUs();
        hooks.passBegins(nowUs);
        WeakHandler ended;  // dropped after the unlock
        Lock lock(queueLock, platform::kSpinFirst);
        endDeliveryLocked(ended);
        beginDeliveryFromBatchLocked(nowUs, delivery);
        hooks.takenLocked(delivery);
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
            bool arrived = takeInArrivalsLocked();
            endDeliveryLocked(ended);
            channels.tendLocked();  // after the delivery from a ring that it may free
            Node* previous = nullptr;
            uint64_t waitUs = kMaxWaitUs;
            Node* due = firstDueLocked(nowUs, previous, waitUs);
            // A ring's due events that outrank every due pending node go straight from
            // the ring, a batch per pass; otherwise the rings are taken into the list.
            const bool batch = claimBatchLocked(nowUs, due);
            const bool ringsTaken = !batch && takeInRingsLocked();
            if (arrived || batch || ringsTaken) {
                const uint64_t gapUs = nowUs - loop.lastArrivalUs;
                const bool realtime = batch || ringsTaken;
                loop.dense = gapUs < (realtime ? kRealtimeDenseGapUs : kDenseGapUs);
                loop.spinUs = realtime ? kRealtimeDenseGapUs : kSpinUs;
                loop.lastArrivalUs = nowUs;
            }
            if (batch) {
                loop.spun = false;
                beginDeliveryFromBatchLocked(nowUs, delivery);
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
                beginDeliveryLocked(previous, due, nowUs, delivery);
                hooks.takenLocked(delivery);
                return true;
            }
            next = prepareIdleLocked(loop, waitUs);
        }
        idle(loop, next, hooks);
        return false;
    }

    // Runs the handler and releases the synchronous poster; the queue's bookkeeping
    // only while the queue stands.
    template <typename Hooks>
    void deliver(LoopState& loop, Delivery& delivery, Hooks& hooks) {
        if (delivery.waiter != nullptr) {
            delivery.waiter->markTaken();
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
            delivery.waiter->settleDelivered(ran, delivered);
            // A poster just answered often posts again at once: the loop watches for it
            // before it sleeps, as under a dense stream.
            loop.dense = true;
        }
    }

    // ---------------------------------------------------------------------------------
    // Draining

    // One drain waiting for a handler's events to go, on the draining thread's stack,
    // linked into `drainers` while it waits. Its fields are queueLock's (the analysis
    // cannot name the lock of the core from here).
    struct Drainer {
        explicit Drainer(const WeakHandler& whose) : handler(whose) {}
        Drainer(const Drainer&) = delete;
        Drainer& operator=(const Drainer&) = delete;

        const WeakHandler& handler;  // whose events; the caller's, which outlives it
        size_t left = 0;             // of them pending or being delivered
        bool drained = false;        // `left` reached zero; unlinked then
        Drainer* next = nullptr;
        typename Traits::Condition condition;  // broadcast once drained
    };

    // How many of `handler`'s events are pending, the inbox and the rings taken in, or
    // being delivered (the slots of a batch claimed from a ring count from the claim).
    size_t countOfHandlerLocked(const WeakHandler& handler) REQUIRES(queueLock) {
        takeInLocked();
        size_t count =
            countPendingLocked([&](const Node& node) { return Traits::ofHandler(node, handler); });
        if (inDelivery.active && Traits::sameHandler(*delivering, handler)) {
            ++count;
        }
        const typename Traits::Channels::HandlerRef* batchHandler = nullptr;
        const uint32_t batch = channels.batchLocked(batchHandler);
        if (batch != 0 && Traits::Channels::sameOwner(*batchHandler, handler)) {
            count += batch;
        }
        return count;
    }

    // Counts the events of `drainer`'s handler: true when none is left; otherwise the
    // drainer is linked, and every step that links or ends one of them counts it from
    // now on, until it is drained or endDrainLocked() unlinks it.
    bool beginDrainLocked(Drainer& drainer) REQUIRES(queueLock) {
        drainer.left = countOfHandlerLocked(drainer.handler);
        drainer.drained = drainer.left == 0;
        if (!drainer.drained) {
            drainer.next = drainers;
            drainers = &drainer;
        }
        return drainer.drained;
    }

    // Unlinks `drainer` if it still waits. Returns whether it was drained.
    bool endDrainLocked(Drainer& drainer) REQUIRES(queueLock) {
        if (drainer.drained) {
            return true;
        }
        for (Drainer** link = &drainers; *link != nullptr; link = &(*link)->next) {
            if (*link == &drainer) {
                *link = drainer.next;
                break;
            }
        }
        drainer.next = nullptr;
        return false;
    }

    // Whether none of `handler`'s events is pending (the inbox merged) or being
    // delivered, now. Any thread; blocks only on the queue lock.
    bool isDrained(const WeakHandler& handler) EXCLUDES(queueLock) {
        Lock lock(queueLock);
        return countOfHandlerLocked(handler) == 0;
    }

    // Waits until none of `handler`'s events is pending or being delivered, for at most
    // `timeoutUs` (monotonic): true at the first moment it is so, even if more come
    // after it; false when the time ran out first. The caller keeps the queue alive for
    // the call. Any thread but the loop's; blocks until then.
    bool waitDrained(const WeakHandler& handler, uint64_t timeoutUs) EXCLUDES(queueLock) {
        Drainer drainer(handler);
        Lock lock(queueLock);
        if (beginDrainLocked(drainer)) {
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
        return endDrainLocked(drainer);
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
            nodes = leaveAllLocked();
            closed = channels.closeAllLocked();
        }
        discard(nodes, ZOR_CANCELED);
        // What the rings still hold goes here, once no real-time poster wakes the loop.
        Traits::Channels::finishClosing(closed);
        // Acquire: pairs with the searching poster's release as it leaves.
        while (searchingPosters.load(Traits::kAcquire) != 0) {
            Traits::pause();
        }
        inbox.waitForWaker();
    }

    // What posters write, on a cache line of their own: the inbox and the count of
    // posts (counted by the queue's post, relaxed: a statistic, read on its own).
    alignas(Traits::kCacheLineBytes) Inbox<Node, Traits> inbox;
    Atomic<uint64_t> eventsPosted{0};
    alignas(Traits::kCacheLineBytes) typename Traits::Pool pool;

    alignas(Traits::kCacheLineBytes) typename Traits::Mutex queueLock;
    typename Traits::List pending GUARDED_BY(queueLock);
    // The delivery in progress, set by the loop as it takes a node and cleared at its
    // next pass or as it leaves: for dump(), and for drains with the handler below.
    struct InDelivery {
        uint64_t takenUs = 0;  // the monotonic time of its pass
        uint32_t eventId = 0;  // when it has an event
        int32_t priority = 0;  // the node's
        bool hasEvent = false;
        bool active = false;
    };
    InDelivery inDelivery GUARDED_BY(queueLock);
    // The handler of the delivery in progress, for drains: deliveredHandler (the node's
    // reference, moved there at the take and out at the end) or a ring's own reference,
    // which lives as long as its ring (freed only after the delivery's end, see
    // tendLocked()).
    const WeakHandler* delivering GUARDED_BY(queueLock) = nullptr;
    WeakHandler deliveredHandler GUARDED_BY(queueLock);
    // The drains that wait, newest first; null while nobody drains.
    Drainer* drainers GUARDED_BY(queueLock) = nullptr;
    // The real-time posters' channels (event/RealtimeChannel.h).
    typename Traits::Channels channels GUARDED_BY(queueLock);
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

    // --- the transitions (see the list above) ---

    // Posted -> pending: links `node` into the pending list (which counts its id) and
    // counts it for the drainers of its handler (a test of the empty list while nobody
    // drains).
    void admitLocked(Node* node) REQUIRES(queueLock) {
        pending.insert(node);
        for (Drainer* drainer = drainers; drainer != nullptr; drainer = drainer->next) {
            if (Traits::ofHandler(*node, drainer->handler)) {
                ++drainer->left;
            }
        }
    }

    // Ring slots -> claimed: a batch to deliver straight from a ring (see
    // RealtimeChannels::claimBatchLocked()). Its slots count as being delivered for the
    // drainers of their handler from here until the delivery of each ends.
    bool claimBatchLocked(uint64_t nowUs, const Node* due) REQUIRES(queueLock) {
        if (!channels.claimBatchLocked(nowUs, due)) {
            return false;
        }
        if (drainers != nullptr) {
            const typename Traits::Channels::HandlerRef* handler = nullptr;
            const uint32_t batch = channels.batchLocked(handler);
            for (Drainer* drainer = drainers; drainer != nullptr; drainer = drainer->next) {
                drainer->left +=
                    Traits::Channels::sameOwner(*handler, drainer->handler) ? batch : 0;
            }
        }
        return true;
    }

    // The delivery in progress begins at the loop's pass at `nowUs`, of an event with
    // `priority` for `handler`; it lasts until endDeliveryLocked().
    void recordDeliveryLocked(uint64_t nowUs, const Payload& payload, int32_t priority,
                              const WeakHandler* handler) REQUIRES(queueLock) {
        const typename Traits::Event* const event = Traits::event(payload);
        inDelivery.takenUs = nowUs;
        inDelivery.eventId = event != nullptr ? Traits::eventId(payload) : 0;
        inDelivery.priority = priority;
        inDelivery.hasEvent = event != nullptr;
        inDelivery.active = true;
        delivering = handler;
    }

    // Pending -> being delivered: `node`, behind `previous`, is taken at the pass at
    // `nowUs` into `delivery`. For a drainer of its handler the event is still there
    // until the delivery ends.
    void beginDeliveryLocked(Node* previous, Node* node, uint64_t nowUs, Delivery& delivery)
        REQUIRES(queueLock) {
        pending.unlink(previous, node);  // while it still holds its event
        delivery.payload = Traits::takePayload(*node);
        deliveredHandler = std::move(Traits::handlerOf(delivery.payload));
        delivery.target = &deliveredHandler;  // the loop alone writes it, under the lock
        delivery.waiter = Traits::waiter(*node);
        Traits::setWaiter(*node, nullptr);
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - Traits::dueTimeUs(*node);
        delivery.priority = Traits::priority(*node);
        recordDeliveryLocked(nowUs, delivery.payload, delivery.priority, &deliveredHandler);
        pool.recycleBatched(node);
        delivery.depth = pending.size();
    }

    // Claimed -> being delivered: the next slot of the batch under way is moved out at
    // the pass at `nowUs` into `delivery`, and its slot goes back to its poster at once.
    // The count of the handler's events is unchanged: the slot's event moves from the
    // batch to the delivery in progress.
    void beginDeliveryFromBatchLocked(uint64_t nowUs, Delivery& delivery) REQUIRES(queueLock) {
        uint64_t dueTimeUs = 0;
        const auto take = [&](auto& slot, const auto& handler) {
            dueTimeUs = payloadFromSlot(delivery.payload, delivery.priority, slot, handler);
            delivery.target = targetOf(handler);
        };
        channels.takeNextOfBatchLocked(take);
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - dueTimeUs;  // claimed only once due
        recordDeliveryLocked(nowUs, delivery.payload, delivery.priority, delivery.target);
        delivery.depth = pending.size();
    }

    // Being delivered -> ended: the delivery taken at the last pass, if any, has ended.
    // While someone drains, what it posted is taken in first, so that a drain of its
    // handler does not see it drained between. The node's handler reference moves into
    // `ended`, for the caller to drop after the unlock.
    void endDeliveryLocked(WeakHandler& ended) REQUIRES(queueLock) {
        if (!inDelivery.active) {
            return;
        }
        if (drainers != nullptr) {
            takeInLocked();
            const WeakHandler& whose = *delivering;
            countEndedLocked(
                [&](const WeakHandler& handler) { return Traits::sameHandler(whose, handler); });
        }
        inDelivery.active = false;
        delivering = nullptr;
        ended = std::move(deliveredHandler);
    }

    // Pending -> handed back undelivered (removed, taken, withdrawn): `node`, behind
    // `previous`, leaves the list; what it holds moves into `into` (a Detached or a
    // DetachedList with room), to be let go after the unlock, and it goes back to the
    // pool.
    template <typename Into>
    void leaveLocked(Node* previous, Node* node, Into& into) REQUIRES(queueLock) {
        pending.unlink(previous, node);
        if (drainers != nullptr) {
            countEndedLocked(
                [&](const WeakHandler& handler) { return Traits::ofHandler(*node, handler); });
        }
        into.takeFrom(*node);
        pool.recycle(node);
    }

    // Everything pending -> discarded: the destructor's, which nobody drains. Returns
    // the nodes, in list order; what the rings hold goes with them
    // (RealtimeChannels::finishClosing()).
    Node* leaveAllLocked() REQUIRES(queueLock) {
        mergeInboxLocked();
        return pending.unlinkAll();
    }

    // What came in since the last look: the inbox's nodes, and while someone drains the
    // rings' slots too, so that what a delivery posted through a ring counts before that
    // delivery ends. Returns whether any came.
    bool takeInArrivalsLocked() REQUIRES(queueLock) {
        const bool merged = mergeInboxLocked();
        return (drainers != nullptr && takeInRingsLocked()) || merged;
    }

    // An event of the handlers that `isOf` accepts has left: a drainer of one whose
    // count reaches zero is drained, unlinked and woken. Its record stays valid until
    // the lock is released: the drainer needs the lock to return.
    template <typename IsOf>
    void countEndedLocked(IsOf&& isOf) REQUIRES(queueLock) {
        Drainer** link = &drainers;
        while (*link != nullptr) {
            Drainer* const drainer = *link;
            if (isOf(drainer->handler) && --drainer->left == 0) {
                *link = drainer->next;
                drainer->next = nullptr;
                drainer->drained = true;
                drainer->condition.broadcast();
            } else {
                link = &drainer->next;
            }
        }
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
