// The stall watchdog: a delivery held past its queue's stall timeout is reported once
// while it still runs, and once more when it returns; a queue without a timeout never
// is; an idle watched queue costs the watchdog no wake-up; a queue destroyed while
// watched is left alone. Handlers are held on gates, and the time that matters is read
// where the line is logged: this binary replaces __android_log_print (the library
// reaches it through the dynamic linker) by one that stamps the watchdog's lines with
// the monotonic clock, can hold the watchdog inside its "stall" line, and hands every
// line on to liblog. It also replaces pthread_create, which it can make refuse.
#include <android/log.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#define ZORAUDIO_TEST_REFUSABLE_THREADS
#include "support/ThreadInterpose.h"
#include "zoraudio/OS.h"

using namespace std::chrono_literals;

namespace {

// A line of the stall watchdog ("[<queue>] stall: ..." or "[<queue>] stall over: ...")
// and the monotonic time at which the library logged it.
struct StampedLine {
    std::string message;
    uint64_t loggedUs;
};

std::mutex gStampedMutex;
std::vector<StampedLine> gStamped;
// While set, the thread that logs a "stall" line waits on it once the line is logged.
std::atomic<zoraudio::test::Gate*> gHoldAfterStallLine{nullptr};

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
    const uint64_t loggedUs = zoraudio::OS::MonotonicTimeUs();
    const bool stallLine = strncmp(format, "[%s] stall", 10) == 0;
    va_list args;
    va_start(args, format);
    char text[512] = {};
    if (stallLine) {
        va_list copy;
        va_copy(copy, args);
        vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
    }
    const int result = __android_log_vprint(priority, tag, format, args);
    va_end(args);
    if (stallLine) {
        {
            std::lock_guard<std::mutex> lock(gStampedMutex);
            gStamped.push_back({text, loggedUs});
        }
        zoraudio::test::Gate* const hold = gHoldAfterStallLine.load();
        if (hold != nullptr && strncmp(format, "[%s] stall: ", 12) == 0) {
            EXPECT_TRUE(hold->wait(30s));
        }
    }
    return result;
}

