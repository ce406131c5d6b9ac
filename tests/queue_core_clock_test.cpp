// The queue's core (event/core/QueueCore.h) on a clock and a futex that the test drives
// (DrivenTraits): a delayed event is taken exactly when the clock reaches its due time,
// not a microsecond before, and the loop's sleep is ended by a post made while it
// sleeps. Nothing here waits on real time and no call is interposed; the same wake-up on
// the kernel's futex is proved by tests/event_wake_race_test.cpp.
#include "event/core/QueueCore.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event/core/SystemQueueTraits.h"
#include "support/EventTestUtil.h"

using namespace std::chrono_literals;

namespace zoraudio::event {
namespace {

// The clock and the futex of DrivenTraits: the test sets the time; a wait either returns
// at once (its time-out taken as expired: the test moves the clock itself) or blocks
// until a futexWake(), never ending by itself.
class DrivenSystem {
  public:
    enum class Waits { kReturnAtOnce, kBlockUntilWoken };

    uint64_t nowUs() const { return mNowUs.load(); }
    void setNowUs(uint64_t nowUs) { mNowUs.store(nowUs); }
    void setWaits(Waits waits) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWaits = waits;
    }

    // As futex(2): checks the word and blocks in one step with respect to wake().
    void wait(const std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutUs) {
        std::unique_lock<std::mutex> lock(mMutex);
        mTimeoutsUs.push_back(timeoutUs);
        if (word.load() != expected || mWaits == Waits::kReturnAtOnce) {
            return;
        }
        const uint64_t wakesBefore = mWakes;
        ++mBlocked;
        mChanged.notify_all();
        // A guard for a broken queue, so that the test fails instead of hanging.
        if (!mChanged.wait_for(lock, 10s, [&] { return mWakes != wakesBefore; })) {
            mGuardExpired = true;
        }
    }
    void wake() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mWakes;
        mWakers.push_back(pthread_self());
        mChanged.notify_all();
    }

    // Waits until a wait has blocked `count` times in all.
    bool waitUntilBlocked(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 10s, [&] { return mBlocked >= count; });
    }
    std::vector<uint64_t> timeoutsUs() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTimeoutsUs;
    }
    std::vector<pthread_t> wakers() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWakers;
    }
    bool guardExpired() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mGuardExpired;
    }

  private:
    std::atomic<uint64_t> mNowUs{1000000000};
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    Waits mWaits = Waits::kReturnAtOnce;
    std::vector<uint64_t> mTimeoutsUs;  // of every wait, in order
    std::vector<pthread_t> mWakers;     // the thread of every wake
    uint64_t mWakes = 0;
    int mBlocked = 0;
    bool mGuardExpired = false;
};

DrivenSystem* gSystem = nullptr;

// The library's traits with the driven clock and futex, and a loop frame slot of its own.
struct DrivenTraits : SystemQueueTraits {
    static uint64_t nowUs() { return gSystem->nowUs(); }
    static void futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutUs) {
        gSystem->wait(word, expected, timeoutUs);
    }
    static void futexWake(std::atomic<uint32_t>& /*word*/) { gSystem->wake(); }
    static LoopFrame*& loopFrame() {
        thread_local LoopFrame* frame = nullptr;
        return frame;
    }
};
using DrivenCore = QueueCore<DrivenTraits>;

// The loop's bookkeeping: only counted.
struct CountingHooks {
    void passBegins(uint64_t /*nowUs*/) { ++passes; }
    void takenLocked(const DrivenCore::Delivery& /*delivery*/) {}
    bool spinForPost(uint64_t /*waitUs*/) { return false; }
    void wokeUp() { ++wakeUps; }
    void beginRun(const DrivenCore::Delivery& /*delivery*/, const Event* /*event*/) {}
    void handlerReturned() {}
    void countRun(const DrivenCore::Delivery& /*delivery*/, bool /*ran*/) {}

    std::atomic<int> passes{0};
    std::atomic<int> wakeUps{0};
};

class DrivenLoopTest : public ::testing::Test {
  protected:
    DrivenLoopTest() { gSystem = &system; }
    ~DrivenLoopTest() override {
        core.shutDown(&core);
        gSystem = nullptr;
    }

