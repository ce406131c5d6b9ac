// The event queue: posting, the dispatch loop on the queue's own thread, and
// starting and stopping that thread.
//
// Locks: `queueLock` guards the pending list, the state, the thread and its id;
// the counters are atomics written under it. `syncLock` guards the done flags of
// synchronously posted events. The two are never held together, and neither is
// held while a handler runs or while a reference to a handler or event is dropped.
//
// Clocks: due times, the loop's wait and response times are measured on the
// monotonic clock, so stepping the time of day neither holds nor hurries events;
// the start time that the statistics show is wall-clock time.
#include "zoraudio/EventQueue.h"

#include <algorithm>
#include <atomic>

#include "event/NodeList.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "zoraudio/OS.h"

namespace zoraudio {

namespace {

constexpr const char* kTag = "ZOREventQ";
constexpr uint64_t kMaxWaitUs = 1000000;  // the loop wakes at least once a second
// After a delivery that leaves the list empty, the loop watches for the next post this
// long before it goes to sleep: under a stream of posts it is then never woken through
// the kernel. An idle queue does not spin.
constexpr uint64_t kSpinUs = 50;

#define QLOGD(level, ...) ZOR_LOGD(platform::kModuleEventQueue, level, kTag, __VA_ARGS__)

// The dispatch loop's own record, on the loop thread's stack. When the last
// reference to a queue goes on the queue's own thread (inside onEvent, or when
// the loop drops a handler or event that owned the queue), the destructor marks
// it and the loop leaves without touching the freed queue.
struct LoopFrame {
    const EventQueue* queue;
    bool queueDestroyed;
};
thread_local LoopFrame* tLoopFrame = nullptr;

}  // namespace

// Hidden: nothing of it belongs to the library's exported interface. The padding
// that the analyzer reports is the cache-line alignment of the counters, on purpose.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct __attribute__((visibility("hidden"))) EventQueue::Impl {
    // Counters of Stats. Written only under queueLock (a relaxed load and store, no
    // read-modify-write needed) and read by getStats() without it; relaxed ordering
    // is enough since each value is a snapshot on its own.
    // eventsPosted, written by posters, sits on a cache line of its own, apart from
    // what the loop writes for every delivery.
    struct Counters {
        alignas(64) std::atomic<uint64_t> eventsPosted{0};
        alignas(64) std::atomic<uint64_t> startTimeUs{0};
        std::atomic<uint64_t> wakeups{0};
        std::atomic<uint64_t> responseSumMs{0};
        std::atomic<uint64_t> worstResponseMs{0};
    };

    // With queueLock held (through `lock`) and the list empty: releases the lock and
    // watches briefly for a post or a stop request; takes the lock again and says
    // whether the loop has something to do.
    bool spinForPostLocked(platform::MutexLock& lock, uint64_t waitUs) NO_THREAD_SAFETY_ANALYSIS;

