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
// What the transitions keep: the pending list and the count of ring events taken in
// (here), the drainers and their counts (DrainerList, event/core/DrainerList.h) and the
// delivery in progress (DeliveryInProgress, event/core/DeliveryInProgress.h). Those two
// are this class's own members, changed only from its transitions.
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

#include "event/core/DeliveryInProgress.h"
#include "event/core/Detached.h"
#include "event/core/DrainerList.h"
#include "event/core/Inbox.h"
#include "event/core/RingSlots.h"

namespace zoraudio::event {

template <typename Traits>
class EventStates {
  public:
    using Node = typename Traits::Node;
    using Payload = typename Traits::Payload;
    using Waiter = typename Traits::Waiter;
    using WeakHandler = typename Traits::WeakHandler;
    using Channels = typename Traits::Channels;

    // What one delivery takes out of its node or slot; the delivery in progress, as
    // dump() shows it (see DeliveryInProgress); one drain waiting (see DrainerList).
    using Delivery = typename DeliveryInProgress<Traits>::Delivery;
    using InDelivery = typename DeliveryInProgress<Traits>::InDelivery;
    using Drainer = typename DrainerList<Traits>::Drainer;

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
        // The drainers' count of an admission, spelled out here rather than called in
        // DrainerList: admitLocked() is on the posting path and inside every take-in's
        // loop, and a call level more changes what the compiler inlines there.
        for (Drainer* drainer = mDrainers.headLocked(); drainer != nullptr;
             drainer = drainer->next) {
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
        return (!mDrainers.emptyLocked() && takeInRingsLocked()) || merged;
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
        if (!mDrainers.emptyLocked()) {
            mDrainers.template countClaimedLocked<Channels>(*handler, batch);
        }
        return true;
    }

    // Pending -> being delivered: `node`, behind `previous`, is taken at the pass at
    // `nowUs` into `delivery`. For a drainer of its handler the event is still there
    // until the delivery ends.
    void beginDeliveryLocked(Node* previous, Node* node, uint64_t nowUs, Delivery& delivery) {
        mPending.unlink(previous, node);  // while it still holds its event
        delivery.payload = Traits::takePayload(*node);
        mDelivery.keepHandlerLocked(Traits::handlerOf(delivery.payload), delivery);
        delivery.waiter = Traits::waiter(*node);
        Traits::setWaiter(*node, nullptr);
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - Traits::dueTimeUs(*node);
        delivery.priority = Traits::priority(*node);
        mDelivery.recordLocked(nowUs, delivery);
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
            dueTimeUs =
                RingSlots<Traits>::toDelivery(delivery.payload, delivery.priority, slot, handler);
            delivery.target = RingSlots<Traits>::targetOf(handler);
        });
        delivery.takenUs = nowUs;
        delivery.responseUs = nowUs - dueTimeUs;  // claimed only once due
        mDelivery.recordFromBatch(nowUs, Traits::eventId(delivery.payload), delivery.priority);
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
        if (!mDrainers.emptyLocked()) {
            takeInLocked();
            const auto isOf = [&](const WeakHandler& drained) {
                return Channels::sameOwner(*handler, drained);
            };
            for (uint32_t i = 0; i < batch && !mDrainers.emptyLocked(); ++i) {
                mDrainers.countEndedLocked(isOf);
            }
        }
        mChannels.finishBatchLocked();
    }

    // Being delivered -> ended: the delivery taken at the last pass, if any, has ended.
    // While someone drains, what it posted is taken in first, so that a drain of its
    // handler does not see it drained between. The node's handler reference moves into
    // `ended`, for the caller to drop after the unlock.
    void endDeliveryLocked(WeakHandler& ended) {
        if (!mDelivery.activeLocked()) {
            return;
        }
        if (!mDrainers.emptyLocked()) {
            takeInLocked();
            const WeakHandler& whose = mDelivery.whoseLocked();
            mDrainers.countEndedLocked(
                [&](const WeakHandler& handler) { return Traits::sameHandler(whose, handler); });
        }
        mDelivery.endLocked(ended);
    }

    // Pending -> handed back undelivered (removed, taken, withdrawn): `node`, behind
    // `previous`, leaves the list; what it holds moves into `into` (a Detached, or a
    // DetachedList with room), to be let go after the unlock; it goes back to the pool.
    template <typename Into>
    void leaveLocked(Node* previous, Node* node, Into& into) {
        mPending.unlink(previous, node);
        if (!mDrainers.emptyLocked()) {
            mDrainers.countEndedLocked(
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
        if (mDelivery.activeLocked() && Traits::sameHandler(mDelivery.whoseLocked(), handler)) {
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
        return mDrainers.beginLocked(drainer);
    }

    // Unlinks `drainer` if it still waits. Returns whether it was drained.
    bool endDrainLocked(Drainer& drainer) { return mDrainers.endLocked(drainer); }

    // How many ring events reached the queue (see countRingEventsLocked()). Any thread,
    // without the lock; never blocks.
    uint64_t ringEventsTakenIn() const { return mRingEventsTakenIn.load(Traits::kRelaxed); }

    // The delivery in progress: a node's, or the one of a batch claimed from a ring.
    InDelivery inDeliveryLocked() const {
        const typename Channels::HandlerRef* handler = nullptr;
        return mDelivery.currentLocked(mChannels.batchLocked(handler) != 0);
    }
    // The first of the drains that wait (newest first; null while nobody drains).
    const Drainer* firstDrainer() const { return mDrainers.first(); }

  private:
    // One slot into a node from the pool, admitted; false when no node can be had.
    template <typename Slot, typename Handler>
    bool takeSlotLocked(Slot& slot, const Handler& handler) {
        Node* const node = mPool.allocate();
        if (node == nullptr) {
            return false;
        }
        RingSlots<Traits>::toNode(*node, slot, handler);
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

    Inbox<Node, Traits>& mInbox;
    typename Traits::Pool& mPool;
    Channels& mChannels;
    typename Traits::List mPending;
    DeliveryInProgress<Traits> mDelivery;
    DrainerList<Traits> mDrainers;
    typename Traits::template Atomic<uint64_t> mRingEventsTakenIn{0};
};

}  // namespace zoraudio::event
