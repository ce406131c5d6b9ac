// A POSIX thread that reports failure instead of throwing, and the identity of a
// thread. The event queue and the managed thread hold their threads through it.
#pragma once

#include <pthread.h>

#include <memory>

namespace zoraudio::platform {

// Identifies a thread; a default-constructed ThreadId is the null identifier,
// equal only to itself.
class ThreadId {
  public:
    ThreadId() = default;
    static ThreadId current() { return ThreadId(pthread_self()); }
    bool operator==(const ThreadId& other) const {
        return mValid == other.mValid && (!mValid || pthread_equal(mId, other.mId) != 0);
    }
    bool operator!=(const ThreadId& other) const { return !(*this == other); }

  private:
    friend class Thread;
    explicit ThreadId(pthread_t id) : mId(id), mValid(true) {}
    pthread_t mId{};
    bool mValid = false;
};

// Sets how far the kernel may defer the calling thread's timed wake-ups to merge
// them with others (prctl PR_SET_TIMERSLACK). The calling thread only; never blocks.
void setTimerSlackNs(unsigned long slackNs);

class Thread {
  public:
    using Entry = void (*)(void* arg);

    // Starts `entry(arg)` on a new thread with the platform's default attributes. Made
    // by the thread of a ThreadPriority (a queue's, a managed thread's), the new thread
    // first takes that thread's own scheduling, without the loans of its waiting
    // posters; made by any other thread, it inherits the creator's.
    // Returns null and sets `error` to the pthread error when the system refuses, or to
    // ENOMEM when memory for the objects cannot be had; never throws.
    // Any thread; never blocks.
    static std::shared_ptr<Thread> create(Entry entry, void* arg, int& error);

    // Detaches the thread if nobody joined it: destroying a Thread never aborts.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    ThreadId id() const { return mId; }
    bool joinable() const { return mJoinable; }
    // Waits for the thread to end. Not on the thread itself; the caller owns the object.
    void join();
    // Lets the thread end on its own. The caller owns the object.
    void detach();

  private:
    Thread() = default;
    pthread_t mThread{};
    ThreadId mId;
    bool mJoinable = false;
};

}  // namespace zoraudio::platform
