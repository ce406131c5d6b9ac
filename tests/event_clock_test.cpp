// Stepping the time of day neither holds nor hurries delayed events, while the
// time stamps that the queue shows stay on the wall clock. The wall clock of
// this test binary is interposed: gettimeofday() returns the real time plus an
// offset that the tests step.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "zoraudio/OS.h"

using namespace std::chrono_literals;

namespace {
std::atomic<int64_t> gWallOffsetUs{0};
constexpr int64_t kHourUs = 3600LL * 1000000LL;
}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict /*tz*/) noexcept {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 +
                       gWallOffsetUs.load(std::memory_order_relaxed);
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

namespace zoraudio::test {
namespace {

class WallClockStepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gWallOffsetUs = 0;
        queue = std::make_shared<EventQueue>("ClockQueue");
        timer = std::make_shared<RecordingHandler>(
            [this](auto&, auto&) { deliveredAfter = std::chrono::steady_clock::now() - postedAt; });
        ASSERT_EQ(ZOR_OK, timer->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
    }
    void TearDown() override {
        queue->stop();
        gWallOffsetUs = 0;
    }

    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<RecordingHandler> timer;
    std::chrono::steady_clock::time_point postedAt;
    std::chrono::steady_clock::duration deliveredAfter{};
};

TEST_F(WallClockStepTest, StepBackDoesNotHoldADelayedEvent) {
    postedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(ZOR_OK, timer->postAsyncDelayed(makeEvent(1), 100));
    gWallOffsetUs = -kHourUs;
    ASSERT_TRUE(timer->waitForCount(1));  // not an hour later
    EXPECT_GE(deliveredAfter, 100ms);
}

TEST_F(WallClockStepTest, StepForwardDoesNotHurryADelayedEvent) {
    postedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(ZOR_OK, timer->postAsyncDelayed(makeEvent(1), 200));
    gWallOffsetUs = kHourUs;
    ASSERT_EQ(ZOR_OK, timer->postAsync(makeEvent(2)));  // wakes the loop after the step
    ASSERT_TRUE(timer->waitForCount(2));
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), timer->ids());
    EXPECT_GE(deliveredAfter, 200ms);
    EXPECT_LT(queue->getStats().worstResponseMs, 60000u);  // lateness is not an hour
}

TEST_F(WallClockStepTest, TimeStampsStayOnTheWallClock) {
    ASSERT_EQ(ZOR_OK, queue->stop());
    gWallOffsetUs = kHourUs;
    const uint64_t before = OS::CurrentTimeUs();
    ASSERT_EQ(ZOR_OK, queue->start());
    const uint64_t startTimeUs = queue->getStats().startTimeUs;
    EXPECT_GE(startTimeUs, before);
    EXPECT_LE(startTimeUs, OS::CurrentTimeUs());

    struct timespec real {};
    clock_gettime(CLOCK_REALTIME, &real);
    const uint64_t realUs = static_cast<uint64_t>(real.tv_sec) * 1000000u;
    EXPECT_GT(OS::CurrentTimeUs(), realUs + static_cast<uint64_t>(kHourUs) - 60000000u);
}

}  // namespace
}  // namespace zoraudio::test
