// A poster that finds the loop asleep wakes it after its event is already
// published. syscall() of this test binary is interposed so that such a poster's
// wake-up can be held back (a poster preempted between the two), and, for the loop,
// so that its sleep can be made to last until a wake-up ends it.
//
// - If the loop wakes by itself meanwhile, delivers the event, and the handler drops
//   the last reference to the queue, the queue must wait for that poster before it
//   is freed; without the wait, AddressSanitizer reports the poster's use of the
//   freed queue.
// - A later post must not wait for that poster: it wakes the loop itself.
#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <thread>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

std::atomic<pid_t> gLoopTid{0};               // the loop thread whose futex waits are watched
std::atomic<bool> gLoopWaiting{false};        // it has entered a futex wait
std::atomic<bool> gLoopSleepsUntimed{false};  // its futex waits have no time-out
thread_local bool tHoldWake = false;          // this thread's futex wakes are held back
std::atomic<zoraudio::test::Gate*> gWakeHeld{nullptr};  // opened when a wake is held back
std::atomic<zoraudio::test::Gate*> gWakeMayGo{nullptr};

using SyscallFn = long (*)(long, ...);

SyscallFn realSyscall() {
    static const auto fn = reinterpret_cast<SyscallFn>(dlsym(RTLD_NEXT, "syscall"));
    return fn;
}

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    if (number == SYS_futex) {
        const int op = static_cast<int>(a[1]) & FUTEX_CMD_MASK;
        if (op == FUTEX_WAIT && gettid() == gLoopTid.load()) {
            if (gLoopSleepsUntimed) {
                a[3] = 0;  // no time-out: only a wake-up ends the sleep
            }
            gLoopWaiting = true;
        } else if (op == FUTEX_WAKE && tHoldWake) {
            if (zoraudio::test::Gate* mayGo = gWakeMayGo.load(); mayGo != nullptr) {
                if (zoraudio::test::Gate* held = gWakeHeld.load(); held != nullptr) {
                    held->open();
                }
                mayGo->wait(10s);
            }
        }
    }
    return realSyscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace zoraudio::test {
namespace {

// Each test learns its own loop's thread; the hooks are off between tests.
class EventWakeRaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gLoopTid = 0;
        gLoopWaiting = false;
        gWakeMayGo = &wakeMayGo;
    }
    void TearDown() override {
        wakeMayGo.open();  // never leave a poster held
        gLoopTid = 0;
        gLoopSleepsUntimed = false;
        gWakeHeld = nullptr;
        gWakeMayGo = nullptr;
    }

    LogCapture log;
    Gate wakeMayGo;
};

TEST_F(EventWakeRaceTest, QueueDroppedByTheHandlerWaitsForThePosterThatIsWakingIt) {
    Gate dropping;

    auto queue = std::make_shared<EventQueue>("WakeRace");
    auto owner = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
        if (event->id == 1) {
            gLoopTid = gettid();
        } else {
            dropping.open();
            h.dropQueue();  // the last reference to the queue goes here
        }
    });
    ASSERT_EQ(ZOR_OK, owner->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, owner->postSyncAndWait(makeEvent(1)));  // learn the loop's thread
    std::weak_ptr<EventQueue> weakQueue = queue;
    queue.reset();
    ASSERT_TRUE(waitUntil([] { return gLoopWaiting.load(); }));

    // The loop sleeps: this post is its waker, and its wake-up is held back. The loop
    // finds the event at its next timed wake-up (within a second), and the handler
    // then drops the queue while the poster has not finished waking it.
    std::thread poster([&] {
        tHoldWake = true;
        EXPECT_EQ(ZOR_OK, owner->postAsync(makeEvent(2)));
        tHoldWake = false;
    });
    ASSERT_TRUE(dropping.wait());
    // The queue's destructor, inside onEvent, waits for the poster: the handler cannot
    // return while the wake-up is held. Give it every chance to.
    const bool returnedWhileHeld = waitUntil([&] { return owner->count() == 2; }, 300ms);
    wakeMayGo.open();
    poster.join();
    EXPECT_FALSE(returnedWhileHeld) << "the queue was freed under the poster that woke it";
    ASSERT_TRUE(waitUntil([&] { return weakQueue.expired() && owner->count() == 2; }));
}

TEST_F(EventWakeRaceTest, LaterPostWakesTheLoopWhileTheFirstWakerIsHeld) {
    Gate wakeHeld;
    gWakeHeld = &wakeHeld;
    gLoopSleepsUntimed = true;  // the loop's own time-out cannot deliver the posts

    auto queue = std::make_shared<EventQueue>("HeldWaker");
    auto handler = std::make_shared<RecordingHandler>([](RecordingHandler&, auto& event) {
        if (event->id == 1) {
            gLoopTid = gettid();
        }
    });
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, handler->postSyncAndWait(makeEvent(1)));  // learn the loop's thread
    ASSERT_TRUE(waitUntil([] { return gLoopWaiting.load(); }));

    // The loop sleeps: this post finds it asleep, publishes its event and is held
    // before its futex wake, as a preempted poster would be.
    std::thread firstWaker([&] {
        tHoldWake = true;
        EXPECT_EQ(ZOR_OK, handler->postAsync(makeEvent(2)));
        tHoldWake = false;
    });
    ASSERT_TRUE(wakeHeld.wait());
    // A post from another thread while the first waker is held: it wakes the loop
    // itself, and both events are delivered in the latency of a wake-up.
    EXPECT_EQ(ZOR_OK, handler->postAsync(makeEvent(3)));
    const bool deliveredWhileHeld = waitUntil([&] { return handler->count() == 3; }, 5s);
    wakeMayGo.open();
    firstWaker.join();
    EXPECT_TRUE(deliveredWhileHeld) << "the later post waited for the held waker";
    ASSERT_TRUE(handler->waitForCount(3));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), handler->ids());
    EXPECT_EQ(ZOR_OK, queue->stop());
}

}  // namespace
}  // namespace zoraudio::test
