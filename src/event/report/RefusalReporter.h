// Decides when posters report the posts that a queue refused for want of memory, so
// that a queue starved of memory does not flood the log: the first refusal at once,
// then at most one report a second, each with the number of refusals since the
// previous one. Refusals that come within the second after a report wait for the
// first refusal after that second, which reports them all.
//
// Threads: any number of posters at once, lock-free. Relaxed throughout: the two words
// publish nothing but themselves. Every refusal is one read-modify-write of
// `unreported`, and each report takes what it reports out of that word with another,
// so that a refusal is reported once or waits for the next report, never counted
// twice; the compare-exchange of `lastReportUs` lets one poster report per second.
#pragma once

#include <atomic>
#include <cstdint>

namespace zoraudio::event {

class RefusalReporter {
  public:
    static constexpr uint64_t kReportIntervalUs = 1000000;

    struct Report {
        uint64_t refusals = 0;  // how many to report now; 0 for no report
        bool first = false;     // the queue's first report
    };

    RefusalReporter() = default;
    RefusalReporter(const RefusalReporter&) = delete;
    RefusalReporter& operator=(const RefusalReporter&) = delete;

    // Counts one refusal at `nowUs` (monotonic clock) and says what to report now.
    // Any thread; lock-free, never allocates.
    Report countRefusal(uint64_t nowUs) {
        unreported.fetch_add(1, std::memory_order_relaxed);
        uint64_t lastUs = lastReportUs.load(std::memory_order_relaxed);
        if (lastUs != kNever && nowUs < lastUs + kReportIntervalUs) {
            return {};  // counted: a later report takes it
        }
        // kNever stays the mark of "no report yet": a clock reading of 0 counts as 1.
        const uint64_t reportUs = nowUs != kNever ? nowUs : 1;
        if (!lastReportUs.compare_exchange_strong(lastUs, reportUs, std::memory_order_relaxed)) {
            return {};  // another poster reports now, this refusal included or later
        }
        Report report;
        report.first = lastUs == kNever;
        if (report.first) {
            // The first report stands for this one refusal; any that raced it wait for
            // the next. (Should a later report have taken it meanwhile, nothing is left.)
            uint64_t count = unreported.load(std::memory_order_relaxed);
            while (count != 0 &&
                   !unreported.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
            }
            report.refusals = 1;
        } else {
            report.refusals = unreported.exchange(0, std::memory_order_relaxed);
        }
        return report;
    }

  private:
    static constexpr uint64_t kNever = 0;

    std::atomic<uint64_t> unreported{0};         // refusals not reported yet
    std::atomic<uint64_t> lastReportUs{kNever};  // when the latest report was made
};

}  // namespace zoraudio::event