namespace zoraudio::test {
namespace {

constexpr const char* kTag = "ZOREventQ";
constexpr uint32_t kQuickId = 0x51;            // returns at once
constexpr uint64_t kLooseUs = 5000000;         // slack of upper bounds, for a loaded machine
constexpr uint32_t kDebugDetail = 0x2000002u;  // event-queue module, detail lines
constexpr const char* kWatchdogThread = "ZORStallWatch";
constexpr const char* kParkedLine = "stall watchdog: sleeping until a watched delivery begins";
constexpr const char* kWokenLine = "stall watchdog: woken";

uint64_t nowUs() {
    return OS::MonotonicTimeUs();
}

// The watchdog's lines about `queueName`, with what they say.
struct StallReport {
    uint64_t ranMs = 0;
    uint64_t loggedUs = 0;
    size_t index = 0;  // in the order of all stamped lines
};

std::vector<StallReport> linesMatching(const std::regex& pattern) {
    std::lock_guard<std::mutex> lock(gStampedMutex);
    std::vector<StallReport> found;
    for (size_t i = 0; i < gStamped.size(); ++i) {
        std::smatch match;
        if (std::regex_match(gStamped[i].message, match, pattern)) {
            found.push_back({std::stoull(match[1].str()), gStamped[i].loggedUs, i});
        }
    }
    return found;
}

std::vector<StallReport> stallLines(const std::string& queueName, uint32_t id, int32_t priority,
                                    uint32_t timeoutMs) {
    return linesMatching(std::regex(
        "\\[" + queueName + "\\] stall: event id=" + std::to_string(id) +
        " priority=" + std::to_string(priority) + " has run for (\\d+) ms \\(stall timeout " +
        std::to_string(timeoutMs) + " ms\\)"));
}

std::vector<StallReport> overLines(const std::string& queueName, uint32_t id, int32_t priority) {
    return linesMatching(
        std::regex("\\[" + queueName + "\\] stall over: event id=" + std::to_string(id) +
                   " priority=" + std::to_string(priority) + " ran for (\\d+) ms"));
}

// Every line of the watchdog naming `queueName`, whatever it says.
size_t linesAbout(const std::string& queueName) {
    std::lock_guard<std::mutex> lock(gStampedMutex);
    size_t count = 0;
    for (const StampedLine& line : gStamped) {
        count += line.message.rfind("[" + queueName + "] stall", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Holds the queue's thread in onEvent until released (events of kQuickId return at
// once). An optional hook runs on the queue's thread as the held event arrives.
class StallingHandler : public EventHandler {
  public:
    using Hook = std::function<void(StallingHandler&)>;
    explicit StallingHandler(Hook onEntry = nullptr) : mOnEntry(std::move(onEntry)) {}

    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        if (event->id == kQuickId) {
            return ZOR_OK;
        }
        enteredUs.store(nowUs());
        if (mOnEntry) {
            mOnEntry(*this);
        }
        mEntered.open();
        EXPECT_TRUE(mRelease.wait(60s));
        return ZOR_OK;
    }
    bool waitEntered() { return mEntered.wait(); }
    // Opens the gate; returns the time read just before.
    uint64_t release() {
        const uint64_t releasedUs = nowUs();
        mRelease.open();
        return releasedUs;
    }
    std::shared_ptr<EventQueue> attachedQueue() const { return queue; }
    void dropQueue() { queue.reset(); }

    std::atomic<uint64_t> enteredUs{0};

  private:
    Hook mOnEntry;
    Gate mEntered;
    Gate mRelease;
};

// A started queue with a stalling handler, watched with `timeoutMs` (0: not set).
struct Watched {
    Watched(const std::string& queueName, uint32_t timeoutMs,
            StallingHandler::Hook onEntry = nullptr)
        : name(queueName),
          queue(std::make_shared<EventQueue>(queueName)),
          handler(std::make_shared<StallingHandler>(std::move(onEntry))) {
        EXPECT_EQ(ZOR_OK, handler->attach(queue));
        EXPECT_EQ(ZOR_OK, queue->start());
        if (timeoutMs != 0) {
            queue->setStallTimeoutMs(timeoutMs);
        }
    }
    // Posts the held event and waits until the handler holds it; `postedUs` is read
    // before the post, so before the delivery began.
    void stall(uint32_t id, int32_t priority) {
        postedUs = nowUs();
        ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(id, priority)));
        ASSERT_TRUE(handler->waitEntered());
    }

    std::string name;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<StallingHandler> handler;
    uint64_t postedUs = 0;
};

class EventStallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(gStampedMutex);
        gStamped.clear();
    }
    void TearDown() override { gC2LogLevel = 0; }

    LogCapture log;
};

// ---- reports ---------------------------------------------------------------

struct StallCase {
    const char* queueName;
    uint32_t timeoutMs;
    uint32_t id;
    int32_t priority;
};

