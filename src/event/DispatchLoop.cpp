// The dispatch loop.
#include "event/DispatchLoop.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/Trace.h"
#include "zoraudio/OS.h"

namespace zoraudio {

namespace event {

thread_local LoopFrame* tLoopFrame = nullptr;

}  // namespace event

namespace {

// The loop, when the audio tag is traced: the pending depth as a counter, then the
// beginning of the delivery's section, "<queue>:<event id>".
void beginDeliveryTrace(const std::string& queueName, const char* depthCounter, size_t depth,
                        const Event* event) {
    platform::traceCounter(depthCounter, static_cast<int32_t>(std::min<size_t>(depth, INT32_MAX)));
    char section[128];
    if (event != nullptr) {
        snprintf(section, sizeof(section), "%s:%" PRIu32, queueName.c_str(), event->id);
    } else {
        snprintf(section, sizeof(section), "%s:-", queueName.c_str());
    }
    platform::traceBegin(section);
}

}  // namespace

ZORStatus EventQueue::threadLoop() {
    Impl::DispatchLoop loop(*this, *impl);
    loop.enterThread();
    loop.run();
    loop.leaveThread();
    return ZOR_OK;
}

ZORStatus EventQueue::threadWrapper(EventQueue& queue) {
    queue.threadLoop();
    return ZOR_OK;
}

EventQueue::Impl::DispatchLoop::DispatchLoop(EventQueue& queue, Impl& state)
    : mQueue(queue), mState(state), mLoop(&queue) {}

void EventQueue::Impl::DispatchLoop::enterThread() {
    QLOGD(platform::kLogDetail, "entering threadLoop of %s", mQueue.getName().c_str());
    OS::SetThreadName(mQueue.getName());
    // Delayed events are due to the microsecond: no timer slack for this thread.
    platform::setTimerSlackNs(1);
    // The remembered priority is in force before the first pass.
    mState.priority.enterThread();
}

void EventQueue::Impl::DispatchLoop::leaveThread() {
    if (mLoop.frame.queueDestroyed) {
        return;
    }
    mState.latency.endDeferredRun(platform::monotonicUs());
    mState.core.pool.flush();
    mState.loopEnded.store(true, std::memory_order_relaxed);  // before the tid is cleared
    mState.priority.leaveThread();
    QLOGD(platform::kLogLifecycle, "exiting threadLoop..");
}

inline void EventQueue::Impl::DispatchLoop::passBegins(uint64_t nowUs) {
    mState.latency.endDeferredRun(nowUs);
}

inline void EventQueue::Impl::DispatchLoop::takenLocked(const Delivery& delivery) {
    const uint64_t responseMs = delivery.responseUs / 1000u;
    if (responseMs > mState.stats.worstResponseMs.load(std::memory_order_relaxed)) {
        mState.stats.worstResponseMs.store(responseMs, std::memory_order_relaxed);
    }
    Impl::add(mState.stats.responseSumMs, responseMs);
}

inline bool EventQueue::Impl::DispatchLoop::spinForPost(uint64_t waitUs) const {
    const event::SystemQueueCore& queueCore = mState.core;
    const uint64_t untilUs = platform::monotonicUs() + waitUs;
    for (uint32_t round = 1;; ++round) {
        if (queueCore.inbox.hasNodes() || queueCore.channelsHavePublished() ||
            queueCore.stopRequested.load(std::memory_order_relaxed)) {
            return true;
        }
        if (round % 32 == 0 && platform::monotonicUs() >= untilUs) {
            return false;
        }
        platform::cpuRelax();
    }
}

inline void EventQueue::Impl::DispatchLoop::wokeUp() {
    Impl::add(mState.stats.wakeups, 1);
}

inline void EventQueue::Impl::DispatchLoop::beginRun(const Delivery& delivery,
                                                     const Event* delivered) {
    mWatched = delivered != nullptr &&
               mState.stall.beginDelivery(delivered->id, delivery.priority, delivery.takenUs);
    mRecording = mState.latency.recording();
    if (mRecording) {
        mState.latency.recordResponse(delivery.responseUs);
    }
    mTracing = platform::traceEnabled();
    if (mTracing) {
        beginDeliveryTrace(mQueue.getName(), mState.depthCounterName.c_str(), delivery.depth,
                           delivered);
    }
}

inline void EventQueue::Impl::DispatchLoop::handlerReturned() const {
    if (mTracing) {
        platform::traceEnd();
    }
}

// The first hook after the handler that only runs while the queue stands: the watched
// delivery ends here.
inline void EventQueue::Impl::DispatchLoop::countRun(const Delivery& delivery, bool ran) {
    if (mWatched) {
        mState.stall.endDelivery();
    }
    if (!mRecording || !ran) {
        return;
    }
    if (delivery.waiter != nullptr) {
        mState.latency.countRun(delivery.responseUs, delivery.takenUs, platform::monotonicUs());
    } else {
        mState.latency.deferRun(delivery.responseUs, delivery.takenUs);
    }
}

// After the hooks, which the core's loop inlines.
void EventQueue::Impl::DispatchLoop::run() {
    mState.core.runLoop(mLoop, *this);
}

}  // namespace zoraudio
