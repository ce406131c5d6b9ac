// What a post through a RealtimePoster calls on its thread: nothing of malloc, free,
// operator new and delete, pthread_mutex_lock and _trylock, sched_yield, write and
// writev, and no syscall() but a futex wake, made at most once per post and only when
// the loop sleeps. This binary interposes each of them and counts the calls of the
// thread that is being watched (a thread_local flag), so that a call made inside the
// library, through its PLT, is counted too.
//
// - 10^6 posts from a SCHED_FIFO thread while 8 normal threads post to the same queue
//   through the ordinary API and the loop runs at normal priority: every count is 0.
// - The same load with a lock of the library on the path (each post also asks the
//   queue for its pending count): the check fails, which shows that it would catch one.
// - With the loop's futex waits made untimed, a post to the sleeping loop wakes it with
//   exactly one futex wake (a lost wake-up would leave it asleep for good), and posts
//   to a busy loop make none.
//
// Under a sanitizer the runtime owns malloc and operator new: the allocation counters
// are compiled out and the load tests skip, saying so. The wake test runs everywhere.
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/Sanitizer.h"
#include "support/SchedUtil.h"
#include "zoraudio/RealtimePoster.h"

namespace {

// The watched thread's calls. Plain thread-local data, constant-initialised: touching it
// inside malloc runs no code.
struct Counts {
    uint64_t malloc;  // malloc, calloc, realloc, posix_memalign
    uint64_t free;
    uint64_t newDelete;  // every operator new and delete
    uint64_t mutexLock;
    uint64_t mutexTrylock;
    uint64_t schedYield;
    uint64_t write;
    uint64_t writev;
    uint64_t syscalls;    // syscall() but futex wakes
    uint64_t futexWakes;  // syscall(SYS_futex, FUTEX_WAKE)
};
thread_local Counts tCounts = {};
thread_local bool tWatched = false;

std::atomic<pid_t> gLoopTid{0};  // the loop whose futex waits are counted (and held)
std::atomic<uint64_t> gLoopWaits{0};
std::atomic<bool> gLoopWaiting{false};
std::atomic<bool> gLoopSleepsUntimed{false};

// The next definition of `name` after this binary's, looked up at its first call (the
// look-up makes no call that this binary counts: it takes the loader's own lock).
template <typename Fn>
Fn next(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

using SyscallFn = long (*)(long, ...);
std::atomic<SyscallFn> gRealSyscall{nullptr};

}  // namespace

#if !defined(ZOR_UNDER_SANITIZER)
namespace {
using MutexFn = int (*)(pthread_mutex_t*);
using YieldFn = int (*)();
using WriteFn = ssize_t (*)(int, const void*, size_t);
using WritevFn = ssize_t (*)(int, const iovec*, int);
std::atomic<MutexFn> gRealLock{nullptr};
std::atomic<MutexFn> gRealTrylock{nullptr};
std::atomic<YieldFn> gRealYield{nullptr};
std::atomic<WriteFn> gRealWrite{nullptr};
std::atomic<WritevFn> gRealWritev{nullptr};
}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    tCounts.mutexLock += tWatched ? 1 : 0;
    return next(gRealLock, "pthread_mutex_lock")(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    tCounts.mutexTrylock += tWatched ? 1 : 0;
    return next(gRealTrylock, "pthread_mutex_trylock")(mutex);
}
int sched_yield() noexcept {
    tCounts.schedYield += tWatched ? 1 : 0;
    return next(gRealYield, "sched_yield")();
}
ssize_t write(int fd, const void* data, size_t size) {
    tCounts.write += tWatched ? 1 : 0;
    return next(gRealWrite, "write")(fd, data, size);
}
ssize_t writev(int fd, const iovec* vectors, int count) {
    tCounts.writev += tWatched ? 1 : 0;
    return next(gRealWritev, "writev")(fd, vectors, count);
}
}  // extern "C"
#endif

extern "C" {

long syscall(long number, ...) noexcept {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    const int op = number == SYS_futex ? static_cast<int>(a[1]) & FUTEX_CMD_MASK : -1;
    if (tWatched) {
        if (op == FUTEX_WAKE) {
            ++tCounts.futexWakes;
        } else {
            ++tCounts.syscalls;
        }
    }
    const bool loopWait = op == FUTEX_WAIT && gettid() == gLoopTid.load();
    if (loopWait) {
        if (gLoopSleepsUntimed) {
            a[3] = 0;  // no time-out: only a wake-up ends the sleep
        }
        gLoopWaits.fetch_add(1);
        gLoopWaiting = true;
    }
    const long result = next(gRealSyscall, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (loopWait) {
        gLoopWaiting = false;
    }
    return result;
}

}  // extern "C"

#if !defined(ZOR_UNDER_SANITIZER) && defined(__GLIBC__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void __libc_free(void* memory);

void* malloc(size_t size) noexcept {
    tCounts.malloc += tWatched ? 1 : 0;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    tCounts.malloc += tWatched ? 1 : 0;
    return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) noexcept {
    tCounts.malloc += tWatched ? 1 : 0;
    return __libc_realloc(old, size);
}
void free(void* memory) noexcept {
    tCounts.free += tWatched ? 1 : 0;
    __libc_free(memory);
}
}  // extern "C"

