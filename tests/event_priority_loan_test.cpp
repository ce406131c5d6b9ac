// Synchronous posters lend their scheduling to the queue's thread: while a poster
// scheduled above that thread's own setting waits, the thread has the poster's
// (SCHED_FIFO at its priority, or its nice value), and it has its own back once the
// poster has returned; of several, the highest counts; a setting made meanwhile is
// kept; a refused loan changes nothing and is logged once per queue; a queue that
// goes while a lender waits, or just as it stops waiting, is never touched by it.
// What the thread has is read from the kernel (/proc and sched_getscheduler).
// setpriority() of this test binary is interposed, so that a lender's giving back of
// the queue thread's own nice value can be refused, and the log is held while the
// lender reports it: the destruction of the queue must wait for it. prctl() is
// interposed too, so that a new queue thread is held as it names itself, in its
// start-up before it applies its priority.
#include <android/log.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/SchedUtil.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/ZORThread.h"

using namespace std::chrono_literals;

namespace {

// setpriority() to this nice value from this thread, on another thread, is refused.
std::atomic<pid_t> gRefusingFor{0};
std::atomic<int> gRefusedNice{0};

// While set, a thread that names itself "StartingQ" first waits for the gate.
std::atomic<zoraudio::test::Gate*> gHoldNamingGate{nullptr};
constexpr const char* kHeldName = "StartingQ";

using PrctlFn = int (*)(int, ...);

}  // namespace

// Under a sanitizer its own prctl wrapper must still see every call.
extern "C" int __interceptor_prctl(int, ...) __attribute__((weak));

extern "C" int prctl(int option, ...) noexcept {
    static const PrctlFn realPrctl = __interceptor_prctl != nullptr
                                         ? &__interceptor_prctl
                                         : reinterpret_cast<PrctlFn>(dlsym(RTLD_NEXT, "prctl"));
    va_list args;
    va_start(args, option);
    unsigned long arg[4];
    for (unsigned long& value : arg) {
        value = va_arg(args, unsigned long);  // as the system call takes them
    }
    va_end(args);
    zoraudio::test::Gate* const gate = gHoldNamingGate.load();
    if (gate != nullptr && option == PR_SET_NAME &&
        strcmp(reinterpret_cast<const char*>(arg[0]), kHeldName) == 0) {
        gate->wait(std::chrono::seconds(30));
    }
    return realPrctl(option, arg[0], arg[1], arg[2], arg[3]);
}

namespace {

using SetpriorityFn = int (*)(__priority_which_t, id_t, int);

SetpriorityFn realSetpriority() {
    static const auto fn = reinterpret_cast<SetpriorityFn>(dlsym(RTLD_NEXT, "setpriority"));
    return fn;
}

}  // namespace

extern "C" int setpriority(__priority_which_t which, id_t who, int prio) noexcept {
    const pid_t self = gettid();
    if (self == gRefusingFor.load() && who != static_cast<id_t>(self) &&
        prio == gRefusedNice.load()) {
        errno = EPERM;
        return -1;
    }
    return realSetpriority()(which, who, prio);
}

namespace zoraudio {
namespace {

using test::fifoAt;
using test::Gate;
using test::LogCapture;
using test::LogLine;
using test::makeEvent;
using test::normalAt;
using test::ThreadSched;
using test::threadSched;

constexpr const char* kTag = "ZOREventQ";
constexpr uint32_t kProbeId = 0x9B0B;

ThreadSched roundRobinAt(int priority, int nice) {
    return ThreadSched{nice, SCHED_RR, priority};
}

// Gives the calling thread `sched`: the nice value first, which a real-time policy keeps.
bool takeSched(const ThreadSched& sched) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), sched.nice) != 0) {
        return false;
    }
    sched_param param{};
    param.sched_priority = sched.rtPriority;
    return sched_setscheduler(0, sched.policy, &param) == 0;
}

// A poster on a thread of its own, which takes `sched` and then runs `body`.
class Poster {
  public:
    Poster(const ThreadSched& sched, std::function<void()> body)
        : mThread([this, sched, body = std::move(body)] {
              if (!takeSched(sched)) {
                  ADD_FAILURE() << "the poster cannot take " << sched;
                  return;
              }
              mSchedBefore = threadSched(gettid());
              body();
              mSchedAfter = threadSched(gettid());
          }) {}
    ~Poster() { join(); }
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    void join() {
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    // After join(): a loan never changes the lender itself.
    bool keptItsOwn() const { return mSchedBefore == mSchedAfter; }

  private:
    ThreadSched mSchedBefore;
    ThreadSched mSchedAfter;
    std::thread mThread;  // last: it starts once the rest is made
};

// Records what the kernel says about the delivering thread, per event id, after an
// optional hook has run on that thread.
class SchedProbe : public EventHandler {
  public:
    using Hook = std::function<void(uint32_t id)>;
    explicit SchedProbe(Hook hook = nullptr) : mHook(std::move(hook)) {}

    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        if (mHook) {
            mHook(event->id);
        }
        const ThreadSched sched = threadSched(gettid());
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen[event->id] = sched;
        ++mRecords[event->id];
        return ZOR_OK;
    }
    ThreadSched seen(uint32_t id) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen[id];
    }
    // What a later asynchronous event finds: no poster waits for it. Waits for the
    // probe's own record: another event of this handler may still be ending meanwhile.
    ThreadSched probeLater() {
        const uint64_t before = records(kProbeId);
        if (postAsync(makeEvent(kProbeId)) != ZOR_OK ||
            !test::waitUntil([&] { return records(kProbeId) > before; })) {
            return ThreadSched{0, -3, 0};  // shows up in the comparison that follows
        }
        return seen(kProbeId);
    }

  private:
    uint64_t records(uint32_t id) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords[id];
    }

    Hook mHook;
    std::mutex mMutex;
    std::map<uint32_t, ThreadSched> mSeen;
    std::map<uint32_t, uint64_t> mRecords;  // how many events of each id were seen
};

// The three ways to post synchronously, with a new event of `id`.
struct SyncForm {
    const char* what;
    std::function<ZORStatus(SchedProbe&, uint32_t id)> post;
};

