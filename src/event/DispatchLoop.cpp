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

using event::kQueueTag;

constexpr uint64_t kMaxWaitUs = 1000000;  // the loop wakes at least once a second
// When posts have been arriving less than kDenseGapUs apart, the loop watches for the
// next one for up to kSpinUs before it sleeps, and under such a stream it is never
// woken through the kernel. At an audio cadence (a buffer every few milliseconds)
// it sleeps at once.
constexpr uint64_t kDenseGapUs = 50;
constexpr uint64_t kSpinUs = 50;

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
    : mQueue(queue), mState(state), mFrame{&queue, false}, mOuterFrame(event::tLoopFrame) {
    event::tLoopFrame = &mFrame;
}

EventQueue::Impl::DispatchLoop::~DispatchLoop() {
    event::tLoopFrame = mOuterFrame;
}

void EventQueue::Impl::DispatchLoop::enterThread() {
    QLOGD(platform::kLogDetail, "entering threadLoop of %s", mQueue.getName().c_str());
    OS::SetThreadName(mQueue.getName());
    // Delayed events are due to the microsecond: no timer slack for this thread.
    platform::setTimerSlackNs(1);
    // The remembered priority is in force before the first pass.
    mState.priority.enterThread();
}

void EventQueue::Impl::DispatchLoop::run() {
    while (!mState.stopRequested.load(std::memory_order_acquire)) {
        Delivery delivery;
        if (!takeDueNode(delivery)) {
            continue;  // it idled
        }
        deliver(delivery);
        if (mFrame.queueDestroyed) {
            return;  // the handler dropped the last reference to this queue
        }
        delivery.handler.reset();
        delivery.handlerRef.reset();
        delivery.event.reset();
        if (mFrame.queueDestroyed) {
            return;  // that handler or event held the last reference to this queue
        }
    }
}

void EventQueue::Impl::DispatchLoop::leaveThread() {
    if (mFrame.queueDestroyed) {
        return;
    }
    mState.latency.endDeferredRun(platform::monotonicUs());
    mState.pool.flush();
    mState.loopEnded.store(true, std::memory_order_relaxed);  // before the tid is cleared
    mState.priority.leaveThread();
    QLOGD(platform::kLogLifecycle, "exiting threadLoop..");
}

bool EventQueue::Impl::DispatchLoop::takeDueNode(Delivery& delivery) {
    // Read before the lock: when the front node is due by then, it is the node to take
    // whatever the time is now, and the clock stays out of the locked section.
    uint64_t nowUs = platform::monotonicUs();
    mState.latency.endDeferredRun(nowUs);
    Idle next;
    {
        platform::MutexLock lock(mState.queueLock, platform::kSpinFirst);
        if (mState.mergeInboxLocked()) {
            mDense = nowUs - mLastArrivalUs < kDenseGapUs;
            mLastArrivalUs = nowUs;
        }
        event::Node* previous = nullptr;
        uint64_t waitUs = kMaxWaitUs;
        event::Node* const due = firstDueLocked(nowUs, previous, waitUs);
        if (due != nullptr) {
            mSpun = false;
            takeLocked(previous, due, nowUs, delivery);
            return true;
        }
        next = prepareIdleLocked(waitUs);
    }
    idle(next);
    return false;
}

event::Node* EventQueue::Impl::DispatchLoop::firstDueLocked(uint64_t& nowUs, event::Node*& previous,
                                                            uint64_t& waitUs) {
    if (mState.pending.empty()) {
        return nullptr;
    }
    if (mState.pending.front()->dueTimeUs > nowUs) {
        nowUs = platform::monotonicUs();
    }
    for (event::Node* node = mState.pending.front(); node != nullptr; node = node->next) {
        if (node->dueTimeUs <= nowUs) {
            return node;
        }
        waitUs = std::min(waitUs, node->dueTimeUs - nowUs);
        previous = node;
    }
    return nullptr;
}

