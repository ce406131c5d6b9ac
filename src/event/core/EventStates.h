// The states of an event in a queue's core, and the one set of transitions between
// them. An event is posted (in the inbox or a real-time poster's ring), pending (in the
// pending list), claimed (a ring's slot that the loop delivers straight from the ring),
// being delivered, and then ended, handed back undelivered or discarded. Every path of
// the core that moves an event (the loop, a post, a removal, a take, a timed
// withdrawal, a drain, a count, dump(), the destructor) moves it through these
// transitions, and each keeps every count that its change touches, so that a new path
// cannot forget one:
//
//   admitLocked                  posted -> pending: the list in priority order and its
//                                id counts; the drainers of the event's handler
//   takeInLocked                 everything posted -> pending: the inbox in posting
//                                order, then each ring's slots (their room given back),
//                                each through admitLocked
//   claimBatchLocked             ring slots -> claimed: the batch's extent; the
//                                drainers (the slots count as being delivered until
//                                the batch ends)
//   beginDeliveryLocked          pending node -> being delivered: the node's contents
//                                into the loop's Delivery, the delivery in progress
//   beginDeliveryFromBatch       claimed slot -> being delivered: the slot's event out
//                                and its room back to the poster at once, the batch's
//                                delivery in progress (the loop alone, without the
//                                lock: atomics only)
//   endBatchLocked               claimed -> ended, at the loop's next locked pass: while
//                                someone drains, what the batch posted taken in first,
//                                then its events counted off; the ring's room for what
//                                was taken in meanwhile
//   endDeliveryLocked            being delivered -> ended: while someone drains, what it
//                                posted taken in first, then counted off; the delivery
//                                in progress cleared
//   leaveLocked                  pending node -> handed back (removed, taken,
//                                withdrawn): counted off; its contents into the
//                                caller's Detached
//   leaveAllLocked               everything pending -> discarded (the destructor, which
//                                nobody drains)
//
// With nobody draining, the drainers' share of each costs one test of an empty list.
//
// Not thread-safe by itself: the core holds it GUARDED_BY its queue lock, so every call
// is made under that lock (hence the names ending in Locked), but for
// beginDeliveryFromBatch(), which the loop makes alone. The inbox, the pool and
// the channels are the core's; this class only refers to them. Traits is the core's (see
// event/core/QueueCore.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "event/core/Detached.h"
#include "event/core/Inbox.h"
#include "event/realtime/NoRealtimeChannels.h"

namespace zoraudio::event {

template <typename Traits>
class EventStates {
  public:
    using Node = typename Traits::Node;
    using Payload = typename Traits::Payload;
    using Waiter = typename Traits::Waiter;
    using WeakHandler = typename Traits::WeakHandler;
    using Channels = typename Traits::Channels;

    // What one delivery takes out of its node or slot, and lets go after onEvent. A
    // node's handler reference is not among it: this class keeps it (mDeliveredHandler).
    struct Delivery {
        Payload payload;
        typename Traits::HandlerRef handler;  // held while onEvent runs
        // The handler to run, locked into `handler` before onEvent: mDeliveredHandler for
        // a node, the channel's own reference for a slot delivered straight from a ring.
        // Written by the loop alone, under the lock; read by it without.
        const WeakHandler* target = nullptr;
        Waiter* waiter = nullptr;
        uint64_t takenUs = 0;
        uint64_t responseUs = 0;
        size_t depth = 0;      // pending once the event was taken
        int32_t priority = 0;  // as posted (the node's or the slot's), never read again
    };

    // The delivery in progress, from its take to the loop's next pass or its leaving:
    // for dump() and the drains.
    struct InDelivery {
        uint64_t takenUs = 0;  // the monotonic time of its pass
        uint32_t eventId = 0;  // when it has an event
        int32_t priority = 0;  // as posted
        bool hasEvent = false;
        bool active = false;
    };

    // One drain waiting for a handler's events to go, on the draining thread's stack,
    // linked into the drainers while it waits. Its fields are the queue lock's.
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

    EventStates(Inbox<Node, Traits>& inbox, typename Traits::Pool& pool, Channels& channels)
        : mInbox(inbox), mPool(pool), mChannels(channels) {}
    EventStates(const EventStates&) = delete;
    EventStates& operator=(const EventStates&) = delete;

    // ---------------------------------------------------------------------------------
    // The transitions

    // Posted -> pending: links `node` into the pending list (which counts its id) and
    // counts it for the drainers of its handler.
    void admitLocked(Node* node) {
        mPending.insert(node);
        for (Drainer* drainer = mDrainers; drainer != nullptr; drainer = drainer->next) {
            if (Traits::ofHandler(*node, drainer->handler)) {
                ++drainer->left;
            }
        }
    }