    // A post of `id` due at `dueTimeUs`, as EventQueue's.
    void post(uint32_t id, uint64_t dueTimeUs) {
        Node* const node = core.pool.allocate();
        ASSERT_NE(nullptr, node);
        node->dueTimeUs = dueTimeUs;
        core.publish(node, {test::makeEvent(id), handler});
    }

    DrivenSystem system;
    DrivenCore core;
    std::shared_ptr<test::RecordingHandler> handler = std::make_shared<test::RecordingHandler>();
    CountingHooks hooks;
};

TEST_F(DrivenLoopTest, DelayedEventIsTakenWhenTheClockReachesItsDueTimeNotBefore) {
    // Delays within one wait of the loop and beyond it (the loop wakes at least once a
    // second); the pass that takes the event may come at its due time or later.
    struct Case {
        uint64_t delayUs;
        uint64_t lateUs;  // how long after the due time the taking pass comes
    };
    const Case cases[] = {{1, 0},
                          {999, 0},
                          {250000, 0},
                          {DrivenCore::kMaxWaitUs, 0},
                          {3 * DrivenCore::kMaxWaitUs + 7, 0},
                          {5000, 1234}};
    DrivenCore::LoopState loop(&core);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delayUs) + " us, late " +
                     std::to_string(c.lateUs) + " us");
        ++id;
        // A second after the last arrival: posts that come densely would make the loop
        // spin before it sleeps.
        const uint64_t postedUs = system.nowUs() + 1000000;
        system.setNowUs(postedUs);
        const uint64_t dueTimeUs = postedUs + c.delayUs;
        post(id, dueTimeUs);
        for (const uint64_t nowUs : {postedUs, dueTimeUs - 1}) {
            system.setNowUs(nowUs);
            const size_t waitsBefore = system.timeoutsUs().size();
            DrivenCore::Delivery delivery;
            EXPECT_FALSE(core.takeDueNode(loop, delivery, hooks)) << "taken at " << nowUs;
            // It slept, at most until the due time.
            const std::vector<uint64_t> timeoutsUs = system.timeoutsUs();
            ASSERT_EQ(waitsBefore + 1, timeoutsUs.size());
            EXPECT_EQ(std::min(DrivenCore::kMaxWaitUs, dueTimeUs - nowUs), timeoutsUs.back());
        }
        system.setNowUs(dueTimeUs + c.lateUs);
        DrivenCore::Delivery delivery;
        ASSERT_TRUE(core.takeDueNode(loop, delivery, hooks));
        EXPECT_EQ(dueTimeUs + c.lateUs, delivery.takenUs);
        EXPECT_EQ(c.lateUs, delivery.responseUs);
        core.deliver(loop, delivery, hooks);
        EXPECT_EQ(id, handler->ids().back());
    }
    EXPECT_EQ(id, handler->count());
}

TEST_F(DrivenLoopTest, SleepingLoopIsWokenByAPostMadeWhileItSleeps) {
    system.setWaits(DrivenSystem::Waits::kBlockUntilWoken);
    std::thread loopThread([this] {
        DrivenCore::LoopState loop(&core);
        core.runLoop(loop, hooks);
    });
    // Nothing is pending: the loop sleeps, for at most a second, which the driven futex
    // never ends by itself.
    ASSERT_TRUE(system.waitUntilBlocked(1));
    EXPECT_EQ(DrivenCore::kMaxWaitUs, system.timeoutsUs().back());
    EXPECT_EQ(0, hooks.wakeUps.load());

    post(1, system.nowUs());
    ASSERT_TRUE(handler->waitForCount(1));
    const std::vector<pthread_t> wakers = system.wakers();
    ASSERT_EQ(1u, wakers.size());  // this post's, and nobody else's
    EXPECT_TRUE(pthread_equal(pthread_self(), wakers[0]));
    EXPECT_EQ(1, hooks.wakeUps.load());

    {
        platform::MutexLock lock(core.queueLock);
        core.stopRequested.store(true, std::memory_order_release);
    }
    core.inbox.wakeLoop();
    loopThread.join();
    EXPECT_FALSE(system.guardExpired()) << "the loop was not woken";
    EXPECT_EQ((std::vector<uint32_t>{1}), handler->ids());
}

}  // namespace
}  // namespace zoraudio::event