void EventQueue::Impl::DispatchLoop::takeLocked(event::Node* previous, event::Node* node,
                                                uint64_t nowUs, Delivery& delivery) {
    mState.pending.unlink(previous, node);  // while it still holds its event
    delivery.event = std::move(node->event);
    delivery.handlerRef = std::move(node->handler);
    delivery.waiter = node->waiter;
    node->waiter = nullptr;
    delivery.takenUs = nowUs;
    delivery.responseUs = nowUs - node->dueTimeUs;
    mState.pool.recycleBatched(node);
    delivery.depth = mState.pending.size();
    const uint64_t responseMs = delivery.responseUs / 1000u;
    if (responseMs > mState.stats.worstResponseMs.load(std::memory_order_relaxed)) {
        mState.stats.worstResponseMs.store(responseMs, std::memory_order_relaxed);
    }
    Impl::add(mState.stats.responseSumMs, responseMs);
}

EventQueue::Impl::DispatchLoop::Idle EventQueue::Impl::DispatchLoop::prepareIdleLocked(
    uint64_t waitUs) {
    mState.pool.flush();  // posters may need the nodes while the loop idles
    Idle next;
    next.waitUs = waitUs;
    if (mDense && !mSpun) {
        next.kind = Idle::Kind::kSpin;
        return next;
    }
    if (mState.stopRequested.load(std::memory_order_relaxed)) {
        next.kind = Idle::Kind::kStop;
        return next;
    }
    next.seq = mState.inbox.wakeSeq();
    if (!mState.inbox.trySleep()) {
        return next;  // a post came in: take it
    }
    next.kind = Idle::Kind::kSleep;
    return next;
}

void EventQueue::Impl::DispatchLoop::idle(const Idle& next) {
    switch (next.kind) {
        case Idle::Kind::kStop:
        case Idle::Kind::kRetry:
            return;
        case Idle::Kind::kSpin:
            mSpun = true;
            if (spinForPost(next.waitUs)) {
                // A post that the spin catches stands for a wait that a post ended.
                Impl::add(mState.stats.wakeups, 1);
            }
            return;
        case Idle::Kind::kSleep:
            mState.inbox.sleep(next.seq, next.waitUs);
            Impl::add(mState.stats.wakeups, 1);
            mSpun = false;
            mDense = false;
            return;
    }
}

bool EventQueue::Impl::DispatchLoop::spinForPost(uint64_t waitUs) const {
    const uint64_t untilUs = platform::monotonicUs() + std::min(waitUs, kSpinUs);
    for (uint32_t round = 1;; ++round) {
        if (mState.inbox.hasNodes() || mState.stopRequested.load(std::memory_order_relaxed)) {
            return true;
        }
        if (round % 32 == 0 && platform::monotonicUs() >= untilUs) {
            return false;
        }
        platform::cpuRelax();
    }
}

void EventQueue::Impl::DispatchLoop::deliver(Delivery& delivery) {
    if (delivery.waiter != nullptr) {
        delivery.waiter->markTaken();
    }
    Event* const delivered = delivery.event.get();
    const bool recording = mState.latency.recording();
    if (recording) {
        mState.latency.recordResponse(delivery.responseUs);
    }
    const bool tracing = platform::traceEnabled();
    if (tracing) {
        beginDeliveryTrace(mQueue.getName(), mState.depthCounterName.c_str(), delivery.depth,
                           delivered);
    }
    delivery.handler = delivery.handlerRef.lock();
    const bool runs = delivery.handler && delivered != nullptr;
    if (!delivery.handler) {
        ZOR_LOGW(kQueueTag, "Handler has expired !");
    } else if (delivered == nullptr) {
        ZOR_LOGE(kQueueTag, "invalid event !");
    } else if (delivery.waiter != nullptr) {
        delivery.handler->onEvent(delivery.event);
    } else {
        delivery.handler->onEvent(std::move(delivery.event));
    }
    if (tracing) {
        platform::traceEnd();
    }
    // A synchronous poster finds its run counted when it is released; not counted
    // when the handler has just destroyed this queue.
    if (recording && runs && !mFrame.queueDestroyed) {
        if (delivery.waiter != nullptr) {
            mState.latency.countRun(delivery.responseUs, delivery.takenUs, platform::monotonicUs());
        } else {
            mState.latency.deferRun(delivery.responseUs, delivery.takenUs);
        }
    }
    // The waiter belongs to the poster, so it is released even when the handler has
    // just destroyed this queue.
    if (delivery.waiter != nullptr) {
        delivery.waiter->settleDelivered(runs, delivered);
    }
}

}  // namespace zoraudio
