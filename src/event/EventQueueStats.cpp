// The one-line summary of a queue's statistics.
#include <cstdio>

#include "platform/Clock.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio {

std::string EventQueue::Stats::summary() const {
    char text[512] = {};
    if (eventsPosted == 0) {
        return "No events posted";
    }
    // Wall-clock time since the latest start; a clock set back before the start
    // counts as no time at all.
    const uint64_t nowUs = platform::wallClockUs();
    const double elapsedUs = nowUs > startTimeUs ? static_cast<double>(nowUs - startTimeUs) : 0.0;
    const double total = static_cast<double>(eventsPosted);
    // Tools parse this line: keep its text exactly, the doubled ')' at the end included.
    snprintf(text, sizeof(text),
             "Events(total=%.0f Rate=%0.3f/s) Wakeups(%.0f) Response(Avg=%0.3fms Worst=%0.3fms))",
             total, total * 1000000.0 / elapsedUs, static_cast<double>(wakeups),
             static_cast<double>(responseSumMs) / total,
             static_cast<double>(static_cast<float>(worstResponseMs)));
    return std::string(text);
}

}  // namespace zoraudio
