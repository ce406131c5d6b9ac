// The core of an event queue: what posting, the dispatch loop, removal, the timed
// withdrawal of a synchronous poster and destruction share (the inbox, the pending
// list, the node pool, the queue lock, the stop request and the count of searching
// posters), and the rules by which they meet:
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
//   HandlerRef          the handler as held while it runs (reset()); runHandler
//   sync, unique, waiter, setWaiter, dueTimeUs    a node's other fields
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
    template <typename T>
    using Atomic = typename Traits::template Atomic<T>;

    // The loop wakes at least once a second.
    static constexpr uint64_t kMaxWaitUs = 1000000;
    // When posts have been arriving less than kDenseGapUs apart, the loop watches for
    // the next one (the Hooks' spinForPost()) before it sleeps, and under such a
    // stream it is never woken through the kernel. At an audio cadence (a buffer every
    // few milliseconds) it sleeps at once.
    static constexpr uint64_t kDenseGapUs = 50;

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
            pending.insert(node);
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

    // Moves every node of the inbox into the pending list, in posting order.
    // Returns whether there was any.
    bool mergeInboxLocked() REQUIRES(queueLock) {
        Node* node = inbox.takeAll();
        const bool any = node != nullptr;
        while (node != nullptr) {
            Node* const next = Traits::next(node);
            pending.insert(node);
            node = next;
        }
        return any;
    }

    // Moves what the inbox and the real-time channels' rings hold into the pending list:
    // the inbox's nodes in posting order, then each ring's slots in its order, each in a
    // node from the pool (a slot for which no node can be had stays in its ring, for a
    // later take-in). Returns whether there was any.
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
        pending.insert(node);
        return true;
    }
    // Named only where a ring's slot is taken in: a core without channels needs none.
    template <typename Slot, typename Handler>
    static void fillFromSlot(Node& node, Slot& slot, const Handler& handler) {
        Traits::storeFromChannel(node, slot, handler);
    }
    template <typename Slot, typename Handler>
    static uint64_t payloadFromSlot(Payload& payload, Slot& slot, const Handler& handler) {
        return Traits::payloadFromChannel(payload, slot, handler);
    }
    static uint64_t payloadFromSlot(Payload&, NoRealtimeChannels::Slot&,
                                    const NoRealtimeChannels::HandlerRef&) {
        return 0;  // never called: such a core has no ring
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
                pending.unlink(previous, node);
                out.takeFrom(*node);
                pool.recycle(node);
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
            mergeInboxLocked();
            Node* previous = nullptr;
            for (Node* node = pending.front(); node != nullptr; node = Traits::next(node)) {
                if (Traits::waiter(*node) == &waiter) {
                    pending.unlink(previous, node);
                    found.takeFrom(*node);
                    pool.recycle(node);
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
        uint64_t lastArrivalUs = 0;  // when a pass last found posts in the inbox
        bool dense = false;          // the last two arrivals came less than kDenseGapUs apart
        bool spun = false;           // this idle spell has had its spin
    };

    // What one delivery takes out of its node, and lets go after onEvent.
    struct Delivery {
        Payload payload;
        typename Traits::HandlerRef handler;  // held while onEvent runs
        Waiter* waiter = nullptr;
        uint64_t takenUs = 0;
        uint64_t responseUs = 0;
        size_t depth = 0;  // pending once the event was taken
    };

    // Passes until a stop is requested or the queue is destroyed on this thread. Hooks
    // has, called on the loop's thread:
    //   passBegins(nowUs)              each pass, before the lock
    //   takenLocked(delivery)          a node was taken, under the lock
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
        // Stopped: real-time posters find the loop awake, and do not wake it.
        Lock lock(queueLock);
        channels.markAwakeLocked();
    }

    // The loop's thread, without the lock: the batch that a pass claimed from a ring
    // (RealtimeChannels::claimBatchLocked()) is the loop's alone until the next pass.
    bool batchUnderWay() const NO_THREAD_SAFETY_ANALYSIS { return channels.batchUnderWay(); }

    // Takes the next slot of the batch under way into `delivery` (true); false when
    // there is none. The loop's thread, without the lock.
    template <typename Hooks>
    bool takeFromBatch(Delivery& delivery, Hooks& hooks) NO_THREAD_SAFETY_ANALYSIS {
        const typename Traits::Channels::HandlerRef* handler = nullptr;
        typename Traits::Channels::Slot* const slot = channels.nextOfBatch(handler);
        if (slot == nullptr) {
            return false;
        }
        const uint64_t nowUs = Traits::nowUs();
        hooks.passBegins(nowUs);
        takeSlot(*slot, *handler, nowUs, delivery);
        hooks.takenLocked(delivery);  // touches only the statistics' atomics
        return true;
    }

    template <typename Slot, typename Handler>
    static void takeSlot(Slot& slot, const Handler& handler, uint64_t nowUs, Delivery& delivery) {
        const uint64_t dueTimeUs = payloadFromSlot(delivery.payload, slot, handler);
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - dueTimeUs;  // claimed only once due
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
            Lock lock(queueLock, platform::kSpinFirst);
            channels.markAwakeLocked();
            channels.finishBatchLocked();
            bool arrived = mergeInboxLocked();
            Node* previous = nullptr;
            uint64_t waitUs = kMaxWaitUs;
            Node* due = firstDueLocked(nowUs, previous, waitUs);
            // A ring's due events that outrank every due pending node go straight from
            // the ring, a batch per pass; otherwise the rings are taken into the list.
            const bool batch = channels.claimBatchLocked(nowUs, due);
            if (batch || takeInRingsLocked()) {
                arrived = true;
            }
            if (arrived) {
                loop.dense = nowUs - loop.lastArrivalUs < kDenseGapUs;
                loop.lastArrivalUs = nowUs;
            }
            if (batch) {
                loop.spun = false;
                const typename Traits::Channels::HandlerRef* handler = nullptr;
                typename Traits::Channels::Slot* const slot = channels.nextOfBatch(handler);
                takeSlot(*slot, *handler, nowUs, delivery);
                delivery.depth = pending.size();
                hooks.takenLocked(delivery);
                return true;
            }
            if (arrived) {
                previous = nullptr;
                waitUs = kMaxWaitUs;
                due = firstDueLocked(nowUs, previous, waitUs);
            }
            if (due != nullptr) {
                loop.spun = false;
                takeLocked(previous, due, nowUs, delivery);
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
        const bool ran =
            Traits::runHandler(delivery.payload, delivery.handler, delivery.waiter != nullptr);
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
    // Destruction

    // The queue `queue`, whose core this is, goes: where its last reference went, once
    // its loop has ended or when this is the loop's own thread. Tells that loop to
    // leave without touching the queue, releases the synchronous posters of what is
    // pending with ZOR_CANCELED and drops it, then waits until no timed-out poster
    // looks for its event and no poster is waking the loop. Blocks only for those.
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
            mergeInboxLocked();
            nodes = pending.unlinkAll();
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

    void takeLocked(Node* previous, Node* node, uint64_t nowUs, Delivery& delivery)
        REQUIRES(queueLock) {
        pending.unlink(previous, node);  // while it still holds its event
        delivery.payload = Traits::takePayload(*node);
        delivery.waiter = Traits::waiter(*node);
        Traits::setWaiter(*node, nullptr);
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - Traits::dueTimeUs(*node);
        pool.recycleBatched(node);
        delivery.depth = pending.size();
    }

    // Chooses how to idle for at most `waitUs`; announces the sleep to the inbox when
    // it is to sleep.
    Idle prepareIdleLocked(LoopState& loop, uint64_t waitUs) REQUIRES(queueLock) {
        pool.flush();                   // posters may need the nodes while the loop idles
        channels.freeFinishedLocked();  // the channels of posters let go, now empty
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
                if (hooks.spinForPost(next.waitUs)) {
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
