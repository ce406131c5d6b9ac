// The event queue: construction and destruction, starting and stopping its thread,
// and the accessors and settings. Posting, the loop and the report have rooms of
// their own (see event/QueueState.h).
#include "zoraudio/EventQueue.h"

#include <optional>

#include "event/QueueState.h"
#include "event/report/StatsSummary.h"
#include "event/watch/WaitCycle.h"
#include "platform/Clock.h"
#include "platform/Spin.h"

namespace zoraudio {

using event::kQueueTag;

EventQueue::EventQueue(const std::string& queueName) : name(queueName), impl(new Impl(name)) {}

EventQueue::~EventQueue() {
    Impl& d = *impl;
    // First of all, so that the stall watchdog reads nothing of a queue that goes.
    d.stall.unwatch();
    // Joining the thread is a wait on this queue: on another queue's thread it is
    // recorded for the whole destruction, so that a synchronous post (or a drain, a
    // stop) of this queue's thread that would close a cycle with it is refused. When
    // this queue's thread already waits on that one, the refusal is logged and the join
    // below still waits: the thread must end before the queue may go.
    // Nobody else uses the queue now: its state stays as read.
    const bool onOwnThread = event::onLoopThreadOf(this);
    const State stateAtEnd = getState();
    std::optional<event::QueueWait> join;
    if (!onOwnThread && stateAtEnd != STOPPED) {
        join.emplace(*this, "~EventQueue: join");
    }
    if (stateAtEnd == RUNNING) {
        ZOR_LOGW(kQueueTag, "Event-thread found running. Force stopping it now..");
        if (onOwnThread || !join->admitted()) {
            // Its own thread cannot join itself, nor this one a thread that waits on
            // it before it ends: it is only asked to stop, and let go or joined below.
            {
                platform::MutexLock lock(d.core.queueLock);
                d.state = STOPPING;
                d.core.stopRequested.store(true, std::memory_order_release);
            }
            if (!onOwnThread) {
                d.core.inbox.wakeLoop();
            }
        } else {
            stop();
        }
    }
    d.latency.reportHeldBack();
    std::shared_ptr<platform::Thread> thread;
    {
        platform::MutexLock lock(d.core.queueLock);
        thread = std::move(d.thread);
    }
    if (thread && thread->joinable()) {
        if (thread->id() == platform::ThreadId::current()) {
            // The last reference went on the queue's own thread: it cannot join
            // itself, so it is let go and told to leave without touching us
            // (below). The thread stops being this queue's at once.
            QLOGD(platform::kLogLifecycle,
                  "[%s] destroyed on its own thread: the thread is let go and ends when the "
                  "current event returns",
                  name.c_str());
            thread->detach();
        } else {
            // A stop() was refused (on the queue's own thread, or on one that this
            // queue's thread waited on); the thread ends after its current pass.
            thread->join();
        }
    }
    // On its own thread the loop is told to leave without touching the queue; pending
    // events are dropped undelivered, their synchronous posters first; then nobody may
    // still be inside: a timed-out poster looking for its event, or a poster that is
    // waking the loop.
    d.core.shutDown(this);
}

const std::string& EventQueue::getName() const {
    return name;
}

EventQueue::State EventQueue::getState() const {
    platform::MutexLock lock(impl->core.queueLock);
    return impl->state;
}

EventQueue::Stats EventQueue::getStats() const {
    Stats stats;
    stats.startTimeUs = impl->stats.startTimeUs.load(std::memory_order_relaxed);
    stats.eventsPosted = impl->core.postsCounted();
    stats.wakeups = impl->stats.wakeups.load(std::memory_order_relaxed);
    stats.responseSumMs = impl->stats.responseSumMs.load(std::memory_order_relaxed);
    stats.worstResponseMs = impl->stats.worstResponseMs.load(std::memory_order_relaxed);
    return stats;
}

ZORStatus EventQueue::setThreadPriority(int32_t nice) {
    return impl->priority.setNice(nice);
}

ZORStatus EventQueue::setRealtimePriority(uint32_t fifoPriority) {
    return impl->priority.setRealtime(fifoPriority);
}

pid_t EventQueue::getThreadId() const {
    return impl->priority.tid();
}

size_t EventQueue::getPendingCount() const {
    Impl& d = *impl;
    platform::MutexLock lock(d.core.queueLock);
    d.core.states.takeInLocked();
    return d.core.states.pendingList().size();
}

EventQueue::Latency EventQueue::getLatency() const {
    return impl->latency.summary();
}

void EventQueue::resetLatency() {
    impl->latency.reset();
}

void EventQueue::setLatencyRecording(bool enabled) {
    impl->latency.setRecording(enabled);
}

void EventQueue::setBudgetUs(uint32_t budgetUs) {
    impl->latency.setBudgetUs(budgetUs);
}

void EventQueue::setStallTimeoutMs(uint32_t timeoutMs) {
    impl->stall.setTimeoutMs(timeoutMs);
}

namespace {

void loopEntry(void* queue) {
    EventQueue::threadWrapper(*static_cast<EventQueue*>(queue));
}

}  // namespace

ZORStatus EventQueue::start() {
    Impl& d = *impl;
    platform::MutexLock lock(d.core.queueLock);
    if (d.state != STOPPED) {
        ZOR_LOGE(kQueueTag, "start: Thread seems to be already started");
        return ZOR_WRONG_STATE;
    }
    d.core.stopRequested.store(false, std::memory_order_relaxed);
    d.loopEnded.store(false, std::memory_order_relaxed);
    QLOGD(platform::kLogDetail, "start: Creating thread for %s", name.c_str());
    // The lock is held while the thread is created, so its first pass begins only
    // once start() has finished.
    int error = 0;
    std::shared_ptr<platform::Thread> thread = platform::Thread::create(loopEntry, this, error);
    if (!thread) {
        ZOR_LOGE(kQueueTag, "start: cannot create the thread for %s (error %d)", name.c_str(),
                 error);
        return ZOR_FAILURE;
    }
    d.stats.startTimeUs.store(platform::wallClockUs(), std::memory_order_relaxed);
    d.loopThreadId = thread->id();
    d.thread = std::move(thread);
    d.state = RUNNING;
    return ZOR_OK;
}

ZORStatus EventQueue::stop() {
    Impl& d = *impl;
    // The join, or the wait for another stop() that joins, is a wait on this queue: on
    // another queue's thread it is recorded for the cycle check, and refused (logged with
    // both names) when this queue's thread waits, directly or through further queues, on
    // that one: the thread could never end. Refused, the call only asks the thread to
    // stop, as on the queue's own thread.
    std::optional<event::QueueWait> join;
    if (!event::onLoopThreadOf(this)) {
        join.emplace(*this, "stop: join");
    }
    const bool mayWait = !join || join->admitted();
    std::shared_ptr<platform::Thread> thread;
    bool ownThread = false;
    bool requested = false;  // this call asked the loop to stop
    {
        platform::MutexLock lock(d.core.queueLock);
        ownThread = d.loopThreadId == platform::ThreadId::current();
        if (d.state == RUNNING) {
            d.state = STOPPING;
            d.core.stopRequested.store(true, std::memory_order_release);
            d.joining = !ownThread && mayWait;
            requested = true;
        } else if (d.state == STOPPED || ownThread) {
            lock.unlock();
            if (ownThread) {
                ZOR_LOGE(kQueueTag, "BUG: thread %s is attempting to join itself !!", name.c_str());
                return ZOR_FAILURE;
            }
            QLOGD(platform::kLogDetail, "stop: thread is already being stopped");
            return ZOR_OK;
        } else if (!mayWait) {
            return ZOR_FAILURE;  // STOPPING: it ends after its pass; another call joins it
        } else if (d.joining) {
            // Another stop() is joining the thread: done once it has.
            QLOGD(platform::kLogDetail, "stop: thread is already being stopped");
            while (d.state == STOPPING) {
                d.stopCondition.wait(lock);
            }
            return ZOR_OK;
        } else {
            // A stop() on the queue's own thread was refused and nobody joined that
            // thread: this call does.
            d.joining = true;
        }
        thread = d.thread;
    }

    if (requested) {
        if (platform::debugEnabled(platform::kModuleEventQueue, platform::kLogLifecycle)) {
            char summary[event::kStatsSummaryBytes] = {};  // on the stack: stop() never allocates
            event::formatStatsSummary(getStats(), summary, sizeof(summary));
            QLOGD(platform::kLogLifecycle, "[%s] Stats : %s", name.c_str(), summary);
        }
        QLOGD(platform::kLogDetail, "Requesting stop and waking up !");
        d.core.inbox.wakeLoop();
    }
    if (ownThread) {
        ZOR_LOGE(kQueueTag, "BUG: thread %s is attempting to join itself !!", name.c_str());
        return ZOR_FAILURE;
    }
    if (!mayWait) {
        return ZOR_FAILURE;  // refused above; the thread ends after its pass
    }
    if (thread->joinable()) {
        thread->join();
    }
    // The loop has counted its last overrun: none of them stays unreported.
    d.latency.reportHeldBack();

    platform::MutexLock lock(d.core.queueLock);
    d.thread.reset();
    d.loopThreadId = platform::ThreadId();
    d.state = STOPPED;
    d.joining = false;
    d.stopCondition.broadcast();
    return ZOR_OK;
}

}  // namespace zoraudio