// Several queues stalled at once: each is reported while its handler is still held,
// naming its queue, event and priority, no earlier than its timeout after the post and
// only once, although the last of them is reported after more than twice the others'
// timeouts plus 100 ms. Once released, each has one "stall over" line with a run time
// at least as long as it was held, after its "stall" line; a quick delivery after it
// adds nothing.
TEST_F(EventStallTest, EachStalledDeliveryIsReportedOnceWhileHeldAndOnceMoreWhenItReturns) {
    // The last one's timeout exceeds twice any other's plus 100 ms.
    const std::vector<StallCase> cases = {
        {"StallA", 100, 7, 3},
        {"StallB", 150, 8, -2},
        {"StallC", 450, 9, INT32_MAX},
    };
    std::vector<std::unique_ptr<Watched>> queues;
    for (const StallCase& c : cases) {
        queues.push_back(std::make_unique<Watched>(c.queueName, c.timeoutMs));
        queues.back()->stall(c.id, c.priority);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const StallCase& c = cases[i];
        SCOPED_TRACE(c.queueName);
        ASSERT_TRUE(waitUntil(
            [&] { return !stallLines(c.queueName, c.id, c.priority, c.timeoutMs).empty(); }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const StallCase& c = cases[i];
        SCOPED_TRACE(c.queueName);
        const std::vector<StallReport> reports =
            stallLines(c.queueName, c.id, c.priority, c.timeoutMs);
        ASSERT_EQ(1u, reports.size());
        EXPECT_GE(reports[0].ranMs, c.timeoutMs);
        const uint64_t timeoutUs = c.timeoutMs * 1000ull;
        EXPECT_GE(reports[0].loggedUs - queues[i]->postedUs, timeoutUs);
        EXPECT_LE(reports[0].loggedUs - queues[i]->postedUs, 2 * timeoutUs + 100000 + kLooseUs);
        EXPECT_EQ(1u, linesAbout(c.queueName));
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const StallCase& c = cases[i];
        SCOPED_TRACE(c.queueName);
        Watched& w = *queues[i];
        const uint64_t heldUs = w.handler->release() - w.handler->enteredUs.load();
        ASSERT_TRUE(waitUntil([&] { return !overLines(c.queueName, c.id, c.priority).empty(); }));
        const std::vector<StallReport> over = overLines(c.queueName, c.id, c.priority);
        const std::vector<StallReport> reports =
            stallLines(c.queueName, c.id, c.priority, c.timeoutMs);
        ASSERT_EQ(1u, over.size());
        ASSERT_EQ(1u, reports.size());
        EXPECT_GE(over[0].ranMs, heldUs / 1000);
        EXPECT_GE(over[0].ranMs, reports[0].ranMs);
        EXPECT_LT(reports[0].index, over[0].index);

        EXPECT_EQ(ZOR_OK, w.handler->postSyncAndWait(makeEvent(kQuickId)));
        EXPECT_EQ(2u, linesAbout(c.queueName));
        EXPECT_EQ(1u, log.countPrefix(kTag, "[" + w.name + "] stall: "));
        EXPECT_EQ(1u, log.countPrefix(kTag, "[" + w.name + "] stall over: "));
    }
}

// The report names the priority that the event was posted with, as dump() does: the
// caller may change its event's field once posted, and the queue never reads it again.
TEST_F(EventStallTest, ReportNamesThePostedPriorityNotTheEventsFieldAtDelivery) {
    Watched w("StallPosted", 50);
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, blocker->attach(w.queue));
    ASSERT_TRUE(blocker->block());
    auto event = makeEvent(12, 4);
    ASSERT_EQ(ZOR_OK, w.handler->postAsync(event));
    event->priority = 9;  // the caller's own again
    blocker->release();
    ASSERT_TRUE(w.handler->waitEntered());
    ASSERT_TRUE(waitUntil([&] { return !stallLines(w.name, 12, 4, 50).empty(); }));
    const std::string dump = w.queue->dump();
    EXPECT_NE(std::string::npos, dump.find("delivering id=12 priority=4 for ")) << dump;
    w.handler->release();
    ASSERT_TRUE(waitUntil([&] { return !overLines(w.name, 12, 4).empty(); }));
    EXPECT_TRUE(stallLines(w.name, 12, 9, 50).empty());
}

// A delivery that is still running when its timeout is shortened is judged by the new
// one from the next check: the setter wakes the watchdog, which would otherwise sleep
// until the old timeout (a minute) ran out.
TEST_F(EventStallTest, TimeoutShortenedDuringADeliveryTakesEffectAtOnce) {
    Watched w("Shortened", 60000);
    w.stall(11, 1);
    w.queue->setStallTimeoutMs(100);
    ASSERT_TRUE(waitUntil([&] { return !stallLines(w.name, 11, 1, 100).empty(); }));
    const StallReport report = stallLines(w.name, 11, 1, 100)[0];
    EXPECT_GE(report.ranMs, 100u);
    EXPECT_GE(report.loggedUs - w.postedUs, 100000u);
    w.handler->release();
    EXPECT_TRUE(waitUntil([&] { return !overLines(w.name, 11, 1).empty(); }));
}

// The delivery returns while the watchdog is still inside its "stall" line (held there
// by this binary's log): the loop leaves the "stall over" line to the watchdog, which
// logs it, once and after its own, when it comes out.
TEST_F(EventStallTest, DeliveryReturningWhileItIsReportedStillGetsOneOverLine) {
    Gate hold;
    gHoldAfterStallLine.store(&hold);
    Watched w("Handoff", 50);
    w.stall(21, 4);
    ASSERT_TRUE(waitUntil([&] { return !stallLines(w.name, 21, 4, 50).empty(); }));
    const uint64_t heldUs = w.handler->release() - w.handler->enteredUs.load();
    // The loop has ended that delivery once it answers the next one.
    ASSERT_EQ(ZOR_OK, w.handler->postSyncAndWait(makeEvent(kQuickId)));
    EXPECT_TRUE(overLines(w.name, 21, 4).empty());
    hold.open();
    ASSERT_TRUE(waitUntil([&] { return !overLines(w.name, 21, 4).empty(); }));
    gHoldAfterStallLine.store(nullptr);
    const std::vector<StallReport> over = overLines(w.name, 21, 4);
    ASSERT_EQ(1u, over.size());
    EXPECT_GE(over[0].ranMs, heldUs / 1000);
    EXPECT_LT(stallLines(w.name, 21, 4, 50)[0].index, over[0].index);
    EXPECT_EQ(2u, linesAbout(w.name));
}

// Spins for `id` microseconds in onEvent, as a handler at work; the event of
// kDestroyId drops the handler's reference to its queue instead (the last one, once the
// test has let go of it).
constexpr uint32_t kDestroyId = 0xDE57;

void spinUs(uint64_t us) {
    const uint64_t untilUs = nowUs() + us;
    while (nowUs() < untilUs) {
    }
}

class SpinningHandler : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        if (event->id == kDestroyId) {
            queue.reset();
            return ZOR_OK;
        }
        spinUs(event->id);
        return ZOR_OK;
    }
    // Lets go of the queue, so that the test thread holds its last reference. The thread
    // that posts, once done posting.
    void dropQueue() { queue.reset(); }
};

