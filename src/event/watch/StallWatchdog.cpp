// The stall watchdog's thread and registry, and the slow paths of a queue's slot (the
// protocol is in event/watch/StallWatchdog.h).
//
// The thread checks the registered slots, then sleeps: until the next delivery under
// way reaches its timeout, and for at most the smallest timeout of the registry while
// any watched queue delivers, so that a delivery that begins meanwhile is seen in time.
// When a check finds no unreported delivery under way and none begun or ended since the
// check before, it announces that it sleeps (gStallWatchdogParked), passes the barrier,
// checks again, and sleeps without a time limit: the next watched delivery to begin
// wakes it. An idle queue thus costs it no wake-up, and a busy one at most one per
// smallest timeout.
//
// It is made by the first setTimeoutMs() with a timeout, detached, and never ends: the
// process may exit while it sleeps, and nothing of it is destroyed at exit.
#include "event/watch/StallWatchdog.h"

#include <linux/membarrier.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <memory>
#include <new>

#include "event/core/SystemQueueTraits.h"
#include "platform/Clock.h"
#include "platform/Futex.h"
#include "platform/Log.h"
#include "platform/Thread.h"

namespace zoraudio::event {

namespace {

// Storage of the registry lock, constructed at load and never destroyed.
alignas(platform::Mutex) unsigned char gRegistryLockStorage[sizeof(platform::Mutex)];

// The futex word the watchdog sleeps on; bumped (release) by every waker after what it
// wants the watchdog to see, read (acquire) by the watchdog before each check.
std::atomic<uint32_t> gWakeWord{0};

// A sleep "without a time limit": some 68 years, which a 32-bit time_t still holds.
constexpr uint64_t kNoLimitUs = static_cast<uint64_t>(INT32_MAX) * 1000000u;

constexpr const char* kThreadName = "ZORStallWatch";

// mHandoff's values: the delivery's sequence times four, plus who got there.
enum Handoff : uint64_t { kStallLogged = 1, kLoopEnded = 2, kWithdrawn = 3 };
constexpr uint64_t handoffTag(uint64_t seq, Handoff kind) {
    return seq * 4 + kind;
}

}  // namespace

platform::Mutex& gStallRegistryLock = *new (gRegistryLockStorage) platform::Mutex();
std::atomic<bool> gStallWatchdogParked{false};
std::atomic<bool> gStallLoopsFence{true};

// The process's watchdog: its registry and its thread. Everything static, of constant
// initialization and no destructor.
class StallWatchdog {
  public:
    // Makes the thread. False, with the error, when it cannot be.
    static bool makeThreadLocked(int& error) REQUIRES(gStallRegistryLock);
    static bool threadMadeLocked() REQUIRES(gStallRegistryLock) { return sThreadMade; }
    static void registerLocked(StallSlot& slot) REQUIRES(gStallRegistryLock);
    static void unregisterLocked(StallSlot& slot) REQUIRES(gStallRegistryLock);
    // Makes the watchdog check at once, whatever it sleeps for. Any thread; never blocks.
    static void wake();

  private:
    // What a check found: nothing to watch (sleep until woken), or when to check next.
    struct Plan {
        bool idle = true;
        uint64_t nextCheckUs = UINT64_MAX;  // monotonic
    };

    static void run(void* unused);
    static Plan check() EXCLUDES(gStallRegistryLock);
    static void reportLocked(StallSlot& slot, uint64_t seq, uint64_t idPriority, uint64_t ranUs,
                             uint32_t timeoutMs) REQUIRES(gStallRegistryLock);
    // The watchdog's side of the store-load orders (see event/watch/StallWatchdog.h).
    static void barrier();

