// The cheapest loop of this kind: one mutex, one condition variable, a deque of
// callbacks and one thread. Delayed callbacks wait in a second deque kept sorted
// by due time, so that an immediate callback costs nothing for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Harness.h"

namespace zoraudio::bench {

// Each post adds a callback to mReady or mTimed under mMutex and wakes the loop thread, which
// takes one callback per pass and runs it with the mutex released. Ready callbacks go first, so a
// due timed one waits until mReady is empty. Callbacks still queued at stop() stay in the deques
// and run after a later start().
class MinimalSystem {
  public:
    static constexpr const char* kName = "minimal";

    explicit MinimalSystem(Receiver& receiver, std::string threadName = kLoopThreadName)
        : mReceiver(receiver), mThreadName(std::move(threadName)) {}
    ~MinimalSystem() { stop(); }

    void start() {
        // Needs no lock: only the loop thread reads the flag, and creating that thread orders this
        // write before run().
        mStopping = false;
        mThread = std::thread([this] { run(); });
    }
    void stop() {
        // Makes a repeated stop() do nothing, as when the destructor follows an explicit call.
        if (mThread.joinable()) {
            {
                // Setting the flag under the mutex keeps it from falling between the loop's test
                // of mStopping and its wait, where the notify would be lost.
                std::lock_guard<std::mutex> lock(mMutex);
                mStopping = true;
            }
            mCondition.notify_one();
            mThread.join();
        }
    }

    void postAsync(uint32_t tag) {
        Receiver* receiver = &mReceiver;
        post([receiver, tag] { receiver->onEvent(tag); });
    }
    void postDelayed(uint32_t tag, uint32_t delayMs) {
        postTimed(tag, Clock::now() + std::chrono::milliseconds(delayMs));
    }
    // Absolute: the loop waits with condition_variable::wait_until on the due time.
    void postAt(uint32_t tag, uint64_t dueUs) { postTimed(tag, steadyAtUs(dueUs)); }
    void postSync() {
        // The completion counts signals over its whole life, so the third call waits for a total
        // of 3. Called on the loop thread, this would block the very thread that has to signal.
        const uint64_t count = ++mSyncPosted;
        Receiver* receiver = &mReceiver;
        post([receiver] { receiver->syncDone.signal(); });
        mReceiver.syncDone.waitFor(count);
    }

    void reservePrepared(size_t) {}
    void prepareEvents(size_t) {}  // the event is the callback itself
    void postPrepared(size_t i) { postAsync(static_cast<uint32_t>(i)); }
    void postKept(size_t i) { postPrepared(i); }

    long long queueWakeups() const { return -1; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Timed {
        Clock::time_point due;
        std::function<void()> callback;
    };

    void postTimed(uint32_t tag, Clock::time_point due) {
        Receiver* receiver = &mReceiver;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mTimed.end();
            // Scans from the back, so a post due last costs one comparison. The strict comparison
            // keeps equal due times in posting order: with 10, 20, 30 queued, a new 20 passes only
            // the 30 and lands behind the old 20.
            while (it != mTimed.begin() && std::prev(it)->due > due) {
                --it;
            }
            mTimed.insert(it, Timed{due, [receiver, tag] { receiver->onEvent(tag); }});
        }
        mCondition.notify_one();
    }

    void post(std::function<void()> callback) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReady.push_back(std::move(callback));
        }
        mCondition.notify_one();
    }

    void run() {
        pthread_setname_np(pthread_self(), mThreadName.c_str());
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStopping) {
            std::function<void()> callback;
            if (!mReady.empty()) {
                callback = std::move(mReady.front());
                mReady.pop_front();
            } else if (!mTimed.empty() && mTimed.front().due <= Clock::now()) {
                callback = std::move(mTimed.front().callback);
                mTimed.pop_front();
            } else if (!mTimed.empty()) {
                mCondition.wait_until(lock, mTimed.front().due);
                // A timeout, a notify and a spurious wakeup all end here: the next pass checks the
                // flag and both deques afresh.
                continue;
            } else {
                mCondition.wait(lock);
                continue;
            }
            // The callback may itself post, which locks mMutex; holding it here would deadlock.
            lock.unlock();
            callback();
            // Destroys the callback's captures before the mutex is taken again.
            callback = nullptr;
            lock.lock();
        }
    }

    Receiver& mReceiver;
    const std::string mThreadName;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::function<void()>> mReady;  // guarded by mMutex
    std::deque<Timed> mTimed;                  // guarded by mMutex, sorted by due
    bool mStopping = false;                    // guarded by mMutex
    std::thread mThread;
    uint64_t mSyncPosted = 0;
};

}  // namespace zoraudio::bench
