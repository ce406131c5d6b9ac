// The queue thread's priority and kernel id: getThreadId() names the thread that
// runs onEvent; a setting made before start() is in force for the first event, at
// every start; a setting made while the thread is busy inside onEvent reaches it at
// once; values out of range and refusals by the system change nothing and are not
// remembered; a remembered setting refused at start is logged and start() still
// succeeds. What the thread has is read from the kernel, never from the library.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SchedUtil.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio {
namespace {

using test::BlockingHandler;
using test::fifoAt;
using test::LogCapture;
using test::LogLine;
using test::makeEvent;
using test::normalAt;
using test::ThreadSched;
using test::threadSched;

constexpr const char* kTag = "ZOREventQ";

// Records, for each event, the kernel id of the thread that delivers it and what
// the kernel says about that thread at that moment.
class SchedRecorder : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event>) override {
        const pid_t tid = gettid();
        const ThreadSched sched = threadSched(tid);
        std::lock_guard<std::mutex> lock(mMutex);
        mTid = tid;
        mSched = sched;
        ++mRecords;
        return ZOR_OK;
    }
    // Delivers one event and returns what its onEvent saw. Posted asynchronously: a
    // synchronous poster above the queue's thread would lend it its own scheduling.
    ThreadSched probe(pid_t& tid) {
        const uint64_t before = records();
        const bool delivered = postAsync(makeEvent(1)) == ZOR_OK &&
                               test::waitUntil([&] { return records() > before; });
        std::lock_guard<std::mutex> lock(mMutex);
        tid = delivered ? mTid : -1;
        return mSched;
    }
    ThreadSched probe() {
        pid_t tid = 0;
        return probe(tid);
    }

  private:
    uint64_t records() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords;
    }

    std::mutex mMutex;
    pid_t mTid = 0;
    ThreadSched mSched;
    uint64_t mRecords = 0;
};

class EventPriorityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mainSched = threadSched(gettid());
        ASSERT_EQ(recorder->attach(queue), ZOR_OK);
    }
    void TearDown() override {
        EXPECT_EQ(queue->stop(), ZOR_OK);
        // A setting of the queue's thread never reaches the thread that started it.
        EXPECT_EQ(threadSched(gettid()), mainSched);
    }

    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const LogLine& line : capture.lines()) {
            if (line.tag == kTag && line.priority == ANDROID_LOG_ERROR) {
                found.push_back(line.message);
            }
        }
        return found;
    }

    ThreadSched mainSched;
    LogCapture capture;
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>("PrioQ");
    std::shared_ptr<SchedRecorder> recorder = std::make_shared<SchedRecorder>();
};

TEST_F(EventPriorityTest, ThreadIdIsTheDeliveringThreadWhileRunningAndZeroOtherwise) {
    EXPECT_EQ(queue->getThreadId(), 0);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_EQ(queue->start(), ZOR_OK);
        pid_t delivering = 0;
        recorder->probe(delivering);
        ASSERT_GT(delivering, 0);
        EXPECT_NE(delivering, gettid());
        // Once the first event is through, the loop has begun: the id is there.
        EXPECT_EQ(queue->getThreadId(), delivering);
        ASSERT_EQ(queue->stop(), ZOR_OK);
        EXPECT_EQ(queue->getThreadId(), 0);
    }
}

// Lowering needs no privilege, so this runs everywhere.
TEST_F(EventPriorityTest, LowerPriorityIsInForceForTheFirstEventAndChangesWhileRunning) {
    ASSERT_EQ(queue->setThreadPriority(4), ZOR_OK);
    ASSERT_EQ(queue->start(), ZOR_OK);
    EXPECT_EQ(recorder->probe(), normalAt(4));

    ASSERT_EQ(queue->setThreadPriority(11), ZOR_OK);
    EXPECT_EQ(threadSched(queue->getThreadId()), normalAt(11));
    EXPECT_EQ(recorder->probe(), normalAt(11));

    ASSERT_EQ(queue->stop(), ZOR_OK);
    ASSERT_EQ(queue->start(), ZOR_OK);
    EXPECT_EQ(recorder->probe(), normalAt(11));  // every start applies the latest
    EXPECT_TRUE(errors().empty());
}

struct QueueCase {
    const char* what;
    std::function<void(EventQueue&)> settle;  // made before the start
    ThreadSched expected;                     // what the first event finds
};

