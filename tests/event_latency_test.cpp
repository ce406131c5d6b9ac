// What the event queue tells about its own timing: the run and response summaries,
// their reset, the budget with its overrun warnings, and the dump of a stopped, a
// running and a deep queue.
#include <android/log.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "zoraudio/OS.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

constexpr const char* kTag = "ZOREventQ";
constexpr uint64_t kLooseUs = 10000000;  // upper bounds: ten seconds, for a loaded machine

uint64_t monotonicNowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Sleeps in onEvent for as many microseconds as the event's id says.
class SleepingHandler : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        std::this_thread::sleep_for(std::chrono::microseconds(event->id));
        return ZOR_OK;
    }
};

class EventLatencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        queue = std::make_shared<EventQueue>("LatencyQueue");
        sleeper = std::make_shared<SleepingHandler>();
        ASSERT_EQ(ZOR_OK, sleeper->attach(queue));
    }
    void TearDown() override { queue->stop(); }

    LogCapture log;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<SleepingHandler> sleeper;
};

// ---- run and response ------------------------------------------------------

struct RunCase {
    const char* name;
    std::vector<uint32_t> sleepsUs;  // one event each, in posting order
    uint64_t minP50Us;
    uint64_t minP90Us;
    uint64_t minMaxUs;
};

void PrintTo(const RunCase& runCase, std::ostream* out) {
    *out << runCase.name;
}

class EventRunTimeTest : public EventLatencyTest, public ::testing::WithParamInterface<RunCase> {};

// A run lasts at least as long as the handler sleeps; the percentiles never fall
// below the sleeps they stand for.
TEST_P(EventRunTimeTest, RunSummaryIsAtLeastWhatTheHandlerSlept) {
    const RunCase& c = GetParam();
    ASSERT_EQ(ZOR_OK, queue->start());
    for (uint32_t sleepUs : c.sleepsUs) {
        ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(sleepUs)));
    }
    const EventQueue::Latency latency = queue->getLatency();
    EXPECT_EQ(c.sleepsUs.size(), latency.run.count);
    EXPECT_EQ(c.sleepsUs.size(), latency.response.count);
    EXPECT_GE(latency.run.p50Us, c.minP50Us);
    EXPECT_GE(latency.run.p90Us, c.minP90Us);
    EXPECT_GE(latency.run.maxUs, c.minMaxUs);
    EXPECT_LE(latency.run.p50Us, latency.run.p90Us);
    EXPECT_LE(latency.run.p99Us, latency.run.p999Us);
    EXPECT_LE(latency.run.p999Us, latency.run.maxUs);
    EXPECT_LT(latency.run.maxUs, kLooseUs);
    EXPECT_EQ(0u, latency.overruns);  // no budget, no overruns
}

INSTANTIATE_TEST_SUITE_P(
    Sleeps, EventRunTimeTest,
    ::testing::Values(RunCase{"AllTheSame", std::vector<uint32_t>(8, 3000), 3000, 3000, 3000},
                      // Nine short runs and one long: the median is a short one, the
                      // maximum (and p99.9, rank 10 of 10) the long one.
                      RunCase{"OneLongAmongShort",
                              {1000, 1000, 1000, 1000, 20000, 1000, 1000, 1000, 1000, 1000},
                              1000,
                              1000,
                              20000},
                      RunCase{"Rising", {1000, 2000, 4000, 8000, 16000}, 4000, 16000, 16000}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Events posted while a handler is busy are taken up only once it returns: their
// response is at least what remained of the busy run when they were posted.
TEST_F(EventLatencyTest, ResponseOfEventsHeldBehindABusyHandler) {
    constexpr uint64_t kBusyUs = 30000;
    Gate entered;
    std::atomic<uint64_t> busyStartUs{0};
    auto busy = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        busyStartUs = monotonicNowUs();
        entered.open();
        std::this_thread::sleep_for(std::chrono::microseconds(kBusyUs));
    });
    ASSERT_EQ(ZOR_OK, busy->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, busy->postAsync(makeEvent(1)));
    ASSERT_TRUE(entered.wait());
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(ZOR_OK, sleeper->postAsync(makeEvent(0)));
    }
    // Every held event was due by now, and none is taken before the busy run ends.
    const uint64_t postedUs = monotonicNowUs();
    const uint64_t busyEndUs = busyStartUs.load() + kBusyUs;
    const uint64_t heldAtLeastUs = busyEndUs > postedUs ? busyEndUs - postedUs : 0;
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(0)));

    const EventQueue::LatencySummary response = queue->getLatency().response;
    EXPECT_EQ(5u, response.count);
    // Sorted: the busy event (taken at once), then four held ones: p50 is a held one.
    EXPECT_GE(response.p50Us, heldAtLeastUs);
    EXPECT_GE(response.maxUs, heldAtLeastUs);
    EXPECT_LT(response.maxUs, kLooseUs);
}

