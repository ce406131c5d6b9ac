// Android libutils: a Looper polled by its own thread, one MessageHandler.
// The Looper keeps its messages in a vector sorted by due time: every send scans
// it from the front and every delivery removes its first element, so its cost per
// event grows with the queue depth. The throughput workloads therefore feed it
// through a window of kWindow events in flight, and the memory workload fills it
// to kMemoryDepth events instead of the full count.
#pragma once

#include <utils/Looper.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "Harness.h"

namespace zoraudio::bench {

class LooperSystem {
  public:
    static constexpr const char* kName = "looper";
    static constexpr int64_t kWindow = 1000;
    static constexpr size_t kMemoryDepth = 20000;

    explicit LooperSystem(Receiver& receiver, std::string threadName = kLoopThreadName)
        : mLooper(new android::Looper(false)),
          mHandler(new Handler(receiver)),
          mThreadName(std::move(threadName)) {}
    ~LooperSystem() { stop(); }

    void start() {
        mStop.store(false, std::memory_order_relaxed);
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), mThreadName.c_str());
            while (!mStop.load(std::memory_order_acquire)) {
                mLooper->pollOnce(-1);
            }
        });
    }
    void stop() {
        if (mThread.joinable()) {
            mStop.store(true, std::memory_order_release);
            mLooper->wake();
            mThread.join();
        }
    }

    void postAsync(uint32_t tag) { mLooper->sendMessage(mHandler, android::Message(int(tag))); }
    void postDelayed(uint32_t tag, uint32_t delayMs) {
        mLooper->sendMessageDelayed(ms2ns(delayMs), mHandler, android::Message(int(tag)));
    }
    // Absolute: the uptime of sendMessageAtTime() is CLOCK_MONOTONIC in nanoseconds.
    void postAt(uint32_t tag, uint64_t dueUs) {
        mLooper->sendMessageAtTime(static_cast<nsecs_t>(dueUs) * 1000, mHandler,
                                   android::Message(int(tag)));
    }
    void postSync() {
        const uint64_t count = ++mSyncPosted;
        mLooper->sendMessage(mHandler, android::Message(int(kSyncTag)));
        mHandler->receiver.syncDone.waitFor(count);
    }

    void reservePrepared(size_t) {}
    void prepareEvents(size_t) {}  // the message lives inside the queue's envelope
    void postPrepared(size_t i) { postAsync(static_cast<uint32_t>(i)); }
    void postKept(size_t i) { postPrepared(i); }

    long long queueWakeups() const { return -1; }

  private:
    struct Handler : android::MessageHandler {
        explicit Handler(Receiver& r) : receiver(r) {}
        void handleMessage(const android::Message& message) override {
            if (static_cast<uint32_t>(message.what) == kSyncTag) {
                receiver.syncDone.signal();
            } else {
                receiver.onEvent(static_cast<uint32_t>(message.what));
            }
        }
        Receiver& receiver;
    };

    android::sp<android::Looper> mLooper;
    android::sp<Handler> mHandler;
    const std::string mThreadName;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    uint64_t mSyncPosted = 0;
};

}  // namespace zoraudio::bench