const std::vector<SyncForm>& syncForms() {
    static const std::vector<SyncForm> forms = {
        {"postSyncAndWait",
         [](SchedProbe& h, uint32_t id) { return h.postSyncAndWait(makeEvent(id)); }},
        {"postSyncAndWaitFor",
         [](SchedProbe& h, uint32_t id) { return h.postSyncAndWaitFor(makeEvent(id), 60000); }},
        {"post(sync)", [](SchedProbe& h, uint32_t id) { return h.post(makeEvent(id), true, 0); }},
    };
    return forms;
}

// A running queue with a probe, its thread entered (only then is there a thread to lend
// to). Every test but the refused one needs the privilege to raise priorities.
class PriorityLoanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
        mainSched = threadSched(gettid());
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(threadSched(gettid()), mainSched);  // no loan reaches the test's thread
        }
    }

    // A started queue with `probe` attached, once its thread has entered; its tid.
    static pid_t startQueue(const std::shared_ptr<EventQueue>& queue) {
        if (queue->start() != ZOR_OK ||
            !test::waitUntil([&] { return queue->getThreadId() != 0; })) {
            return 0;
        }
        return queue->getThreadId();
    }

    ThreadSched mainSched;
    LogCapture capture;  // a queue destroyed on its own thread warns of it
};

struct LoanCase {
    const char* what;
    std::function<void(EventQueue&)> own;  // the queue's own setting, made before the start
    ThreadSched poster;
    ThreadSched inside;  // what onEvent of the poster's event finds
    ThreadSched after;   // what a later event finds
};

TEST_F(PriorityLoanTest, PosterAboveTheQueueLendsItsSchedulingUntilItReturns) {
    const auto nice = [](int32_t value) {
        return [value](EventQueue& q) { ASSERT_EQ(q.setThreadPriority(value), ZOR_OK); };
    };
    const auto fifo = [](uint32_t value, int32_t niceValue = 0) {
        return [value, niceValue](EventQueue& q) {
            ASSERT_EQ(q.setThreadPriority(niceValue), ZOR_OK);
            ASSERT_EQ(q.setRealtimePriority(value), ZOR_OK);
        };
    };
    const std::vector<LoanCase> cases = {
        {"FIFO poster, normal queue", nice(0), fifoAt(5, 0), fifoAt(5, 0), normalAt(0)},
        {"FIFO poster, normal queue at nice 3: its nice is kept for the way back", nice(3),
         fifoAt(5, -2), fifoAt(5, 3), normalAt(3)},
        {"FIFO poster, lower FIFO queue", fifo(2, -3), fifoAt(6, 0), fifoAt(6, -3), fifoAt(2, -3)},
        {"round-robin poster lends as FIFO", nice(0), roundRobinAt(4, 0), fifoAt(4, 0),
         normalAt(0)},
        {"nice -5 poster, queue at nice 0", nice(0), normalAt(-5), normalAt(-5), normalAt(0)},
        {"nice -5 poster, queue at nice 7", nice(7), normalAt(-5), normalAt(-5), normalAt(7)},
        // Not above the queue's own: nothing is lent.
        {"FIFO poster below a FIFO queue", fifo(6), fifoAt(2, 0), fifoAt(6, 0), fifoAt(6, 0)},
        {"FIFO poster at the queue's FIFO priority", fifo(3), fifoAt(3, -9), fifoAt(3, 0),
         fifoAt(3, 0)},
        {"normal poster, FIFO queue", fifo(2), normalAt(-15), fifoAt(2, 0), fifoAt(2, 0)},
        {"poster at the queue's nice", nice(-4), normalAt(-4), normalAt(-4), normalAt(-4)},
        {"poster at a higher nice than the queue's", nice(0), normalAt(5), normalAt(0),
         normalAt(0)},
    };
    for (const LoanCase& c : cases) {
        for (const SyncForm& form : syncForms()) {
            SCOPED_TRACE(std::string(c.what) + ", " + form.what);
            auto queue = std::make_shared<EventQueue>("LoanQ");
            auto probe = std::make_shared<SchedProbe>();
            ASSERT_EQ(probe->attach(queue), ZOR_OK);
            c.own(*queue);
            const pid_t tid = startQueue(queue);
            ASSERT_GT(tid, 0);
            ZORStatus status = ZOR_FAILURE;
            Poster poster(c.poster, [&] { status = form.post(*probe, 1); });
            poster.join();
            EXPECT_EQ(status, ZOR_OK);
            EXPECT_TRUE(poster.keptItsOwn());
            EXPECT_EQ(probe->seen(1), c.inside);
            // The poster has returned: its loan has ended.
            EXPECT_EQ(threadSched(tid), c.after);
            EXPECT_EQ(probe->probeLater(), c.after);
            ASSERT_EQ(queue->stop(), ZOR_OK);
        }
    }
}

