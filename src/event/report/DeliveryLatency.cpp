// The latency recorder of the dispatch loop.
#include "event/report/DeliveryLatency.h"

#include <cinttypes>

#include "platform/Log.h"

namespace zoraudio::event {

namespace {

// Records how long each handler ran and checks response plus run against the budget, logging
// overruns at a limited rate. Overruns held back by that rate are logged by a later warning or
// before a reset.
constexpr const char* kTag = "ZOREventQ";

EventQueue::LatencySummary published(const LatencySummary& s) {
    EventQueue::LatencySummary out;
    out.count = s.count;
    out.p50Us = s.p50Us;
    out.p90Us = s.p90Us;
    out.p99Us = s.p99Us;
    out.p999Us = s.p999Us;
    out.maxUs = s.maxUs;
    return out;
}

}  // namespace

void DeliveryLatency::countRun(uint64_t responseUs, uint64_t takenUs, uint64_t endUs) {
    // Unsigned, so endUs must not precede takenUs.
    const uint64_t runUs = endUs - takenUs;
    mRun.record(runUs);
    // Loaded once, so the check and the warning agree even if another thread changes the budget
    // meanwhile.
    const uint32_t budget = mBudgetUs.load(std::memory_order_relaxed);
    // A budget of 0 turns the check off; with 5000, 3000 + 2000 passes and 3000 + 2001 is an
    // overrun.
    if (budget == 0 || responseUs + runUs <= budget) {
        return;
    }
    const uint64_t report = mOverruns.countOverrun(endUs);
    if (report != 0) {
        ZOR_LOGW(kTag,
                 "[%s] %" PRIu64 " event(s) over the budget of %" PRIu32
                 " us since the last report (latest: response %" PRIu64 " us + run %" PRIu64 " us)",
                 mQueueName.c_str(), report, budget, responseUs, runUs);
    }
}

EventQueue::Latency DeliveryLatency::summary() const {
    // The loop may record between these reads, so the parts can differ by a delivery.
    EventQueue::Latency latency;
    latency.response = published(mResponse.summary());
    latency.run = published(mRun.summary());
    latency.overruns = mOverruns.total();
    return latency;
}

void DeliveryLatency::reset() {
    // Must come first, while the held-back count still exists.
    reportHeldBack();
    mResponse.reset();
    mRun.reset();
    mOverruns.reset();
}

void DeliveryLatency::reportHeldBack() {
    const uint64_t heldBack = mOverruns.takeUnreported();
    if (heldBack != 0) {
        ZOR_LOGW(kTag,
                 "[%s] %" PRIu64 " event(s) over the budget of %" PRIu32 " us not reported yet",
                 mQueueName.c_str(), heldBack, mBudgetUs.load(std::memory_order_relaxed));
    }
}

}  // namespace zoraudio::event