TEST_F(EventPriorityTest, RaisedPrioritiesMadeBeforeStartAreInForceForTheFirstEvent) {
    ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
    const std::vector<QueueCase> cases = {
        {"nice -16", [](EventQueue& q) { ASSERT_EQ(q.setThreadPriority(-16), ZOR_OK); },
         normalAt(-16)},
        {"FIFO 2", [](EventQueue& q) { ASSERT_EQ(q.setRealtimePriority(2), ZOR_OK); },
         fifoAt(2, mainSched.nice)},
        {"FIFO 3 over nice -5",
         [](EventQueue& q) {
             ASSERT_EQ(q.setThreadPriority(-5), ZOR_OK);
             ASSERT_EQ(q.setRealtimePriority(3), ZOR_OK);
         },
         fifoAt(3, -5)},
        {"FIFO 2, then back to normal at nice -4",
         [](EventQueue& q) {
             ASSERT_EQ(q.setThreadPriority(-4), ZOR_OK);
             ASSERT_EQ(q.setRealtimePriority(2), ZOR_OK);
             ASSERT_EQ(q.setRealtimePriority(0), ZOR_OK);
         },
         normalAt(-4)},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto caseQueue = std::make_shared<EventQueue>("PrioCaseQ");
        auto caseRecorder = std::make_shared<SchedRecorder>();
        ASSERT_EQ(caseRecorder->attach(caseQueue), ZOR_OK);
        c.settle(*caseQueue);
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            ASSERT_EQ(caseQueue->start(), ZOR_OK);
            EXPECT_EQ(caseRecorder->probe(), c.expected);
            ASSERT_EQ(caseQueue->stop(), ZOR_OK);
        }
    }
    EXPECT_TRUE(errors().empty());
}

// The thread is held inside onEvent throughout: each setting reaches it through its
// kernel id, not through an event.
TEST_F(EventPriorityTest, SettingsReachTheThreadWhileItIsBusyInOnEvent) {
    ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(blocker->attach(queue), ZOR_OK);
    ASSERT_EQ(queue->start(), ZOR_OK);
    ASSERT_TRUE(blocker->block());
    const pid_t tid = queue->getThreadId();
    ASSERT_GT(tid, 0);

    struct Step {
        const char* what;
        std::function<ZORStatus()> set;
        ThreadSched expected;
    };
    const std::vector<Step> steps = {
        {"nice -10", [&] { return queue->setThreadPriority(-10); }, normalAt(-10)},
        {"FIFO 2", [&] { return queue->setRealtimePriority(2); }, fifoAt(2, -10)},
        {"a nice under FIFO is kept for later", [&] { return queue->setThreadPriority(-3); },
         fifoAt(2, -3)},
        {"back to normal at the remembered nice", [&] { return queue->setRealtimePriority(0); },
         normalAt(-3)},
        {"FIFO 5", [&] { return queue->setRealtimePriority(5); }, fifoAt(5, -3)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.set(), ZOR_OK);
        EXPECT_EQ(threadSched(tid), step.expected);
    }
    blocker->release();
    EXPECT_EQ(recorder->probe(), fifoAt(5, -3));  // the loop goes on with it
    ASSERT_EQ(queue->stop(), ZOR_OK);
    ASSERT_EQ(queue->start(), ZOR_OK);
    EXPECT_EQ(recorder->probe(), fifoAt(5, -3));  // and the next start applies it
    EXPECT_TRUE(errors().empty());
}

// A real-time loop thread must not keep a normal poster off its CPU: when the loop
// finds the poster still finishing its wake-up, it has to let it run, which yielding
// alone does not do under SCHED_FIFO. Both threads share one CPU here and each post
// goes to a sleeping loop, so each one wakes it and hits that case; starved, each
// would wait for the kernel's real-time throttling (up to most of a second).
TEST_F(EventPriorityTest, RealtimeQueueThreadLetsANormalPosterOnItsCpuFinish) {
    ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &original)) {
        ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    ASSERT_EQ(queue->setRealtimePriority(1), ZOR_OK);
    ASSERT_EQ(queue->start(), ZOR_OK);
    pid_t tid = 0;
    recorder->probe(tid);
    ASSERT_EQ(threadSched(tid), fifoAt(1, mainSched.nice));
    ASSERT_EQ(sched_setaffinity(tid, sizeof(one), &one), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);

    constexpr int kPosts = 10;
    std::chrono::steady_clock::duration took{};
    for (int i = 0; i < kPosts; ++i) {
        ASSERT_TRUE(test::waitUntil([&] { return test::threadState(tid) == 'S'; }));
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(recorder->postSyncAndWait(makeEvent(2)), ZOR_OK);
        took += std::chrono::steady_clock::now() - begin;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(tookMs, 3000) << kPosts << " synchronous posts to a sleeping loop, in ms";
}

TEST_F(EventPriorityTest, ValuesOutOfRangeAreRefusedAndChangeNothing) {
    struct Case {
        const char* what;
        std::function<ZORStatus(EventQueue&)> set;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"nice -21", [](EventQueue& q) { return q.setThreadPriority(-21); },
         "setThreadPriority: nice -21 for queue (PrioQ) is outside -20..19"},
        {"nice 20", [](EventQueue& q) { return q.setThreadPriority(20); },
         "setThreadPriority: nice 20 for queue (PrioQ) is outside -20..19"},
        {"nice INT32_MIN", [](EventQueue& q) { return q.setThreadPriority(INT32_MIN); },
         "setThreadPriority: nice -2147483648 for queue (PrioQ) is outside -20..19"},
        {"FIFO 100", [](EventQueue& q) { return q.setRealtimePriority(100); },
         "setRealtimePriority: FIFO priority 100 for queue (PrioQ) is above 99"},
        {"FIFO UINT32_MAX", [](EventQueue& q) { return q.setRealtimePriority(UINT32_MAX); },
         "setRealtimePriority: FIFO priority 4294967295 for queue (PrioQ) is above 99"},
    };
    ASSERT_EQ(queue->setThreadPriority(7), ZOR_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        EXPECT_EQ(c.set(*queue), ZOR_BAD_VALUE);
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    }
    ASSERT_EQ(queue->start(), ZOR_OK);
    EXPECT_EQ(recorder->probe(), normalAt(7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.set(*queue), ZOR_BAD_VALUE);
        EXPECT_EQ(threadSched(queue->getThreadId()), normalAt(7));
    }
}

