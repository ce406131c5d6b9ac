// Latency recording of the event queue: a fixed-size log-linear histogram of
// microsecond values, written by one thread (the dispatch loop) without a lock or a
// read-modify-write and summarised by any thread; and the rate limiter of the
// overrun warning.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zoraudio::event {

// Count and nearest-rank percentiles of the recorded values, in microseconds. A
// percentile is the inclusive upper bound of the bucket that holds it, capped by the
// maximum: it never understates the true value and overstates it by less than 1/32
// (3.2%). maxUs is exact. All zero when nothing was recorded.
struct LatencySummary {
    uint64_t count = 0;
    uint64_t p50Us = 0;
    uint64_t p90Us = 0;
    uint64_t p99Us = 0;
    uint64_t p999Us = 0;
    uint64_t maxUs = 0;
};

// Buckets: every value below 32 us has one of its own; above, every power of two
// is split into 32 buckets of equal width, up to 2^25 us (33.5 s); one last bucket
// takes all larger values (its percentiles report the exact maximum). 673 counters
// of 32 bits, about 2.7 KiB. A counter stops at 2^32 - 1 rather than wrap.
//
// Threads and ordering. record() runs on one thread at a time, the writer (the
// loop thread of the queue; a later loop thread takes over only after the earlier
// one has been joined). It uses relaxed loads and stores only: a counter's new
// value is a store of its old value plus one, which is exact since nobody else
// stores to it. summary() and reset() may run on any thread at any time.
//
// Reset without a lock on the writer: reset() only counts a request (resetsRequested,
// the one read-modify-write, on the resetting thread). The writer compares it with
// the requests it has applied (resetsApplied, a relaxed load each) on every record()
// and, when they differ, clears the counters itself before it records. While a
// request is not yet applied, summary() reports nothing recorded, as if the clear
// had happened at once. The clearing is bracketed by `sequence` (odd while
// clearing), so a summary that overlaps a clear notices and reads again.
//
// What a summary racing record() may see: any subset of the values recorded so far,
// each either counted or not, since the counters are read one by one. Percentiles
// and count always agree with one another (they come from the same counter reads).
// The maximum is read after the counters; should the counters already hold a value
// that the maximum does not show yet, summary() reads the maximum again until it
// does (the writer stores the maximum before the counter, so this is a matter of the
// store becoming visible), and in the unlikely case that it still lags, reports the
// upper bound of that value's bucket (of the last bucket, its lower bound).
// A summary that overlaps clears again and again reports nothing recorded.
// A value recorded before the writer released another thread through a mutex or a
// condition (a synchronous poster) is seen by every summary that thread takes after.
class LatencyHistogram {
  public:
    static constexpr uint32_t kSubBucketBits = 5;
    static constexpr uint64_t kSubBuckets = uint64_t{1} << kSubBucketBits;  // 32
    static constexpr uint32_t kTrackedBits = 25;
    static constexpr uint64_t kTrackedLimitUs = uint64_t{1} << kTrackedBits;  // 33,554,432
    static constexpr size_t kBuckets =
        static_cast<size_t>(kSubBuckets + (kTrackedBits - kSubBucketBits) * kSubBuckets + 1);
    static constexpr size_t kOverflowBucket = kBuckets - 1;

    // The bucket of `valueUs` and the bucket's bounds (both inclusive; the last
    // bucket's upper bound is UINT64_MAX). Any thread; never blocks.
    static size_t bucketOf(uint64_t valueUs);
    static uint64_t bucketLowerUs(size_t bucket);
    static uint64_t bucketUpperUs(size_t bucket);

    LatencyHistogram() = default;
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;

    // Counts one value. The writer thread only; never blocks.
    void record(uint64_t valueUs) {
        if (resetsRequested.load(std::memory_order_relaxed) !=
            resetsApplied.load(std::memory_order_relaxed)) {
            applyReset();
        }
        // The maximum first: a summary that sees the counter then finds it there.
        if (valueUs > maxUs.load(std::memory_order_relaxed)) {
            maxUs.store(valueUs, std::memory_order_relaxed);
        }
        std::atomic<uint32_t>& counter = counters[bucketOf(valueUs)];
        const uint32_t count = counter.load(std::memory_order_relaxed);
        if (count != UINT32_MAX) {
            counter.store(count + 1, std::memory_order_relaxed);
        }
    }

    // The summary of what was recorded since the latest reset. Any thread; never
    // blocks (it may retry briefly while the writer clears the counters).
    LatencySummary summary() const;

    // Forgets everything recorded so far; the writer clears the counters before its
    // next record(). Any thread; never blocks.
    void reset();

  private:
    // The writer thread only: clears the counters and the maximum, then marks the
    // latest reset request applied.
    void applyReset();

    std::atomic<uint32_t> counters[kBuckets] = {};
    std::atomic<uint64_t> maxUs{0};
    // Written with a read-modify-write by reset() (relaxed: it orders nothing, the
    // writer only compares it); read by the writer and by summary().
    std::atomic<uint64_t> resetsRequested{0};
    // Written by the writer only, inside the clear that it stands for (see applyReset()).
    std::atomic<uint64_t> resetsApplied{0};
    // Written by the writer only: odd while it clears the counters (see applyReset()).
    std::atomic<uint32_t> sequence{0};
};

// Decides when the dispatch loop reports overruns: the first at once, then at most
// one report a second, each with the number of overruns since the previous report.
// Overruns that come within the second after a report wait for the first overrun
// after that second, which reports them all. Also keeps the total.
// Overruns held back by the rate are never lost: takeUnreported() hands them to
// whoever reports them instead (stop, reset and destruction of the queue).
// Threads: countOverrun() on the writer thread (the loop) only, like
// LatencyHistogram::record(), with relaxed loads and stores; total(), reset() and
// takeUnreported() on any thread. reset() is applied by the writer on its next
// countOverrun(), and until then total() reports 0.
class OverrunReporter {
  public:
    static constexpr uint64_t kReportIntervalUs = 1000000;

    OverrunReporter() = default;
    OverrunReporter(const OverrunReporter&) = delete;
    OverrunReporter& operator=(const OverrunReporter&) = delete;

    // Counts one overrun at `nowUs` (monotonic clock). Returns how many overruns to
    // report now, this one included, or 0 for no report yet.
    // The writer thread only; never blocks.
    uint64_t countOverrun(uint64_t nowUs);

    // Overruns since the latest reset. Any thread; never blocks.
    uint64_t total() const;

    // Clears the total and starts the rate afresh: the next overrun is reported at
    // once. Overruns not reported yet stay for takeUnreported(). Any thread; never
    // blocks.
    void reset();

    // The overruns counted but not reported yet, which are from now on the caller's
    // to report. Any thread; never blocks.
    uint64_t takeUnreported();

  private:
    // Written by the writer only; read by total() (relaxed: a snapshot on its own).
    std::atomic<uint64_t> overruns{0};
    // As in LatencyHistogram: requested by reset() (read-modify-write), applied by the
    // writer (release, after it cleared `overruns`; total() loads it with acquire).
    std::atomic<uint64_t> resetsRequested{0};
    std::atomic<uint64_t> resetsApplied{0};
    // Overruns not reported yet: added to by the writer and taken whole by the writer
    // or any other thread, both with a read-modify-write, so that each overrun is
    // reported once (relaxed: a count on its own, ordering nothing).
    std::atomic<uint64_t> unreported{0};
    // The writer's own.
    uint64_t lastReportUs = 0;
    bool reportedBefore = false;
};

}  // namespace zoraudio::event
