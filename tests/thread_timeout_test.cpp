// ZORThread's one-second start time-out, made deterministic: this binary
// interposes prctl() so that naming a thread "SlowStarter" blocks until the
// test lets it go, which holds the new thread before it reports that it runs.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "support/LogCapture.h"
#include "support/ThreadInterpose.h"
#include "zoraudio/OS.h"
#include "zoraudio/ZORThread.h"

namespace {

constexpr const char* kSlowName = "SlowStarter";

// The gate that naming a thread kSlowName waits on (installed by each test), and
// whether a thread has got there.
std::atomic<zoraudio::test::Gate*> gNamingGate{nullptr};
std::atomic<bool> gNamingReached{false};

}  // namespace

// Every prctl() of the process comes here; all but the slow naming go straight
// to the kernel.
extern "C" int prctl(int option, ...) noexcept {
    va_list args;
    va_start(args, option);
    const unsigned long arg2 = va_arg(args, unsigned long);
    const unsigned long arg3 = va_arg(args, unsigned long);
    const unsigned long arg4 = va_arg(args, unsigned long);
    const unsigned long arg5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_SET_NAME && arg2 != 0 &&
        strcmp(reinterpret_cast<const char*>(arg2), kSlowName) == 0) {
        gNamingReached = true;
        zoraudio::test::Gate* gate = gNamingGate.load();
        if (gate != nullptr) {
            gate->wait(std::chrono::seconds(60));
        }
    }
    return static_cast<int>(syscall(SYS_prctl, option, arg2, arg3, arg4, arg5));
}

namespace zoraudio {
namespace {

using test::Gate;
using test::LogCapture;

constexpr const char* kTag = "Thread";

class Worker : public ZORThread {
  public:
    explicit Worker(std::atomic<int>& runs) : ZORThread(kSlowName), mRuns(runs) {}

  protected:
    void run() override { mRuns.fetch_add(1); }

  private:
    std::atomic<int>& mRuns;
};

class StartTimeoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gC2LogLevel = 0x1000001u;
        gNamingReached = false;
        gNamingGate = &naming;
    }
    void TearDown() override {
        naming.open();
        // Let the late thread end before the next test reuses the seam.
        EXPECT_TRUE(test::waitUntil([] { return !test::threadNamed(kSlowName); }));
        gNamingGate = nullptr;
        gC2LogLevel = 0u;
    }

    // Starts `worker` while its thread is held, and checks the time-out.
    void startTimesOut(Worker& worker) {
        const auto begin = std::chrono::steady_clock::now();
        const ZORStatus status = worker.startThread();
        const auto waited = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(gNamingReached.load());
        EXPECT_GE(waited, std::chrono::seconds(1));
        EXPECT_LT(waited, std::chrono::seconds(20));
        EXPECT_EQ(capture.count(kTag, "Timed-out waiting for thread (SlowStarter) to start!"), 1u);
        EXPECT_EQ(capture.count(kTag, "Started thread (SlowStarter)"), 0u);
    }

    Gate naming;
    LogCapture capture;
};

// The owner keeps the object alive, as it must: the late thread then runs the body.
TEST_F(StartTimeoutTest, TimedOutStartLetsTheThreadGoAndItRunsTheBodyLater) {
    std::atomic<int> runs{0};
    Worker worker(runs);
    startTimesOut(worker);
    EXPECT_EQ(runs.load(), 0);

    naming.open();
    ASSERT_TRUE(capture.waitFor(kTag, "thread SlowStarter stopped.."));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(capture.count(kTag, "thread SlowStarter is now running.."), 1u);

    // The late thread marked the object started; there is nothing to join, and once
    // cleared the object goes without complaint.
    EXPECT_EQ(worker.startThread(), 1);
    EXPECT_EQ(worker.joinThread(), 0);
    EXPECT_EQ(worker.joinThread(), 1);
}

// An object destroyed before its late thread got going: run() is never called and
// the thread ends without touching the object (AddressSanitizer would tell).
TEST_F(StartTimeoutTest, ObjectDestroyedBeforeTheLateThreadRunsIsNotCalled) {
    std::atomic<int> runs{0};
    auto worker = std::make_unique<Worker>(runs);
    startTimesOut(*worker);
    worker.reset();
    EXPECT_EQ(capture.countPrefix(kTag, "FATAL"), 0u);  // never marked started

    naming.open();
    ASSERT_TRUE(capture.waitFor(kTag, "thread SlowStarter is now running.."));
    ASSERT_TRUE(test::waitUntil([] { return !test::threadNamed(kSlowName); }));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(capture.count(kTag, "thread SlowStarter stopped.."), 0u);
}

}  // namespace
}  // namespace zoraudio
