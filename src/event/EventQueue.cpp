// The event queue: posting, the dispatch loop on the queue's own thread, and
// starting and stopping that thread.
//
// Hand-off: posters publish nodes to the inbox (event/Inbox.h) without a lock; the
// loop, and whoever else must see everything pending (a unique post, a removal, a
// count, a timed-out poster), takes the whole inbox under `queueLock` and merges it
// into the pending list in posting order. The loop announces its sleep to the inbox
// while it still holds `queueLock`, so nothing merged by someone else can slip past
// that announcement; a poster that finds the loop asleep wakes it.
//
// Locks: `queueLock` guards the pending list, the state, the thread and its id. The
// node pool's stripe locks serialise posters' allocations only. A synchronous poster waits on a
// SyncWaiter of its own (event/SyncWaiter.h). No lock of the queue is held while a
// handler runs or while a reference to a handler or event is dropped.
//
// Clocks: due times, the loop's wait and response times are measured on the
// monotonic clock, so stepping the time of day neither holds nor hurries events;
// the start time that the statistics show is wall-clock time.
//
// Latency: the loop alone records each delivery into histograms of its own
// (event/LatencyHistogram.h), with plain loads and stores; readers and resets never
// meet it on a lock, and posting is not touched by it. The response is counted when
// the event is taken; the run ends with the clock read of the loop's next pass, or,
// for a synchronous post, with a read of its own before the poster is released. A
// delivery is also a trace section, when traced.
#include "zoraudio/EventQueue.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "event/LatencyHistogram.h"
#include "event/NodeList.h"
#include "event/SyncWaiter.h"
#include "event/SystemInboxTraits.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/Scheduling.h"
#include "platform/Thread.h"
#include "platform/Trace.h"
#include "zoraudio/OS.h"

