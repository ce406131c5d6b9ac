// Posting: a node from the pool, its hand-off to the loop through the inbox (or,
// for a unique post, the duplicate check and the pending list under the lock), the
// wait of a synchronous poster and its withdrawal when its time runs out, and the
// removal of pending events.
#include <cinttypes>
#include <optional>

#include "event/QueueState.h"
#include "platform/Clock.h"

namespace zoraudio {

namespace {

using event::kQueueTag;

bool sameOwner(const std::weak_ptr<EventHandler>& a, const std::weak_ptr<EventHandler>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

ZORStatus EventQueue::postEvent(std::shared_ptr<Event> event,
                                const std::shared_ptr<EventHandler>& handler, bool sync,
                                uint32_t delayMs) {
    return enqueue(std::move(event), handler, sync, delayMs, 0);
}

ZORStatus EventQueue::enqueue(std::shared_ptr<Event> event, std::weak_ptr<EventHandler> handler,
                              bool sync, uint32_t delayMs, uint32_t timeoutMs) {
    Impl& d = *impl;
    d.eventsPosted.fetch_add(1, std::memory_order_relaxed);
    if (sync && event::onLoopThreadOf(this)) {
        ZOR_LOGE(kQueueTag, "postEvent: synchronous post on the own thread of %s refused!",
                 name.c_str());
        return ZOR_FAILURE;
    }
    const uint64_t dueTimeUs = platform::monotonicUs() + uint64_t{delayMs} * 1000u;
    event::Node* node = d.pool.allocate();
    if (node == nullptr) {
        return d.refuseForMemory(name);
    }
    // A poster waits only for an event that has not been handled before.
    std::optional<event::SyncWaiter> waiter;
    if (sync && event && !event->done) {
        waiter.emplace(timeoutMs != 0);
    }
    node->priority = event ? event->priority : 0;
    node->unique = event && event->unique;
    node->sync = sync;
    node->waiter = waiter ? &*waiter : nullptr;
    node->dueTimeUs = dueTimeUs;
    d.publish(node, std::move(event), std::move(handler));
    // From here on the queue may be gone (a handler may drop the last reference to it
    // as soon as the node is delivered), but for a timed-out poster that pins it.
    if (!waiter) {
        return ZOR_OK;
    }
    if (timeoutMs == 0 ||
        waiter->waitForUs(uint64_t{timeoutMs} * 1000u) == event::SyncWaiter::Phase::kSettled) {
        return waiter->wait();
    }
    return d.withdrawTimedOut(*waiter);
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

void EventQueue::Impl::publish(event::Node* node, std::shared_ptr<Event> event,
                               std::weak_ptr<EventHandler> handler) {
    bool mustWake = false;
    if (!node->sync && node->unique) {
        // Dropping a duplicate must see every pending event, the inbox's too.
        platform::MutexLock lock(queueLock);
        mergeInboxLocked();
        pending.countIds();  // from the first unique post on, the check is a lookup
        if (pending.containsId(event->id)) {
            // Dropped; nothing logged, nobody woken. The node goes back empty while the
            // lock is held: once it is released, the pending event that this one
            // duplicates may be delivered and its handler may destroy the queue. The
            // event and handler references are this call's own and go at its return.
            pool.recycle(node);
            return;
        }
        node->event = std::move(event);
        node->handler = std::move(handler);
        // Straight into the list, so that the check and the place in the posting order
        // are one step: a plain post that races this one is merged behind it.
        pending.insert(node);
        mustWake = inbox.claimWake();
    } else {
        node->event = std::move(event);
        node->handler = std::move(handler);
        mustWake = inbox.push(node);
    }
    // Only this poster's waking is left, if it is the loop's waker: the destructor waits
    // for that one. Anything else of the queue may be gone already.
    if (mustWake) {
        inbox.wakeLoop();
        inbox.finishWake();
    }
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
size_t EventQueue::Impl::countPendingLocked(Match&& matches) const {
    size_t count = 0;
    for (const event::Node* node = pending.front(); node != nullptr; node = node->next) {
        count += matches(*node) ? 1 : 0;
    }
    return count;
}

template <typename Match>
void EventQueue::Impl::detachPendingLocked(Match&& matches, event::DetachedList& out) {
    event::Node* previous = nullptr;
    event::Node* node = pending.front();
    while (node != nullptr) {
        event::Node* next = node->next;
        if (matches(*node)) {
            pending.unlink(previous, node);
            out.takeFrom(*node);
            pool.recycle(node);
        } else {
            previous = node;
        }
        node = next;
    }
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

ZORStatus EventQueue::Impl::withdrawTimedOut(event::SyncWaiter& waiter) {
    Impl& d = *this;
    // The time is up. While the event is pending the queue is alive (its destructor
    // settles every pending waiter first), so a raised searchingPosters keeps it so:
    // the destructor waits until it is lowered, which is this poster's last touch of
    // the queue. The event found is let go only after that, since dropping it may
    // destroy the queue on this very thread.
    const bool searching =
        waiter.pinIfPending([&d] { d.searchingPosters.fetch_add(1, std::memory_order_relaxed); });
    if (!searching) {
        return waiter.wait();  // taken for delivery, or being settled
    }
    event::SyncWaiter* const self = &waiter;
    const auto mine = [self](const event::Node& n) { return n.waiter == self; };
    event::DetachedList found;
    bool taken = false;
    {
        platform::MutexLock lock(d.queueLock);
        d.mergeInboxLocked();
        // One node at most, which has room in place.
        taken = d.countPendingLocked(mine) != 0 && found.reserve(1);
        if (taken) {
            d.detachPendingLocked(mine, found);
        }
    }
    d.searchingPosters.fetch_sub(1, std::memory_order_release);
    if (!taken) {
        // The loop took it for delivery, or a removal or the destructor did.
        return waiter.wait();
    }
    // Nobody settles this waiter: this poster took its event back.
    found.forgetWaiters();
    found.letGo(ZOR_TIMED_OUT);
    return ZOR_TIMED_OUT;
}

size_t EventQueue::removePending(const std::weak_ptr<EventHandler>& handler, bool anyId,
                                 uint32_t id) {
    if (sameOwner(handler, std::weak_ptr<EventHandler>())) {
        return 0;  // no shared pointer owns the handler: it has posted nothing
    }
    Impl& d = *impl;
    const auto matches = [&](const event::Node& n) {
        return sameOwner(n.handler, handler) && (anyId || (n.event && n.event->id == id));
    };
    // What the removed nodes held is let go after the lock is released, when the
    // queue may already be gone (a handler of another event may destroy it, or the
    // last reference to a removed event may): nothing of the queue is touched then.
    event::DetachedList removed;
    size_t count = 0;
    {
        platform::MutexLock lock(d.queueLock);
        d.mergeInboxLocked();
        count = d.countPendingLocked(matches);
        if (!removed.reserve(count)) {
            ZOR_LOGE(kQueueTag, "removeEvents: out of memory, nothing removed from %s",
                     name.c_str());
            return 0;
        }
        d.detachPendingLocked(matches, removed);
    }
    removed.letGo(ZOR_CANCELED);
    return count;
}

}  // namespace zoraudio