    static StallSlot* sHead GUARDED_BY(gStallRegistryLock);
    static bool sThreadMade GUARDED_BY(gStallRegistryLock);
};

StallSlot* StallWatchdog::sHead = nullptr;
bool StallWatchdog::sThreadMade = false;

bool StallWatchdog::makeThreadLocked(int& error) {
    // Registered before the thread exists, so that every barrier it passes is the
    // kernel's; without the command the loops keep their fence.
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {
        gStallLoopsFence.store(false, std::memory_order_relaxed);
    }
    std::shared_ptr<platform::Thread> thread = platform::Thread::create(run, nullptr, error);
    if (!thread) {
        return false;
    }
    thread->detach();  // never joined: it never ends
    sThreadMade = true;
    return true;
}

void StallWatchdog::registerLocked(StallSlot& slot) {
    if (slot.mRegistered) {
        return;
    }
    slot.mRegistered = true;
    slot.mPrevious = nullptr;
    slot.mNext = sHead;
    if (sHead != nullptr) {
        sHead->mPrevious = &slot;
    }
    sHead = &slot;
    // Relaxed: only the changes after this one need telling apart.
    slot.mSeenSeq = slot.mSeq.load(std::memory_order_relaxed);
}

void StallWatchdog::unregisterLocked(StallSlot& slot) {
    if (!slot.mRegistered) {
        return;
    }
    slot.mRegistered = false;
    if (slot.mPrevious != nullptr) {
        slot.mPrevious->mNext = slot.mNext;
    } else {
        sHead = slot.mNext;
    }
    if (slot.mNext != nullptr) {
        slot.mNext->mPrevious = slot.mPrevious;
    }
    slot.mPrevious = nullptr;
    slot.mNext = nullptr;
}

void StallWatchdog::wake() {
    gWakeWord.fetch_add(1, std::memory_order_release);
    platform::futexWakeOne(gWakeWord);
}

void StallWatchdog::barrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!gStallLoopsFence.load(std::memory_order_relaxed)) {
        if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            return;
        }
        // Not expected once registered. From now on the loops fence (they see it soon;
        // until they do, this one order may be missed).
        const int error = errno;
        gStallLoopsFence.store(true, std::memory_order_relaxed);
        ZOR_LOGE(kQueueTag, "stall watchdog: membarrier failed (error %d): the loops fence", error);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void StallWatchdog::run(void* /*unused*/) {
    prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
    for (;;) {
        // Acquire: pairs with a waker's bump, so that the check sees what the waker
        // wrote before it; a bump after this read makes the sleep below return at once.
        const uint32_t wakeValue = gWakeWord.load(std::memory_order_acquire);
        Plan plan = check();
        if (plan.idle) {
            // Relaxed: the barrier orders it before the second check, and a loop's
            // store before its load of the flag.
            gStallWatchdogParked.store(true, std::memory_order_relaxed);
            barrier();
            plan = check();  // sees every delivery whose loop missed the flag
            if (!plan.idle) {
                gStallWatchdogParked.store(false, std::memory_order_relaxed);
            }
        }
        if (plan.idle) {
            ZOR_LOGD(platform::kModuleEventQueue, platform::kLogDetail, kQueueTag,
                     "stall watchdog: sleeping until a watched delivery begins");
            platform::futexWait(gWakeWord, wakeValue, kNoLimitUs);
        } else {
            const uint64_t nowUs = platform::monotonicUs();
            if (plan.nextCheckUs <= nowUs) {
                continue;
            }
            ZOR_LOGD(platform::kModuleEventQueue, platform::kLogDetail, kQueueTag,
                     "stall watchdog: next check in %" PRIu64 " us", plan.nextCheckUs - nowUs);
            platform::futexWait(gWakeWord, wakeValue, plan.nextCheckUs - nowUs);
        }
        // Relaxed: a loop that still finds it set only makes the next sleep return.
        gStallWatchdogParked.store(false, std::memory_order_relaxed);
        ZOR_LOGD(platform::kModuleEventQueue, platform::kLogDetail, kQueueTag,
                 "stall watchdog: woken");
    }
}

StallWatchdog::Plan StallWatchdog::check() {
    // Read before any slot: a run time measured from it never overstates, and a delivery
    // still under way when its sequence is read below has run at least that long.
    const uint64_t nowUs = platform::monotonicUs();
    bool active = false;  // a delivery began or ended since the check before
    uint64_t nextDueUs = UINT64_MAX;
    uint32_t minTimeoutMs = UINT32_MAX;
    platform::MutexLock lock(gStallRegistryLock);
    for (StallSlot* slot = sHead; slot != nullptr; slot = slot->mNext) {
        // Relaxed: a setting; a change takes effect from this check.
        const uint32_t timeoutMs = slot->mTimeoutMs.load(std::memory_order_relaxed);
        if (timeoutMs == 0) {
            continue;
        }
        minTimeoutMs = std::min(minTimeoutMs, timeoutMs);
        const uint64_t seq = slot->mSeq.load(std::memory_order_acquire);
        if (seq != slot->mSeenSeq) {
            active = true;
            slot->mSeenSeq = seq;
        }
        // Relaxed: the watchdog is the only writer of the claim.
        if ((seq & 1u) == 0 || slot->mClaim.load(std::memory_order_relaxed) == seq) {
            continue;  // none under way, or reported already
        }
        const uint64_t idPriority = slot->mIdPriority.load(std::memory_order_acquire);
        const uint64_t startUs = slot->mStartUs.load(std::memory_order_acquire);
        if (slot->mSeq.load(std::memory_order_relaxed) != seq) {
            active = true;  // it ended while being read; whatever follows is seen in time
            continue;
        }
        const uint64_t timeoutUs = static_cast<uint64_t>(timeoutMs) * 1000u;
        const uint64_t ranUs = nowUs > startUs ? nowUs - startUs : 0;
        if (ranUs < timeoutUs) {
            nextDueUs = std::min(nextDueUs, startUs + timeoutUs);
            continue;
        }
        reportLocked(*slot, seq, idPriority, ranUs, timeoutMs);
    }
    Plan plan;
    if (active || nextDueUs != UINT64_MAX) {
        plan.idle = false;
        plan.nextCheckUs = std::min(nextDueUs, nowUs + static_cast<uint64_t>(minTimeoutMs) * 1000u);
    }
    return plan;
}