// On a queue watched with 1 ms, each round delivers a short event (0.3 ms, never
// reported), after which the watchdog parks 1 to 2 ms later, then, after a gap spread
// over 0.5 to 3 ms, a long one (30 ms): its begin meets the parking at varying moments,
// and every long one is reported once, with its "stall over" line. A begin that missed
// the parking (a lost wake-up) would leave its delivery unreported. (The window of the
// store-load order itself is a few instructions wide: this churn rarely meets it.)
TEST_F(EventStallTest, DeliveriesBeginningAsTheWatchdogParksAreAllReported) {
    constexpr uint32_t kRounds = 80;
    constexpr uint32_t kShortUs = 300;
    constexpr uint32_t kLongUs = 30000;
    auto queue = std::make_shared<EventQueue>("Parking");
    auto handler = std::make_shared<SpinningHandler>();
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    queue->setStallTimeoutMs(1);
    for (uint32_t round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(ZOR_OK, handler->postSyncAndWait(makeEvent(kShortUs)));
        spinUs(500 + (round * 7919u) % 2500u);
        ASSERT_EQ(ZOR_OK, handler->postSyncAndWait(makeEvent(kLongUs)));
        ASSERT_TRUE(waitUntil([&] { return overLines("Parking", kLongUs, 0).size() >= round; }))
            << "round " << round;
    }
    EXPECT_EQ(kRounds, stallLines("Parking", kLongUs, 0, 1).size());
    EXPECT_EQ(kRounds, overLines("Parking", kLongUs, 0).size());
}

// ---- off -------------------------------------------------------------------

struct OffCase {
    const char* queueName;
    uint32_t timeoutMs;  // set when made (0: never)
    bool zeroFirst;      // then 0 before the delivery
    bool zeroInside;     // 0 set by the handler as the delivery begins
};

// Queues without a timeout, with one switched off, and with one switched off by the
// delivery itself, are held until a queue watched with 1200 ms (more than twice the
// largest of theirs plus 100 ms) has been reported: none of them is, then or after.
TEST_F(EventStallTest, QueueWithoutATimeoutIsNeverReported) {
    const std::vector<OffCase> cases = {
        {"NeverSet", 0, false, false},
        {"SetThenZero", 100, true, false},
        {"ZeroInside", 500, false, true},
    };
    std::vector<std::unique_ptr<Watched>> queues;
    for (const OffCase& c : cases) {
        StallingHandler::Hook hook = nullptr;
        if (c.zeroInside) {
            hook = [](StallingHandler& h) { h.attachedQueue()->setStallTimeoutMs(0); };
        }
        queues.push_back(std::make_unique<Watched>(c.queueName, c.timeoutMs, hook));
        if (c.zeroFirst) {
            queues.back()->queue->setStallTimeoutMs(0);
        }
        queues.back()->stall(31, 0);
    }
    Watched pacer("OffPacer", 1200);
    pacer.stall(32, 0);
    ASSERT_TRUE(waitUntil([&] { return !stallLines("OffPacer", 32, 0, 1200).empty(); }));
    for (const auto& w : queues) {
        EXPECT_EQ(0u, linesAbout(w->name)) << w->name;
        w->handler->release();
        EXPECT_EQ(ZOR_OK, w->handler->postSyncAndWait(makeEvent(kQuickId)));
    }
    pacer.handler->release();
    ASSERT_TRUE(waitUntil([&] { return !overLines("OffPacer", 32, 0).empty(); }));
    for (const auto& w : queues) {
        EXPECT_EQ(0u, linesAbout(w->name)) << w->name;
        EXPECT_EQ(0u, log.countPrefix(kTag, "[" + w->name + "] stall")) << w->name;
    }
}

