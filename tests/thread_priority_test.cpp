// ZORThread's priorities: a setting made before the start is in force when run()
// begins, at every start; a setting made while the thread runs changes it at once;
// values out of range and settings the system refuses change nothing and are not
// remembered; a remembered setting refused at start is logged and the start still
// succeeds. What the thread has is read from the kernel (/proc and
// sched_getscheduler), never from the library.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/SchedUtil.h"
#include "zoraudio/ZORThread.h"

namespace zoraudio {
namespace {

using test::fifoAt;
using test::LogCapture;
using test::LogLine;
using test::normalAt;
using test::ThreadSched;
using test::threadSched;

constexpr const char* kTag = "Thread";

// A thread that records, as run() begins, its kernel id and what the kernel says
// about it, and then waits until released. Its destructor releases and joins, as
// an owner must before the object goes.
class Probe : public ZORThread {
  public:
    explicit Probe(const std::string& name) : ZORThread(name) {}
    ~Probe() override {
        release();
        joinThread();
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Starts the thread and waits until run() has recorded. The start's result.
    ZORStatus start() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReleased = false;
        }
        const int runsBefore = runs();
        const ZORStatus status = startThread();
        if (status == ZOR_OK) {
            std::unique_lock<std::mutex> lock(mMutex);
            mCond.wait_for(lock, std::chrono::seconds(10), [&] { return mRuns > runsBefore; });
        }
        return status;
    }
    // Lets run() return and joins the thread.
    ZORStatus stop() {
        release();
        return joinThread();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCond.notify_all();
    }
    int runs() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRuns;
    }
    pid_t tid() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTid;
    }
    // What the kernel said as the latest run() began.
    ThreadSched atStart() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAtStart;
    }

  protected:
    void run() override {
        const pid_t tid = gettid();
        const ThreadSched sched = threadSched(tid);
        std::unique_lock<std::mutex> lock(mMutex);
        mTid = tid;
        mAtStart = sched;
        ++mRuns;
        mCond.notify_all();
        mCond.wait_for(lock, std::chrono::seconds(60), [&] { return mReleased; });
    }

  private:
    mutable std::mutex mMutex;
    std::condition_variable mCond;
    bool mReleased = false;
    int mRuns = 0;
    pid_t mTid = 0;
    ThreadSched mAtStart;
};

// Runs `body` on a thread of its own that first takes `sched` (a thread that starts
// a ZORThread passes its scheduling on to it). False when the thread could not take it.
bool onThreadWith(const ThreadSched& sched, const std::function<void()>& body) {
    bool applied = false;
    std::thread helper([&] {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), sched.nice) != 0) {
            return;
        }
        sched_param param{};
        param.sched_priority = sched.rtPriority;
        if (sched_setscheduler(0, sched.policy, &param) != 0) {
            return;
        }
        applied = true;
        body();
    });
    helper.join();
    return applied;
}

class ThreadPriorityTest : public ::testing::Test {
  protected:
    void SetUp() override { mainSched = threadSched(gettid()); }
    // A setting of a managed thread never reaches the thread that started it.
    void TearDown() override { EXPECT_EQ(threadSched(gettid()), mainSched); }

    // Error lines of the thread tag recorded so far.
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
};

// Lowering a thread's priority needs no privilege, so this runs everywhere.
TEST_F(ThreadPriorityTest, LowerPriorityIsInForceWhenRunBeginsAndChangesWhileRunning) {
    Probe probe("Lowered");
    ASSERT_EQ(probe.setThreadPriority(5), ZOR_OK);
    ASSERT_EQ(probe.start(), ZOR_OK);
    EXPECT_EQ(probe.atStart(), normalAt(5));

    ASSERT_EQ(probe.setThreadPriority(9), ZOR_OK);  // at once, on the running thread
    EXPECT_EQ(threadSched(probe.tid()), normalAt(9));

    // Every start applies the latest setting before run() begins.
    ASSERT_EQ(probe.stop(), ZOR_OK);
    ASSERT_EQ(probe.start(), ZOR_OK);
    EXPECT_EQ(probe.atStart(), normalAt(9));
    EXPECT_EQ(probe.runs(), 2);
    EXPECT_TRUE(errors().empty());
}

struct BeforeStartCase {
    const char* what;
    ThreadSched creator;                 // what the thread that starts it has
    std::function<void(Probe&)> settle;  // the settings, made before the start
    ThreadSched expected;                // what run() finds, at each start
};