    // Moves every node of the inbox into the pending list, in posting order.
    // Returns whether there was any.
    bool mergeInboxLocked() {
        Node* node = mInbox.takeAll();
        const bool any = node != nullptr;
        while (node != nullptr) {
            Node* const next = Traits::next(node);
            admitLocked(node);
            node = next;
        }
        return any;
    }

    // Everything posted -> pending: the inbox's nodes in posting order, then each ring's
    // slots in its order, each in a node from the pool (a slot for which no node can be
    // had stays in its ring, for a later take-in). Returns whether there was any. What
    // every path that must see all that was posted goes through: the loop (the rings
    // only while it claims no batch), a unique post, a removal, a take, a timed
    // withdrawal, a count, a drain, dump().
    bool takeInLocked() {
        const bool merged = mergeInboxLocked();
        return takeInRingsLocked() || merged;
    }
    bool takeInRingsLocked() {
        return mChannels.takeInLocked([this](auto& slot, const auto& handler) {
            return this->takeSlotLocked(slot, handler);
        });
    }
    // What came in since the last look: the inbox's nodes, and while someone drains the
    // rings' slots too, so that what a delivery posted through a ring counts before that
    // delivery ends. Returns whether any came.
    bool takeInArrivalsLocked() {
        const bool merged = mergeInboxLocked();
        return (mDrainers != nullptr && takeInRingsLocked()) || merged;
    }

    // Ring slots -> claimed: a batch to deliver straight from a ring, with `due` the
    // first due pending node (see RealtimeChannels::claimBatchLocked()). Its slots count
    // as being delivered for the drainers of their handler from here until the delivery
    // of each ends. True when claimed.
    bool claimBatchLocked(uint64_t nowUs, const Node* due) {
        if (!mChannels.claimBatchLocked(nowUs, due)) {
            return false;
        }
        const typename Channels::HandlerRef* handler = nullptr;
        const uint32_t batch = mChannels.batchLocked(handler);
        countRingEventsLocked(batch);
        if (mDrainers != nullptr) {
            for (Drainer* drainer = mDrainers; drainer != nullptr; drainer = drainer->next) {
                drainer->left += Channels::sameOwner(*handler, drainer->handler) ? batch : 0;
            }
        }
        return true;
    }

    // Pending -> being delivered: `node`, behind `previous`, is taken at the pass at
    // `nowUs` into `delivery`. For a drainer of its handler the event is still there
    // until the delivery ends.
    void beginDeliveryLocked(Node* previous, Node* node, uint64_t nowUs, Delivery& delivery) {
        mPending.unlink(previous, node);  // while it still holds its event
        delivery.payload = Traits::takePayload(*node);
        mDeliveredHandler = std::move(Traits::handlerOf(delivery.payload));
        delivery.target = &mDeliveredHandler;
        delivery.waiter = Traits::waiter(*node);
        Traits::setWaiter(*node, nullptr);
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - Traits::dueTimeUs(*node);
        delivery.priority = Traits::priority(*node);
        recordDeliveryLocked(nowUs, delivery);
        mPool.recycleBatched(node);
        delivery.depth = mPending.size();
    }

    // Claimed -> being delivered: the next slot of the batch under way is moved out at
    // the pass at `nowUs` into `delivery`, and its slot goes back to its poster at once.
    // The loop's thread, with or without the lock: it touches only what the loop alone
    // writes while the batch is claimed (the batch's cursor, the ring's mHead) and the
    // batch's record of the delivery in progress, whose words are atomic. The drainers'
    // counts are unchanged: the batch's events count until endBatchLocked().
    void beginDeliveryFromBatch(uint64_t nowUs, Delivery& delivery) {
        uint64_t dueTimeUs = 0;
        mChannels.takeNextOfBatch([&](auto& slot, const auto& handler) {
            dueTimeUs = payloadFromSlot(delivery.payload, delivery.priority, slot, handler);
            delivery.target = targetOf(handler);
        });
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - dueTimeUs;  // claimed only once due
        mBatchRecord.write(nowUs, Traits::eventId(delivery.payload), delivery.priority);
    }

    // Claimed -> ended: the batch claimed from a ring, if any, has been delivered, at the
    // loop's next locked pass. While someone drains, what it posted is taken in first,
    // then its events count as ended for the drainers of its handler; its slots, and
    // those taken in meanwhile, go back to their poster.
    void endBatchLocked() {
        const typename Channels::HandlerRef* handler = nullptr;
        const uint32_t batch = mChannels.batchLocked(handler);
        if (batch == 0) {
            return;
        }
        if (mDrainers != nullptr) {
            takeInLocked();
            const auto isOf = [&](const WeakHandler& drained) {
                return Channels::sameOwner(*handler, drained);
            };
            for (uint32_t i = 0; i < batch && mDrainers != nullptr; ++i) {
                countEndedLocked(isOf);
            }
        }
        mChannels.finishBatchLocked();
    }