// Every synchronous poster finds its own event counted the moment it returns.
TEST_F(EventLatencyTest, SyncPosterFindsItsEventCountedWhenItReturns) {
    ASSERT_EQ(ZOR_OK, queue->start());
    for (uint64_t i = 1; i <= 300; ++i) {
        ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(0)));
        const EventQueue::Latency latency = queue->getLatency();
        ASSERT_EQ(i, latency.run.count);
        ASSERT_EQ(i, latency.response.count);
    }
}

TEST_F(EventLatencyTest, EventOfAnExpiredHandlerCountsInResponseButNotInRun) {
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, blocker->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(blocker->block());
    auto doomed = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, doomed->attach(queue));
    ASSERT_EQ(ZOR_OK, doomed->postAsync(makeEvent(5)));
    doomed.reset();
    blocker->release();
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(0)));

    const EventQueue::Latency latency = queue->getLatency();
    EXPECT_EQ(3u, latency.response.count);  // the blocker's, the expired one, the last
    EXPECT_EQ(2u, latency.run.count);
    EXPECT_EQ(1u, log.count(kTag, "Handler has expired !"));
}

TEST_F(EventLatencyTest, ResetForgetsEverythingCountedSoFar) {
    queue->setBudgetUs(1000);
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(200000)));
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(200000)));
    EventQueue::Latency latency = queue->getLatency();
    ASSERT_EQ(2u, latency.run.count);
    ASSERT_EQ(2u, latency.overruns);

    queue->resetLatency();
    latency = queue->getLatency();  // at once, before the loop has delivered again
    EXPECT_EQ(0u, latency.response.count);
    EXPECT_EQ(0u, latency.run.count);
    EXPECT_EQ(0u, latency.run.maxUs);
    EXPECT_EQ(0u, latency.overruns);

    // Counting starts afresh: one run, one overrun, and the long maximum is gone.
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
    latency = queue->getLatency();
    EXPECT_EQ(1u, latency.run.count);
    EXPECT_GE(latency.run.maxUs, 2000u);
    EXPECT_LT(latency.run.maxUs, 200000u);
    EXPECT_EQ(1u, latency.overruns);
}

TEST_F(EventLatencyTest, RecordingSwitchedOffCountsNothingAndKeepsWhatWasCounted) {
    queue->setBudgetUs(1000);
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
    queue->setLatencyRecording(false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
    }
    EventQueue::Latency latency = queue->getLatency();
    EXPECT_EQ(1u, latency.response.count);
    EXPECT_EQ(1u, latency.run.count);
    EXPECT_EQ(1u, latency.overruns);

    queue->setLatencyRecording(true);
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
    latency = queue->getLatency();
    EXPECT_EQ(2u, latency.response.count);
    EXPECT_EQ(2u, latency.run.count);
    EXPECT_EQ(2u, latency.overruns);
}

// ---- budget and overrun warnings -------------------------------------------

// The overrun warnings logged for `queueName`, oldest first.
std::vector<std::string> overrunWarningsOf(const LogCapture& log, const std::string& queueName) {
    std::vector<std::string> warnings;
    for (const LogLine& line : log.lines()) {
        if (line.tag == kTag && line.priority == ANDROID_LOG_WARN &&
            line.message.rfind("[" + queueName + "] ", 0) == 0 &&
            line.message.find("over the budget") != std::string::npos) {
            warnings.push_back(line.message);
        }
    }
    return warnings;
}

size_t overrunWarnings(const LogCapture& log, const std::string& queueName) {
    return overrunWarningsOf(log, queueName).size();
}

// The overruns that the warnings reported, each line counting as many as it says.
uint64_t reportedOverruns(const LogCapture& log, const std::string& queueName) {
    uint64_t total = 0;
    for (const std::string& line : overrunWarningsOf(log, queueName)) {
        total += std::stoull(line.substr(queueName.size() + 3));
    }
    return total;
}