// Two posters wait at once, their events held behind a blocking one; the loan in force
// is the higher one's, whichever came first, and as either leaves, the other's stays.
TEST_F(PriorityLoanTest, HighestLenderCountsAndTheOtherLoanOutlivesEitherLeaving) {
    const ThreadSched low = normalAt(-5);
    const ThreadSched high = fifoAt(4, 0);
    struct Order {
        const char* what;
        bool highPostsFirst;
        bool highLeavesFirst;
        ThreadSched first;   // what the thread has with the first poster waiting
        ThreadSched both;    // with both, and inside the event of the one that leaves first
        ThreadSched second;  // inside the event of the one that leaves last
    };
    // Under the FIFO loan the thread keeps the nice value that it had when it came.
    const std::vector<Order> orders = {
        {"lower posts first, higher leaves first", false, true, normalAt(-5), fifoAt(4, -5),
         normalAt(-5)},
        {"lower posts first, lower leaves first", false, false, normalAt(-5), fifoAt(4, -5),
         fifoAt(4, -5)},
        {"higher posts first, higher leaves first", true, true, fifoAt(4, 0), fifoAt(4, 0),
         normalAt(-5)},
        {"higher posts first, lower leaves first", true, false, fifoAt(4, 0), fifoAt(4, 0),
         fifoAt(4, 0)},
    };
    constexpr uint32_t kLowId = 10;
    constexpr uint32_t kHighId = 20;
    for (const Order& order : orders) {
        SCOPED_TRACE(order.what);
        Gate holding;
        Gate release;
        Gate firstReturned;
        const uint32_t firstId = order.highLeavesFirst ? kHighId : kLowId;
        const uint32_t secondId = order.highLeavesFirst ? kLowId : kHighId;
        auto probe = std::make_shared<SchedProbe>([&](uint32_t id) {
            if (id == 0) {
                holding.open();
                EXPECT_TRUE(release.wait(30s));
            } else if (id == secondId) {
                EXPECT_TRUE(firstReturned.wait(30s));  // the first poster's loan has ended
            }
        });
        auto queue = std::make_shared<EventQueue>("TwoLendersQ");
        ASSERT_EQ(probe->attach(queue), ZOR_OK);
        const pid_t tid = startQueue(queue);
        ASSERT_GT(tid, 0);
        ASSERT_EQ(probe->postAsync(makeEvent(0, 100)), ZOR_OK);
        ASSERT_TRUE(holding.wait());

        // The event of the poster that leaves first has the higher event priority.
        const auto postAndSay = [&](uint32_t id) {
            EXPECT_EQ(probe->postSyncAndWait(makeEvent(id, id == firstId ? 5 : 0)), ZOR_OK);
            if (id == firstId) {
                firstReturned.open();
            }
        };
        const ThreadSched& firstSched = order.highPostsFirst ? high : low;
        const ThreadSched& secondSched = order.highPostsFirst ? low : high;
        const uint32_t postsFirst = order.highPostsFirst ? kHighId : kLowId;
        const uint32_t postsSecond = order.highPostsFirst ? kLowId : kHighId;
        Poster firstPoster(firstSched, [&] { postAndSay(postsFirst); });
        ASSERT_TRUE(test::waitUntil([&] { return queue->getPendingCount() == 1; }));
        EXPECT_EQ(threadSched(tid), order.first);  // lent while the thread is busy
        Poster secondPoster(secondSched, [&] { postAndSay(postsSecond); });
        ASSERT_TRUE(test::waitUntil([&] { return queue->getPendingCount() == 2; }));
        EXPECT_EQ(threadSched(tid), order.both);

        release.open();
        firstPoster.join();
        secondPoster.join();
        EXPECT_EQ(probe->seen(firstId), order.both);
        EXPECT_EQ(probe->seen(secondId), order.second);
        EXPECT_EQ(probe->probeLater(), normalAt(0));
        EXPECT_TRUE(firstPoster.keptItsOwn());
        EXPECT_TRUE(secondPoster.keptItsOwn());
        ASSERT_EQ(queue->stop(), ZOR_OK);
    }
}

struct ChangeCase {
    const char* what;
    std::function<void(EventQueue&)> own;  // before the start
    ThreadSched poster;
    std::function<ZORStatus(EventQueue&)> change;  // while the poster's event runs
    ThreadSched during;                            // right after the change
    ThreadSched after;                             // once the poster has returned
};

// The queue's own setting changes while a loan is in force: it is what the thread
// returns to, at once when it is above the loan, else at the loan's end, and what the
// next start applies.
TEST_F(PriorityLoanTest, SettingMadeDuringALoanIsWhatTheThreadReturnsTo) {
    const auto none = [](EventQueue&) {};
    const auto nice = [](int32_t value) {
        return [value](EventQueue& q) { return q.setThreadPriority(value); };
    };
    const auto fifo = [](uint32_t value) {
        return [value](EventQueue& q) { return q.setRealtimePriority(value); };
    };
    const std::vector<ChangeCase> cases = {
        {"a nice value under a FIFO loan waits for its end", none, fifoAt(5, 0), nice(4),
         fifoAt(5, 0), normalAt(4)},
        {"a FIFO priority below the loan waits for its end", none, fifoAt(5, 0), fifo(3),
         fifoAt(5, 0), fifoAt(3, 0)},
        {"a FIFO priority above the loan applies at once", none, fifoAt(5, 0), fifo(8),
         fifoAt(8, 0), fifoAt(8, 0)},
        {"a nice value above a nice loan applies at once", none, normalAt(-5), nice(-8),
         normalAt(-8), normalAt(-8)},
        {"a nice value below a nice loan waits for its end", none, normalAt(-5), nice(-2),
         normalAt(-5), normalAt(-2)},
        {"a FIFO priority over a nice loan applies at once", none, normalAt(-5), fifo(2),
         fifoAt(2, 0), fifoAt(2, 0)},
        {"back to normal under a higher FIFO loan waits for its end",
         [](EventQueue& q) {
             ASSERT_EQ(q.setThreadPriority(-3), ZOR_OK);
             ASSERT_EQ(q.setRealtimePriority(2), ZOR_OK);
         },
         fifoAt(6, 0), fifo(0), fifoAt(6, -3), normalAt(-3)},
        // The poster was below the own setting when it posted: lowered beneath it, the
        // thread takes the poster's loan at once.
        {"back to normal from FIFO 20 under a FIFO 10 poster takes its loan",
         [](EventQueue& q) { ASSERT_EQ(q.setRealtimePriority(20), ZOR_OK); }, fifoAt(10, 0),
         fifo(0), fifoAt(10, 0), normalAt(0)},
        {"a FIFO priority lowered beneath a FIFO poster takes its loan",
         [](EventQueue& q) { ASSERT_EQ(q.setRealtimePriority(20), ZOR_OK); }, fifoAt(10, 0),
         fifo(4), fifoAt(10, 0), fifoAt(4, 0)},
        {"nice -10 raised to 0 under a nice -5 poster takes its loan",
         [](EventQueue& q) { ASSERT_EQ(q.setThreadPriority(-10), ZOR_OK); }, normalAt(-5), nice(0),
         normalAt(-5), normalAt(0)},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Gate entered;
        Gate changed;
        auto probe = std::make_shared<SchedProbe>([&](uint32_t id) {
            if (id == 1) {
                entered.open();
                EXPECT_TRUE(changed.wait(30s));
            }
        });
        auto queue = std::make_shared<EventQueue>("ChangedQ");
        ASSERT_EQ(probe->attach(queue), ZOR_OK);
        c.own(*queue);
        const pid_t tid = startQueue(queue);
        ASSERT_GT(tid, 0);
        Poster poster(c.poster, [&] { EXPECT_EQ(probe->postSyncAndWait(makeEvent(1)), ZOR_OK); });
        ASSERT_TRUE(entered.wait());
        EXPECT_EQ(c.change(*queue), ZOR_OK);
        EXPECT_EQ(threadSched(tid), c.during);
        changed.open();
        poster.join();
        EXPECT_EQ(probe->probeLater(), c.after);
        ASSERT_EQ(queue->stop(), ZOR_OK);
        ASSERT_GT(startQueue(queue), 0);
        EXPECT_EQ(probe->probeLater(), c.after);  // remembered for the next start too
        ASSERT_EQ(queue->stop(), ZOR_OK);
    }
}

