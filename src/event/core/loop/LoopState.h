// The dispatch loop's memory, on its thread's stack for the loop's lifetime: its frame
// (event/core/LoopFrame.h), installed in the thread's slot by the constructor and
// restored by the destructor, and the idle policy's memory (when posts last came, how
// densely, whether this idle spell has spun). The loop's thread alone touches it:
// LoopPass (event/core/loop/LoopPass.h) as it takes, LoopIdle as it idles, Deliverer
// as it delivers. Traits is the core's (event/core/QueueCore.h).
#pragma once

#include <cstdint>

#include "event/core/LoopFrame.h"

namespace zoraudio::event {

template <typename Traits>
struct LoopState {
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

}  // namespace zoraudio::event