    static void add(std::atomic<uint64_t>& counter, uint64_t amount) {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

    platform::Mutex queueLock;
    event::NodeList pending GUARDED_BY(queueLock);
    platform::Condition queueCondition;
    platform::Mutex syncLock;  // guards Event::done of synchronous posts
    platform::Condition syncCondition;
    std::shared_ptr<platform::Thread> thread GUARDED_BY(queueLock);
    State state GUARDED_BY(queueLock) = STOPPED;
    platform::ThreadId loopThreadId GUARDED_BY(queueLock);
    Counters stats;
    // Set by stop() (release, under queueLock) and read by the loop without the
    // lock (acquire), before the first pass and after every pass.
    std::atomic<bool> stopRequested{false};
};

EventQueue::EventQueue(const std::string& queueName) : name(queueName), impl(new Impl()) {}

EventQueue::~EventQueue() {
    if (getState() == RUNNING) {
        ZOR_LOGW(kTag, "Event-thread found running. Force stopping it now..");
        stop();
    }
    std::shared_ptr<platform::Thread> thread;
    {
        platform::MutexLock lock(impl->queueLock);
        thread = std::move(impl->thread);
    }
    if (thread && thread->joinable()) {
        if (thread->id() == platform::ThreadId::current()) {
            // The last reference went on the queue's own thread: it cannot join
            // itself, so it is let go and told to leave without touching us.
            thread->detach();
            if (tLoopFrame != nullptr && tLoopFrame->queue == this) {
                tLoopFrame->queueDestroyed = true;
            }
        } else {
            // A stop() was refused on the queue's own thread; that thread ends
            // after its current pass.
            thread->join();
        }
    }
    // The pending nodes, with their event and handler references, go with impl.
}

const std::string& EventQueue::getName() const {
    return name;
}

EventQueue::State EventQueue::getState() const {
    platform::MutexLock lock(impl->queueLock);
    return impl->state;
}

EventQueue::Stats EventQueue::getStats() const {
    Stats stats;
    stats.startTimeUs = impl->stats.startTimeUs.load(std::memory_order_relaxed);
    stats.eventsPosted = impl->stats.eventsPosted.load(std::memory_order_relaxed);
    stats.wakeups = impl->stats.wakeups.load(std::memory_order_relaxed);
    stats.responseSumMs = impl->stats.responseSumMs.load(std::memory_order_relaxed);
    stats.worstResponseMs = impl->stats.worstResponseMs.load(std::memory_order_relaxed);
    return stats;
}

ZORStatus EventQueue::postEvent(std::shared_ptr<Event> event,
                                const std::shared_ptr<EventHandler>& handler, bool sync,
                                uint32_t delayMs) {
    return enqueue(std::move(event), handler, sync, delayMs);
}

ZORStatus EventQueue::enqueue(std::shared_ptr<Event> event, std::weak_ptr<EventHandler> handler,
                              bool sync, uint32_t delayMs) {
    Impl& d = *impl;
    // A synchronous poster waits on the event after the node has been delivered
    // and dropped, so it keeps a reference of its own.
    std::shared_ptr<Event> waitFor = sync ? event : nullptr;
    const uint64_t dueTimeUs = platform::monotonicUs() + uint64_t{delayMs} * 1000u;
    {
        platform::MutexLock lock(d.queueLock, platform::kSpinFirst);
        Impl::add(d.stats.eventsPosted, 1);

        if (sync && platform::ThreadId::current() == d.loopThreadId) {
            lock.unlock();
            ZOR_LOGE(kTag, "postEvent: synchronous post on the own thread of %s refused!",
                     name.c_str());
            return ZOR_FAILURE;
        }

        if (!sync && event && event->unique && !d.pending.empty()) {
            const uint32_t id = event->id;
            for (event::Node* node = d.pending.front(); node != nullptr; node = node->next) {
                if (node->event && node->event->id == id) {
                    return ZOR_OK;  // dropped as a duplicate; nothing logged, nobody woken
                }
            }
        }

        event::Node* node = d.pending.allocate();
        if (node == nullptr) {
            lock.unlock();
            ZOR_LOGE(kTag, "postEvent: out of memory, event dropped on %s", name.c_str());
            return ZOR_OK;
        }
        node->priority = event ? event->priority : 0;
        node->event = std::move(event);
        node->handler = std::move(handler);
        node->sync = sync;
        node->dueTimeUs = dueTimeUs;

        // From the back toward the front, past every node of lower priority.
        event::Node* position = d.pending.back();
        while (position != nullptr && node->priority > position->priority) {
            position = position->prev;
        }
        d.pending.insertAfter(position, node);

        // Woken under the lock: once it is released, the queue may be gone (a handler
        // may drop the last reference to it as soon as this event is delivered).
        d.queueCondition.signal();
    }

    if (waitFor) {
        platform::MutexLock lock(d.syncLock);
        while (!waitFor->done) {
            d.syncCondition.wait(lock);
        }
    }
    return ZOR_OK;
}

ZORStatus EventQueue::threadWrapper(EventQueue& queue) {
    queue.threadLoop();
    return ZOR_OK;
}

// Spins for at most kSpinUs, and no longer than `waitUs`. Every post counts in
// eventsPosted, so a change of that counter is the sign of a post; relaxed loads are
// enough, since the list itself is read under the lock afterwards.
bool EventQueue::Impl::spinForPostLocked(platform::MutexLock& lock, uint64_t waitUs) {
    const uint64_t seen = stats.eventsPosted.load(std::memory_order_relaxed);
    lock.unlock();
    const uint64_t untilUs = platform::monotonicUs() + std::min(waitUs, kSpinUs);
    bool stop = false;
    for (uint32_t round = 1; stats.eventsPosted.load(std::memory_order_relaxed) == seen; ++round) {
        stop = stopRequested.load(std::memory_order_relaxed);
        if (stop || (round % 32 == 0 && platform::monotonicUs() >= untilUs)) {
            break;
        }
        platform::cpuRelax();
    }
    lock.lock(platform::kSpinFirst);  // a poster that was just seen holds it briefly
    return stop || !pending.empty();
}

ZORStatus EventQueue::threadLoop() {
    LoopFrame frame{this, false};
    LoopFrame* const outerFrame = tLoopFrame;
    tLoopFrame = &frame;

    Impl& d = *impl;
    QLOGD(platform::kLogDetail, "entering threadLoop of %s", name.c_str());
    OS::SetThreadName(name);
    // Delayed events are due to the microsecond: no timer slack for this thread.
    platform::setTimerSlackNs(1);

    uint64_t waitUs = kMaxWaitUs;
    bool busy = false;  // the previous pass delivered an event
    while (!d.stopRequested.load(std::memory_order_acquire)) {
        std::shared_ptr<Event> event;
        std::weak_ptr<EventHandler> handlerRef;
        bool sync = false;
        // Read before the lock: when the front node is due by then, it is the node to
        // take whatever the time is now, and the clock stays out of the locked section.
        uint64_t nowUs = platform::monotonicUs();
        {
            platform::MutexLock lock(d.queueLock, platform::kSpinFirst);
            event::Node* chosen = nullptr;
            if (!d.pending.empty()) {
                if (d.pending.front()->dueTimeUs > nowUs) {
                    nowUs = platform::monotonicUs();
                }
                for (event::Node* node = d.pending.front(); node != nullptr; node = node->next) {
                    if (node->dueTimeUs <= nowUs) {
                        chosen = node;
                        break;
                    }
                    waitUs = std::min(waitUs, node->dueTimeUs - nowUs);
                }
            }
            if (chosen == nullptr) {
                // A post that the spin catches stands for a wait that a post ended.
                if (!(busy && d.pending.empty() && d.spinForPostLocked(lock, waitUs))) {
                    d.queueCondition.waitForUs(lock, waitUs);
                }
                Impl::add(d.stats.wakeups, 1);
                waitUs = kMaxWaitUs;
                busy = false;
                continue;
            }
            busy = true;
            event = std::move(chosen->event);
            handlerRef = std::move(chosen->handler);
            sync = chosen->sync;
            const uint64_t responseMs = (nowUs - chosen->dueTimeUs) / 1000u;
            d.pending.remove(chosen);
            if (responseMs > d.stats.worstResponseMs.load(std::memory_order_relaxed)) {
                d.stats.worstResponseMs.store(responseMs, std::memory_order_relaxed);
            }
            Impl::add(d.stats.responseSumMs, responseMs);
        }

        Event* const delivered = event.get();
        std::shared_ptr<EventHandler> handler = handlerRef.lock();
        if (!handler) {
            ZOR_LOGW(kTag, "Handler has expired !");
        } else if (delivered == nullptr) {
            ZOR_LOGE(kTag, "invalid event !");
        } else if (sync) {
            handler->onEvent(event);
        } else {
            handler->onEvent(std::move(event));
        }
        if (frame.queueDestroyed) {
            break;  // the handler dropped the last reference to this queue
        }

        if (sync && delivered != nullptr) {
            platform::MutexLock lock(d.syncLock);
            delivered->done = true;
            d.syncCondition.broadcast();
        }
        handler.reset();
        handlerRef.reset();
        event.reset();
        if (frame.queueDestroyed) {
            break;  // that handler or event held the last reference to this queue
        }
    }

    tLoopFrame = outerFrame;
    if (!frame.queueDestroyed) {
        QLOGD(platform::kLogLifecycle, "exiting threadLoop..");
    }
    return ZOR_OK;
}

namespace {

void loopEntry(void* queue) {
    EventQueue::threadWrapper(*static_cast<EventQueue*>(queue));
}

}  // namespace

ZORStatus EventQueue::start() {
    Impl& d = *impl;
    platform::MutexLock lock(d.queueLock);
    if (d.state != STOPPED) {
        ZOR_LOGE(kTag, "start: Thread seems to be already started");
        return ZOR_WRONG_STATE;
    }
    d.stopRequested.store(false, std::memory_order_relaxed);
    QLOGD(platform::kLogDetail, "start: Creating thread for %s", name.c_str());
    // The lock is held while the thread is created, so its first pass begins only
    // once start() has finished.
    int error = 0;
    std::shared_ptr<platform::Thread> thread = platform::Thread::create(loopEntry, this, error);
    if (!thread) {
        ZOR_LOGE(kTag, "start: cannot create the thread for %s (error %d)", name.c_str(), error);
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
    std::shared_ptr<platform::Thread> thread;
    platform::ThreadId loopThreadId;
    {
        platform::MutexLock lock(d.queueLock);
        if (d.state != RUNNING) {
            lock.unlock();
            QLOGD(platform::kLogDetail, "stop: thread is already being stopped");
            return ZOR_OK;
        }
        d.state = STOPPING;
        d.stopRequested.store(true, std::memory_order_release);
        thread = d.thread;
        loopThreadId = d.loopThreadId;
    }

    if (platform::debugEnabled(platform::kModuleEventQueue, platform::kLogLifecycle)) {
        const std::string summary = getStats().summary();
        QLOGD(platform::kLogLifecycle, "[%s] Stats : %s", name.c_str(), summary.c_str());
    }
    QLOGD(platform::kLogDetail, "Requesting stop and waking up !");
    d.queueCondition.signal();

    if (loopThreadId == platform::ThreadId::current()) {
        ZOR_LOGE(kTag, "BUG: thread %s is attempting to join itself !!", name.c_str());
        return ZOR_FAILURE;
    }
    if (thread->joinable()) {
        thread->join();
    }

    platform::MutexLock lock(d.queueLock);
    d.thread.reset();
    d.loopThreadId = platform::ThreadId();
    d.state = STOPPED;
    return ZOR_OK;
}

}  // namespace zoraudio