// ---- the watchdog's thread ----------------------------------------------------------

// The watchdog, made by this test, parks once it finds nothing to watch, and then is
// not woken while the watched queue idles (its own loop wakes twice meanwhile) nor
// while another queue without a timeout delivers; the first watched delivery wakes it,
// and is reported. Its wake-ups are counted by its debug lines.
TEST_F(EventStallTest, IdleWatchedQueueCostsTheWatchdogNoWakeUp) {
    if (threadNamed(kWatchdogThread)) {
        GTEST_SKIP() << "needs a process whose watchdog is not made yet (ctest runs each case "
                        "in a process of its own)";
    }
    gC2LogLevel = kDebugDetail;
    Watched idle("IdleQueue", 100);
    ASSERT_TRUE(waitUntil([] { return threadNamed(kWatchdogThread); }));
    ASSERT_TRUE(log.waitFor(kTag, kParkedLine));
    const size_t wokenBefore = log.count(kTag, kWokenLine);

    auto other = std::make_shared<EventQueue>("Unwatched");
    auto recorder = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, recorder->attach(other));
    ASSERT_EQ(ZOR_OK, other->start());
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(i)));
    }
    const uint64_t loopWakeups = idle.queue->getStats().wakeups;
    ASSERT_TRUE(waitUntil([&] { return idle.queue->getStats().wakeups >= loopWakeups + 2; }));
    EXPECT_EQ(wokenBefore, log.count(kTag, kWokenLine));
    EXPECT_EQ(1u, log.count(kTag, kParkedLine));

    // A delivery that begins while it is parked wakes it, and is reported.
    idle.stall(71, 5);
    EXPECT_TRUE(waitUntil([&] { return log.count(kTag, kWokenLine) > wokenBefore; }));
    EXPECT_TRUE(waitUntil([&] { return !stallLines("IdleQueue", 71, 5, 100).empty(); }));
    idle.handler->release();
    EXPECT_TRUE(waitUntil([&] { return !overLines("IdleQueue", 71, 5).empty(); }));
    // And it parks again once that delivery is over.
    EXPECT_TRUE(waitUntil([&] { return log.count(kTag, kParkedLine) >= 2; }));
    other->stop();
}

// When the watchdog's thread cannot be made, the error names the queue and that
// queue stays unwatched; a later timeout, once the thread could be made, watches its
// next delivery (the one under way began unwatched).
TEST_F(EventStallTest, WatchdogThatCannotBeMadeLeavesTheQueueUnwatched) {
    if (threadNamed(kWatchdogThread)) {
        GTEST_SKIP() << "needs a process whose watchdog is not made yet (ctest runs each case "
                        "in a process of its own)";
    }
    Watched refused("NoWatchdog", 0);
    gRefuseThreads = true;
    refused.queue->setStallTimeoutMs(100);
    gRefuseThreads = false;
    EXPECT_EQ(1u, log.count(kTag,
                            "[NoWatchdog] setStallTimeoutMs: cannot create the stall watchdog's "
                            "thread (error 11): the watchdog is off"));
    EXPECT_FALSE(threadNamed(kWatchdogThread));

    refused.stall(41, 0);
    Watched pacer("MadePacer", 400);  // more than twice 100 ms plus 100 ms
    pacer.stall(42, 0);
    ASSERT_TRUE(waitUntil([&] { return !stallLines("MadePacer", 42, 0, 400).empty(); }));
    EXPECT_EQ(0u, linesAbout("NoWatchdog"));

    refused.queue->setStallTimeoutMs(100);
    refused.handler->release();
    pacer.handler->release();
    auto next = std::make_shared<StallingHandler>();
    ASSERT_EQ(ZOR_OK, next->attach(refused.queue));
    ASSERT_EQ(ZOR_OK, next->postAsync(makeEvent(43, 0)));
    ASSERT_TRUE(next->waitEntered());
    EXPECT_TRUE(waitUntil([&] { return !stallLines("NoWatchdog", 43, 0, 100).empty(); }));
    next->release();
    EXPECT_TRUE(waitUntil([&] { return !overLines("NoWatchdog", 43, 0).empty(); }));
    EXPECT_TRUE(stallLines("NoWatchdog", 41, 0, 100).empty());
}