namespace {
void* countedNew(size_t size) {
    tCounts.newDelete += tWatched ? 1 : 0;
    return __libc_malloc(size == 0 ? 1 : size);
}
void* countedNewAligned(size_t size, std::align_val_t alignment) {
    tCounts.newDelete += tWatched ? 1 : 0;
    void* memory = nullptr;
    const size_t align = std::max(static_cast<size_t>(alignment), sizeof(void*));
    return posix_memalign(&memory, align, size == 0 ? 1 : size) == 0 ? memory : nullptr;
}
void countedDelete(void* memory) {
    tCounts.newDelete += tWatched && memory != nullptr ? 1 : 0;
    __libc_free(memory);
}
void* orThrow(void* memory) {
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
}  // namespace

void* operator new(size_t size) {
    return orThrow(countedNew(size));
}
void* operator new[](size_t size) {
    return orThrow(countedNew(size));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return orThrow(countedNewAligned(size, alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return orThrow(countedNewAligned(size, alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedNewAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedNewAligned(size, alignment);
}
void operator delete(void* memory) noexcept {
    countedDelete(memory);
}
void operator delete[](void* memory) noexcept {
    countedDelete(memory);
}
void operator delete(void* memory, size_t) noexcept {
    countedDelete(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    countedDelete(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    countedDelete(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    countedDelete(memory);
}
void operator delete(void* memory, size_t, std::align_val_t) noexcept {
    countedDelete(memory);
}
void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
    countedDelete(memory);
}
#define ZOR_COUNTS_ALLOCATIONS 1
#endif

namespace zoraudio::test {
namespace {

// What the watched thread did during a load, and what of it breaks the rules.
struct LoadResult {
    Counts counts{};
    uint64_t posts = 0;
    uint64_t accepted = 0;
    uint64_t loopWaits = 0;

    // "" when the posts kept to the rules.
    std::string violations() const {
        std::ostringstream out;
        const auto expectZero = [&](const char* what, uint64_t count) {
            if (count != 0) {
                out << what << ": " << count << "; ";
            }
        };
        expectZero("malloc", counts.malloc);
        expectZero("free", counts.free);
        expectZero("operator new/delete", counts.newDelete);
        expectZero("pthread_mutex_lock", counts.mutexLock);
        expectZero("pthread_mutex_trylock", counts.mutexTrylock);
        expectZero("sched_yield", counts.schedYield);
        expectZero("write", counts.write);
        expectZero("writev", counts.writev);
        expectZero("syscall other than a futex wake", counts.syscalls);
        if (counts.futexWakes > posts) {
            out << "futex wakes " << counts.futexWakes << " for " << posts << " posts; ";
        }
        // One wake per sleep at most, and an announced sleep that a late real-time post
        // made fail: loosely bounded by the loop's futex waits.
        if (counts.futexWakes > 2 * loopWaits + 16) {
            out << "futex wakes " << counts.futexWakes << " for " << loopWaits
                << " sleeps of the loop; ";
        }
        return out.str();
    }
};

constexpr uint64_t kPosts = 1000000;
constexpr uint64_t kFaultPosts = 20000;  // each one takes the contended queue lock
constexpr int kOrdinaryPosters = 8;

// `posts` posts through `post` on a SCHED_FIFO thread, watched, while kOrdinaryPosters
// threads post to the same queue through the ordinary API. `why` says why it could not
// run.
template <typename Post>
bool runLoad(uint64_t posts, Post&& post, LoadResult& result, std::string& why) {
    auto queue = std::make_shared<EventQueue>("RealtimeCalls");
    auto handler = std::make_shared<RecordingHandler>([](RecordingHandler& h, auto& event) {
        if (event->id == 1) {
            gLoopTid = gettid();
        }
        (void)h;
    });
    auto ordinary = std::make_shared<RecordingHandler>();
    if (handler->attach(queue) != ZOR_OK || ordinary->attach(queue) != ZOR_OK ||
        queue->start() != ZOR_OK || handler->postSyncAndWait(makeEvent(1)) != ZOR_OK) {
        why = "the queue did not start";
        return false;
    }
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(256);
    // A handful of events, reused: made here, never on the watched thread.
    std::vector<std::shared_ptr<Event>> events;
    for (uint32_t i = 0; i < 64; ++i) {
        events.push_back(makeEvent(100 + i));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int i = 0; i < kOrdinaryPosters; ++i) {
        others.emplace_back([&] {
            while (!done.load()) {
                (void)ordinary->postAsync(makeEvent(2));
            }
        });
    }
    const uint64_t waitsBefore = gLoopWaits.load();
    bool scheduled = false;
    std::thread realtime([&] {
        sched_param param{};
        param.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            return;
        }
        scheduled = true;
        tCounts = {};
        tWatched = true;
        uint64_t accepted = 0;
        for (uint64_t i = 0; i < posts; ++i) {
            accepted += post(*poster, *queue, events[i % events.size()]) == ZOR_OK ? 1 : 0;
        }
        tWatched = false;
        result.counts = tCounts;
        result.accepted = accepted;
    });
    realtime.join();
    done = true;
    for (std::thread& thread : others) {
        thread.join();
    }
    result.posts = posts;
    result.loopWaits = gLoopWaits.load() - waitsBefore;
    gLoopTid = 0;
    if (!scheduled) {
        why = "SCHED_FIFO refused for the posting thread";
        return false;
    }
    return true;
}

class RealtimePosterCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
#if !defined(ZOR_COUNTS_ALLOCATIONS)
        GTEST_SKIP() << "under a sanitizer (or without glibc) malloc and operator new belong "
                        "to the runtime: this binary cannot count them";
#endif
        ZOR_SKIP_WITHOUT_PRIORITY_PRIVILEGE();
    }
    LogCapture log;
};

TEST_F(RealtimePosterCallsTest, PostsFromAFifoThreadCallNothingButAFutexWakeOfASleepingLoop) {
    LoadResult result;
    std::string why;
    const bool ran = runLoad(
        kPosts,
        [](RealtimePoster& poster, EventQueue&, const std::shared_ptr<Event>& event) {
            return poster.post(event);
        },
        result, why);
    ASSERT_TRUE(ran) << why;
    EXPECT_EQ("", result.violations());
    EXPECT_GT(result.accepted, 0u);
    RecordProperty("futexWakes", std::to_string(result.counts.futexWakes));
    RecordProperty("loopWaits", std::to_string(result.loopWaits));
}

// The same load with a lock of the library on the path: the check sees it.
TEST_F(RealtimePosterCallsTest, CheckCatchesALockOnThePath) {
    LoadResult result;
    std::string why;
    const bool ran = runLoad(
        kFaultPosts,
        [](RealtimePoster& poster, EventQueue& queue, const std::shared_ptr<Event>& event) {
            const ZORStatus status = poster.post(event);
            (void)queue.getPendingCount();  // takes the queue lock
            return status;
        },
        result, why);
    ASSERT_TRUE(ran) << why;
    EXPECT_GE(result.counts.mutexLock + result.counts.mutexTrylock, kFaultPosts);
    EXPECT_NE("", result.violations());
}

// And the other calls, made by the library on the watched thread, are counted as well.
TEST_F(RealtimePosterCallsTest, CountersSeeTheLibrarysOwnCalls) {
    auto queue = std::make_shared<EventQueue>("Counted");
    auto handler = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    tCounts = {};
    tWatched = true;
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    const ZORStatus posted = handler->postAsync(makeEvent(1));
    tWatched = false;
    const Counts counts = tCounts;
    ASSERT_NE(nullptr, poster);
    ASSERT_EQ(ZOR_OK, posted);
    EXPECT_GT(counts.newDelete + counts.malloc, 0u);
    EXPECT_GT(counts.mutexLock, 0u);
}

// The loop's futex waits have no time-out here: a lost wake-up leaves it asleep.
class RealtimeWakeTest : public ::testing::Test {
  protected:
    void TearDown() override {
        gLoopTid = 0;
        gLoopSleepsUntimed = false;
    }
    LogCapture log;
};

TEST_F(RealtimeWakeTest, EachPostToASleepingLoopWakesItOnceAndPostsToABusyLoopNever) {
    auto queue = std::make_shared<EventQueue>("RealtimeWake");
    auto handler = std::make_shared<RecordingHandler>([](RecordingHandler&, auto& event) {
        if (event->id == 0) {
            gLoopTid = gettid();
        }
    });
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    ASSERT_EQ(ZOR_OK, blocker->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    gLoopSleepsUntimed = true;                                  // from the loop's first sleep on
    ASSERT_EQ(ZOR_OK, handler->postSyncAndWait(makeEvent(0)));  // learn the loop's thread
    // Made while the loop sleeps: its first post must find that sleep announced.
    ASSERT_TRUE(waitUntil([] { return gLoopWaiting.load(); }));
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    ASSERT_NE(nullptr, poster);
    auto event = makeEvent(7);

    constexpr uint64_t kRounds = 100;
    for (uint64_t round = 1; round <= kRounds; ++round) {
        ASSERT_TRUE(waitUntil([] { return gLoopWaiting.load(); })) << round;
        tCounts = {};
        tWatched = true;
        const ZORStatus status = poster->post(event);
        tWatched = false;
        ASSERT_EQ(ZOR_OK, status);
        EXPECT_EQ(1u, tCounts.futexWakes) << round;
        EXPECT_EQ(0u, tCounts.syscalls) << round;
        ASSERT_TRUE(handler->waitForCount(1 + round)) << "a lost wake-up in round " << round;
    }

    // Busy in a handler, the loop has announced no sleep: posts wake nothing.
    ASSERT_TRUE(blocker->block());
    tCounts = {};
    tWatched = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ZOR_OK, poster->post(event));
    }
    tWatched = false;
    EXPECT_EQ(0u, tCounts.futexWakes);
    blocker->release();
    ASSERT_TRUE(handler->waitForCount(1 + kRounds + 3));
}

}  // namespace
}  // namespace zoraudio::test