    // Being delivered -> ended: the delivery taken at the last pass, if any, has ended.
    // While someone drains, what it posted is taken in first, so that a drain of its
    // handler does not see it drained between. The node's handler reference moves into
    // `ended`, for the caller to drop after the unlock.
    void endDeliveryLocked(WeakHandler& ended) {
        if (!mInDelivery.active) {
            return;
        }
        if (mDrainers != nullptr) {
            takeInLocked();
            const WeakHandler& whose = *mDelivering;
            countEndedLocked(
                [&](const WeakHandler& handler) { return Traits::sameHandler(whose, handler); });
        }
        mInDelivery.active = false;
        mDelivering = nullptr;
        ended = std::move(mDeliveredHandler);
    }

    // Pending -> handed back undelivered (removed, taken, withdrawn): `node`, behind
    // `previous`, leaves the list; what it holds moves into `into` (a Detached, or a
    // DetachedList with room), to be let go after the unlock; it goes back to the pool.
    template <typename Into>
    void leaveLocked(Node* previous, Node* node, Into& into) {
        mPending.unlink(previous, node);
        if (mDrainers != nullptr) {
            countEndedLocked(
                [&](const WeakHandler& handler) { return Traits::ofHandler(*node, handler); });
        }
        into.takeFrom(*node);
        mPool.recycle(node);
    }