TEST_F(ThreadPriorityTest, RaisedPrioritiesMadeBeforeStartAreInForceWhenRunBegins) {
    ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
    const auto nice = [](int32_t value) {
        return [value](Probe& p) { ASSERT_EQ(p.setThreadPriority(value), ZOR_OK); };
    };
    const auto fifo = [](uint32_t value) {
        return [value](Probe& p) { ASSERT_EQ(p.setRealtimePriority(value), ZOR_OK); };
    };
    const auto both = [](std::function<void(Probe&)> a, std::function<void(Probe&)> b,
                         std::function<void(Probe&)> c = nullptr) {
        return [=](Probe& p) {
            a(p);
            b(p);
            if (c) {
                c(p);
            }
        };
    };
    const std::vector<BeforeStartCase> cases = {
        {"nice -16", normalAt(0), nice(-16), normalAt(-16)},
        {"FIFO 2 keeps the inherited nice", normalAt(4), fifo(2), fifoAt(2, 4)},
        {"FIFO 3 over nice -5", normalAt(0), both(nice(-5), fifo(3)), fifoAt(3, -5)},
        {"FIFO 2, then back to normal at nice -4", normalAt(0), both(nice(-4), fifo(2), fifo(0)),
         normalAt(-4)},
        {"back to normal without a nice: nice 0, from a FIFO starter", fifoAt(1, 6), fifo(0),
         normalAt(0)},
        {"a nice alone leaves an inherited FIFO policy", fifoAt(1, 0), nice(-7), fifoAt(1, -7)},
    };
    for (const BeforeStartCase& c : cases) {
        SCOPED_TRACE(c.what);
        Probe probe("Raised");
        c.settle(probe);
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            ZORStatus status = ZOR_FAILURE;
            ThreadSched creatorAfter;
            ASSERT_TRUE(onThreadWith(c.creator, [&] {
                status = probe.start();
                creatorAfter = threadSched(gettid());
            }));
            ASSERT_EQ(status, ZOR_OK);
            EXPECT_EQ(probe.atStart(), c.expected);
            EXPECT_EQ(creatorAfter, c.creator);  // the starter keeps its own
            ASSERT_EQ(probe.stop(), ZOR_OK);
        }
    }
    EXPECT_TRUE(errors().empty());
}

struct WhileRunningStep {
    const char* what;
    std::function<ZORStatus(Probe&)> set;
    ThreadSched expected;
};

// The thread is inside run() (waiting) throughout: each setting reaches it through
// its kernel id, not through anything the thread does.
TEST_F(ThreadPriorityTest, SettingsWhileRunningChangeTheThreadAtOnce) {
    ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
    Probe probe("Running");
    ASSERT_EQ(probe.start(), ZOR_OK);
    const ThreadSched initial = probe.atStart();
    ASSERT_EQ(initial, mainSched);  // inherited from this thread

    const std::vector<WhileRunningStep> steps = {
        {"nice -10", [](Probe& p) { return p.setThreadPriority(-10); }, normalAt(-10)},
        {"FIFO 2", [](Probe& p) { return p.setRealtimePriority(2); }, fifoAt(2, -10)},
        {"a nice under FIFO is kept for later", [](Probe& p) { return p.setThreadPriority(-3); },
         fifoAt(2, -3)},
        {"FIFO 7", [](Probe& p) { return p.setRealtimePriority(7); }, fifoAt(7, -3)},
        {"back to normal at the remembered nice", [](Probe& p) { return p.setRealtimePriority(0); },
         normalAt(-3)},
        {"nice 12", [](Probe& p) { return p.setThreadPriority(12); }, normalAt(12)},
    };
    for (const WhileRunningStep& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.set(probe), ZOR_OK);
        EXPECT_EQ(threadSched(probe.tid()), step.expected);
    }
    // The last state is what the next start applies.
    ASSERT_EQ(probe.stop(), ZOR_OK);
    ASSERT_EQ(probe.start(), ZOR_OK);
    EXPECT_EQ(probe.atStart(), normalAt(12));
    EXPECT_TRUE(errors().empty());

    // With no nice ever set, going back to normal means nice 0, whatever was inherited.
    Probe plain("Plain");
    ZORStatus status = ZOR_FAILURE;
    ASSERT_TRUE(onThreadWith(normalAt(6), [&] { status = plain.start(); }));
    ASSERT_EQ(status, ZOR_OK);
    ASSERT_EQ(plain.atStart(), normalAt(6));
    ASSERT_EQ(plain.setRealtimePriority(3), ZOR_OK);
    EXPECT_EQ(threadSched(plain.tid()), fifoAt(3, 6));
    ASSERT_EQ(plain.setRealtimePriority(0), ZOR_OK);
    EXPECT_EQ(threadSched(plain.tid()), normalAt(0));
}

struct OutOfRangeCase {
    const char* what;
    std::function<ZORStatus(Probe&)> set;
    const char* message;
};

