// Posting: a node from the pool, filled and handed to the core (event/core/QueueCore.h),
// which publishes it to the inbox (or, for a unique post, checks for a duplicate under
// the lock); the wait of a synchronous poster, refused when it would close a cycle of
// queues waiting on each other (event/watch/WaitCycle.h), with the loan of its scheduling to
// the queue's thread, and its withdrawal when its time runs out; and the removal of
// pending events.
#include <cinttypes>
#include <optional>

#include "event/QueueState.h"
#include "event/watch/WaitCycle.h"
#include "platform/Clock.h"

namespace zoraudio {

namespace {

using event::kQueueTag;

}  // namespace

ZORStatus EventQueue::postEvent(std::shared_ptr<Event> event,
                                const std::shared_ptr<EventHandler>& handler, bool sync,
                                uint32_t delayMs) {
    // A handler attached to another queue is delivered on that queue's thread only, one
    // event at a time with its others: refused here. One never attached is this queue's.
    if (handler && handler->queue.get() != this && handler->queue) {
        ZOR_LOGE(kQueueTag, "postEvent: handler of %s posted through %s refused!",
                 handler->queue->getName().c_str(), name.c_str());
        return ZOR_CANNOT_DO;
    }
    return enqueue(std::move(event), handler, sync,
                   platform::monotonicUs() + uint64_t{delayMs} * 1000u, 0);
}

ZORStatus EventQueue::enqueue(std::shared_ptr<Event> event, std::weak_ptr<EventHandler> handler,
                              bool sync, uint64_t dueTimeUs, uint32_t timeoutMs) {
    Impl& d = *impl;
    event::SystemQueueCore& core = d.core;
    // A poster waits only for an event that has not been handled before; one that would
    // not wait is an asynchronous post, also on the queue's own thread and in a cycle.
    const bool waits = sync && event && !event->done;
    if (waits && event::onLoopThreadOf(this)) {
        ZOR_LOGE(kQueueTag, "postEvent: synchronous post on the own thread of %s refused!",
                 name.c_str());
        core.earlyRefusals.fetch_add(1, std::memory_order_relaxed);
        return ZOR_FAILURE;
    }
    // A queue's thread may not wait on a queue that waits on it; the wait stays recorded
    // until this call returns, a timed-out one's too.
    std::optional<event::QueueWait> queueWait;
    if (waits) {
        queueWait.emplace(*this);
        if (!queueWait->admitted()) {
            core.earlyRefusals.fetch_add(1, std::memory_order_relaxed);
            return ZOR_FAILURE;
        }
    }
    // Every other post is counted as it takes its node, on the pool's line it holds.
    event::Node* node = core.pool.allocateForPost();
    if (node == nullptr) {
        return d.refuseForMemory(name);
    }
    std::optional<event::SyncWaiter> waiter;
    if (waits) {
        waiter.emplace(timeoutMs != 0);
    }
    node->priority = event ? event->priority : 0;
    node->unique = event && event->unique;
    node->sync = sync;
    node->waiter = waiter ? &*waiter : nullptr;
    node->dueTimeUs = dueTimeUs;
    // A poster scheduled above the queue's thread lends it its scheduling until it
    // returns. Ending the loan touches the queue's priority only while that stands
    // (platform/Scheduling.h): the queue may be gone by then.
    platform::PriorityLoan loan;
    if (waiter) {
        loan.lend(d.priority);
    }
    core.publish(node, {std::move(event), std::move(handler)});
    // From here on the queue may be gone (a handler may drop the last reference to it
    // as soon as the node is delivered), but for a timed-out poster that pins it.
    if (!waiter) {
        return ZOR_OK;
    }
    if (timeoutMs == 0 ||
        waiter->waitForUs(uint64_t{timeoutMs} * 1000u) == event::SyncWaiter::Phase::kSettled) {
        return waiter->wait();
    }
    return core.withdrawTimedOut(*waiter);
}

ZORStatus EventQueue::Impl::refuseForMemory(const std::string& queueName) {
    // Nothing is queued and nobody waits. The log says so at once, and then at most
    // once a second with the count since its last line.
    const event::RefusalReporter::Report report = noMemory.countRefusal(platform::monotonicUs());
    if (report.first) {
        ZOR_LOGE(kQueueTag, "postEvent: out of memory, event dropped on %s", queueName.c_str());
    } else if (report.refusals != 0) {
        ZOR_LOGE(kQueueTag,
                 "postEvent: out of memory on %s, %" PRIu64
                 " post(s) refused since the last report",
                 queueName.c_str(), report.refusals);
    }
    return ZOR_NO_MEMORY;
}

size_t EventQueue::removePending(const std::weak_ptr<EventHandler>& handler, bool anyId,
                                 uint32_t id) {
    if (event::SystemQueueTraits::ownedByNone(handler)) {
        return 0;  // it has posted nothing
    }
    return impl->core.removePending(event::SystemQueueTraits::eventsOf(handler, anyId, id), [this] {
        ZOR_LOGE(kQueueTag, "removeEvents: out of memory, nothing removed from %s", name.c_str());
    });
}

}  // namespace zoraudio
