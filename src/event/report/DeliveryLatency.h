// How the dispatch loop counts the latency of its deliveries: the response and run
// histograms, the budget with its overrun warnings, and the run of the latest
// asynchronous delivery, which ends with the clock read of the loop's next pass so
// that counting it costs no read of its own.
//
// Threads: the loop alone records (with plain loads and stores, see
// event/report/LatencyHistogram.h); readers, resets and settings come from any thread and
// never meet the loop on a lock. Posting is not touched by any of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "event/report/LatencyHistogram.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio::event {

class DeliveryLatency {
  public:
    // `queueName` names the queue in the warnings; it outlives this recorder.
    explicit DeliveryLatency(const std::string& queueName) : mQueueName(queueName) {}
    DeliveryLatency(const DeliveryLatency&) = delete;
    DeliveryLatency& operator=(const DeliveryLatency&) = delete;

    // Whether the loop counts this delivery; read once per delivery. The loop only.
    bool recording() const { return mRecording.load(std::memory_order_relaxed); }
    // The loop, when it takes an event out for delivery.
    void recordResponse(uint64_t responseUs) { mResponse.record(responseUs); }
    // The loop, once a handler has run: counts the run from `takenUs` to `endUs` and
    // checks the budget against it and `responseUs`, warning of an overrun as the
    // rate allows.
    void countRun(uint64_t responseUs, uint64_t takenUs, uint64_t endUs);
    // The loop, once the handler of an asynchronous delivery has run: the run ends with
    // the next endDeferredRun().
    void deferRun(uint64_t responseUs, uint64_t takenUs) {
        mDeferred = Deferred{true, responseUs, takenUs};
    }
    // The loop, at its next clock read (each pass, and as it leaves).
    void endDeferredRun(uint64_t nowUs) {
        if (mDeferred.pending) {
            mDeferred.pending = false;
            countRun(mDeferred.responseUs, mDeferred.takenUs, nowUs);
        }
    }

    // Any thread; never blocks.
    EventQueue::Latency summary() const;
    // Reports the overruns held back so far, then forgets everything counted.
    void reset();
    // Logs the overruns that the rate of the warning has held back so far, if any.
    void reportHeldBack();
    void setBudgetUs(uint32_t budgetUs) { mBudgetUs.store(budgetUs, std::memory_order_relaxed); }
    uint32_t budgetUs() const { return mBudgetUs.load(std::memory_order_relaxed); }
    void setRecording(bool enabled) { mRecording.store(enabled, std::memory_order_relaxed); }

  private:
    struct Deferred {
        bool pending = false;
        uint64_t responseUs = 0;
        uint64_t takenUs = 0;
    };

    const std::string& mQueueName;
    LatencyHistogram mResponse;
    LatencyHistogram mRun;
    OverrunReporter mOverruns;
    // Set by any thread, read by the loop for every delivery that ran (relaxed: a
    // setting on its own, ordering nothing).
    std::atomic<uint32_t> mBudgetUs{0};
    // Whether the loop counts latency; set by any thread, read by the loop once per
    // delivery (relaxed, like mBudgetUs).
    std::atomic<bool> mRecording{true};
    Deferred mDeferred;  // the loop's own
};

}  // namespace zoraudio::event
