// Handlers and events for the event-queue tests: a handler that records what it
// receives and can hold the queue's thread on a gate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "zoraudio/EventHandler.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio::test {

inline std::shared_ptr<Event> makeEvent(uint32_t id, int32_t priority = 0, bool unique = false) {
    auto event = std::make_shared<Event>();
    event->id = id;
    event->priority = priority;
    event->unique = unique;
    return event;
}

// Records the ids it receives, in order. An optional hook runs inside onEvent
// (on the queue's thread) before the id is recorded.
class RecordingHandler : public EventHandler {
  public:
    using Hook = std::function<void(RecordingHandler&, const std::shared_ptr<Event>&)>;

    explicit RecordingHandler(Hook hook = nullptr) : mHook(std::move(hook)) {}

    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        if (mHook) {
            mHook(*this, event);
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mIds.push_back(event->id);
        return ZOR_OK;
    }

    std::vector<uint32_t> ids() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mIds;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mIds.size();
    }
    bool waitForCount(size_t n) const {
        return waitUntil([&] { return count() >= n; });
    }
    std::shared_ptr<EventQueue> attachedQueue() const { return queue; }
    void dropQueue() { queue.reset(); }

  private:
    Hook mHook;
    mutable std::mutex mMutex;
    std::vector<uint32_t> mIds;
};

// Holds the queue's thread inside onEvent until released, so posts pile up.
class BlockingHandler : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event>) override {
        mEntered.open();
        mRelease.wait(std::chrono::seconds(30));
        return ZOR_OK;
    }
    // Posts the blocking event and waits until the queue's thread holds it.
    bool block() { return postAsync(makeEvent(0xB10C, INT32_MAX)) == ZOR_OK && mEntered.wait(); }
    void release() { mRelease.open(); }

  private:
    Gate mEntered;
    Gate mRelease;
};

}  // namespace zoraudio::test
