// Running out of memory. Every call of the queue that allocates on its caller's thread
// is made once for each allocation it makes, with that one allocation failing: it then
// fails softly (a post returns ZOR_NO_MEMORY and queues nothing, start() returns -1 and
// the queue stays stopped, dump() throws std::bad_alloc as documented) or succeeds, and
// the queue goes on working. The walk ends with the first run in which no allocation was
// left to fail. LeakSanitizer (asan preset) checks that nothing was left behind; a hang
// is stopped by ctest's time-out.
//
// The injection: this binary replaces the global operator new and delete (every form),
// and, on glibc, interposes malloc, calloc and realloc (which reach, for instance, the
// thread-local storage of a new thread). Only the calling thread's allocations are
// counted, and only while it is armed. Under AddressSanitizer the runtime's own operators
// and malloc family are weak and give way; ours hand the memory on to the runtime's
// allocator (__interceptor_malloc), so it is still checked. Clang's ThreadSanitizer
// defines the operators strongly in the C++ part of its runtime: this binary links only
// the core runtime (tests/CMakeLists.txt), whose malloc family is weak as well. GCC's
// sanitizer runtimes are shared libraries, whose definitions give way to the binary's.
// The allocation functions are left uninstrumented: a sanitizer calls malloc before it
// is initialised.
// A runtime that keeps the allocator to itself all the same (the binary's operators or
// malloc are not the ones called) makes every case skip, with the reason, under a
// sanitizer; without one that is a failure.
#include <android/log.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/Sanitizer.h"
#include "zoraudio/OS.h"
#include "zoraudio/RealtimePoster.h"

#if defined(__clang__)
#define NOT_INSTRUMENTED __attribute__((disable_sanitizer_instrumentation))
#elif defined(__GNUC__)
// GCC's ThreadSanitizer would otherwise enter its runtime at each function's entry, the
// first time while the runtime initialises itself (and calls malloc).
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define NOT_INSTRUMENTED
#endif

// ---- the failing allocator ----------------------------------------------------

namespace {

// What this thread is to fail. Plain data, constant-initialised: reading it inside malloc
// runs no code of its own.
struct Injection {
    bool armed;
    bool paused;      // the test's own bookkeeping (its log hook) is not counted
    bool failed;      // the chosen allocation was failed
    uint64_t failAt;  // the allocation to fail, counting from 1 after arming
    uint64_t seen;    // allocations since arming
};
static_assert(std::is_trivially_destructible_v<Injection>);
thread_local Injection tInjection = {};

NOT_INSTRUMENTED bool failThisOne() {
    Injection& injection = tInjection;
    if (!injection.armed || injection.paused) {
        return false;
    }
    if (++injection.seen != injection.failAt) {
        return false;
    }
    injection.failed = true;
    return true;
}

}  // namespace

extern "C" {
// The sanitizers' allocator, behind their weak malloc, calloc and realloc.
void* __interceptor_malloc(size_t size) __attribute__((weak));
void* __interceptor_calloc(size_t count, size_t size) __attribute__((weak));
void* __interceptor_realloc(void* old, size_t size) __attribute__((weak));
// The sanitizers' count of the bytes their allocator holds.
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
#if defined(__GLIBC__)
// glibc's allocator, behind its malloc, calloc and realloc.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
#endif
}

