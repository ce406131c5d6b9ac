// The library under test: one EventQueue with one attached handler, and for the
// real-time workloads a RealtimePoster into it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "zoraudio/EventHandler.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/RealtimePoster.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::bench {

class ZorSystem {
  public:
    static constexpr const char* kName = "zoraudio";

    explicit ZorSystem(Receiver& receiver, const std::string& threadName = kLoopThreadName)
        : mQueue(std::make_shared<EventQueue>(threadName)),
          mHandler(std::make_shared<Handler>(receiver)) {
        mHandler->attach(mQueue);
        // ZORAUDIO_BENCH_STALL_MS=N measures the queue with the stall watchdog on.
        if (const char* stallMs = std::getenv("ZORAUDIO_BENCH_STALL_MS")) {
            mQueue->setStallTimeoutMs(static_cast<uint32_t>(std::strtoul(stallMs, nullptr, 10)));
        }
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
    void postAt(uint32_t tag, uint64_t dueUs) { mHandler->postAt(makeEvent(tag), dueUs); }
    void postSync() { mHandler->postSyncAndWait(makeEvent(kSyncTag)); }

    // The real-time workloads: a poster with room for `capacity` events and `events`
    // events for it, ids 0 to events - 1, made here, where allocating is allowed.
    // Returns false when the library gives no poster.
    bool openRealtimePoster(size_t capacity, size_t events) {
        mPoster = mHandler->makeRealtimePoster(capacity);
        if (mPoster == nullptr) {
            return false;
        }
        mRealtimeEvents.resize(events);
        for (size_t i = 0; i < events; ++i) {
            mRealtimeEvents[i] = makeEvent(static_cast<uint32_t>(i));
        }
        return true;
    }
    // One thread at a time: posts the prepared event `index` (again, once delivered).
    ZORStatus postRealtime(size_t index) { return mPoster->post(mRealtimeEvents[index]); }
    uint64_t realtimeRefused() const { return mPoster->refusedCount(); }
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
    // The prepared event `i`, which this system keeps: the post allocates nothing, and
    // the delivery drops a reference, not the event.
    void postKept(size_t i) { mHandler->postAsync(mPrepared[i]); }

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
    // Destroyed before the handler and the queue, which the poster may outlive anyway.
    std::unique_ptr<RealtimePoster> mPoster;
    std::vector<std::shared_ptr<Event>> mRealtimeEvents;
};

}  // namespace zoraudio::bench
