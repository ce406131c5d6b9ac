// The latency histogram's buckets, summary and reset, and the overrun reporter.
#include "event/report/LatencyHistogram.h"

#include <algorithm>

#include "platform/Spin.h"

namespace zoraudio::event {

namespace {

// How often summary() reads again when a clear overlapped its reads, and how often
// it reads the maximum again when that lags behind the counters. Each round is a
// few hundred nanoseconds; the writer needs far fewer to finish either.
constexpr int kReadAttempts = 64;

// The octave of `valueUs` (the index of its highest set bit); valueUs > 0.
uint32_t octaveOf(uint64_t valueUs) {
    return 63u - static_cast<uint32_t>(__builtin_clzll(valueUs));
}

}  // namespace

size_t LatencyHistogram::bucketOf(uint64_t valueUs) {
    if (valueUs < kSubBuckets) {
        return static_cast<size_t>(valueUs);
    }
    if (valueUs >= kTrackedLimitUs) {
        return kOverflowBucket;
    }
    // Octave k >= 5 holds [2^k, 2^(k+1)) in 32 buckets of width 2^(k-5); the
    // buckets of octave 5 follow the 32 single values directly.
    const uint32_t octave = octaveOf(valueUs);
    const uint64_t sub = (valueUs >> (octave - kSubBucketBits)) - kSubBuckets;
    return static_cast<size_t>((octave - kSubBucketBits + 1) * kSubBuckets + sub);
}

uint64_t LatencyHistogram::bucketLowerUs(size_t bucket) {
    if (bucket < kSubBuckets) {
        return bucket;
    }
    if (bucket >= kOverflowBucket) {
        return kTrackedLimitUs;
    }
    const uint32_t octave = static_cast<uint32_t>(bucket / kSubBuckets) + kSubBucketBits - 1;
    const uint64_t sub = bucket % kSubBuckets;
    return (kSubBuckets + sub) << (octave - kSubBucketBits);
}

uint64_t LatencyHistogram::bucketUpperUs(size_t bucket) {
    if (bucket < kSubBuckets) {
        return bucket;
    }
    if (bucket >= kOverflowBucket) {
        return UINT64_MAX;
    }
    const uint32_t octave = static_cast<uint32_t>(bucket / kSubBuckets) + kSubBucketBits - 1;
    return bucketLowerUs(bucket) + (uint64_t{1} << (octave - kSubBucketBits)) - 1;
}

// The clear is a seqlock write: `sequence` odd, a release fence, the clearing
// stores, then `sequence` even with release. A summary whose reads saw any clearing
// store sees the odd value when it reads `sequence` again after its acquire fence.
void LatencyHistogram::applyReset() {
    const uint64_t requested = resetsRequested.load(std::memory_order_relaxed);
    const uint32_t before = sequence.load(std::memory_order_relaxed);
    sequence.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::atomic<uint32_t>& counter : counters) {
        counter.store(0, std::memory_order_relaxed);
    }
    maxUs.store(0, std::memory_order_relaxed);
    resetsApplied.store(requested, std::memory_order_relaxed);
    sequence.store(before + 2, std::memory_order_release);
}

void LatencyHistogram::reset() {
    resetsRequested.fetch_add(1, std::memory_order_relaxed);
}

LatencySummary LatencyHistogram::summary() const {
    uint32_t seen[kBuckets];
    uint64_t seenMaxUs = 0;
    uint64_t count = 0;
    size_t highest = 0;
    bool consistent = false;  // no clear overlapped the reads into `seen`
    bool maxCaughtUp = false;
    for (int attempt = 0; attempt < kReadAttempts && !maxCaughtUp; ++attempt) {
        if (attempt > 0) {
            platform::cpuRelax();
        }
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            continue;  // the writer is clearing
        }
        if (resetsRequested.load(std::memory_order_relaxed) !=
            resetsApplied.load(std::memory_order_relaxed)) {
            return {};  // a reset waits for the writer: nothing recorded since
        }
        for (size_t i = 0; i < kBuckets; ++i) {
            seen[i] = counters[i].load(std::memory_order_relaxed);
        }
        seenMaxUs = maxUs.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        consistent = sequence.load(std::memory_order_relaxed) == before;
        if (!consistent) {
            continue;  // a clear overlapped the reads
        }
        count = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            if (seen[i] != 0) {
                count += seen[i];
                highest = i;
            }
        }
        // The counters may show a value whose maximum is not visible here yet.
        maxCaughtUp = count == 0 || seenMaxUs >= bucketLowerUs(highest);
    }
    if (!consistent || count == 0) {
        return {};  // nothing recorded, or the writer kept clearing what it held
    }
    if (!maxCaughtUp) {
        seenMaxUs = highest == kOverflowBucket ? kTrackedLimitUs : bucketUpperUs(highest);
    }
    LatencySummary summary;
    summary.count = count;
    summary.maxUs = seenMaxUs;

    // Nearest rank: the smallest value that at least ceil(p * count) values do not exceed.
    struct Target {
        uint64_t perMille;
        uint64_t* valueUs;
    };
    const Target targets[] = {{500, &summary.p50Us},
                              {900, &summary.p90Us},
                              {990, &summary.p99Us},
                              {999, &summary.p999Us}};
    size_t bucket = 0;
    uint64_t below = seen[0];  // values in buckets 0..bucket
    for (const Target& target : targets) {
        const uint64_t rank = (summary.count * target.perMille + 999) / 1000;
        while (below < rank) {
            below += seen[++bucket];
        }
        *target.valueUs = std::min(bucketUpperUs(bucket), seenMaxUs);
    }
    return summary;
}

uint64_t OverrunReporter::countOverrun(uint64_t nowUs) {
    const uint64_t requested = resetsRequested.load(std::memory_order_relaxed);
    if (requested != resetsApplied.load(std::memory_order_relaxed)) {
        overruns.store(0, std::memory_order_relaxed);
        reportedBefore = false;
        resetsApplied.store(requested, std::memory_order_release);
    }
    overruns.store(overruns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    unreported.fetch_add(1, std::memory_order_relaxed);
    if (reportedBefore && nowUs - lastReportUs < kReportIntervalUs) {
        return 0;
    }
    reportedBefore = true;
    lastReportUs = nowUs;
    // Another thread may have taken them since: then there is nothing to report.
    return unreported.exchange(0, std::memory_order_relaxed);
}

uint64_t OverrunReporter::takeUnreported() {
    return unreported.exchange(0, std::memory_order_relaxed);
}

uint64_t OverrunReporter::total() const {
    const uint64_t applied = resetsApplied.load(std::memory_order_acquire);
    if (resetsRequested.load(std::memory_order_relaxed) != applied) {
        return 0;  // a reset waits for the next overrun
    }
    return overruns.load(std::memory_order_relaxed);
}

void OverrunReporter::reset() {
    resetsRequested.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zoraudio::event