void StallWatchdog::reportLocked(StallSlot& slot, uint64_t seq, uint64_t idPriority, uint64_t ranUs,
                                 uint32_t timeoutMs) {
    // Relaxed: the barrier orders it before the read of the sequence below, and before
    // the loop's read of it once the loop has ended the delivery.
    slot.mClaim.store(seq, std::memory_order_relaxed);
    barrier();
    if (slot.mSeq.load(std::memory_order_relaxed) != seq) {
        // It has returned: reported by nobody (acq_rel, as the loop's exchange).
        slot.mHandoff.exchange(handoffTag(seq, kWithdrawn), std::memory_order_acq_rel);
        return;
    }
    const auto eventId = static_cast<uint32_t>(idPriority >> 32);
    const auto priority = static_cast<int32_t>(static_cast<uint32_t>(idPriority));
    ZOR_LOGW(kQueueTag,
             "[%s] stall: event id=%" PRIu32 " priority=%" PRId32 " has run for %" PRIu64
             " ms (stall timeout %" PRIu32 " ms)",
             slot.mQueueName.c_str(), eventId, priority, ranUs / 1000u, timeoutMs);
    // Acquire: pairs with the loop's exchange, which published its run time.
    if (slot.mHandoff.exchange(handoffTag(seq, kStallLogged), std::memory_order_acq_rel) ==
        handoffTag(seq, kLoopEnded)) {
        ZOR_LOGW(kQueueTag,
                 "[%s] stall over: event id=%" PRIu32 " priority=%" PRId32 " ran for %" PRIu64
                 " ms",
                 slot.mQueueName.c_str(), eventId, priority,
                 slot.mRunUs.load(std::memory_order_relaxed) / 1000u);
    }
}

// ---- the slot's side ----------------------------------------------------------------

void StallSlot::setTimeoutMs(uint32_t timeoutMs) {
    bool mustWake = false;
    {
        platform::MutexLock lock(gStallRegistryLock);
        if (timeoutMs == 0) {
            StallWatchdog::unregisterLocked(*this);
            mTimeoutMs.store(0, std::memory_order_relaxed);
            return;
        }
        if (StallWatchdog::threadMadeLocked()) {
            mustWake = true;  // its next sleep may be too long for this timeout
        } else {
            int error = 0;
            if (!StallWatchdog::makeThreadLocked(error)) {
                lock.unlock();
                ZOR_LOGE(kQueueTag,
                         "[%s] setStallTimeoutMs: cannot create the stall watchdog's thread "
                         "(error %d): the watchdog is off",
                         mQueueName.c_str(), error);
                return;
            }
            // Its first check takes this lock, so it sees the registration below.
        }
        StallWatchdog::registerLocked(*this);
        mTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
    }
    if (mustWake) {
        StallWatchdog::wake();
    }
}

void StallSlot::unwatch() {
    platform::MutexLock lock(gStallRegistryLock);
    StallWatchdog::unregisterLocked(*this);
    mTimeoutMs.store(0, std::memory_order_relaxed);
}

void StallSlot::wakeParkedWatchdog() {
    // Relaxed: the barrier gives the order with the watchdog's store; only the loop that
    // swaps it wakes, once per such sleep.
    if (gStallWatchdogParked.exchange(false, std::memory_order_relaxed)) {
        StallWatchdog::wake();
    }
}

void StallSlot::endClaimedDelivery(uint64_t seq) {
    const uint64_t endUs = platform::monotonicUs();
    const uint64_t runUs = endUs > mLoopStartUs ? endUs - mLoopStartUs : 0;
    // Relaxed: the exchange below publishes it.
    mRunUs.store(runUs, std::memory_order_relaxed);
    if (mHandoff.exchange(handoffTag(seq, kLoopEnded), std::memory_order_acq_rel) ==
        handoffTag(seq, kStallLogged)) {
        ZOR_LOGW(kQueueTag,
                 "[%s] stall over: event id=%" PRIu32 " priority=%" PRId32 " ran for %" PRIu64
                 " ms",
                 mQueueName.c_str(), mLoopEventId, mLoopPriority, runUs / 1000u);
    }
}

}  // namespace zoraudio::event
