// The real-time channels' registry of a core that has none (the model check of the
// queue's core): every query answers "nothing" and nothing is ever taken from a ring.
// It stands in for RealtimeChannels (event/realtime/RealtimeChannels.h) as a core's
// Traits::Channels, with the same names, so that the core reads the same with or without rings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoraudio::event {

// For a core without real-time channels (the model check of the queue's core).
struct NoRealtimeChannels {
    static constexpr uint64_t kRetryUs = 0;
    struct Slot {};
    struct HandlerRef {};
    template <typename Node>
    bool claimBatchLocked(uint64_t, const Node*) {
        return false;
    }
    bool batchUnderWay() const { return false; }
    template <typename Take>
    void takeNextOfBatch(Take&&) {}
    void finishBatchLocked() {}
    uint32_t batchLocked(const HandlerRef*&) const { return 0; }
    template <typename Weak>
    static bool sameOwner(const HandlerRef&, const Weak&) {
        return false;
    }
    template <typename Take>
    bool takeInLocked(Take&&) {
        return false;
    }
    void tendLocked() {}
    bool announceSleepLocked() { return true; }
    void markAwakeLocked() {}
    bool stuckLocked() const { return false; }
    bool hasPublished() const { return false; }
    std::nullptr_t closeAllLocked() { return nullptr; }
    static void finishClosing(std::nullptr_t) {}
};

}  // namespace zoraudio::event