// ---- destruction -----------------------------------------------------------

// A stalled delivery whose handler then destroys its queue (it holds the last
// reference): reported once, with no "stall over" line (the queue is gone when it
// returns), and the watchdog goes on serving other queues without touching the
// destroyed one (AddressSanitizer would report it).
TEST_F(EventStallTest, QueueDestroyedInItsOwnStalledDeliveryIsLeftAlone) {
    Gate destroyed;
    auto handler = std::make_shared<StallingHandler>([&](StallingHandler& h) {
        EXPECT_TRUE(waitUntil([] { return !stallLines("SelfDestroy", 51, 2, 50).empty(); }));
        h.dropQueue();  // the last reference: the queue goes here, on its own thread
        destroyed.open();
    });
    {
        auto queue = std::make_shared<EventQueue>("SelfDestroy");
        ASSERT_EQ(ZOR_OK, handler->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
        queue->setStallTimeoutMs(50);
    }
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(51, 2)));
    ASSERT_TRUE(destroyed.wait());
    handler->release();

    Watched pacer("AfterSelfDestroy", 50);
    pacer.stall(52, 0);
    ASSERT_TRUE(waitUntil([&] { return !stallLines("AfterSelfDestroy", 52, 0, 50).empty(); }));
    pacer.handler->release();
    ASSERT_TRUE(waitUntil([&] { return !overLines("AfterSelfDestroy", 52, 0).empty(); }));
    EXPECT_EQ(1u, stallLines("SelfDestroy", 51, 2, 50).size());
    EXPECT_EQ(1u, linesAbout("SelfDestroy"));
}

// Queues watched with 1 ms deliver events of 3 ms, which the watchdog reports as it
// checks every millisecond, and are destroyed meanwhile: every other one by its own
// handler inside onEvent, the others by the test thread while their events still run.
// The watchdog reads none of them once it is gone (AddressSanitizer and
// ThreadSanitizer would report it), and still reports a queue made afterwards.
TEST_F(EventStallTest, QueuesDestroyedWhileTheWatchdogReportsThemAreLeftAlone) {
    constexpr int kRounds = 24;
    constexpr size_t kLive = 3;  // queues of the test thread's left running at a time
    std::vector<std::weak_ptr<EventQueue>> selfDestroyed;
    std::vector<std::shared_ptr<SpinningHandler>> handlers;
    std::vector<std::shared_ptr<EventQueue>> live;
    for (int round = 0; round < kRounds; ++round) {
        auto queue = std::make_shared<EventQueue>("Churn" + std::to_string(round));
        auto handler = std::make_shared<SpinningHandler>();
        handlers.push_back(handler);
        ASSERT_EQ(ZOR_OK, handler->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
        queue->setStallTimeoutMs(1);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(3000)));
        }
        if (round % 2 == 0) {
            ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(kDestroyId)));
            selfDestroyed.push_back(queue);
        } else {
            handler->dropQueue();
            live.push_back(queue);
            if (live.size() > kLive) {
                live.erase(live.begin());  // destroyed here, its loop stopped mid-delivery
            }
        }
    }
    live.clear();
    for (const auto& queue : selfDestroyed) {
        EXPECT_TRUE(waitUntil([&] { return queue.expired(); }));
    }
    EXPECT_GT(log.countPrefix(kTag, "[Churn"), 0u);

    Watched after("AfterChurn", 20);
    after.stall(61, 0);
    EXPECT_TRUE(waitUntil([&] { return !stallLines("AfterChurn", 61, 0, 20).empty(); }));
    after.handler->release();
    EXPECT_TRUE(waitUntil([&] { return !overLines("AfterChurn", 61, 0).empty(); }));
}

}  // namespace
}  // namespace zoraudio::test
