// The one-line summary of a queue's statistics.
#include <cstdio>

#include "event/StatsSummary.h"
#include "platform/Clock.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio {

namespace event {

void formatStatsSummary(const EventQueue::Stats& stats, char* text, size_t size) {
    if (stats.eventsPosted == 0) {
        snprintf(text, size, "No events posted");
        return;
    }
    // Wall-clock time since the latest start; a clock set back before the start
    // counts as no time at all.
    const uint64_t nowUs = platform::wallClockUs();
    const double elapsedUs =
        nowUs > stats.startTimeUs ? static_cast<double>(nowUs - stats.startTimeUs) : 0.0;
    const double total = static_cast<double>(stats.eventsPosted);
    // Tools parse this line: keep its text exactly, the doubled ')' at the end included.
    snprintf(text, size,
             "Events(total=%.0f Rate=%0.3f/s) Wakeups(%.0f) Response(Avg=%0.3fms Worst=%0.3fms))",
             total, total * 1000000.0 / elapsedUs, static_cast<double>(stats.wakeups),
             static_cast<double>(stats.responseSumMs) / total,
             static_cast<double>(static_cast<float>(stats.worstResponseMs)));
}

}  // namespace event

std::string EventQueue::Stats::summary() const {
    char text[event::kStatsSummaryBytes] = {};
    event::formatStatsSummary(*this, text, sizeof(text));
    return std::string(text);
}

}  // namespace zoraudio
