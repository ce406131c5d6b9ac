// The event queue's features meeting at random: seeded rounds of random operations from
// a few threads on two or three queues, checked after every step and at the end of each
// round against what the headers promise (tests/support/RandomOps.h says what is checked
// and why each check is sound).
//
// Each configuration runs rounds of fresh queues for ZORAUDIO_RANDOM_SECONDS (default 2)
// seconds, the round of seed n, then n + 1, ..., from ZORAUDIO_RANDOM_SEED (default 1);
// ZORAUDIO_RANDOM_ROUNDS caps the number of rounds (replay one: ZORAUDIO_RANDOM_SEED=<n>
// ZORAUDIO_RANDOM_ROUNDS=1). A seed fixes every thread's operations, not how the threads
// interleave: a failure found once may need a few replays. A failing round prints its seed
// and the last operations of every thread; a call that hangs aborts the run with the same.
// ZORAUDIO_RANDOM_KNOWN names contracts broken on purpose or under repair, so that the
// rest can still be driven (see RandomOps.h); unset in the suite.
#include <android/log.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/RandomOps.h"

namespace zoraudio::test {
namespace {

using namespace random_ops;

double envNumber(const char* name, double fallback) {
    const char* text = getenv(name);
    return text != nullptr && *text != '\0' ? atof(text) : fallback;
}

struct Configuration {
    const char* name;
    int queues;
    int workers;
    int stepsPerWorker;
};

void PrintTo(const Configuration& config, std::ostream* out) {
    *out << config.name;
}

// Small thread counts: the suite runs on two busy cores, and under the sanitizers.
const Configuration kConfigurations[] = {
    {"two queues, two workers", 2, 2, 150},
    {"three queues, three workers", 3, 3, 120},
};

class EventRandomOpsTest : public ::testing::TestWithParam<Configuration> {
  protected:
    // The library warns of refusals and dead handlers; thousands of lines would bury a
    // failure's report.
    void SetUp() override {
        __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    }
    void TearDown() override { __android_log_set_logger(__android_log_stderr_logger); }
};

TEST_P(EventRandomOpsTest, EveryEventIsAccountedForAndEveryContractHolds) {
    const Configuration& config = GetParam();
    const auto budget = std::chrono::milliseconds(
        static_cast<int64_t>(envNumber("ZORAUDIO_RANDOM_SECONDS", 2.0) * 1000));
    const auto firstSeed = static_cast<uint64_t>(envNumber("ZORAUDIO_RANDOM_SEED", 1));
    const auto maxRounds = static_cast<uint64_t>(envNumber("ZORAUDIO_RANDOM_ROUNDS", 1e12));
    const Known known = Known::parse(getenv("ZORAUDIO_RANDOM_KNOWN"));

    Counts counts;
    const auto began = std::chrono::steady_clock::now();
    uint64_t rounds = 0;
    for (uint64_t seed = firstSeed;
         rounds < maxRounds && (rounds == 0 || std::chrono::steady_clock::now() - began < budget);
         ++seed, ++rounds) {
        Options options;
        options.seed = seed;
        options.queues = config.queues;
        options.workers = config.workers;
        options.stepsPerWorker = config.stepsPerWorker;
        options.known = known;
        std::vector<std::unique_ptr<Chooser>> choosers;
        for (int w = 0; w < config.workers; ++w) {
            choosers.push_back(
                std::make_unique<SeededChooser>(seed * 7919 + static_cast<uint64_t>(w)));
        }
        const std::vector<std::string> failures = runRound(options, choosers, counts);
        ASSERT_TRUE(failures.empty())
            << config.name << ": seed " << seed << " failed (" << failures.size()
            << " failures), the first: " << failures.front() << "\nafter " << rounds
            << " rounds passed and "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms; replay: ZORAUDIO_RANDOM_SEED=" << seed << " ZORAUDIO_RANDOM_ROUNDS=1";
    }
    printf(
        "random ops, %s: seeds %llu..%llu, %llu operations, %llu posts (%llu refused), "
        "%llu delivered, %llu taken, %llu removed, %llu drains answered OK, %llu holds, "
        "%llu probes (%llu drains around a withdrawal judged), %llu onEvent actions, "
        "%llu onEvent calls under a loan, %llu replies deferred (%llu answered OK, %llu "
        "posters gave up), %llu counts judged, %llu known trips\n",
        config.name, static_cast<unsigned long long>(firstSeed),
        static_cast<unsigned long long>(firstSeed + rounds - 1),
        static_cast<unsigned long long>(counts.operations.load()),
        static_cast<unsigned long long>(counts.posted.load()),
        static_cast<unsigned long long>(counts.refused.load()),
        static_cast<unsigned long long>(counts.delivered.load()),
        static_cast<unsigned long long>(counts.taken.load()),
        static_cast<unsigned long long>(counts.removed.load()),
        static_cast<unsigned long long>(counts.drainsOk.load()),
        static_cast<unsigned long long>(counts.holds.load()),
        static_cast<unsigned long long>(counts.probes.load()),
        static_cast<unsigned long long>(counts.conclusive.load()),
        static_cast<unsigned long long>(counts.nested.load()),
        static_cast<unsigned long long>(counts.loans.load()),
        static_cast<unsigned long long>(counts.deferred.load()),
        static_cast<unsigned long long>(counts.answeredOk.load()),
        static_cast<unsigned long long>(counts.givenUp.load()),
        static_cast<unsigned long long>(counts.counted.load()),
        static_cast<unsigned long long>(counts.knownTrips.load()));
    EXPECT_GT(counts.delivered.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Configurations, EventRandomOpsTest, ::testing::ValuesIn(kConfigurations),
                         [](const ::testing::TestParamInfo<Configuration>& param) {
                             return std::to_string(param.param.queues) + "Queues" +
                                    std::to_string(param.param.workers) + "Workers";
                         });

}  // namespace
}  // namespace zoraudio::test
