// The queue's latency recording on its own: the histogram's buckets and their error
// bound, percentiles of known distributions against the exact nearest rank, the
// exact maximum, reset, summaries taken while the writer records and clears; and the
// rate of the overrun reports.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event/report/LatencyHistogram.h"

namespace zoraudio::event {
namespace {

using Histogram = LatencyHistogram;

TEST(LatencyHistogramBuckets, CoverEveryValueOnceAndStayWithinTheErrorBound) {
    EXPECT_EQ(0u, Histogram::bucketLowerUs(0));
    EXPECT_EQ(UINT64_MAX, Histogram::bucketUpperUs(Histogram::kOverflowBucket));
    EXPECT_EQ(Histogram::kOverflowBucket, Histogram::bucketOf(UINT64_MAX));
    EXPECT_EQ(Histogram::kOverflowBucket, Histogram::bucketOf(Histogram::kTrackedLimitUs));
    for (size_t bucket = 0; bucket < Histogram::kBuckets; ++bucket) {
        SCOPED_TRACE("bucket " + std::to_string(bucket));
        const uint64_t lowerUs = Histogram::bucketLowerUs(bucket);
        const uint64_t upperUs = Histogram::bucketUpperUs(bucket);
        ASSERT_LE(lowerUs, upperUs);
        ASSERT_EQ(bucket, Histogram::bucketOf(lowerUs));
        ASSERT_EQ(bucket, Histogram::bucketOf(upperUs));
        if (bucket + 1 < Histogram::kBuckets) {
            ASSERT_EQ(upperUs + 1, Histogram::bucketLowerUs(bucket + 1));  // no gap, no overlap
        }
        if (bucket < Histogram::kSubBuckets) {
            ASSERT_EQ(lowerUs, upperUs);  // small values are exact
        } else if (bucket != Histogram::kOverflowBucket) {
            ASSERT_LT((upperUs - lowerUs) * 32, lowerUs);  // width below 1/32 of the value
        }
    }
    // A few KiB per histogram.
    EXPECT_LE(sizeof(Histogram), 3u * 1024u);
}

// The nearest-rank percentile of sorted values: the smallest value that at least
// ceil(p * n) values do not exceed.
uint64_t nearestRank(const std::vector<uint64_t>& sorted, uint64_t perMille) {
    const uint64_t rank = (sorted.size() * perMille + 999) / 1000;
    return sorted[rank - 1];
}

struct Distribution {
    const char* name;
    std::function<std::vector<uint64_t>()> values;
};

void PrintTo(const Distribution& distribution, std::ostream* out) {
    *out << distribution.name;
}

class LatencyHistogramDistributionTest : public ::testing::TestWithParam<Distribution> {};

// Every percentile lies between the truth and the truth plus the bucket error, and
// never above the maximum; count and maximum are exact.
TEST_P(LatencyHistogramDistributionTest, PercentilesNeverUnderstateAndStayWithinTheError) {
    std::vector<uint64_t> values = GetParam().values();
    Histogram histogram;
    for (uint64_t valueUs : values) {
        histogram.record(valueUs);
    }
    std::sort(values.begin(), values.end());
    const LatencySummary summary = histogram.summary();
    EXPECT_EQ(values.size(), summary.count);
    EXPECT_EQ(values.back(), summary.maxUs);
    const std::pair<uint64_t, uint64_t> percentiles[] = {
        {500, summary.p50Us}, {900, summary.p90Us}, {990, summary.p99Us}, {999, summary.p999Us}};
    for (const auto& [perMille, reportedUs] : percentiles) {
        SCOPED_TRACE("per mille " + std::to_string(perMille));
        const uint64_t truthUs = nearestRank(values, perMille);
        EXPECT_GE(reportedUs, truthUs);
        if (truthUs < Histogram::kTrackedLimitUs) {
            EXPECT_LE(reportedUs, truthUs + truthUs / 32);
            EXPECT_LE(reportedUs, summary.maxUs);
        } else {
            EXPECT_EQ(summary.maxUs, reportedUs);  // beyond the tracked range: the maximum
        }
    }
}

std::vector<uint64_t> repeat(uint64_t valueUs, size_t times) {
    return std::vector<uint64_t>(times, valueUs);
}

std::vector<uint64_t> range(uint64_t fromUs, uint64_t toUs) {
    std::vector<uint64_t> values;
    for (uint64_t valueUs = fromUs; valueUs <= toUs; ++valueUs) {
        values.push_back(valueUs);
    }
    return values;
}

// The tail is one event in a hundred: p99 stays on the body, p99.9 finds it.
std::vector<uint64_t> rareLongTail() {
    std::vector<uint64_t> values = repeat(200, 990);
    values.insert(values.end(), 10, 40000);
    return values;
}

// Spread over every octave, some beyond the tracked range (33.5 s).
std::vector<uint64_t> logUniform() {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(0.0, 27.0);
    std::vector<uint64_t> values;
    for (int i = 0; i < 100000; ++i) {
        values.push_back(static_cast<uint64_t>(std::exp2(exponent(random))));
    }
    return values;
}

INSTANTIATE_TEST_SUITE_P(Known, LatencyHistogramDistributionTest,
                         ::testing::Values(Distribution{"OneValue",
                                                        [] { return repeat(1500, 1000); }},
                                           Distribution{"Small", [] { return range(0, 40); }},
                                           Distribution{"Uniform", [] { return range(1, 10000); }},
                                           Distribution{"RareLongTail", rareLongTail},
                                           Distribution{"LogUniform", logUniform}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LatencyHistogramSummary, ExactWhereTheBucketsAreExactOrTheMaximumCaps) {
    Histogram histogram;
    EXPECT_EQ(0u, histogram.summary().count);
    EXPECT_EQ(0u, histogram.summary().maxUs);

    for (int i = 0; i < 1000; ++i) {
        histogram.record(1500);
    }
    LatencySummary summary = histogram.summary();
    EXPECT_EQ(1500u, summary.p50Us);  // its bucket ends at 1503; the maximum caps it
    EXPECT_EQ(1500u, summary.p999Us);

    // A value far beyond the tracked range: the last bucket reports the exact maximum.
    const uint64_t threeHoursUs = 3ull * 3600 * 1000000;
    histogram.record(threeHoursUs);
    summary = histogram.summary();
    EXPECT_EQ(threeHoursUs, summary.maxUs);
    EXPECT_EQ(1503u, summary.p999Us);  // rank 1000 of 1001: 1500's bucket, no longer capped
    histogram.record(threeHoursUs - 1);
    EXPECT_EQ(threeHoursUs, histogram.summary().p999Us);
}

TEST(LatencyHistogramReset, ForgetsValuesAndMaximumAtOnceAndCountsOnlyLaterOnes) {
    Histogram histogram;
    histogram.record(90000);
    histogram.record(12);
    histogram.reset();
    // Not applied by the writer yet, and already reported empty.
    LatencySummary summary = histogram.summary();
    EXPECT_EQ(0u, summary.count);
    EXPECT_EQ(0u, summary.maxUs);

    histogram.reset();  // twice before the writer comes back: one clear
    histogram.record(7);
    summary = histogram.summary();
    EXPECT_EQ(1u, summary.count);
    EXPECT_EQ(7u, summary.maxUs);
    EXPECT_EQ(7u, summary.p999Us);

    // A reset from another thread.
    std::thread([&] { histogram.reset(); }).join();
    EXPECT_EQ(0u, histogram.summary().count);
    histogram.record(3);
    EXPECT_EQ(3u, histogram.summary().maxUs);
}

// The writer records 1, 2, 3, ... while readers take summaries and another thread
// resets. Any summary covers some set of distinct values of at least 1, so its
// maximum is at least its count and its median at least half of it: a summary that
// lost the maximum of a counted value, or understated a percentile, fails. Nor may it
// show more than was recorded. The writer keeps recording until every reader has
// checked a number of non-empty summaries and the resetter has reset a number of
// times, so the summaries race the writer and its clears whatever the scheduler does.
TEST(LatencyHistogramConcurrency, SummariesWhileTheWriterRecordsAndClearsNeverUnderstate) {
    constexpr uint64_t kMinValues = 300000;
    constexpr uint64_t kSummariesPerReader = 500;
    constexpr uint64_t kMinResets = 20;
    constexpr uint64_t kValuesPerReset = 2000;
    constexpr int kReaders = 2;
    Histogram histogram;
    // Seq_cst, as nothing here is hot: the writer clears it when the counts below are
    // reached (or a reader failed), and the readers and the resetter stop then.
    std::atomic<bool> writing{true};
    std::atomic<bool> readerFailed{false};
    // The largest value recorded so far, stored before the value is recorded and
    // published by a release fence: a reader whose summary saw any store of
    // record(v) finds at least v here after its acquire fence.
    std::atomic<uint64_t> recordingUs{0};
    // Relaxed: counts that only gate the writer's end and the final checks.
    std::atomic<uint64_t> checked[kReaders] = {};
    std::atomic<uint64_t> resets{0};

    auto enoughSeen = [&] {
        for (const auto& count : checked) {
            if (count.load(std::memory_order_relaxed) < kSummariesPerReader) {
                return false;
            }
        }
        return resets.load(std::memory_order_relaxed) >= kMinResets;
    };
    std::thread writer([&] {
        // Generous: on two busy cores the readers may wait long for their turns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint64_t valueUs = 0;
        while ((valueUs < kMinValues || !enoughSeen()) && !readerFailed.load()) {
            for (int i = 0; i < 64; ++i) {
                ++valueUs;
                recordingUs.store(valueUs, std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_release);
                histogram.record(valueUs);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                break;  // the checks after the join fail
            }
        }
        writing.store(false);
    });
    auto read = [&](std::atomic<uint64_t>& myChecked) {
        while (writing.load()) {
            const LatencySummary s = histogram.summary();
            std::atomic_thread_fence(std::memory_order_acquire);
            const uint64_t recordedUs = recordingUs.load(std::memory_order_relaxed);
            if (s.count == 0) {
                EXPECT_EQ(0u, s.maxUs);
                continue;
            }
            EXPECT_LE(s.count, recordedUs);
            EXPECT_GE(s.maxUs, s.count);
            // A maximum that lags its counter is reported as its bucket's upper bound.
            EXPECT_LE(s.maxUs, Histogram::bucketUpperUs(Histogram::bucketOf(recordedUs)));
            EXPECT_GE(s.p50Us, (s.count + 1) / 2);
            EXPECT_LE(s.p50Us, s.p90Us);
            EXPECT_LE(s.p90Us, s.p99Us);
            EXPECT_LE(s.p99Us, s.p999Us);
            EXPECT_LE(s.p999Us, s.maxUs);
            if (::testing::Test::HasFailure()) {
                readerFailed.store(true);
                return;
            }
            myChecked.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    for (auto& count : checked) {
        readers.emplace_back(read, std::ref(count));
    }
    // Resets, then lets the writer record a while before the next reset.
    std::thread resetter([&] {
        while (writing.load()) {
            histogram.reset();
            resets.fetch_add(1, std::memory_order_relaxed);
            const uint64_t resetAtUs = recordingUs.load(std::memory_order_relaxed);
            while (writing.load() &&
                   recordingUs.load(std::memory_order_relaxed) < resetAtUs + kValuesPerReset) {
                std::this_thread::yield();
            }
        }
    });
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    resetter.join();
    if (!readerFailed.load()) {  // a reader that failed stopped counting
        for (const auto& count : checked) {
            EXPECT_GE(count.load(), kSummariesPerReader);
        }
        EXPECT_GE(resets.load(), kMinResets);
    }

    // This thread now writes: after a reset, exactly what it records.
    histogram.reset();
    for (uint64_t valueUs = 1; valueUs <= 1000; ++valueUs) {
        histogram.record(valueUs);
    }
    const LatencySummary summary = histogram.summary();
    EXPECT_EQ(1000u, summary.count);
    EXPECT_EQ(1000u, summary.maxUs);
    EXPECT_GE(summary.p50Us, 500u);
}

TEST(OverrunReporter, ReportsTheFirstAtOnceThenAtMostOnceASecondWithTheCountSince) {
    OverrunReporter reporter;
    const uint64_t t0 = 5000000;
    struct Step {
        uint64_t atUs;
        uint64_t report;  // what countOverrun returns
    };
    const Step steps[] = {
        {t0, 1},                  // the first: at once
        {t0 + 1, 0},              // then quiet for a second
        {t0 + 500000, 0},         //
        {t0 + 999999, 0},         //
        {t0 + 1000000, 4},        // a second later: the three that waited and this one
        {t0 + 1000001, 0},        //
        {t0 + 60000000, 2},       // a minute later: the one that waited and this one
        {t0 + 60000000 + 10, 0},  //
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.atUs));
        EXPECT_EQ(step.report, reporter.countOverrun(step.atUs));
    }
    EXPECT_EQ(8u, reporter.total());
}

TEST(OverrunReporter, ResetClearsTheTotalAtOnceAndReportsTheNextOverrunAtOnce) {
    OverrunReporter reporter;
    EXPECT_EQ(1u, reporter.countOverrun(1000));
    EXPECT_EQ(0u, reporter.countOverrun(2000));  // held back
    EXPECT_EQ(2u, reporter.total());

    uint64_t heldBack = 0;
    std::thread([&] {
        reporter.reset();
        heldBack = reporter.takeUnreported();
    }).join();
    EXPECT_EQ(1u, heldBack);                     // handed to the resetting thread
    EXPECT_EQ(0u, reporter.total());             // before the writer has seen the reset
    EXPECT_EQ(1u, reporter.countOverrun(3000));  // within the second, yet at once
    EXPECT_EQ(0u, reporter.countOverrun(4000));
    EXPECT_EQ(2u, reporter.total());
}

// However the taking thread and the writer interleave, every overrun is reported
// exactly once: by a report of the writer or by a take.
TEST(OverrunReporter, OverrunsTakenByAnotherThreadAreReportedOnce) {
    OverrunReporter reporter;
    constexpr uint64_t kOverruns = 200000;
    std::atomic<bool> writing{true};
    uint64_t taken = 0;
    std::thread taker([&] {
        while (writing.load()) {
            taken += reporter.takeUnreported();
        }
    });
    uint64_t reported = 0;
    for (uint64_t i = 0; i < kOverruns; ++i) {
        reported += reporter.countOverrun(i * 10);  // a report every 100,000 overruns
    }
    writing = false;
    taker.join();
    taken += reporter.takeUnreported();
    EXPECT_EQ(kOverruns, reported + taken);
}

}  // namespace
}  // namespace zoraudio::event