namespace zoraudio {

namespace {

constexpr const char* kTag = "ZOREventQ";
constexpr uint64_t kMaxWaitUs = 1000000;  // the loop wakes at least once a second
// When posts have been arriving less than kDenseGapUs apart, the loop watches for the
// next one for up to kSpinUs before it sleeps, and under such a stream it is never
// woken through the kernel. At an audio cadence (a buffer every few milliseconds)
// it sleeps at once.
constexpr uint64_t kDenseGapUs = 50;
constexpr uint64_t kSpinUs = 50;
// dump() lists at most this many pending events.
constexpr size_t kDumpedEvents = 16;

#define QLOGD(level, ...) ZOR_LOGD(platform::kModuleEventQueue, level, kTag, __VA_ARGS__)

// The dispatch loop's own record, on the loop thread's stack. When the last
// reference to a queue goes on the queue's own thread (inside onEvent, or when
// the loop drops a handler or event that owned the queue), the destructor marks
// it and the loop leaves without touching the freed queue. It also tells a post
// that it runs on the queue's own thread.
struct LoopFrame {
    const EventQueue* queue;
    bool queueDestroyed;
};
thread_local LoopFrame* tLoopFrame = nullptr;

bool onLoopThreadOf(const EventQueue* queue) {
    return tLoopFrame != nullptr && tLoopFrame->queue == queue;
}

bool sameOwner(const std::weak_ptr<EventHandler>& a, const std::weak_ptr<EventHandler>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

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

// Hidden: nothing of it belongs to the library's exported interface. The padding
// that the analyzer reports is the cache-line alignment of the members, on purpose.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct __attribute__((visibility("hidden"))) EventQueue::Impl {
    explicit Impl(const std::string& queueName) : priority(kTag, "queue (" + queueName + ")") {}

    // Counters of Stats that the loop writes (a relaxed load and store: one writer,
    // no read-modify-write needed) and getStats() reads; relaxed ordering is enough
    // since each value is a snapshot on its own.
    struct Counters {
        std::atomic<uint64_t> startTimeUs{0};
        std::atomic<uint64_t> wakeups{0};
        std::atomic<uint64_t> responseSumMs{0};
        std::atomic<uint64_t> worstResponseMs{0};
    };

    // Moves every node of the inbox into the pending list, in posting order.
    // Returns whether there was any.
    bool mergeInboxLocked() REQUIRES(queueLock);
    // Unlinks the pending nodes that `matches` accepts and returns them linked
    // through `next`, with their count in `count`.
    template <typename Match>
    event::Node* unlinkPendingLocked(Match&& matches, size_t& count) REQUIRES(queueLock);
    // Releases the posters of `nodes` with `result`, drops their references and
    // recycles them. Without the queue lock.
    void discard(event::Node* nodes, ZORStatus result) EXCLUDES(queueLock);
    // The loop, with nothing to deliver: watches for a post or a stop for up to
    // kSpinUs (and no longer than `waitUs`). True when one came.
    bool spinForPost(uint64_t waitUs) const;
    // The loop, once a handler has run: counts the run from `takenUs` to `endUs` and
    // checks the budget against it and `responseUs`.
    void countRun(const std::string& queueName, uint64_t responseUs, uint64_t takenUs,
                  uint64_t endUs);

    static void add(std::atomic<uint64_t>& counter, uint64_t amount) {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

    // What posters write, on a cache line of its own: the inbox and the count of
    // posts (relaxed: a statistic, read on its own).
    alignas(64) event::EventInbox inbox;
    std::atomic<uint64_t> eventsPosted{0};
    alignas(64) event::NodePool pool;

    alignas(64) platform::Mutex queueLock;
    event::NodeList pending GUARDED_BY(queueLock);
    platform::Condition stopCondition;  // stop() calls waiting for the one that joins
    std::shared_ptr<platform::Thread> thread GUARDED_BY(queueLock);
    State state GUARDED_BY(queueLock) = STOPPED;
    platform::ThreadId loopThreadId GUARDED_BY(queueLock);
    bool joining GUARDED_BY(queueLock) = false;  // a stop() is joining the thread
    Counters stats;
    // Set by stop() (release, under queueLock) and read by the loop (acquire) before
    // the first pass, after every pass and, under queueLock, before it sleeps.
    std::atomic<bool> stopRequested{false};
    // Timed-out synchronous posters that are looking for their event in the queue.
    // Raised under the poster's waiter lock while its event is pending, so that the
    // destructor, which settles every pending waiter under that lock first, sees it;
    // lowered (release) as the poster's last touch of the queue; the destructor waits
    // (acquire) until it is back to zero.
    std::atomic<uint32_t> searchingPosters{0};
    // The priority asked for the queue's thread and that thread's kernel id: applied
    // by the loop before its first pass and to the running thread by that id. Has a
    // lock of its own, never held together with queueLock.
    platform::ThreadPriority priority;

    // Latency, written by the loop only (see event/LatencyHistogram.h for who reads
    // and resets them, and how).
    event::LatencyHistogram response;
    event::LatencyHistogram run;
    event::OverrunReporter overruns;
    // Set by any thread, read by the loop for every delivery that ran (relaxed: a
    // setting on its own, ordering nothing).
    std::atomic<uint32_t> budgetUs{0};
    // Whether the loop counts latency; set by any thread, read by the loop once per
    // delivery (relaxed, like budgetUs).
    std::atomic<bool> recording{true};
    // The name of the pending-depth trace counter, "<queue> pending"; set by the
    // constructor and only read afterwards.
    std::string depthCounterName;
};

EventQueue::EventQueue(const std::string& queueName) : name(queueName), impl(new Impl(queueName)) {
    impl->depthCounterName = name + " pending";
}

EventQueue::~EventQueue() {
    Impl& d = *impl;
    if (getState() == RUNNING) {
        ZOR_LOGW(kTag, "Event-thread found running. Force stopping it now..");
        stop();
    }
    std::shared_ptr<platform::Thread> thread;
    {
        platform::MutexLock lock(d.queueLock);
        thread = std::move(d.thread);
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
    // Pending events are dropped undelivered; their synchronous posters go first.
    event::Node* nodes = nullptr;
    {
        platform::MutexLock lock(d.queueLock);
        d.mergeInboxLocked();
        nodes = d.pending.unlinkAll();
    }
    d.discard(nodes, ZOR_CANCELED);
    // Nobody may still be inside: a timed-out poster looking for its event, or a
    // poster that is waking the loop.
    while (d.searchingPosters.load(std::memory_order_acquire) != 0) {
        platform::backOff();
    }
    d.inbox.waitForWaker();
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
    stats.eventsPosted = impl->eventsPosted.load(std::memory_order_relaxed);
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
    platform::MutexLock lock(d.queueLock);
    d.mergeInboxLocked();
    return d.pending.size();
}

EventQueue::Latency EventQueue::getLatency() const {
    Latency latency;
    latency.response = impl->response.summary();
    latency.run = impl->run.summary();
    latency.overruns = impl->overruns.total();
    return latency;
}

void EventQueue::resetLatency() {
    impl->response.reset();
    impl->run.reset();
    impl->overruns.reset();
}

void EventQueue::setLatencyRecording(bool enabled) {
    impl->recording.store(enabled, std::memory_order_relaxed);
}

void EventQueue::setBudgetUs(uint32_t budgetUs) {
    impl->budgetUs.store(budgetUs, std::memory_order_relaxed);
}

namespace {

const char* stateWord(EventQueue::State state) {
    switch (state) {
        case EventQueue::STOPPED:
            return "STOPPED";
        case EventQueue::RUNNING:
            return "RUNNING";
        case EventQueue::STOPPING:
            return "STOPPING";
    }
    return "?";
}

void appendSummary(std::string& text, const char* label, const EventQueue::LatencySummary& s) {
    char line[256];
    snprintf(line, sizeof(line),
             "%s: count=%" PRIu64 " p50=%" PRIu64 "us p90=%" PRIu64 "us p99=%" PRIu64
             "us p99.9=%" PRIu64 "us max=%" PRIu64 "us\n",
             label, s.count, s.p50Us, s.p90Us, s.p99Us, s.p999Us, s.maxUs);
    text += line;
}

}  // namespace

std::string EventQueue::dump() const {
    Impl& d = *impl;
    // Copied under the lock, formatted after it.
    struct Entry {
        uint32_t id;
        int32_t priority;
        int64_t dueInUs;  // negative: due that long ago
        bool hasEvent;
        bool sync;
        bool unique;
    };
    Entry entries[kDumpedEvents] = {};
    size_t listed = 0;
    size_t pendingCount = 0;
    State state = STOPPED;
    bool hasThread = false;
    const uint64_t nowUs = platform::monotonicUs();
    {
        platform::MutexLock lock(d.queueLock);
        d.mergeInboxLocked();
        state = d.state;
        hasThread = d.thread != nullptr;
        pendingCount = d.pending.size();
        for (const event::Node* node = d.pending.front(); node != nullptr && listed < kDumpedEvents;
             node = node->next) {
            Entry& entry = entries[listed++];
            entry.hasEvent = node->event != nullptr;
            entry.id = entry.hasEvent ? node->event->id : 0;
            entry.priority = node->priority;
            entry.dueInUs = static_cast<int64_t>(node->dueTimeUs - nowUs);
            entry.sync = node->sync;
            entry.unique = node->unique;
        }
    }
    const pid_t tid = getThreadId();  // its own lock, taken after queueLock was released

    std::string text = "EventQueue " + name + " " + stateWord(state) + "\n";
    char line[256];
    if (!hasThread) {
        snprintf(line, sizeof(line), "thread: none\n");
    } else if (tid == 0) {
        snprintf(line, sizeof(line), "thread: starting\n");
    } else {
        snprintf(line, sizeof(line), "thread: tid %d\n", static_cast<int>(tid));
    }
    text += line;
    snprintf(line, sizeof(line), "pending: %zu\n", pendingCount);
    text += line;
    for (size_t i = 0; i < listed; ++i) {
        const Entry& entry = entries[i];
        char id[16];
        if (entry.hasEvent) {
            snprintf(id, sizeof(id), "%" PRIu32, entry.id);
        } else {
            snprintf(id, sizeof(id), "-");
        }
        char due[48];
        if (entry.dueInUs > 0) {
            snprintf(due, sizeof(due), "due in %" PRId64 " us", entry.dueInUs);
        } else {
            snprintf(due, sizeof(due), "due %" PRId64 " us ago", -entry.dueInUs);
        }
        snprintf(line, sizeof(line), "  id=%s priority=%" PRId32 " %s %s%s\n", id, entry.priority,
                 due, entry.sync ? "sync" : "async", entry.unique ? " unique" : "");
        text += line;
    }
    if (pendingCount > listed) {
        snprintf(line, sizeof(line), "  ... and %zu more\n", pendingCount - listed);
        text += line;
    }
    text += "stats: " + getStats().summary() + "\n";
    const Latency latency = getLatency();
    appendSummary(text, "response", latency.response);
    appendSummary(text, "run", latency.run);
    const uint32_t budget = d.budgetUs.load(std::memory_order_relaxed);
    if (budget == 0) {
        snprintf(line, sizeof(line), "overruns: %" PRIu64 " (no budget)\n", latency.overruns);
    } else {
        snprintf(line, sizeof(line), "overruns: %" PRIu64 " (budget %" PRIu32 " us)\n",
                 latency.overruns, budget);
    }
    text += line;
    return text;
}

bool EventQueue::Impl::mergeInboxLocked() {
    event::Node* node = inbox.takeAll();
    const bool any = node != nullptr;
    while (node != nullptr) {
        event::Node* next = node->next;
        pending.insert(node);
        node = next;
    }
    return any;
}

template <typename Match>
event::Node* EventQueue::Impl::unlinkPendingLocked(Match&& matches, size_t& count) {
    event::Node* taken = nullptr;
    count = 0;
    event::Node* previous = nullptr;
    event::Node* node = pending.front();
    while (node != nullptr) {
        event::Node* next = node->next;
        if (matches(*node)) {
            pending.unlink(previous, node);
            node->next = taken;
            taken = node;
            ++count;
        } else {
            previous = node;
        }
        node = next;
    }
    return taken;
}

void EventQueue::Impl::discard(event::Node* nodes, ZORStatus result) {
    while (nodes != nullptr) {
        event::Node* next = nodes->next;
        if (nodes->waiter != nullptr) {
            nodes->waiter->settle(result, nullptr);
            nodes->waiter = nullptr;
        }
        nodes->event.reset();
        nodes->handler.reset();
        pool.recycle(nodes);
        nodes = next;
    }
}

ZORStatus EventQueue::postEvent(std::shared_ptr<Event> event,
                                const std::shared_ptr<EventHandler>& handler, bool sync,
                                uint32_t delayMs) {
    return enqueue(std::move(event), handler, sync, delayMs, 0);
}

ZORStatus EventQueue::enqueue(std::shared_ptr<Event> event, std::weak_ptr<EventHandler> handler,
                              bool sync, uint32_t delayMs, uint32_t timeoutMs) {
    Impl& d = *impl;
    d.eventsPosted.fetch_add(1, std::memory_order_relaxed);
    if (sync && onLoopThreadOf(this)) {
        ZOR_LOGE(kTag, "postEvent: synchronous post on the own thread of %s refused!",
                 name.c_str());
        return ZOR_FAILURE;
    }
    const uint64_t dueTimeUs = platform::monotonicUs() + uint64_t{delayMs} * 1000u;
    event::Node* node = d.pool.allocate();
    if (node == nullptr) {
        ZOR_LOGE(kTag, "postEvent: out of memory, event dropped on %s", name.c_str());
        return ZOR_OK;
    }
    // A poster waits only for an event that has not been handled before.
    std::optional<event::SyncWaiter> waiter;
    if (sync && event && !event->done) {
        waiter.emplace();
    }
    node->priority = event ? event->priority : 0;
    node->unique = event && event->unique;
    node->sync = sync;
    node->waiter = waiter ? &*waiter : nullptr;
    node->dueTimeUs = dueTimeUs;
    node->event = std::move(event);
    node->handler = std::move(handler);

    bool mustWake = false;
    if (!sync && node->unique) {
        // Dropping a duplicate must see every pending event, the inbox's too.
        platform::MutexLock lock(d.queueLock);
        d.mergeInboxLocked();
        const uint32_t id = node->event->id;
        bool duplicate = false;
        for (const event::Node* p = d.pending.front(); p != nullptr && !duplicate; p = p->next) {
            duplicate = p->event && p->event->id == id;
        }
        if (duplicate) {
            lock.unlock();
            d.discard(node, ZOR_OK);  // dropped; nothing logged, nobody woken
            return ZOR_OK;
        }
        // Straight into the list, so that the check and the place in the posting order
        // are one step: a plain post that races this one is merged behind it.
        d.pending.insert(node);
        mustWake = d.inbox.claimWake();
    } else {
        mustWake = d.inbox.push(node);
    }
    // From here on the queue may be gone (a handler may drop the last reference to it
    // as soon as the node is delivered), unless this poster is a waker of the loop: the
    // destructor waits for every waker.
    if (mustWake) {
        d.inbox.wakeLoop();
        d.inbox.finishWake();
    }
    if (!waiter) {
        return ZOR_OK;
    }
    if (timeoutMs == 0 ||
        waiter->waitForUs(uint64_t{timeoutMs} * 1000u) == event::SyncWaiter::Phase::kSettled) {
        return waiter->wait();
    }

    // The time is up. While the event is pending the queue is alive (its destructor
    // settles every pending waiter first), so a raised searchingPosters keeps it so.
    const bool searching =
        waiter->pinIfPending([&d] { d.searchingPosters.fetch_add(1, std::memory_order_relaxed); });
    if (!searching) {
        return waiter->wait();  // taken for delivery, or being settled
    }
    event::Node* mine = nullptr;
    {
        platform::MutexLock lock(d.queueLock);
        d.mergeInboxLocked();
        size_t count = 0;
        event::SyncWaiter* const self = &*waiter;
        mine =
            d.unlinkPendingLocked([self](const event::Node& n) { return n.waiter == self; }, count);
    }
    if (mine != nullptr) {
        mine->waiter = nullptr;  // nobody settles this waiter: this poster took its event
        d.discard(mine, ZOR_TIMED_OUT);
    }
    d.searchingPosters.fetch_sub(1, std::memory_order_release);
    // Not found: the loop took it for delivery, or a removal or the destructor did.
    return mine != nullptr ? ZOR_TIMED_OUT : waiter->wait();
}

size_t EventQueue::removePending(const std::weak_ptr<EventHandler>& handler, bool anyId,
                                 uint32_t id) {
    if (sameOwner(handler, std::weak_ptr<EventHandler>())) {
        return 0;  // no shared pointer owns the handler: it has posted nothing
    }
    Impl& d = *impl;
    size_t count = 0;
    event::Node* removed = nullptr;
    {
        platform::MutexLock lock(d.queueLock);
        d.mergeInboxLocked();
        removed = d.unlinkPendingLocked(
            [&](const event::Node& n) {
                return sameOwner(n.handler, handler) && (anyId || (n.event && n.event->id == id));
            },
            count);
    }
    d.discard(removed, ZOR_CANCELED);
    return count;
}

ZORStatus EventQueue::threadWrapper(EventQueue& queue) {
    queue.threadLoop();
    return ZOR_OK;
}

bool EventQueue::Impl::spinForPost(uint64_t waitUs) const {
    const uint64_t untilUs = platform::monotonicUs() + std::min(waitUs, kSpinUs);
    for (uint32_t round = 1;; ++round) {
        if (inbox.hasNodes() || stopRequested.load(std::memory_order_relaxed)) {
            return true;
        }
        if (round % 32 == 0 && platform::monotonicUs() >= untilUs) {
            return false;
        }
        platform::cpuRelax();
    }
}

void EventQueue::Impl::countRun(const std::string& queueName, uint64_t responseUs, uint64_t takenUs,
                                uint64_t endUs) {
    const uint64_t runUs = endUs - takenUs;
    run.record(runUs);
    const uint32_t budget = budgetUs.load(std::memory_order_relaxed);
    if (budget == 0 || responseUs + runUs <= budget) {
        return;
    }
    const uint64_t report = overruns.countOverrun(endUs);
    if (report != 0) {
        ZOR_LOGW(kTag,
                 "[%s] %" PRIu64 " event(s) over the budget of %" PRIu32
                 " us since the last report (latest: response %" PRIu64 " us + run %" PRIu64 " us)",
                 queueName.c_str(), report, budget, responseUs, runUs);
    }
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
    // The remembered priority is in force before the first pass.
    d.priority.enterThread();

    uint64_t waitUs = kMaxWaitUs;
    uint64_t lastArrivalUs = 0;  // when a pass last found posts in the inbox
    bool dense = false;          // the last two arrivals came less than kDenseGapUs apart
    bool spun = false;           // this idle spell has had its spin
    // The run of the latest asynchronous delivery waits for the clock read of the next
    // pass (or of the loop's end), so that counting it costs no read of its own.
    bool runToCount = false;
    uint64_t runTakenUs = 0;
    uint64_t runResponseUs = 0;
    while (!d.stopRequested.load(std::memory_order_acquire)) {
        std::shared_ptr<Event> event;
        std::weak_ptr<EventHandler> handlerRef;
        event::SyncWaiter* waiter = nullptr;
        uint64_t responseUs = 0;
        size_t depth = 0;  // pending once the event is taken
        // Read before the lock: when the front node is due by then, it is the node to
        // take whatever the time is now, and the clock stays out of the locked section.
        uint64_t nowUs = platform::monotonicUs();
        if (runToCount) {
            runToCount = false;
            d.countRun(name, runResponseUs, runTakenUs, nowUs);
        }
        {
            platform::MutexLock lock(d.queueLock, platform::kSpinFirst);
            if (d.mergeInboxLocked()) {
                dense = nowUs - lastArrivalUs < kDenseGapUs;
                lastArrivalUs = nowUs;
            }
            event::Node* previous = nullptr;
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
                    previous = node;
                }
            }
            if (chosen == nullptr) {
                d.pool.flush();  // posters may need the nodes while the loop idles
                if (dense && !spun) {
                    lock.unlock();
                    spun = true;
                    if (d.spinForPost(waitUs)) {
                        // A post that the spin catches stands for a wait that a post ended.
                        Impl::add(d.stats.wakeups, 1);
                        waitUs = kMaxWaitUs;
                    }
                    continue;
                }
                if (d.stopRequested.load(std::memory_order_relaxed)) {
                    continue;
                }
                const uint32_t seq = d.inbox.wakeSeq();
                if (!d.inbox.trySleep()) {
                    continue;  // a post came in: take it
                }
                lock.unlock();
                d.inbox.sleep(seq, waitUs);
                Impl::add(d.stats.wakeups, 1);
                waitUs = kMaxWaitUs;
                spun = false;
                dense = false;
                continue;
            }
            spun = false;
            event = std::move(chosen->event);
            handlerRef = std::move(chosen->handler);
            waiter = chosen->waiter;
            chosen->waiter = nullptr;
            responseUs = nowUs - chosen->dueTimeUs;
            const uint64_t responseMs = responseUs / 1000u;
            d.pending.unlink(previous, chosen);
            d.pool.recycleBatched(chosen);
            depth = d.pending.size();
            if (responseMs > d.stats.worstResponseMs.load(std::memory_order_relaxed)) {
                d.stats.worstResponseMs.store(responseMs, std::memory_order_relaxed);
            }
            Impl::add(d.stats.responseSumMs, responseMs);
        }

        if (waiter != nullptr) {
            waiter->markTaken();
        }
        Event* const delivered = event.get();
        const bool recording = d.recording.load(std::memory_order_relaxed);
        if (recording) {
            d.response.record(responseUs);
        }
        const bool tracing = platform::traceEnabled();
        if (tracing) {
            beginDeliveryTrace(name, d.depthCounterName.c_str(), depth, delivered);
        }
        std::shared_ptr<EventHandler> handler = handlerRef.lock();
        const bool runs = handler && delivered != nullptr;
        if (!handler) {
            ZOR_LOGW(kTag, "Handler has expired !");
        } else if (delivered == nullptr) {
            ZOR_LOGE(kTag, "invalid event !");
        } else if (waiter != nullptr) {
            handler->onEvent(event);
        } else {
            handler->onEvent(std::move(event));
        }
        if (tracing) {
            platform::traceEnd();
        }
        // A synchronous poster finds its run counted when it is released; not counted
        // when the handler has just destroyed this queue.
        if (recording && runs && !frame.queueDestroyed) {
            if (waiter != nullptr) {
                d.countRun(name, responseUs, nowUs, platform::monotonicUs());
            } else {
                runToCount = true;
                runTakenUs = nowUs;
                runResponseUs = responseUs;
            }
        }
        // The waiter belongs to the poster, so it is released even when the handler
        // has just destroyed this queue.
        if (waiter != nullptr) {
            waiter->settle(ZOR_OK, delivered);
        }
        if (frame.queueDestroyed) {
            break;  // the handler dropped the last reference to this queue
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
        if (runToCount) {
            d.countRun(name, runResponseUs, runTakenUs, platform::monotonicUs());
        }
        d.pool.flush();
        d.priority.leaveThread();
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
    bool ownThread = false;
    bool requested = false;  // this call asked the loop to stop
    {
        platform::MutexLock lock(d.queueLock);
        ownThread = d.loopThreadId == platform::ThreadId::current();
        if (d.state == RUNNING) {
            d.state = STOPPING;
            d.stopRequested.store(true, std::memory_order_release);
            d.joining = !ownThread;
            requested = true;
        } else if (d.state == STOPPED || ownThread) {
            lock.unlock();
            if (ownThread) {
                ZOR_LOGE(kTag, "BUG: thread %s is attempting to join itself !!", name.c_str());
                return ZOR_FAILURE;
            }
            QLOGD(platform::kLogDetail, "stop: thread is already being stopped");
            return ZOR_OK;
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
            const std::string summary = getStats().summary();
            QLOGD(platform::kLogLifecycle, "[%s] Stats : %s", name.c_str(), summary.c_str());
        }
        QLOGD(platform::kLogDetail, "Requesting stop and waking up !");
        d.inbox.wakeLoop();
    }
    if (ownThread) {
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
    d.joining = false;
    d.stopCondition.broadcast();
    return ZOR_OK;
}

}  // namespace zoraudio