    // The same for every pending node that `matches` accepts, into `out` (which has
    // room for them), in list order.
    template <typename Match>
    void leaveMatchingLocked(Match&& matches, DetachedList<Traits>& out) {
        Node* previous = nullptr;
        Node* node = mPending.front();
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

    // Everything pending -> discarded: the destructor's, which nobody drains. Returns
    // the nodes, in list order; what the rings hold goes with them
    // (RealtimeChannels::finishClosing()).
    Node* leaveAllLocked() {
        mergeInboxLocked();
        return mPending.unlinkAll();
    }

    // ---------------------------------------------------------------------------------
    // What the transitions keep, read

    // The pending list: for the loop's choice of the next due node, counts and dump().
    const typename Traits::List& pendingList() const { return mPending; }
    // Whether a pending event has `id`; from the first call on, the list counts its ids
    // (a unique post's lookup).
    bool containsIdLocked(uint32_t id) {
        mPending.countIds();
        return mPending.containsId(id);
    }

    // How many pending nodes `matches` accepts.
    template <typename Match>
    size_t countPendingLocked(Match&& matches) const {
        size_t count = 0;
        for (const Node* node = mPending.front(); node != nullptr; node = Traits::next(node)) {
            count += matches(*node) ? 1 : 0;
        }
        return count;
    }

    // How many of `handler`'s events are pending, the inbox and the rings taken in, or
    // being delivered (the slots of a batch claimed from a ring count from the claim).
    size_t countOfHandlerLocked(const WeakHandler& handler) {
        takeInLocked();
        size_t count =
            countPendingLocked([&](const Node& node) { return Traits::ofHandler(node, handler); });
        if (mInDelivery.active && Traits::sameHandler(*mDelivering, handler)) {
            ++count;
        }
        const typename Channels::HandlerRef* batchHandler = nullptr;
        const uint32_t batch = mChannels.batchLocked(batchHandler);
        if (batch != 0 && Channels::sameOwner(*batchHandler, handler)) {
            count += batch;
        }
        return count;
    }

    // Counts the events of `drainer`'s handler: true when none is left; otherwise the
    // drainer is linked, and every transition that admits or ends one of them counts it
    // from now on, until it is drained or endDrainLocked() unlinks it.
    bool beginDrainLocked(Drainer& drainer) {
        drainer.left = countOfHandlerLocked(drainer.handler);
        drainer.drained = drainer.left == 0;
        if (!drainer.drained) {
            drainer.next = mDrainers;
            mDrainers = &drainer;
        }
        return drainer.drained;
    }

    // Unlinks `drainer` if it still waits. Returns whether it was drained.
    bool endDrainLocked(Drainer& drainer) {
        if (drainer.drained) {
            return true;
        }
        for (Drainer** link = &mDrainers; *link != nullptr; link = &(*link)->next) {
            if (*link == &drainer) {
                *link = drainer.next;
                break;
            }
        }
        drainer.next = nullptr;
        return false;
    }

    // How many ring events reached the queue (see countRingEventsLocked()). Any thread,
    // without the lock; never blocks.
    uint64_t ringEventsTakenIn() const { return mRingEventsTakenIn.load(Traits::kRelaxed); }

    // The delivery in progress: a node's, or the one of a batch claimed from a ring.
    InDelivery inDeliveryLocked() const {
        const typename Channels::HandlerRef* handler = nullptr;
        if (mInDelivery.active || mChannels.batchLocked(handler) == 0) {
            return mInDelivery;
        }
        InDelivery batch;
        mBatchRecord.read(batch.takenUs, batch.eventId, batch.priority);
        batch.hasEvent = true;  // a ring holds no null event
        batch.active = true;
        return batch;
    }
    // The first of the drains that wait (newest first; null while nobody drains).
    const Drainer* firstDrainer() const { return mDrainers; }

  private:
    // The delivery in progress of a batch claimed from a ring, which the loop writes
    // without the lock and dump() reads under it: a sequence lock of atomic words. The
    // loop makes the count odd, writes the words (release: the odd count before them)
    // and makes it even (release); a reader retries until it reads one even count
    // before the words (acquire) and the same after them (after an acquire fence: the
    // words read before it). Written once per delivery from a ring, read by dump() only.
    class BatchRecord {
      public:
        void write(uint64_t takenUs, uint32_t eventId, int32_t priority) {
            const uint32_t sequence = mSequence.load(Traits::kRelaxed);  // the loop's alone
            mSequence.store(sequence + 1, Traits::kRelaxed);
            mTakenUs.store(takenUs, Traits::kRelease);
            mIdPriority.store((uint64_t{eventId} << 32) | static_cast<uint32_t>(priority),
                              Traits::kRelease);
            mSequence.store(sequence + 2, Traits::kRelease);
        }
        void read(uint64_t& takenUs, uint32_t& eventId, int32_t& priority) const {
            for (;;) {
                const uint32_t before = mSequence.load(Traits::kAcquire);
                const uint64_t taken = mTakenUs.load(Traits::kRelaxed);
                const uint64_t idPriority = mIdPriority.load(Traits::kRelaxed);
                Traits::fenceAcquire();
                if ((before & 1u) == 0 && mSequence.load(Traits::kRelaxed) == before) {
                    takenUs = taken;
                    eventId = static_cast<uint32_t>(idPriority >> 32);
                    priority = static_cast<int32_t>(static_cast<uint32_t>(idPriority));
                    return;
                }
                Traits::pause();
            }
        }

      private:
        typename Traits::template Atomic<uint32_t> mSequence{0};
        typename Traits::template Atomic<uint64_t> mTakenUs{0};
        typename Traits::template Atomic<uint64_t> mIdPriority{0};
    };

    // The delivery in progress begins, as `delivery` says.
    void recordDeliveryLocked(uint64_t nowUs, const Delivery& delivery) {
        const typename Traits::Event* const event = Traits::event(delivery.payload);
        mInDelivery.takenUs = nowUs;
        mInDelivery.eventId = event != nullptr ? Traits::eventId(delivery.payload) : 0;
        mInDelivery.priority = delivery.priority;
        mInDelivery.hasEvent = event != nullptr;
        mInDelivery.active = true;
        mDelivering = delivery.target;
    }

    // An event of the handlers that `isOf` accepts has left: a drainer of one whose
    // count reaches zero is drained, unlinked and woken. Its record stays valid until
    // the lock is released: the drainer needs the lock to return.
    template <typename IsOf>
    void countEndedLocked(IsOf&& isOf) {
        Drainer** link = &mDrainers;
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

    // One slot into a node from the pool, admitted; false when no node can be had.
    template <typename Slot, typename Handler>
    bool takeSlotLocked(Slot& slot, const Handler& handler) {
        Node* const node = mPool.allocate();
        if (node == nullptr) {
            return false;
        }
        fillFromSlot(*node, slot, handler);
        admitLocked(node);
        countRingEventsLocked(1);
        return true;
    }

    // A ring's events count as posted once they reach the queue: taken in, or claimed
    // as a batch, each once. The real-time post itself touches nothing of the queue's.
    // One writer (under the lock), so a relaxed load and store: no read-modify-write on
    // the posters' line; read relaxed by getStats(), a snapshot on its own.
    void countRingEventsLocked(uint64_t events) {
        mRingEventsTakenIn.store(mRingEventsTakenIn.load(Traits::kRelaxed) + events,
                                 Traits::kRelaxed);
    }

    // Named only where a ring's slot is taken: a core without channels needs none.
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

    Inbox<Node, Traits>& mInbox;
    typename Traits::Pool& mPool;
    Channels& mChannels;
    typename Traits::List mPending;
    InDelivery mInDelivery;
    // The handler of the delivery in progress: mDeliveredHandler (the node's reference,
    // moved there at the take and out at the end) or a ring's own reference, which
    // lives as long as its ring (freed only after the delivery's end, see
    // RealtimeChannels::tendLocked()).
    const WeakHandler* mDelivering = nullptr;
    WeakHandler mDeliveredHandler;
    Drainer* mDrainers = nullptr;
    BatchRecord mBatchRecord;
    typename Traits::template Atomic<uint64_t> mRingEventsTakenIn{0};
};

}  // namespace zoraudio::event