// A poster of a stopped queue waits for the thread that the next start makes: its loan
// is recorded (nothing is applied meanwhile, least of all through a kernel id of 0,
// which is the caller itself) and that thread has it from its start-up on.
TEST_F(PriorityLoanTest, PosterOfAStoppedQueueLendsToTheThreadThatStarts) {
    auto probe = std::make_shared<SchedProbe>();
    auto queue = std::make_shared<EventQueue>("StoppedQ");
    ASSERT_EQ(probe->attach(queue), ZOR_OK);
    ASSERT_EQ(queue->setThreadPriority(2), ZOR_OK);
    Poster poster(fifoAt(5, 0), [&] { EXPECT_EQ(probe->postSyncAndWait(makeEvent(1)), ZOR_OK); });
    ASSERT_TRUE(test::waitUntil([&] { return queue->getPendingCount() == 1; }));
    ASSERT_EQ(queue->start(), ZOR_OK);
    poster.join();
    EXPECT_TRUE(poster.keptItsOwn());
    EXPECT_EQ(probe->seen(1), fifoAt(5, 2));
    EXPECT_EQ(probe->probeLater(), normalAt(2));
    EXPECT_EQ(queue->stop(), ZOR_OK);
}

// A queue just started, its thread held in its start-up before it applies its own
// setting: a poster that waits meanwhile lends to it all the same, whichever form of
// synchronous post it makes.
TEST_F(PriorityLoanTest, PosterOfAThreadNotYetEnteredLendsToIt) {
    constexpr int kOwnNice = 1;
    for (const SyncForm& form : syncForms()) {
        SCOPED_TRACE(form.what);
        auto probe = std::make_shared<SchedProbe>();
        auto queue = std::make_shared<EventQueue>(kHeldName);
        ASSERT_EQ(probe->attach(queue), ZOR_OK);
        ASSERT_EQ(queue->setThreadPriority(kOwnNice), ZOR_OK);
        Gate entering;
        gHoldNamingGate = &entering;
        ASSERT_EQ(queue->start(), ZOR_OK);
        ZORStatus status = ZOR_FAILURE;
        Poster poster(fifoAt(5, 0), [&] { status = form.post(*probe, 1); });
        ASSERT_TRUE(test::waitUntil([&] { return queue->getPendingCount() == 1; }));
        EXPECT_EQ(queue->getThreadId(), 0);  // still in its start-up
        entering.open();
        poster.join();
        gHoldNamingGate = nullptr;
        EXPECT_EQ(status, ZOR_OK);
        EXPECT_TRUE(poster.keptItsOwn());
        EXPECT_EQ(probe->seen(1), fifoAt(5, kOwnNice));
        EXPECT_EQ(probe->probeLater(), normalAt(kOwnNice));
        ASSERT_EQ(queue->stop(), ZOR_OK);
    }
}

// A loan made while the thread ran is still a loan when the queue is stopped and
// started again with its poster waiting: the new thread has it before its first event.
TEST_F(PriorityLoanTest, LoanOfAPosterStillWaitingReachesTheNextThread) {
    Gate holding;
    Gate release;
    auto probe = std::make_shared<SchedProbe>([&](uint32_t id) {
        if (id == 0) {
            holding.open();
            EXPECT_TRUE(release.wait(30s));
        }
    });
    auto queue = std::make_shared<EventQueue>("RestartedQ");
    ASSERT_EQ(probe->attach(queue), ZOR_OK);
    const pid_t tid = startQueue(queue);
    ASSERT_GT(tid, 0);
    ASSERT_EQ(probe->postAsync(makeEvent(0)), ZOR_OK);
    ASSERT_TRUE(holding.wait());
    Poster poster(fifoAt(5, 0), [&] { EXPECT_EQ(probe->postSyncAndWait(makeEvent(1)), ZOR_OK); });
    ASSERT_TRUE(test::waitUntil([&] { return queue->getPendingCount() == 1; }));
    EXPECT_EQ(threadSched(tid), fifoAt(5, 0));

    // Stopped with the poster's event still pending: the loop leaves after the held one.
    std::thread stopper([&] { EXPECT_EQ(queue->stop(), ZOR_OK); });
    ASSERT_TRUE(test::waitUntil([&] { return queue->getState() == EventQueue::STOPPING; }));
    release.open();
    stopper.join();
    ASSERT_EQ(queue->getPendingCount(), 1u);

    ASSERT_EQ(queue->start(), ZOR_OK);
    poster.join();
    EXPECT_EQ(probe->seen(1), fifoAt(5, 0));
    EXPECT_EQ(probe->probeLater(), normalAt(0));
    EXPECT_EQ(queue->stop(), ZOR_OK);
}

