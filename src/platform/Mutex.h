// A std::mutex that clang's thread-safety analysis understands, its scoped lock,
// and a condition variable that waits with that lock for a relative time on the
// monotonic clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Spin.h"
#include "platform/ThreadAnnotations.h"

namespace zoraudio::platform {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
    std::mutex& native() { return mMutex; }

  private:
    std::mutex mMutex;
};

// Asks MutexLock to spin before it sleeps.
struct SpinFirst {};
inline constexpr SpinFirst kSpinFirst{};

// Holds the mutex from construction to destruction, or until unlock().
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mLock(mutex.native()) {}
    // Tries for a while before it sleeps on the mutex: for a thread that takes the
    // lock very often while others hold it only briefly.
    MutexLock(Mutex& mutex, SpinFirst) ACQUIRE(mutex) : mLock(mutex.native(), std::defer_lock) {
        lockSpinningFirst();
    }
    ~MutexLock() RELEASE() = default;
    void unlock() RELEASE() { mLock.unlock(); }
    void lock(SpinFirst) ACQUIRE() { lockSpinningFirst(); }
    std::unique_lock<std::mutex>& native() { return mLock; }

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    void lockSpinningFirst() {
        for (int i = 0; i < kSpinTries; ++i) {
            if (mLock.try_lock()) {
                return;
            }
            cpuRelax();
        }
        mLock.lock();
    }
    static constexpr int kSpinTries = 100;

    std::unique_lock<std::mutex> mLock;
};

class Condition {
  public:
    // Waits until woken, spuriously woken, or `timeoutUs` microseconds have passed on
    // the monotonic clock. The caller holds `lock`; it is held again on return.
    void waitForUs(MutexLock& lock, uint64_t timeoutUs) {
        mCond.wait_for(lock.native(), std::chrono::microseconds(timeoutUs));
    }
    void wait(MutexLock& lock) { mCond.wait(lock.native()); }
    void signal() { mCond.notify_one(); }
    void broadcast() { mCond.notify_all(); }

  private:
    std::condition_variable mCond;
};

}  // namespace zoraudio::platform
