// Wall and monotonic microsecond clocks.
#include "platform/Clock.h"

#include <sys/time.h>

#include <ctime>

namespace zoraudio::platform {

uint64_t wallClockUs() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    // Computed in double precision and truncated, as the exported clock is defined.
    return static_cast<uint64_t>(static_cast<double>(tv.tv_sec) * 1000000.0 +
                                 static_cast<double>(tv.tv_usec));
}

uint64_t monotonicUs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace zoraudio::platform