TEST_F(ThreadPriorityTest, ValuesOutOfRangeAreRefusedAndChangeNothing) {
    const std::vector<OutOfRangeCase> cases = {
        {"nice -21", [](Probe& p) { return p.setThreadPriority(-21); },
         "setThreadPriority: nice -21 for thread (Range) is outside -20..19"},
        {"nice 20", [](Probe& p) { return p.setThreadPriority(20); },
         "setThreadPriority: nice 20 for thread (Range) is outside -20..19"},
        {"nice INT32_MIN", [](Probe& p) { return p.setThreadPriority(INT32_MIN); },
         "setThreadPriority: nice -2147483648 for thread (Range) is outside -20..19"},
        {"nice INT32_MAX", [](Probe& p) { return p.setThreadPriority(INT32_MAX); },
         "setThreadPriority: nice 2147483647 for thread (Range) is outside -20..19"},
        {"FIFO 100", [](Probe& p) { return p.setRealtimePriority(100); },
         "setRealtimePriority: FIFO priority 100 for thread (Range) is above 99"},
        {"FIFO UINT32_MAX", [](Probe& p) { return p.setRealtimePriority(UINT32_MAX); },
         "setRealtimePriority: FIFO priority 4294967295 for thread (Range) is above 99"},
    };
    Probe probe("Range");
    ASSERT_EQ(probe.setThreadPriority(6), ZOR_OK);
    for (const OutOfRangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        EXPECT_EQ(c.set(probe), ZOR_BAD_VALUE);
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    }
    // The remembered setting is still the one made before them...
    ASSERT_EQ(probe.start(), ZOR_OK);
    EXPECT_EQ(probe.atStart(), normalAt(6));
    // ...and on the running thread they change nothing either.
    for (const OutOfRangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.set(probe), ZOR_BAD_VALUE);
        EXPECT_EQ(threadSched(probe.tid()), normalAt(6));
    }
    ASSERT_EQ(probe.stop(), ZOR_OK);
    ASSERT_EQ(probe.start(), ZOR_OK);
    EXPECT_EQ(probe.atStart(), normalAt(6));
}

// --- Refusals by the system, in a child process that has no privilege ---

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

    Probe probe("Refused");
    // Not running: remembered, and only refused when the thread starts.
    check.expect(probe.setThreadPriority(-10) == ZOR_OK, __LINE__, "nice -10 remembered");
    check.expect(probe.setRealtimePriority(5) == ZOR_OK, __LINE__, "FIFO 5 remembered");
    check.expect(probe.start() == ZOR_OK, __LINE__, "the start succeeds regardless");
    check.expectSched(probe.atStart(), normalAt(0), __LINE__);
    check.expect(hasError("Cannot give thread (Refused) nice -10 at start (" + eacces +
                          "); it keeps its default"),
                 __LINE__, "the refused nice is logged at start");
    check.expect(hasError("Cannot give thread (Refused) FIFO priority 5 at start (" + eperm +
                          "); it keeps its default"),
                 __LINE__, "the refused FIFO priority is logged at start");

    // Running: what is allowed applies, what is refused changes nothing.
    check.expect(probe.setThreadPriority(3) == ZOR_OK, __LINE__, "nice 3 (lower) applies");
    check.expectSched(threadSched(probe.tid()), normalAt(3), __LINE__);
    check.expect(probe.setThreadPriority(-10) == ZOR_REFUSED, __LINE__, "nice -10 refused: 13");
    check.expect(
        hasError("setThreadPriority: cannot give thread (Refused) nice -10 (" + eacces + ")"),
        __LINE__, "the refusal is logged with the system's reason");
    check.expectSched(threadSched(probe.tid()), normalAt(3), __LINE__);
    check.expect(probe.setRealtimePriority(5) == ZOR_REFUSED, __LINE__, "FIFO 5 refused: 13");
    check.expect(hasError("setRealtimePriority: cannot give thread (Refused) FIFO priority 5 (" +
                          eperm + ")"),
                 __LINE__, "the FIFO refusal is logged with the system's reason");
    check.expectSched(threadSched(probe.tid()), normalAt(3), __LINE__);

    // The refused nice was not remembered: the next start applies nice 3 again (the
    // FIFO priority remembered before the first start is tried again, and refused).
    check.expect(probe.stop() == ZOR_OK, __LINE__, "joined");
    capture.clear();
    check.expect(probe.start() == ZOR_OK, __LINE__, "the second start succeeds");
    check.expectSched(probe.atStart(), normalAt(3), __LINE__);
    check.expect(!hasError("Cannot give thread (Refused) nice 3 at start (" + eacces +
                           "); it keeps its default"),
                 __LINE__, "nice 3 is allowed at start");
    check.expect(hasError("Cannot give thread (Refused) FIFO priority 5 at start (" + eperm +
                          "); it keeps its default"),
                 __LINE__, "the remembered FIFO priority is refused again");
    check.expect(probe.stop() == ZOR_OK, __LINE__, "joined again");
    return check.failures();
}

TEST(ThreadPriorityRefusedTest, RefusedSettingsKeepTheThreadAndTheRememberedSetting) {
    std::string report;
    const test::ChildResult result = test::runWithoutPriorityPrivilege(refusedScenario, report);
    if (result == test::ChildResult::kSkipped) {
        GTEST_SKIP() << "cannot test refusals: " << report;
    }
    EXPECT_EQ(result, test::ChildResult::kPassed) << report;
}

}  // namespace
}  // namespace zoraudio