// A poster whose answer is deferred past onEvent still waits, and its loan lasts until
// the answer comes (or, timed, until it gives up): a later event finds the loan, and the
// one after the poster's return finds the queue's own setting.
TEST_F(PriorityLoanTest, LoanOfADeferredAnswerLastsUntilTheAnswerOrTheGiveUp) {
    // Defers the answer of event 1 and keeps the reply.
    class DeferringProbe : public SchedProbe {
      public:
        ZORStatus onEvent(std::shared_ptr<Event> event) override {
            if (event->id == 1) {
                SyncReply deferred = deferReply(event);
                std::lock_guard<std::mutex> lock(mMutex);
                mReply = std::move(deferred);
            }
            return SchedProbe::onEvent(std::move(event));
        }
        ZORStatus answer(ZORStatus status) {
            std::lock_guard<std::mutex> lock(mMutex);
            return mReply.answer(status);
        }
        bool waiting() {
            std::lock_guard<std::mutex> lock(mMutex);
            return mReply.waiting();
        }

      private:
        std::mutex mMutex;
        SyncReply mReply;
    };
    struct Case {
        const char* what;
        uint32_t timeoutMs;  // 0: postSyncAndWait
        ZORStatus expected;
    };
    const Case cases[] = {
        {"answered", 0, 7},
        {"timed, given up", 200, ZOR_IN_PROGRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto queue = std::make_shared<EventQueue>("DeferLoanQ");
        auto probe = std::make_shared<DeferringProbe>();
        ASSERT_EQ(probe->attach(queue), ZOR_OK);
        const pid_t tid = startQueue(queue);
        ASSERT_GT(tid, 0);
        std::atomic<ZORStatus> status{ZOR_FAILURE};
        std::atomic<bool> returned{false};
        Poster poster(fifoAt(5, 0), [&] {
            status = c.timeoutMs == 0 ? probe->postSyncAndWait(makeEvent(1))
                                      : probe->postSyncAndWaitFor(makeEvent(1), c.timeoutMs);
            returned = true;
        });
        if (c.timeoutMs == 0) {
            ASSERT_TRUE(test::waitUntil([&] { return probe->waiting(); }));
            // onEvent has returned; the poster still waits, and still lends.
            EXPECT_EQ(probe->probeLater(), fifoAt(5, 0));
            EXPECT_FALSE(returned.load());
            EXPECT_EQ(probe->answer(c.expected), ZOR_OK);
        }
        poster.join();
        EXPECT_EQ(status.load(), c.expected);
        EXPECT_EQ(probe->seen(1), fifoAt(5, 0));
        EXPECT_TRUE(poster.keptItsOwn());
        EXPECT_EQ(threadSched(tid), normalAt(0));
        EXPECT_EQ(probe->probeLater(), normalAt(0));
        if (c.timeoutMs != 0) {
            EXPECT_EQ(probe->answer(ZOR_OK), ZOR_CANNOT_DO);
        }
        ASSERT_EQ(queue->stop(), ZOR_OK);
    }
}

// A chain of queues whose threads wait synchronously on the next one, the last held in
// its handler, and a FIFO poster that waits on the first: every thread of the chain has
// the poster's loan, whether the poster came before the chain formed or after, and
// once the poster stops waiting (its event removed) every thread has its own back while
// the chain still waits.
TEST_F(PriorityLoanTest, LoanFollowsAChainOfWaitingQueuesAndIsGivenBackAlongIt) {
    struct ChainCase {
        const char* what;
        size_t length;
        bool posterFirst;  // the poster waits on the first queue before it waits on the next
    };
    const ChainCase cases[] = {
        {"two queues, the poster after the chain formed", 2, false},
        {"two queues, the poster before the chain formed", 2, true},
        {"three queues, the poster after the chain formed", 3, false},
        {"three queues, the poster in the middle of forming it", 3, true},
    };
    constexpr uint32_t kChainId = 1;
    constexpr uint32_t kPosterId = 2;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        Gate firstHolding;
        Gate firstGoes;
        Gate lastHolding;
        Gate lastRelease;
        std::vector<std::shared_ptr<EventQueue>> queues;
        std::vector<std::shared_ptr<SchedProbe>> probes;
        std::vector<pid_t> tids;
        for (size_t i = 0; i < c.length; ++i) {
            queues.push_back(std::make_shared<EventQueue>("ChainQ" + std::to_string(i)));
            probes.push_back(std::make_shared<SchedProbe>([&, i](uint32_t id) {
                if (id != kChainId) {
                    return;
                }
                if (i + 1 == c.length) {
                    lastHolding.open();
                    EXPECT_TRUE(lastRelease.wait(30s));
                    return;
                }
                if (i == 0 && c.posterFirst) {
                    firstHolding.open();
                    EXPECT_TRUE(firstGoes.wait(30s));
                }
                EXPECT_EQ(probes[i + 1]->postSyncAndWait(makeEvent(kChainId)), ZOR_OK);
            }));
            ASSERT_EQ(probes[i]->attach(queues[i]), ZOR_OK);
            tids.push_back(startQueue(queues[i]));
            ASSERT_GT(tids.back(), 0);
        }
        ZORStatus status = ZOR_BAD_VALUE;
        std::unique_ptr<Poster> poster;
        const auto startPoster = [&] {
            poster = std::make_unique<Poster>(
                fifoAt(5, 0), [&] { status = probes[0]->postSyncAndWait(makeEvent(kPosterId)); });
            ASSERT_TRUE(test::waitUntil([&] { return queues[0]->getPendingCount() == 1; }));
        };
        ASSERT_EQ(probes[0]->postAsync(makeEvent(kChainId)), ZOR_OK);
        if (c.posterFirst) {
            ASSERT_TRUE(firstHolding.wait());
            startPoster();
            firstGoes.open();
            ASSERT_TRUE(lastHolding.wait());
        } else {
            ASSERT_TRUE(lastHolding.wait());
            startPoster();
        }
        for (size_t i = 0; i < c.length; ++i) {
            EXPECT_EQ(threadSched(tids[i]), fifoAt(5, 0)) << "queue " << i << " under the loan";
        }
        // The poster stops waiting; the chain still waits on its last queue.
        EXPECT_EQ(probes[0]->removeEvents(kPosterId), 1u);
        poster->join();
        EXPECT_EQ(status, ZOR_CANCELED);
        EXPECT_TRUE(poster->keptItsOwn());
        for (size_t i = 0; i < c.length; ++i) {
            EXPECT_EQ(threadSched(tids[i]), normalAt(0)) << "queue " << i << " given back";
        }
        lastRelease.open();
        for (size_t i = 0; i < c.length; ++i) {
            EXPECT_EQ(probes[i]->probeLater(), normalAt(0)) << "queue " << i;
        }
        for (const auto& queue : queues) {
            EXPECT_EQ(queue->stop(), ZOR_OK);
        }
    }
}