TEST_F(EventLatencyTest, OverrunsAreCountedAndWarnedAtOnceThenAtMostOnceASecond) {
    ASSERT_EQ(ZOR_OK, queue->start());
    // Without a budget nothing overruns; within the budget neither.
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(3000)));
    queue->setBudgetUs(2000000);
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(3000)));
    EXPECT_EQ(0u, queue->getLatency().overruns);
    EXPECT_EQ(0u, overrunWarnings(log, "LatencyQueue"));

    // Over the budget: the first warning comes before its poster is released.
    queue->setBudgetUs(1000);
    const auto firstAt = std::chrono::steady_clock::now();
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
    EXPECT_EQ(1u, queue->getLatency().overruns);
    ASSERT_EQ(1u, overrunWarnings(log, "LatencyQueue"));
    EXPECT_EQ(1u, log.countPrefix(kTag,
                                  "[LatencyQueue] 1 event(s) over the budget of 1000 us "
                                  "since the last report"));

    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
    }
    const auto elapsed = std::chrono::steady_clock::now() - firstAt;
    EXPECT_EQ(5u, queue->getLatency().overruns);
    // At most one more line for every second that passed since the first.
    EXPECT_LE(overrunWarnings(log, "LatencyQueue"),
              1u + static_cast<size_t>(elapsed / std::chrono::seconds(1)));

    // A reset reports what the rate held back, then starts the rate afresh: the next
    // overrun is warned at once.
    queue->resetLatency();
    EXPECT_EQ(5u, reportedOverruns(log, "LatencyQueue"));
    const size_t before = overrunWarnings(log, "LatencyQueue");
    ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
    EXPECT_EQ(1u, queue->getLatency().overruns);
    EXPECT_EQ(before + 1, overrunWarnings(log, "LatencyQueue"));
}

// Overruns that come within a second of a warning are reported together by the
// first overrun after that second.
TEST_F(EventLatencyTest, OverrunsWithinASecondAreReportedTogetherByTheNextWarning) {
    queue->setBudgetUs(1000);
    ASSERT_EQ(ZOR_OK, queue->start());
    const auto firstAt = std::chrono::steady_clock::now();
    uint64_t posted = 0;
    while (overrunWarnings(log, "LatencyQueue") < 2) {
        ASSERT_EQ(ZOR_OK, sleeper->postSyncAndWait(makeEvent(2000)));
        ++posted;
        ASSERT_LT(std::chrono::steady_clock::now() - firstAt, 30s);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - firstAt, 1s);
    EXPECT_EQ(posted, queue->getLatency().overruns);
    const std::string second = overrunWarningsOf(log, "LatencyQueue").back();
    const std::string expected =
        "[LatencyQueue] " + std::to_string(posted - 1) + " event(s) over the budget of 1000 us";
    EXPECT_EQ(0u, second.rfind(expected, 0)) << second;
}

// ---- dump ------------------------------------------------------------------

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST_F(EventLatencyTest, DumpOfAStoppedQueueListsItsPendingEventsInListOrder) {
    ASSERT_EQ(ZOR_OK, sleeper->postAsync(makeEvent(1, 0)));
    ASSERT_EQ(ZOR_OK, sleeper->postAsyncDelayed(makeEvent(2, 0, true), 60000));
    ASSERT_EQ(ZOR_OK, sleeper->postAsync(makeEvent(3, 9)));
    std::thread syncPoster([&] { sleeper->postSyncAndWait(makeEvent(4, -1)); });
    ASSERT_TRUE(waitUntil([&] { return queue->getPendingCount() == 4; }));

    const std::vector<std::string> lines = linesOf(queue->dump());
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ("EventQueue LatencyQueue STOPPED", lines[0]);
    EXPECT_EQ("thread: none", lines[1]);
    EXPECT_EQ("pending: 4", lines[2]);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("  id=3 priority=9 due \\d+ us ago async")))
        << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("  id=1 priority=0 due \\d+ us ago async")))
        << lines[4];
    // Due in at most a minute, and not much less.
    std::smatch due;
    ASSERT_TRUE(std::regex_match(lines[5], due,
                                 std::regex("  id=2 priority=0 due in (\\d+) us async unique")))
        << lines[5];
    EXPECT_LE(std::stoull(due[1]), 60000000u);
    EXPECT_GT(std::stoull(due[1]), 50000000u);
    EXPECT_TRUE(std::regex_match(lines[6], std::regex("  id=4 priority=-1 due \\d+ us ago sync")))
        << lines[6];
    EXPECT_EQ("delivering: none", lines[7]);
    EXPECT_EQ(0u, lines[8].rfind("stats: Events(total=4 ", 0)) << lines[8];
    EXPECT_EQ("response: count=0 p50=0us p90=0us p99=0us p99.9=0us max=0us", lines[9]);
    EXPECT_EQ("run: count=0 p50=0us p90=0us p99=0us p99.9=0us max=0us", lines[10]);
    EXPECT_EQ("overruns: 0 (no budget)", lines[11]);

    ASSERT_EQ(ZOR_OK, queue->start());
    syncPoster.join();
}

