// The delivery in progress of a queue's core: what one delivery takes out of its node or
// slot (Delivery, on the loop's stack), and the core's own record of it from its take to
// the loop's next pass or its leaving (InDelivery), so that a drain can tell whose it is
// and dump() shows it. A node's handler reference moves in here at the take and out at
// the delivery's end, so that the loop drops it after the unlock; a slot delivered
// straight from a ring is for the channel's own reference, which lives as long as its
// ring (freed only after the delivery's end, see RealtimeChannels::tendLocked()). The
// delivery of a batch claimed from a ring is recorded apart, in atomic words that the
// loop writes without the lock (event/core/BatchDeliveryRecord.h).
//
// Not thread-safe by itself: it is a part of EventStates (event/core/EventStates.h), held
// GUARDED_BY the queue lock, whose transitions begin and end a delivery; every call is
// made under that lock, but for recordFromBatch(), which the loop makes alone (atomics
// only). Traits is the core's (see event/core/QueueCore.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "event/core/BatchDeliveryRecord.h"

namespace zoraudio::event {

template <typename Traits>
class DeliveryInProgress {
  public:
    using Payload = typename Traits::Payload;
    using Waiter = typename Traits::Waiter;
    using WeakHandler = typename Traits::WeakHandler;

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

    DeliveryInProgress() = default;
    DeliveryInProgress(const DeliveryInProgress&) = delete;
    DeliveryInProgress& operator=(const DeliveryInProgress&) = delete;

    // A node's delivery is taken: its handler reference `handler` moves in here, and
    // `delivery` runs it (its target), until endLocked().
    void keepHandlerLocked(WeakHandler& handler, Delivery& delivery) {
        mDeliveredHandler = std::move(handler);
        delivery.target = &mDeliveredHandler;
    }

    // The delivery in progress begins, as `delivery` says.
    void recordLocked(uint64_t nowUs, const Delivery& delivery) {
        const typename Traits::Event* const event = Traits::event(delivery.payload);
        mInDelivery.takenUs = nowUs;
        mInDelivery.eventId = event != nullptr ? Traits::eventId(delivery.payload) : 0;
        mInDelivery.priority = delivery.priority;
        mInDelivery.hasEvent = event != nullptr;
        mInDelivery.active = true;
        mDelivering = delivery.target;
    }

    // A slot of the batch under way is being delivered. The loop's thread, with or
    // without the lock: the batch's record only, whose words are atomic.
    void recordFromBatch(uint64_t nowUs, uint32_t eventId, int32_t priority) {
        mBatchRecord.write(nowUs, eventId, priority);
    }

    // Whether a node's delivery is in progress, and whose handler it runs.
    bool activeLocked() const { return mInDelivery.active; }
    const WeakHandler& whoseLocked() const { return *mDelivering; }

    // The node's delivery has ended: its handler reference moves into `ended`, for the
    // caller to drop after the unlock.
    void endLocked(WeakHandler& ended) {
        mInDelivery.active = false;
        mDelivering = nullptr;
        ended = std::move(mDeliveredHandler);
    }

    // The delivery in progress: a node's, or, with `batchClaimed`, the one of the batch
    // claimed from a ring.
    InDelivery currentLocked(bool batchClaimed) const {
        if (mInDelivery.active || !batchClaimed) {
            return mInDelivery;
        }
        InDelivery batch;
        mBatchRecord.read(batch.takenUs, batch.eventId, batch.priority);
        batch.hasEvent = true;  // a ring holds no null event
        batch.active = true;
        return batch;
    }

  private:
    InDelivery mInDelivery;
    // The handler of the delivery in progress: mDeliveredHandler (the node's reference,
    // moved there at the take and out at the end) or a ring's own reference, which
    // lives as long as its ring (freed only after the delivery's end, see
    // RealtimeChannels::tendLocked()).
    const WeakHandler* mDelivering = nullptr;
    WeakHandler mDeliveredHandler;
    BatchDeliveryRecord<Traits> mBatchRecord;
};

}  // namespace zoraudio::event
