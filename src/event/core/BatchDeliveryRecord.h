// The record of the delivery in progress of a batch claimed from a ring (see
// event/realtime/RealtimeChannels.h), for dump(): the loop writes it as it takes each
// slot of the batch, without the queue lock; dump() reads it under the lock.
//
// How: a sequence lock of atomic words. The loop makes the count odd, writes the words
// (release: the odd count before them) and makes it even (release); a reader retries
// until it reads one even count before the words (acquire) and the same after them
// (after an acquire fence: the words read before it). Written once per delivery from a
// ring, read by dump() only.
//
// A part of the delivery in progress (event/core/DeliveryInProgress.h). Traits is the
// core's (see event/core/QueueCore.h): Atomic, the orders, fenceAcquire, pause.
#pragma once

#include <cstdint>

namespace zoraudio::event {

template <typename Traits>
class BatchDeliveryRecord {
  public:
    BatchDeliveryRecord() = default;
    BatchDeliveryRecord(const BatchDeliveryRecord&) = delete;
    BatchDeliveryRecord& operator=(const BatchDeliveryRecord&) = delete;

    // The loop's thread, with or without the lock; never blocks.
    void write(uint64_t takenUs, uint32_t eventId, int32_t priority) {
        const uint32_t sequence = mSequence.load(Traits::kRelaxed);  // the loop's alone
        mSequence.store(sequence + 1, Traits::kRelaxed);
        mTakenUs.store(takenUs, Traits::kRelease);
        mIdPriority.store((uint64_t{eventId} << 32) | static_cast<uint32_t>(priority),
                          Traits::kRelease);
        mSequence.store(sequence + 2, Traits::kRelease);
    }
    // Any thread; spins only while the loop writes.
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

}  // namespace zoraudio::event