// A queue's thread that waits on another lends it its own setting as that changes: the
// thread waited on follows each change, up and back down.
TEST_F(PriorityLoanTest, OwnSettingOfAWaitingQueueReachesTheQueueItWaitsOn) {
    Gate lastHolding;
    Gate lastRelease;
    auto last = std::make_shared<SchedProbe>([&](uint32_t id) {
        if (id == 1) {
            lastHolding.open();
            EXPECT_TRUE(lastRelease.wait(30s));
        }
    });
    auto first = std::make_shared<SchedProbe>([&](uint32_t id) {
        if (id == 1) {
            EXPECT_EQ(last->postSyncAndWait(makeEvent(1)), ZOR_OK);
        }
    });
    auto firstQueue = std::make_shared<EventQueue>("WaitingQ");
    auto lastQueue = std::make_shared<EventQueue>("WaitedOnQ");
    ASSERT_EQ(first->attach(firstQueue), ZOR_OK);
    ASSERT_EQ(last->attach(lastQueue), ZOR_OK);
    ASSERT_GT(startQueue(firstQueue), 0);
    const pid_t lastTid = startQueue(lastQueue);
    ASSERT_GT(lastTid, 0);
    ASSERT_EQ(first->postAsync(makeEvent(1)), ZOR_OK);
    ASSERT_TRUE(lastHolding.wait());
    EXPECT_EQ(threadSched(lastTid), normalAt(0));
    ASSERT_EQ(firstQueue->setRealtimePriority(7), ZOR_OK);
    EXPECT_EQ(threadSched(lastTid), fifoAt(7, 0));
    ASSERT_EQ(firstQueue->setRealtimePriority(0), ZOR_OK);
    EXPECT_EQ(threadSched(lastTid), normalAt(0));
    ASSERT_EQ(firstQueue->setThreadPriority(-6), ZOR_OK);
    EXPECT_EQ(threadSched(lastTid), normalAt(-6));
    ASSERT_EQ(firstQueue->setThreadPriority(0), ZOR_OK);
    EXPECT_EQ(threadSched(lastTid), normalAt(0));
    lastRelease.open();
    EXPECT_EQ(last->probeLater(), normalAt(0));
    EXPECT_EQ(firstQueue->stop(), ZOR_OK);
    EXPECT_EQ(lastQueue->stop(), ZOR_OK);
}

// A managed thread that records what it starts with.
class SchedRecordingThread : public ZORThread {
  public:
    SchedRecordingThread() : ZORThread("BornThread") {}
    ~SchedRecordingThread() override { joinThread(); }
    void run() override { seen = threadSched(gettid()); }
    ThreadSched seen;  // written by run(), read after the join
};

// The threads that the library makes inside an onEvent that runs under a loan start from
// the creating thread's own setting, not from the loan, and keep it: a queue started
// there, a managed thread, and the stall watchdog's thread (when this process has none
// yet).
TEST_F(PriorityLoanTest, ThreadsMadeUnderALoanStartFromTheCreatorsOwnSetting) {
    constexpr const char* kWatchdog = "ZORStallWatch";
    struct Loan {
        ThreadSched poster;
        ThreadSched creator;  // what the creating thread has under the loan
    };
    // A nice value is no attribute of a new thread: it is inherited whatever the
    // attributes say.
    const Loan loans[] = {{fifoAt(5, 0), fifoAt(5, 3)}, {normalAt(-5), normalAt(-5)}};
    for (const Loan& loan : loans) {
        SCOPED_TRACE(::testing::PrintToString(loan.poster) + " lends");
        const bool watchdogBefore = test::threadIdNamed(kWatchdog) != 0;
        auto born = std::make_shared<EventQueue>("BornQ");
        auto bornProbe = std::make_shared<SchedProbe>();
        ASSERT_EQ(bornProbe->attach(born), ZOR_OK);
        ThreadSched creator;
        ThreadSched bornQueue;
        ThreadSched watchdog;
        SchedRecordingThread managed;
        auto probe = std::make_shared<SchedProbe>([&](uint32_t id) {
            if (id != 1) {
                return;
            }
            creator = threadSched(gettid());
            if (born->start() == ZOR_OK &&
                test::waitUntil([&] { return born->getThreadId() != 0; })) {
                bornQueue = threadSched(born->getThreadId());
            }
            EXPECT_EQ(managed.startThread(), ZOR_OK);
            EXPECT_EQ(managed.joinThread(), ZOR_OK);
            born->setStallTimeoutMs(60000);
            pid_t watchdogTid = 0;
            if (!watchdogBefore && test::waitUntil([&] {
                    return (watchdogTid = test::threadIdNamed(kWatchdog)) != 0;
                })) {
                watchdog = threadSched(watchdogTid);
            }
        });
        auto queue = std::make_shared<EventQueue>("CreatorQ");
        ASSERT_EQ(probe->attach(queue), ZOR_OK);
        ASSERT_EQ(queue->setThreadPriority(3), ZOR_OK);
        ASSERT_GT(startQueue(queue), 0);
        Poster poster(loan.poster,
                      [&] { EXPECT_EQ(probe->postSyncAndWait(makeEvent(1)), ZOR_OK); });
        poster.join();
        EXPECT_EQ(creator, loan.creator);
        EXPECT_EQ(bornQueue, normalAt(3));
        EXPECT_EQ(managed.seen, normalAt(3));
        if (!watchdogBefore) {
            EXPECT_EQ(watchdog, normalAt(3));
        }
        EXPECT_EQ(bornProbe->probeLater(), normalAt(3));  // for good
        EXPECT_EQ(queue->stop(), ZOR_OK);
        EXPECT_EQ(born->stop(), ZOR_OK);
    }
}

// --- A refused loan, in a child process that may not raise priorities ---

