// ZORThread: start and join codes, restarts, the kernel name, a join from the
// thread's own body, and destroying an object whose thread was never joined.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "zoraudio/OS.h"
#include "zoraudio/ZORThread.h"

namespace zoraudio {
namespace {

using test::Gate;
using test::LogCapture;
using test::LogLine;

constexpr const char* kTag = "Thread";

// A thread whose body is given by the test. run() works on a copy of the body,
// so a body that touches nothing of the object may outlive it.
class Worker : public ZORThread {
  public:
    using Body = std::function<void(Worker&)>;

    explicit Worker(const std::string& name, Body body = nullptr)
        : ZORThread(name), mBody(std::move(body)) {}

    int runs() const { return mRuns.load(); }
    std::atomic<bool>& flag() { return threadFlag; }

  protected:
    void run() override {
        mRuns.fetch_add(1);
        const Body body = mBody;
        if (body) {
            body(*this);
        }
    }

  private:
    const Body mBody;
    std::atomic<int> mRuns{0};
};

// Captures the log with the thread module's lifecycle lines switched on.
class ThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { gC2LogLevel = 0x1000001u; }
    void TearDown() override { gC2LogLevel = 0u; }

    // Index of the first line of the thread tag with this message, or -1.
    int indexOf(const std::string& message) const {
        const std::vector<LogLine> lines = capture.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].tag == kTag && lines[i].message == message) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    LogCapture capture;
};

TEST_F(ThreadTest, StartAndJoinReportTheirCodes) {
    auto worker = std::make_unique<Worker>("Quick");
    EXPECT_EQ(worker->joinThread(), 1);  // nothing started
    EXPECT_EQ(worker->startThread(), 0);
    EXPECT_EQ(worker->joinThread(), 0);
    EXPECT_EQ(worker->joinThread(), 1);  // already joined
    EXPECT_EQ(worker->runs(), 1);

    // The thread's lines, each once, in the order of the handshake.
    const int running = indexOf("thread Quick is now running..");
    const int started = indexOf("Started thread (Quick)");
    const int stopped = indexOf("thread Quick stopped..");
    ASSERT_GE(running, 0);
    ASSERT_GE(started, 0);
    ASSERT_GE(stopped, 0);
    EXPECT_LT(running, started);
    EXPECT_EQ(capture.count(kTag, "Started thread (Quick)"), 1u);
    EXPECT_EQ(capture.count(kTag, "thread Quick stopped.."), 1u);

    worker.reset();  // joined: no complaint
    EXPECT_EQ(capture.countPrefix(kTag, "FATAL"), 0u);
}

TEST_F(ThreadTest, SecondStartBeforeTheJoinIsRefusedEvenAfterTheBodyReturned) {
    Gate release;
    Worker worker("Twice", [&](Worker&) { release.wait(); });

    ASSERT_EQ(worker.startThread(), 0);
    EXPECT_EQ(worker.startThread(), 1);  // body still running
    release.open();
    ASSERT_TRUE(capture.waitFor(kTag, "thread Twice stopped.."));
    EXPECT_EQ(worker.startThread(), 1);  // body returned, thread not joined
    EXPECT_EQ(worker.runs(), 1);
    EXPECT_EQ(capture.count(kTag, "Started thread (Twice)"), 1u);

    // Joined, it starts again and runs the body once more.
    ASSERT_EQ(worker.joinThread(), 0);
    ASSERT_EQ(worker.startThread(), 0);
    ASSERT_EQ(worker.joinThread(), 0);
    EXPECT_EQ(worker.runs(), 2);
    EXPECT_EQ(capture.count(kTag, "Started thread (Twice)"), 2u);
}

TEST_F(ThreadTest, ThreadFlagIsClearedByStartAndByJoin) {
    std::atomic<bool> seenAtStart{true};
    Worker worker("Flag", [&](Worker& self) {
        seenAtStart = self.flag().load();
        self.flag() = true;
    });
    worker.flag() = true;
    ASSERT_EQ(worker.startThread(), 0);
    ASSERT_TRUE(capture.waitFor(kTag, "thread Flag stopped.."));
    EXPECT_FALSE(seenAtStart.load());
    EXPECT_TRUE(worker.flag().load());  // set by the body, left alone until the join
    ASSERT_EQ(worker.joinThread(), 0);
    EXPECT_FALSE(worker.flag().load());
}

TEST_F(ThreadTest, JoinFromTheThreadsOwnBodyIsRefused) {
    std::atomic<int> ownJoin{0};
    Worker worker("SelfJoin", [&](Worker& self) { ownJoin = self.joinThread(); });
    ASSERT_EQ(worker.startThread(), 0);
    ASSERT_EQ(worker.joinThread(), 0);  // the refused join changed nothing
    EXPECT_EQ(ownJoin.load(), -1);
    EXPECT_EQ(capture.count(kTag, "BUG: (SelfJoin) is attempting to join itself !!"), 1u);
    EXPECT_EQ(worker.joinThread(), 1);
}

TEST_F(ThreadTest, KernelKeeps15CharactersWhileMessagesShowTheWholeName) {
    const std::string name = "ZorAudioDecoderWorker01";
    char kernelName[32] = {};
    Worker worker(name, [&](Worker&) { prctl(PR_GET_NAME, kernelName, 0, 0, 0); });
    ASSERT_EQ(worker.startThread(), 0);
    ASSERT_EQ(worker.joinThread(), 0);
    EXPECT_STREQ(kernelName, name.substr(0, 15).c_str());
    EXPECT_EQ(capture.count(kTag, "thread " + name + " is now running.."), 1u);
    EXPECT_EQ(capture.count(kTag, "Started thread (" + name + ")"), 1u);
    EXPECT_EQ(capture.count(kTag, "thread " + name + " stopped.."), 1u);
}

// An object destroyed before its thread was joined complains, lets the thread go
// and does not abort, whether or not the body has returned.
TEST_F(ThreadTest, DestroyingAnUnjoinedObjectLogsFatalAndLetsTheThreadGo) {
    auto finished = std::make_unique<Worker>("Finished");
    ASSERT_EQ(finished->startThread(), 0);
    ASSERT_TRUE(capture.waitFor(kTag, "thread Finished stopped.."));
    finished.reset();
    EXPECT_EQ(capture.count(kTag, "FATAL: (Finished) is still running for the dying object !!"),
              1u);

    // This body blocks on a gate outside the object, which is destroyed meanwhile;
    // the thread then ends without touching it (AddressSanitizer would tell).
    Gate entered;
    Gate release;
    auto busy = std::make_unique<Worker>("Busy", [&entered, &release](Worker&) {
        entered.open();
        release.wait();
    });
    ASSERT_EQ(busy->startThread(), 0);
    ASSERT_TRUE(entered.wait());
    busy.reset();
    EXPECT_EQ(capture.count(kTag, "FATAL: (Busy) is still running for the dying object !!"), 1u);
    release.open();
    EXPECT_TRUE(capture.waitFor(kTag, "thread Busy stopped.."));
    for (const LogLine& line : capture.lines()) {
        if (line.message.rfind("FATAL", 0) == 0) {
            EXPECT_EQ(line.priority, ANDROID_LOG_ERROR);
        }
    }
}

}  // namespace
}  // namespace zoraudio
