// The library under test: one EventQueue with one attached handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "zoraudio/EventHandler.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio::bench {

class ZorSystem {
  public:
    static constexpr const char* kName = "zoraudio";

    explicit ZorSystem(Receiver& receiver, const std::string& threadName = kLoopThreadName)
        : mQueue(std::make_shared<EventQueue>(threadName)),
          mHandler(std::make_shared<Handler>(receiver)) {
        mHandler->attach(mQueue);
    }
    ~ZorSystem() { mQueue->stop(); }

    void start() { mQueue->start(); }
    void stop() { mQueue->stop(); }

    // One freshly made event per post: the event object is part of what a
    // component pays for every post.
    void postAsync(uint32_t tag) { mHandler->postAsync(makeEvent(tag)); }
    void postDelayed(uint32_t tag, uint32_t delayMs) {
        mHandler->postAsyncDelayed(makeEvent(tag), delayMs);
    }
    void postSync() { mHandler->postSyncAndWait(makeEvent(kSyncTag)); }
    void postUnique(uint32_t tag) {
        auto event = makeEvent(tag);
        event->unique = true;
        mHandler->postAsync(std::move(event));
    }

    // The memory workload: the event objects are made first and counted apart.
    void prepareEvents(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            mPrepared[i] = makeEvent(static_cast<uint32_t>(i));
        }
    }
    void reservePrepared(size_t count) { mPrepared.resize(count); }
    void postPrepared(size_t i) { mHandler->postAsync(std::move(mPrepared[i])); }

    long long queueWakeups() const { return static_cast<long long>(mQueue->getStats().wakeups); }

  private:
    class Handler : public EventHandler {
      public:
        explicit Handler(Receiver& receiver) : mReceiver(receiver) {}
        ZORStatus onEvent(std::shared_ptr<Event> event) override {
            mReceiver.onEvent(event->id);
            return ZOR_OK;
        }

      private:
        Receiver& mReceiver;
    };

    static std::shared_ptr<Event> makeEvent(uint32_t tag) {
        auto event = std::make_shared<Event>();
        event->id = tag;
        return event;
    }

    std::shared_ptr<EventQueue> mQueue;
    std::shared_ptr<Handler> mHandler;
    std::vector<std::shared_ptr<Event>> mPrepared;
};

}  // namespace zoraudio::bench