// Two queues whose threads are at a nice value above the poster's: each loan is
// refused by the system; each queue says so once, whatever the number of posts.
std::string refusedLoanScenario() {
    LogCapture capture;
    test::ChildChecks check;
    const int posterNice = threadSched(gettid()).nice;
    const int queueNice = std::min(posterNice + 5, 19);
    const std::string eacces = strerror(EACCES);  // setpriority's refusal
    const auto warnings = [&](const std::string& queueName) {
        return capture.count(kTag, "Cannot lend nice " + std::to_string(posterNice) +
                                       " of a waiting poster to queue (" + queueName + ") (" +
                                       eacces +
                                       "); it keeps its own, and further refusals are not logged");
    };
    for (const char* name : {"RefusedLoanQ1", "RefusedLoanQ2"}) {
        auto probe = std::make_shared<SchedProbe>();
        auto queue = std::make_shared<EventQueue>(name);
        check.expect(probe->attach(queue) == ZOR_OK, __LINE__, "attached");
        check.expect(queue->setThreadPriority(queueNice) == ZOR_OK, __LINE__,
                     "a higher nice needs no privilege");
        check.expect(queue->start() == ZOR_OK, __LINE__, "started");
        check.expect(test::waitUntil([&] { return queue->getThreadId() != 0; }), __LINE__,
                     "the thread entered");
        for (uint32_t id = 1; id <= 3; ++id) {
            check.expect(probe->postSyncAndWait(makeEvent(id)) == ZOR_OK, __LINE__,
                         "the post is answered");
            check.expectSched(probe->seen(id), normalAt(queueNice), __LINE__);
        }
        check.expectSched(threadSched(queue->getThreadId()), normalAt(queueNice), __LINE__);
        check.expect(
            warnings(name) == 1, __LINE__,
            std::string("one warning for ") + name + ", got " + std::to_string(warnings(name)));
        check.expect(queue->stop() == ZOR_OK, __LINE__, "stopped");
    }
    for (const LogLine& line : capture.lines()) {
        check.expect(line.priority < ANDROID_LOG_ERROR, __LINE__, "no error: " + line.message);
    }
    return check.failures();
}

TEST(PriorityLoanRefusedTest, RefusedLoanChangesNothingAndIsLoggedOncePerQueue) {
    std::string report;
    const test::ChildResult result = test::runWithoutPriorityPrivilege(refusedLoanScenario, report);
    if (result == test::ChildResult::kSkipped) {
        GTEST_SKIP() << "cannot test refusals: " << report;
    }
    EXPECT_EQ(result, test::ChildResult::kPassed) << report;
}

// --- The queue goes while a lender waits, or just as it stops waiting ---

constexpr ThreadSched kLender{-5, SCHED_OTHER, 0};

// An event whose destructor opens a gate, then waits until the queue is gone.
struct LingeringEvent : Event {
    LingeringEvent(uint32_t eventId, Gate& dropped, Gate& destroyed)
        : mDropped(dropped), mDestroyed(destroyed) {
        id = eventId;
    }
    ~LingeringEvent() {
        mDropped.open();
        EXPECT_TRUE(mDestroyed.wait(30s));
    }
    Gate& mDropped;
    Gate& mDestroyed;
};

constexpr uint32_t kHold = 1;     // the handler waits on `mayRun`
constexpr uint32_t kDestroy = 7;  // the handler destroys its queue
constexpr int kRounds = 30;

// A running queue that only its handler owns. The handler holds the loop at kHold until
// `mayRun` opens, and destroys the queue at kDestroy (then opens `destroyed`).
struct DoomedQueue {
    DoomedQueue() {
        handler = std::make_shared<test::RecordingHandler>(
            [this](test::RecordingHandler& h, auto& event) {
                if (event->id == kHold) {
                    held.open();
                    EXPECT_TRUE(mayRun.wait(30s));
                } else if (event->id == kDestroy) {
                    if (beforeDestroy != nullptr) {
                        EXPECT_TRUE(beforeDestroy->wait(30s));
                    }
                    h.dropQueue();
                    threadAfter = threadSched(gettid());
                    destroyed.open();
                }
            });
        auto queue = std::make_shared<EventQueue>("DoomedLoanQ");
        EXPECT_EQ(ZOR_OK, handler->attach(queue));
        EXPECT_EQ(ZOR_OK, queue->start());
        EXPECT_TRUE(test::waitUntil([&] { return queue->getThreadId() != 0; }));
    }
    size_t pending() const { return handler->attachedQueue()->getPendingCount(); }

    Gate held;
    Gate mayRun;
    Gate destroyed;
    Gate* beforeDestroy = nullptr;  // when set, kDestroy waits for it
    ThreadSched threadAfter;        // what the thread has right after the destruction
    std::shared_ptr<test::RecordingHandler> handler;
};

// The handler destroys the queue inside onEvent of the lender's own event, on the
// queue's thread: the lender is released only after that, so the destruction must not
// wait for its loan to end (it would wait for ever); it takes the loan back, and the
// thread has its own again for the rest of its way.
TEST_F(PriorityLoanTest, QueueDestroyedInsideTheLendersEventDoesNotWaitForTheLender) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DoomedQueue doomed;
        Poster poster(kLender, [&] {
            EXPECT_EQ(ZOR_OK, doomed.handler->postSyncAndWait(makeEvent(kDestroy)));
        });
        ASSERT_TRUE(doomed.destroyed.wait(30s));
        poster.join();
        EXPECT_EQ(doomed.threadAfter, normalAt(0));
    }
}

// A timed-out lender takes its event back; letting it go lets the queue be destroyed
// on the queue's thread while the lender is still inside its post. The destruction
// must take the loan back rather than wait for it.
TEST_F(PriorityLoanTest, QueueDestroyedWhileATimedOutLenderLetsGoDoesNotWaitForIt) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DoomedQueue doomed;
        ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kHold, 10)));
        ASSERT_TRUE(doomed.held.wait());
        ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kDestroy)));
        Poster poster(kLender, [&] {
            EXPECT_EQ(ZOR_TIMED_OUT,
                      doomed.handler->postSyncAndWaitFor(
                          std::make_shared<LingeringEvent>(9, doomed.mayRun, doomed.destroyed), 5));
        });
        poster.join();
        EXPECT_TRUE(doomed.destroyed.wait(30s));
    }
}