// The child's part; returns what failed ("" when all held).
std::string refusedScenario() {
    LogCapture capture;
    test::ChildChecks check;
    const std::string eacces = strerror(EACCES);  // setpriority's refusal
    const std::string eperm = strerror(EPERM);    // sched_setscheduler's refusal
    const auto hasError = [&](const std::string& message) {
        for (const LogLine& line : capture.lines()) {
            if (line.tag == kTag && line.priority == ANDROID_LOG_ERROR && line.message == message) {
                return true;
            }
        }
        return false;
    };

    auto queue = std::make_shared<EventQueue>("RefusedQ");
    auto recorder = std::make_shared<SchedRecorder>();
    check.expect(recorder->attach(queue) == ZOR_OK, __LINE__, "attached");
    check.expect(queue->setThreadPriority(-10) == ZOR_OK, __LINE__, "nice -10 remembered");
    check.expect(queue->setRealtimePriority(5) == ZOR_OK, __LINE__, "FIFO 5 remembered");
    check.expect(queue->start() == ZOR_OK, __LINE__, "the start succeeds regardless");
    check.expectSched(recorder->probe(), normalAt(0), __LINE__);
    check.expect(hasError("Cannot give queue (RefusedQ) nice -10 at start (" + eacces +
                          "); it keeps its default"),
                 __LINE__, "the refused nice is logged with the queue's name");
    check.expect(hasError("Cannot give queue (RefusedQ) FIFO priority 5 at start (" + eperm +
                          "); it keeps its default"),
                 __LINE__, "the refused FIFO priority is logged with the queue's name");

    const pid_t tid = queue->getThreadId();
    check.expect(queue->setThreadPriority(2) == ZOR_OK, __LINE__, "nice 2 (lower) applies");
    check.expectSched(threadSched(tid), normalAt(2), __LINE__);
    check.expect(queue->setThreadPriority(-10) == ZOR_REFUSED, __LINE__, "nice -10 refused: 13");
    check.expect(
        hasError("setThreadPriority: cannot give queue (RefusedQ) nice -10 (" + eacces + ")"),
        __LINE__, "the refusal is logged with the system's reason");
    check.expect(queue->setRealtimePriority(5) == ZOR_REFUSED, __LINE__, "FIFO 5 refused: 13");
    check.expectSched(threadSched(tid), normalAt(2), __LINE__);

    check.expect(queue->stop() == ZOR_OK, __LINE__, "stopped");
    check.expect(queue->start() == ZOR_OK, __LINE__, "started again");
    check.expectSched(recorder->probe(), normalAt(2), __LINE__);  // -10 was not remembered
    check.expect(queue->stop() == ZOR_OK, __LINE__, "stopped again");
    return check.failures();
}

TEST(EventPriorityRefusedTest, RefusedSettingsKeepTheThreadAndTheRememberedSetting) {
    std::string report;
    const test::ChildResult result = test::runWithoutPriorityPrivilege(refusedScenario, report);
    if (result == test::ChildResult::kSkipped) {
        GTEST_SKIP() << "cannot test refusals: " << report;
    }
    EXPECT_EQ(result, test::ChildResult::kPassed) << report;
}

}  // namespace
}  // namespace zoraudio
