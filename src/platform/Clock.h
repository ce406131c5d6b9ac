// The two clocks of the library. The wall clock gives every time stamp that is
// shown or exported; the monotonic clock decides when a delayed event is due, so
// that stepping the time of day neither holds nor hurries events.
#pragma once

#include <cstdint>

namespace zoraudio::platform {

// Microseconds of the time of day (gettimeofday). Any thread; never blocks.
uint64_t wallClockUs();

// Microseconds of CLOCK_MONOTONIC since an arbitrary origin. Any thread; never blocks.
uint64_t monotonicUs();

}  // namespace zoraudio::platform