namespace {

NOT_INSTRUMENTED void* realMalloc(size_t size) {
    if (__interceptor_malloc != nullptr) {
        return __interceptor_malloc(size);
    }
#if defined(__GLIBC__)
    return __libc_malloc(size);
#else
    return malloc(size);  // not interposed here
#endif
}

NOT_INSTRUMENTED void* allocateOrNull(size_t size) {
    return failThisOne() ? nullptr : realMalloc(size == 0 ? 1 : size);
}

NOT_INSTRUMENTED void* allocateAlignedOrNull(size_t size, std::align_val_t alignment) {
    if (failThisOne()) {
        return nullptr;
    }
    void* memory = nullptr;
    const size_t align = std::max(static_cast<size_t>(alignment), sizeof(void*));
    return posix_memalign(&memory, align, size == 0 ? 1 : size) == 0 ? memory : nullptr;
}

NOT_INSTRUMENTED void* allocateOrThrow(size_t size) {
    void* memory = allocateOrNull(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

NOT_INSTRUMENTED void* allocateAlignedOrThrow(size_t size, std::align_val_t alignment) {
    void* memory = allocateAlignedOrNull(size, alignment);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

#if defined(__GLIBC__)
extern "C" NOT_INSTRUMENTED void* malloc(size_t size) noexcept {
    if (failThisOne()) {
        return nullptr;
    }
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

extern "C" NOT_INSTRUMENTED void* calloc(size_t count, size_t size) noexcept {
    if (failThisOne()) {
        return nullptr;
    }
    return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size)
                                           : __libc_calloc(count, size);
}

extern "C" NOT_INSTRUMENTED void* realloc(void* old, size_t size) noexcept {
    if (failThisOne()) {
        return nullptr;  // `old` stays as it was
    }
    return __interceptor_realloc != nullptr ? __interceptor_realloc(old, size)
                                            : __libc_realloc(old, size);
}
#endif

NOT_INSTRUMENTED void* operator new(size_t size) {
    return allocateOrThrow(size);
}
NOT_INSTRUMENTED void* operator new[](size_t size) {
    return allocateOrThrow(size);
}
NOT_INSTRUMENTED void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
NOT_INSTRUMENTED void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
NOT_INSTRUMENTED void* operator new(size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
NOT_INSTRUMENTED void* operator new[](size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
NOT_INSTRUMENTED void* operator new(size_t size, std::align_val_t alignment,
                                    const std::nothrow_t&) noexcept {
    return allocateAlignedOrNull(size, alignment);
}
NOT_INSTRUMENTED void* operator new[](size_t size, std::align_val_t alignment,
                                      const std::nothrow_t&) noexcept {
    return allocateAlignedOrNull(size, alignment);
}

NOT_INSTRUMENTED void operator delete(void* memory) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete[](void* memory) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete(void* memory, size_t) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete[](void* memory, size_t) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete(void* memory, const std::nothrow_t&) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete(void* memory, std::align_val_t) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete[](void* memory, std::align_val_t) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete(void* memory, size_t, std::align_val_t) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete(void* memory, std::align_val_t,
                                      const std::nothrow_t&) noexcept {
    free(memory);
}
NOT_INSTRUMENTED void operator delete[](void* memory, std::align_val_t,
                                        const std::nothrow_t&) noexcept {
    free(memory);
}

namespace zoraudio::test {
namespace {

// Fails the `failAt`th allocation that this thread makes from now on, that one only.
void armFailureAt(uint64_t failAt) {
    tInjection = Injection{true, false, false, failAt, 0};
}

struct Disarmed {
    bool failed;           // an allocation was failed
    uint64_t allocations;  // allocations made while armed, the failed one included
};

Disarmed disarm() {
    const Disarmed result{tInjection.failed, tInjection.seen};
    tInjection = Injection{};
    return result;
}

// Whether this binary's operator new and malloc are the ones that the process calls:
// probed once, by counting two allocations while armed to fail none.
bool allocatorInterposed() {
    static const bool interposed = [] {
        armFailureAt(0);  // allocations count from 1: none is failed
        void* volatile block = std::malloc(16);
        void* volatile object = ::operator new(16);
        const Disarmed probe = disarm();
        ::operator delete(object);
        std::free(block);
        return probe.allocations >= 2;
    }();
    return interposed;
}

// Every case needs the failing allocator.
class InterposedAllocatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (allocatorInterposed()) {
            return;
        }
#if defined(ZOR_UNDER_SANITIZER)
        GTEST_SKIP() << "this sanitizer's runtime keeps operator new and malloc to itself: "
                        "the failing allocator cannot be interposed";
#else
        FAIL() << "the failing allocator is not the one in use: operator new or malloc "
                  "is not interposed";
#endif
    }
};

// ---- the log, recorded without counting its own allocations --------------------

std::mutex gLogMutex;
std::vector<LogLine> gLogLines;

void recordLine(const struct __android_logger_data* data, const char* message) {
    Injection& injection = tInjection;
    const bool paused = injection.paused;
    injection.paused = true;
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLogLines.push_back({data->priority, data->tag != nullptr ? data->tag : "", message, 0});
    }
    injection.paused = paused;
}

// While one exists, every log line of the process is recorded (debug lines too).
class LogLines {
  public:
    LogLines() {
        clear();
        __android_log_set_logger(recordLine);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    }
    ~LogLines() {
        __android_log_set_logger(__android_log_stderr_logger);
        __android_log_set_minimum_priority(ANDROID_LOG_INFO);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    void clear() {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLogLines.clear();
    }
    // The messages of tag "ZOREventQ" that start with `prefix`.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(gLogMutex);
        std::vector<std::string> found;
        for (const LogLine& line : gLogLines) {
            if (line.tag == "ZOREventQ" && line.message.rfind(prefix, 0) == 0) {
                found.push_back(line.message);
            }
        }
        return found;
    }
    size_t count(const std::string& message) const {
        const std::vector<std::string> found = starting(message);
        return static_cast<size_t>(std::count(found.begin(), found.end(), message));
    }
};

// ---- the walk over the allocations of one call ---------------------------------

constexpr const char* kQueueName = "NoMemQ";
constexpr uint32_t kWalkedId = 0x3A11;
constexpr uint32_t kOtherId = 0x0E7;
constexpr uint32_t kProbeId = 0x9B0BE;
// A call that makes more allocations than this is taken to allocate without end.
constexpr uint64_t kMostAllocations = 500;
// What a walked call returns when it threw std::bad_alloc (dump() only).
constexpr ZORStatus kThrewBadAlloc = -1000;
// For a call that has no failure of its own to return.
constexpr ZORStatus kNoFailure = -2000;
const std::string kRefusalLine =
    std::string("postEvent: out of memory, event dropped on ") + kQueueName;

// A queue with a recording and a blocking handler, and everything that a walked call
// uses made beforehand: making an event or a handler allocates.
struct Rig {
    Rig() {
        EXPECT_EQ(ZOR_OK, recorder->attach(queue));
        EXPECT_EQ(ZOR_OK, blocker->attach(queue));
    }
    // Stopped here, so that the queue's thread lets go of its handlers before the rig
    // does, and the queue goes on this thread.
    ~Rig() {
        blocker->release();
        queue->stop();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    size_t delivered(uint32_t id) const {
        const std::vector<uint32_t> ids = recorder->ids();
        return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
    }

    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(kQueueName);
    std::shared_ptr<RecordingHandler> recorder = std::make_shared<RecordingHandler>();
    std::shared_ptr<BlockingHandler> blocker = std::make_shared<BlockingHandler>();
    std::shared_ptr<RecordingHandler> newcomer = std::make_shared<RecordingHandler>();
    std::shared_ptr<Event> event = makeEvent(kWalkedId);
    size_t pendingBefore = 0;  // pending when the call was made
    // What the call handed back.
    size_t removed = 0;
    std::vector<std::shared_ptr<Event>> taken;
    EventQueue::Latency latency;
    std::string text;
};

struct WalkedCall {
    const char* name;
    // Brings the rig to where the call is made, without the injection.
    void (*prepare)(Rig&);
    // The call, made with the injection armed.
    ZORStatus (*call)(Rig&);
    // What the call returns when an allocation of its own fails.
    ZORStatus failure;
    // Checks that the call did its work if `result` says so, and did nothing otherwise.
    void (*verify)(Rig&, ZORStatus result, const LogLines& log);
    // The allocations the call makes at the least, so that the walk is known to reach it.
    uint64_t leastAllocations;
};

void PrintTo(const WalkedCall& walked, std::ostream* out) {
    *out << walked.name;
}

void startQueue(Rig& rig) {
    ASSERT_EQ(ZOR_OK, rig.queue->start());
}

// The queue's thread held in a handler, and 14 events pending behind it: with the
// blocking event's node they fill the first slab of 15 nodes, so the next post needs a
// new slab.
void fillFirstSlab(Rig& rig) {
    startQueue(rig);
    ASSERT_TRUE(rig.blocker->block());
    for (int i = 0; i < 14; ++i) {
        ASSERT_EQ(ZOR_OK, rig.recorder->postAsync(makeEvent(kOtherId)));
    }
}

// Two events with the walked id and one without pending behind a held handler.
void holdThreeEvents(Rig& rig) {
    startQueue(rig);
    ASSERT_TRUE(rig.blocker->block());
    ASSERT_EQ(ZOR_OK, rig.recorder->postAsync(makeEvent(kWalkedId)));
    ASSERT_EQ(ZOR_OK, rig.recorder->postAsync(makeEvent(kOtherId)));
    ASSERT_EQ(ZOR_OK, rig.recorder->postAsyncDelayed(makeEvent(kWalkedId), 60000));
}

// Six events with the walked id and one without pending behind a held handler: more
// than a take holds in place.
void holdSevenEvents(Rig& rig) {
    holdThreeEvents(rig);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ZOR_OK, rig.recorder->postAsync(makeEvent(kWalkedId)));
    }
}

// A started queue that has delivered one event.
void deliverOne(Rig& rig) {
    startQueue(rig);
    ASSERT_EQ(ZOR_OK, rig.recorder->postSyncAndWait(makeEvent(kOtherId)));
}

void startForAUniquePost(Rig& rig) {
    startQueue(rig);
    rig.event = makeEvent(kWalkedId, 0, true);
}

void prepareNothing(Rig&) {}

// A post that fails queues nothing and logs the refusal; one that succeeds is delivered
// once (also when delayed).
void verifyPost(Rig& rig, ZORStatus result, const LogLines& log) {
    if (result == ZOR_NO_MEMORY) {
        EXPECT_EQ(rig.pendingBefore, rig.queue->getPendingCount())
            << "the refused event is pending";
        EXPECT_FALSE(rig.event->done);
        EXPECT_EQ(1u, log.count(kRefusalLine));
        rig.blocker->release();
        ASSERT_EQ(ZOR_OK, rig.recorder->postSyncAndWait(makeEvent(kProbeId, INT32_MIN)));
        EXPECT_EQ(0u, rig.delivered(kWalkedId));
    } else {
        rig.blocker->release();
        EXPECT_TRUE(waitUntil([&] { return rig.delivered(kWalkedId) == 1; }));
        EXPECT_EQ(0u, log.count(kRefusalLine));
    }
}

void verifySyncPost(Rig& rig, ZORStatus result, const LogLines& log) {
    // A synchronous post that succeeded has been delivered when it returns.
    EXPECT_EQ(result == ZOR_OK, rig.event->done);
    EXPECT_EQ(result == ZOR_OK ? 1u : 0u, rig.delivered(kWalkedId));
    verifyPost(rig, result, log);
}

void verifyStart(Rig& rig, ZORStatus result, const LogLines& log) {
    const std::string failed = std::string("start: cannot create the thread for ") + kQueueName;
    if (result == ZOR_OK) {
        EXPECT_EQ(EventQueue::RUNNING, rig.queue->getState());
        EXPECT_TRUE(log.starting(failed).empty());
    } else {
        EXPECT_EQ(EventQueue::STOPPED, rig.queue->getState());
        EXPECT_EQ(1u, log.starting(failed).size());
        EXPECT_EQ(ZOR_OK, rig.queue->stop());  // nothing to stop
    }
}

void verifyStop(Rig& rig, ZORStatus, const LogLines& log) {
    EXPECT_EQ(EventQueue::STOPPED, rig.queue->getState());
    EXPECT_EQ(1u, log.starting(std::string("[") + kQueueName + "] Stats : Events(").size());
}

void verifyAttach(Rig& rig, ZORStatus, const LogLines&) {
    EXPECT_EQ(rig.queue, rig.newcomer->attachedQueue());
}

void verifyRemoval(Rig& rig, ZORStatus, const LogLines&) {
    EXPECT_EQ(2u, rig.removed);
    EXPECT_EQ(1u, rig.queue->getPendingCount());
}

// A take either took every event with the walked id, into an empty vector, or nothing,
// and said so.
void verifyTake(Rig& rig, ZORStatus result, const LogLines& log) {
    const std::string refusal =
        std::string("takeEvents: out of memory, nothing taken from ") + kQueueName;
    if (result == ZOR_OK) {
        EXPECT_EQ(rig.pendingBefore - 1, rig.taken.size());
        for (const auto& event : rig.taken) {
            EXPECT_EQ(kWalkedId, event->id);
        }
        EXPECT_EQ(1u, rig.queue->getPendingCount());
        EXPECT_EQ(0u, log.count(refusal));
    } else {
        EXPECT_TRUE(rig.taken.empty());
        EXPECT_EQ(rig.pendingBefore, rig.queue->getPendingCount());
        EXPECT_EQ(1u, log.count(refusal));
    }
}

void verifyLatency(Rig& rig, ZORStatus, const LogLines&) {
    EXPECT_EQ(1u, rig.latency.response.count);
    EXPECT_EQ(1u, rig.latency.run.count);
}

void verifyDump(Rig& rig, ZORStatus result, const LogLines&) {
    if (result == ZOR_OK) {
        EXPECT_EQ(0u, rig.text.rfind(std::string("EventQueue ") + kQueueName + " RUNNING\n", 0))
            << rig.text;
        EXPECT_NE(std::string::npos, rig.text.find("pending: 3\n")) << rig.text;
    }
    // Whether it threw or not, the lock is free and the queue unchanged.
    EXPECT_EQ(3u, rig.queue->getPendingCount());
}

const WalkedCall kWalkedCalls[] = {
    {"AsyncPost", startQueue, [](Rig& r) { return r.recorder->postAsync(r.event); }, ZOR_NO_MEMORY,
     verifyPost, 1},
    {"DelayedPost", startQueue, [](Rig& r) { return r.recorder->postAsyncDelayed(r.event, 20); },
     ZOR_NO_MEMORY, verifyPost, 1},
    {"UniquePost", startForAUniquePost, [](Rig& r) { return r.recorder->postAsync(r.event); },
     ZOR_NO_MEMORY, verifyPost, 1},
    {"SyncPost", startQueue, [](Rig& r) { return r.recorder->postSyncAndWait(r.event); },
     ZOR_NO_MEMORY, verifySyncPost, 1},
    {"TimedSyncPost", startQueue,
     [](Rig& r) { return r.recorder->postSyncAndWaitFor(r.event, 30000); }, ZOR_NO_MEMORY,
     verifySyncPost, 1},
    // The pool's second slab: it used to be kept in a growing array, whose growth threw.
    {"PostIntoANewSlab", fillFirstSlab, [](Rig& r) { return r.recorder->postAsync(r.event); },
     ZOR_NO_MEMORY, verifyPost, 1},
    {"Start", prepareNothing, [](Rig& r) { return r.queue->start(); }, ZOR_FAILURE, verifyStart, 1},
    // stop() with lifecycle lines on formats the statistics line.
    {"StopWithTheStatisticsLine", deliverOne,
     [](Rig& r) {
         const uint32_t level = gC2LogLevel.exchange(0x1);
         const ZORStatus result = r.queue->stop();
         gC2LogLevel.store(level);
         return result;
     },
     kNoFailure, verifyStop, 0},
    {"Attach", prepareNothing, [](Rig& r) { return r.newcomer->attach(r.queue); }, kNoFailure,
     verifyAttach, 0},
    {"RemoveEvents", holdThreeEvents,
     [](Rig& r) {
         r.removed = r.recorder->removeEvents(kWalkedId);
         return ZOR_OK;
     },
     kNoFailure, verifyRemoval, 0},
    // The caller's vector grows, and beyond four events the take's own list.
    {"TakeEvents", holdThreeEvents,
     [](Rig& r) {
         return r.recorder->takeEvents(kWalkedId, r.taken) != 0 ? ZOR_OK : ZOR_NO_MEMORY;
     },
     ZOR_NO_MEMORY, verifyTake, 1},
    {"TakeEventsIntoTheHeap", holdSevenEvents,
     [](Rig& r) {
         return r.recorder->takeEvents(kWalkedId, r.taken) != 0 ? ZOR_OK : ZOR_NO_MEMORY;
     },
     ZOR_NO_MEMORY, verifyTake, 2},
    {"GetLatency", deliverOne,
     [](Rig& r) {
         r.latency = r.queue->getLatency();
         return ZOR_OK;
     },
     kNoFailure, verifyLatency, 0},
    {"Dump", holdThreeEvents,
     [](Rig& r) {
         try {
             r.text = r.queue->dump();
         } catch (const std::bad_alloc&) {
             return kThrewBadAlloc;
         }
         return ZOR_OK;
     },
     kThrewBadAlloc, verifyDump, 1},
};

class EventMemoryWalkTest : public InterposedAllocatorTest,
                            public ::testing::WithParamInterface<WalkedCall> {
  protected:
    void SetUp() override {
        gC2LogLevel = 0;
        InterposedAllocatorTest::SetUp();
    }
    void TearDown() override { gC2LogLevel = 0; }
};

// The queue still delivers: a later synchronous post (started again if the call left
// it stopped) is handled.
void expectQueueStillWorks(Rig& rig) {
    rig.blocker->release();
    if (rig.queue->getState() != EventQueue::RUNNING) {
        ASSERT_EQ(ZOR_OK, rig.queue->start());
    }
    std::shared_ptr<Event> probe = makeEvent(kProbeId, INT32_MIN);
    ASSERT_EQ(ZOR_OK, rig.recorder->postSyncAndWait(probe));
    EXPECT_TRUE(probe->done);
}

TEST_P(EventMemoryWalkTest, EveryFailedAllocationFailsTheCallSoftlyOrNotAtAll) {
    const WalkedCall& walked = GetParam();
    LogLines log;
    for (uint64_t failAt = 1;; ++failAt) {
        ASSERT_LE(failAt, kMostAllocations) << "the call does not stop allocating";
        SCOPED_TRACE("failing allocation " + std::to_string(failAt) + " of the call");
        Rig rig;
        walked.prepare(rig);
        ASSERT_FALSE(HasFatalFailure());
        log.clear();
        rig.pendingBefore = rig.queue->getPendingCount();

        armFailureAt(failAt);
        const ZORStatus result = walked.call(rig);
        const Disarmed injection = disarm();

        if (injection.failed) {
            EXPECT_TRUE(result == ZOR_OK || result == walked.failure) << "result " << result;
        } else {
            EXPECT_EQ(ZOR_OK, result);
        }
        walked.verify(rig, result, log);
        expectQueueStillWorks(rig);
        if (HasFailure()) {
            return;  // one report per call
        }
        if (!injection.failed) {
            EXPECT_GE(injection.allocations, walked.leastAllocations)
                << "fewer allocations than the call is known to make (is the allocator not "
                   "interposed, or the first slab of another size?)";
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, EventMemoryWalkTest, ::testing::ValuesIn(kWalkedCalls),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- the refusal's log line ----------------------------------------------------

// Posts refused from several threads at once log the first refusal once; then the
// refusals one by one until the next report: that report counts every refusal since
// the first line (with the reports that a burst outlasting a second made). No refusal
// goes unreported or is counted twice, and the log is not flooded.
using EventMemoryLogTest = InterposedAllocatorTest;

TEST_F(EventMemoryLogTest, RefusalsAreLoggedOnceThenCountedAtMostOnceASecond) {
    LogLines log;
    auto queue = std::make_shared<EventQueue>(kQueueName);  // stopped: posts need a node only
    auto handler = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    const std::string countPrefix = std::string("postEvent: out of memory on ") + kQueueName + ", ";
    const auto countedInReports = [&] {
        uint64_t total = 0;
        for (const std::string& line : log.starting(countPrefix)) {
            total += std::strtoull(line.c_str() + countPrefix.size(), nullptr, 10);
        }
        return total;
    };
    // The pool has no node yet, so every post must carve one: failing its allocation
    // refuses the post.
    // Relaxed: only the total counts, read once the posters have been joined.
    std::atomic<uint64_t> refusals{0};
    const auto refuse = [&](const std::shared_ptr<Event>& event) {
        armFailureAt(1);
        const ZORStatus result = handler->postAsync(event);
        const Disarmed injection = disarm();
        EXPECT_TRUE(injection.failed);
        EXPECT_EQ(ZOR_NO_MEMORY, result);
        refusals.fetch_add(1, std::memory_order_relaxed);
    };

    const auto burstBegan = std::chrono::steady_clock::now();
    constexpr int kThreads = 4;
    constexpr int kRefusalsEach = 250;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, event = makeEvent(kWalkedId)] {
            for (int i = 0; i < kRefusalsEach; ++i) {
                refuse(event);
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    const auto burstSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - burstBegan)
                                  .count();
    EXPECT_EQ(1u, log.count(kRefusalLine));
    EXPECT_LE(log.starting(countPrefix).size(), static_cast<size_t>(burstSeconds) + 1);

    const size_t reportsAfterBurst = log.starting(countPrefix).size();
    const std::shared_ptr<Event> event = makeEvent(kWalkedId);
    ASSERT_TRUE(waitUntil([&] {
        refuse(event);
        return log.starting(countPrefix).size() > reportsAfterBurst;
    }));
    EXPECT_EQ(refusals.load(std::memory_order_relaxed) - 1, countedInReports());
    EXPECT_EQ(1u, log.count(kRefusalLine));

    // Nothing of it was queued, and the queue works.
    EXPECT_EQ(0u, queue->getPendingCount());
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, handler->postSyncAndWait(makeEvent(kProbeId)));
    EXPECT_EQ(std::vector<uint32_t>{kProbeId}, handler->ids());
    EXPECT_EQ(ZOR_OK, queue->stop());
}

// ---- a deferred answer without memory -----------------------------------------

// A deferral inside onEvent for which the memory of its record (or of the queue's book of
// them, at the first one) cannot be had: the reply is empty, the refusal logged once, and
// the delivery answers as if nothing was deferred. Each allocation of the deferral fails
// once, on a fresh queue, until one in which none was left to fail.
using EventMemoryDeferralTest = InterposedAllocatorTest;

TEST_F(EventMemoryDeferralTest, DeferralWithoutMemoryIsEmptyLoggedAndTheDeliveryAnswers) {
    LogLines log;
    const std::string refusal = "deferReply: out of memory; the delivery is answered as it returns";
    for (uint64_t failAt = 1;; ++failAt) {
        ASSERT_LE(failAt, kMostAllocations) << "the deferral does not stop allocating";
        SCOPED_TRACE("failing allocation " + std::to_string(failAt) + " of the deferral");
        log.clear();
        Disarmed injection{};
        SyncReply reply;
        auto queue = std::make_shared<EventQueue>(kQueueName);
        auto handler = std::make_shared<RecordingHandler>(
            [&](RecordingHandler& self, const std::shared_ptr<Event>& event) {
                armFailureAt(failAt);  // this thread's, the queue's
                SyncReply made = self.deferReply(event);
                injection = disarm();
                reply = std::move(made);
            });
        ASSERT_EQ(ZOR_OK, handler->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
        std::shared_ptr<Event> event = makeEvent(kWalkedId);
        ZORStatus status = ZOR_FAILURE;
        std::thread poster([&] { status = handler->postSyncAndWait(event); });
        ASSERT_TRUE(handler->waitForCount(1));
        // Read once the delivery has been counted, after the hook wrote it.
        const bool failed = injection.failed;
        if (!failed) {
            EXPECT_TRUE(reply.waiting());
            EXPECT_EQ(ZOR_OK, reply.answer(7));
        }
        poster.join();
        if (failed) {
            EXPECT_FALSE(reply.waiting());
            EXPECT_EQ(ZOR_CANNOT_DO, reply.answer(7));
            EXPECT_EQ(ZOR_OK, status);  // answered as the delivery returned
            EXPECT_EQ(1u, log.count(refusal));
        } else {
            EXPECT_EQ(7, status);
            EXPECT_EQ(0u, log.count(refusal));
        }
        EXPECT_TRUE(event->done);
        EXPECT_EQ(ZOR_OK, queue->stop());
        if (HasFailure() || !failed) {
            EXPECT_GE(failAt, 3u) << "the first deferral makes the book and the record";
            return;
        }
    }
}

// ---- the rings of destroyed posters --------------------------------------------

// The bytes that the process's allocator holds for the program: the sanitizers' count
// when one runs (their allocator is behind our malloc), glibc's otherwise.
size_t heldBytes() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return __sanitizer_get_current_allocated_bytes();
    }
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // the heap's chunks in use, and the mapped ones
#else
    return 0;
#endif
}

// Posters of large rings made and destroyed one after another, each with an event in
// flight, while a handler that posts itself again keeps the loop from ever idling: the
// rings go as the loop passes (once their events are delivered), not when it idles.
TEST(EventMemoryRingTest, DestroyedPostersRingsAreFreedUnderAStreamThatNeverIdles) {
    class Streamer : public EventHandler {
      public:
        ZORStatus onEvent(std::shared_ptr<Event> event) override {
            // Relaxed: a flag that publishes nothing.
            if (streaming.load(std::memory_order_relaxed)) {
                (void)postAsync(std::move(event));
            }
            return ZOR_OK;
        }
        std::atomic<bool> streaming{true};
    };
    constexpr size_t kPosters = 400;
    constexpr size_t kSlots = 4096;  // 128 KiB of slots each
    auto queue = std::make_shared<EventQueue>("RingsFreed");
    auto streamer = std::make_shared<Streamer>();
    auto owner = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, streamer->attach(queue));
    ASSERT_EQ(ZOR_OK, owner->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, streamer->postAsync(makeEvent(1)));
    const size_t before = heldBytes();
    for (size_t i = 0; i < kPosters; ++i) {
        std::unique_ptr<RealtimePoster> poster = owner->makeRealtimePoster(kSlots);
        ASSERT_NE(nullptr, poster);
        EXPECT_EQ(ZOR_OK, poster->post(makeEvent(2)));
    }
    // Every ring event delivered, then one more pass of the loop, which frees the rings.
    EXPECT_EQ(ZOR_OK, owner->drain(30000));
    EXPECT_EQ(ZOR_OK, owner->postSyncAndWait(makeEvent(3)));
    const size_t after = heldBytes();
    EXPECT_EQ(kPosters + 1, owner->count());
    // Held, all of them: 50 MiB. Freed: the queue's own growth, well below a tenth.
    const size_t ringsBytes = kPosters * kSlots * 32;
    EXPECT_LT(after > before ? after - before : 0, ringsBytes / 10) << "held " << after - before;
    streamer->streaming.store(false, std::memory_order_relaxed);
    EXPECT_EQ(ZOR_OK, queue->stop());
}

}  // namespace
}  // namespace zoraudio::test
