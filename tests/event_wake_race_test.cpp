// A poster that finds the loop asleep wakes it after its event is already
// published. If the loop wakes by itself meanwhile, delivers the event, and the
// handler drops the last reference to the queue, the queue must wait for that
// poster before it is freed. syscall() of this test binary is interposed so that
// the poster's wake-up can be held back while all of that happens; without the
// wait, AddressSanitizer reports the poster's use of the freed queue.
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

std::atomic<pid_t> gLoopTid{0};         // the loop thread whose futex waits are watched
std::atomic<bool> gLoopWaiting{false};  // it has entered a futex wait
thread_local bool tHoldWake = false;    // this thread's futex wakes are held back
zoraudio::test::Gate* gWakeMayGo = nullptr;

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
            gLoopWaiting = true;
        } else if (op == FUTEX_WAKE && tHoldWake && gWakeMayGo != nullptr) {
            gWakeMayGo->wait(10s);
        }
    }
    return realSyscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace zoraudio::test {
namespace {

TEST(EventWakeRaceTest, QueueDroppedByTheHandlerWaitsForThePosterThatIsWakingIt) {
    LogCapture log;
    Gate wakeMayGo;
    Gate dropping;
    gWakeMayGo = &wakeMayGo;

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
    gWakeMayGo = nullptr;
}

}  // namespace
}  // namespace zoraudio::test