// The lender's event is answered and the queue destroyed by the next event, while the
// lender ends its loan: either the lender ends it first and the destruction waits for
// it, or the destruction takes it back first and the lender touches nothing.
TEST_F(PriorityLoanTest, QueueDestroyedAsTheLenderIsAnsweredIsNotTouchedByIt) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DoomedQueue doomed;
        ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kHold, 10)));
        ASSERT_TRUE(doomed.held.wait());
        ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kDestroy)));
        Poster poster(kLender,
                      [&] { EXPECT_EQ(ZOR_OK, doomed.handler->postSyncAndWait(makeEvent(3, 5))); });
        ASSERT_TRUE(test::waitUntil([&] { return doomed.pending() == 2; }));
        doomed.mayRun.open();
        ASSERT_TRUE(doomed.destroyed.wait(30s));
        poster.join();
    }
}

// The queue goes while the lender's event is pending: the lender is released with
// ZOR_CANCELED by the destructor, then ends its loan or finds it taken back.
TEST_F(PriorityLoanTest, QueueDestroyedWithTheLendersEventPendingCancelsIt) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Gate holding;
        Gate release;
        auto probe = std::make_shared<SchedProbe>([&](uint32_t id) {
            if (id == 0) {
                holding.open();
                EXPECT_TRUE(release.wait(30s));
            }
        });
        auto queue = std::make_shared<EventQueue>("DestroyedLoanQ");
        ASSERT_EQ(probe->attach(queue), ZOR_OK);
        ASSERT_GT(startQueue(queue), 0);
        ASSERT_EQ(probe->postAsync(makeEvent(0)), ZOR_OK);
        ASSERT_TRUE(holding.wait());
        Poster poster(kLender,
                      [&] { EXPECT_EQ(ZOR_CANCELED, probe->postSyncAndWait(makeEvent(1))); });
        ASSERT_TRUE(test::waitUntil([&] { return queue->getPendingCount() == 1; }));
        // The loop leaves after the held event; the poster's stays pending.
        std::thread stopper([&] { EXPECT_EQ(queue->stop(), ZOR_OK); });
        ASSERT_TRUE(test::waitUntil([&] { return queue->getState() == EventQueue::STOPPING; }));
        release.open();
        stopper.join();
        probe.reset();  // the last owner of the queue besides this test
        queue.reset();
        poster.join();
    }
}

// A removal releases the lender with ZOR_CANCELED; letting the next removed event go
// lets the queue be destroyed on its thread: the lender's end of its loan and the
// destruction meet.
TEST_F(PriorityLoanTest, QueueDestroyedAsARemovalReleasesTheLenderIsNotTouchedByIt) {
    constexpr uint32_t kRemoved = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DoomedQueue doomed;
        ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kHold, 10)));
        ASSERT_TRUE(doomed.held.wait());
        ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kDestroy)));
        Poster poster(kLender, [&] {
            EXPECT_EQ(ZOR_CANCELED, doomed.handler->postSyncAndWait(makeEvent(kRemoved, 5)));
        });
        ASSERT_TRUE(test::waitUntil([&] { return doomed.pending() == 2; }));
        // Removed together, behind the lender's: let go, it lets the loop on to kDestroy.
        auto lingering =
            std::make_shared<LingeringEvent>(kRemoved, doomed.mayRun, doomed.destroyed);
        lingering->priority = 5;
        ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(std::move(lingering)));
        EXPECT_EQ(2u, doomed.handler->removeEvents(kRemoved));
        poster.join();
    }
}

// The log line of a refused giving back, held on the lender's thread: after its
// unlock and before its last touch of the queue.
std::atomic<pid_t> gHoldingLogOf{0};
std::atomic<Gate*> gLenderInTail{nullptr};
std::atomic<Gate*> gQueueDestroyed{nullptr};
std::atomic<bool> gDestroyedUnderTheLender{false};
std::mutex gHeldLineMutex;
std::string gHeldLine;

void holdingLogger(const struct __android_logger_data* /*data*/, const char* message) {
    if (gettid() != gHoldingLogOf.load() || strncmp(message, "Cannot give", 11) != 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gHeldLineMutex);
        gHeldLine = message;
    }
    gLenderInTail.load()->open();
    // The destruction waits for this lender: give it every chance not to.
    gDestroyedUnderTheLender = gQueueDestroyed.load()->wait(300ms);
}

// The lender ends its loan after its event was answered; giving the thread its own nice
// value back is refused, and while it reports that (its lock released, its lenders'
// count not yet lowered) the next event destroys the queue: the destruction must wait
// until the lender is done with the queue.
TEST(PriorityLoanEndTest, DestructionWaitsForALenderStillEndingItsLoan) {
    ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
    Gate inTail;
    DoomedQueue doomed;
    doomed.beforeDestroy = &inTail;
    gRefusedNice = threadSched(doomed.handler->attachedQueue()->getThreadId()).nice;
    gLenderInTail = &inTail;
    gQueueDestroyed = &doomed.destroyed;
    __android_log_set_logger(holdingLogger);
    ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kHold, 10)));
    ASSERT_TRUE(doomed.held.wait());
    ASSERT_EQ(ZOR_OK, doomed.handler->postAsync(makeEvent(kDestroy)));
    Poster poster(kLender, [&] {
        gRefusingFor = gettid();
        gHoldingLogOf = gettid();
        EXPECT_EQ(ZOR_OK, doomed.handler->postSyncAndWait(makeEvent(3, 5)));
    });
    ASSERT_TRUE(test::waitUntil([&] { return doomed.pending() == 2; }));
    doomed.mayRun.open();
    EXPECT_TRUE(doomed.destroyed.wait(30s));
    poster.join();
    __android_log_set_logger(__android_log_stderr_logger);
    gRefusingFor = 0;
    gHoldingLogOf = 0;
    EXPECT_FALSE(gDestroyedUnderTheLender.load()) << "the queue was freed under its lender";
    std::lock_guard<std::mutex> lock(gHeldLineMutex);
    EXPECT_EQ(gHeldLine, "Cannot give queue (DoomedLoanQ) its own nice " +
                             std::to_string(gRefusedNice.load()) + " back after a loan (" +
                             strerror(EPERM) + ")");
}

}  // namespace
}  // namespace zoraudio