// A due time ahead reads "due in", however far: up to UINT64_MAX, beyond what a signed
// difference holds; the count is the distance from the dump's clock read.
TEST_F(EventLatencyTest, DumpShowsDueTimesFarAheadAsAhead) {
    const uint64_t postedUs = OS::MonotonicTimeUs();
    const uint64_t dueTimesUs[] = {UINT64_MAX, postedUs + (uint64_t{1} << 63), postedUs + 60000000};
    int32_t priority = 3;  // listed in this order
    for (uint64_t dueUs : dueTimesUs) {
        ASSERT_EQ(ZOR_OK, sleeper->postAt(makeEvent(7, priority--), dueUs));
    }
    const uint64_t beforeUs = OS::MonotonicTimeUs();
    const std::vector<std::string> lines = linesOf(queue->dump());
    const uint64_t afterUs = OS::MonotonicTimeUs();
    ASSERT_GE(lines.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[3 + i]);
        std::smatch due;
        ASSERT_TRUE(std::regex_match(lines[3 + i], due,
                                     std::regex("  id=7 priority=\\d+ due in (\\d+) us async")));
        EXPECT_LE(std::stoull(due[1]), dueTimesUs[i] - beforeUs);
        EXPECT_GE(std::stoull(due[1]), dueTimesUs[i] - afterUs);
    }
}

TEST_F(EventLatencyTest, DumpOfARunningQueueNamesItsThreadAndItsLatency) {
    std::atomic<pid_t> loopTid{0};
    auto probe = std::make_shared<RecordingHandler>(
        [&](auto&, auto&) { loopTid = static_cast<pid_t>(syscall(SYS_gettid)); });
    ASSERT_EQ(ZOR_OK, probe->attach(queue));
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, blocker->attach(queue));
    queue->setBudgetUs(30000000);  // far above anything here, under an emulator too
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, probe->postSyncAndWait(makeEvent(1)));
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, probe->postAsync(makeEvent(8, 2)));

    const std::string text = queue->dump();
    blocker->release();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ("EventQueue LatencyQueue RUNNING", lines[0]);
    EXPECT_EQ("thread: tid " + std::to_string(loopTid.load()), lines[1]);
    EXPECT_EQ("pending: 1", lines[2]);  // the blocker's event is being delivered
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("  id=8 priority=2 due \\d+ us ago async")))
        << lines[3];
    EXPECT_TRUE(std::regex_match(
        lines[4], std::regex("delivering id=" + std::to_string(0xB10C) +
                             " priority=" + std::to_string(INT32_MAX) + " for \\d+ us")))
        << lines[4];
    // Counted: the probe's response and run, and the blocker's response (it was taken).
    EXPECT_TRUE(std::regex_match(lines[6], std::regex("response: count=2 p50=\\d+us .*")))
        << lines[6];
    EXPECT_TRUE(std::regex_match(lines[7], std::regex("run: count=1 p50=\\d+us .*"))) << lines[7];
    EXPECT_EQ("overruns: 0 (budget 30000000 us)", lines[8]);
}

TEST_F(EventLatencyTest, DumpOfADeepQueueStaysSmall) {
    constexpr uint32_t kDepth = 5000;
    for (uint32_t i = 0; i < kDepth; ++i) {
        ASSERT_EQ(ZOR_OK, sleeper->postAsync(makeEvent(i, static_cast<int32_t>(i % 3))));
    }
    const std::string text = queue->dump();
    EXPECT_LT(text.size(), 4096u);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ("pending: 5000", lines[2]);
    // List order: every event of priority 2 first, in posting order.
    for (uint32_t i = 0; i < 16; ++i) {
        const std::string prefix = "  id=" + std::to_string(2 + 3 * i) + " priority=2 ";
        EXPECT_EQ(0u, lines[3 + i].rfind(prefix, 0)) << lines[3 + i];
    }
    EXPECT_EQ("  ... and 4984 more", lines[19]);
}

}  // namespace
}  // namespace zoraudio::test
