// Handlers: attaching to a queue, posting to themselves through it, deferring the
// answer of a synchronous post (SyncReply, event/core/DeferredReply.h), counting, taking
// back and draining their pending events (the locked parts are the queue's core's,
// event/core/QueueCore.h).
#include "zoraudio/EventHandler.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "event/QueueState.h"
#include "event/realtime/SystemChannelTraits.h"
#include "event/watch/WaitCycle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/RealtimePoster.h"

namespace zoraudio {

namespace {

constexpr const char* kTag = "ZOREventQ";

// The checks every post makes, given the handler's queue and weak reference.
ZORStatus checkPost(const std::shared_ptr<Event>& event, const std::shared_ptr<EventQueue>& queue,
                    const std::weak_ptr<EventHandler>& self) {
    if (!event) {
        ZOR_LOGE(kTag, "post: invalid event posted!");
        return ZOR_BAD_VALUE;
    }
    if (!queue) {
        ZOR_LOGE(kTag, "post: handler not associated with an EventQueue!");
        return ZOR_CANNOT_DO;
    }
    // The queue keeps only a weak reference; an empty one means that no shared
    // pointer owns this handler, and the event could never be delivered.
    if (self.expired()) {
        ZOR_LOGE(kTag, "post: handler is not owned by a shared pointer!");
        return ZOR_CANNOT_DO;
    }
    return ZOR_OK;
}

using event::SystemQueueTraits;

// Takes the pending events of `self` (with `id` only, unless `anyId`) out of `core`, the
// core of `queue`, and appends them to `out` in list order. `out` grows without the
// queue lock, and its std::bad_alloc (or length_error) is caught here: nothing is then
// taken and `out` keeps its events. The caller's handler keeps `queue` alive, so the
// refusal may name it after the unlock.
size_t takeOwnEvents(const EventQueue& queue, event::SystemQueueCore& core,
                     const std::weak_ptr<EventHandler>& self, bool anyId, uint32_t id,
                     std::vector<std::shared_ptr<Event>>& out) {
    if (SystemQueueTraits::ownedByNone(self)) {
        return 0;  // it has posted nothing
    }
    const size_t had = out.size();
    const auto makeRoom = [&](size_t count) {
        try {
            out.reserve(had + count);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    };
    // Within the room made: appending moves a reference and allocates nothing.
    const auto hand = [&](SystemQueueTraits::Payload& payload) {
        out.push_back(std::move(payload.event));
    };
    return core.takePending(SystemQueueTraits::eventsOf(self, anyId, id), makeRoom, hand, [&] {
        ZOR_LOGE(kTag, "takeEvents: out of memory, nothing taken from %s", queue.getName().c_str());
    });
}

// How many events of `self` (with `id` only, unless `anyId`) are pending in `core`: what
// a removal with the same match would find.
size_t countOwnPending(event::SystemQueueCore& core, const std::weak_ptr<EventHandler>& self,
                       bool anyId, uint32_t id) {
    if (SystemQueueTraits::ownedByNone(self)) {
        return 0;  // it has posted nothing
    }
    return core.countPending(SystemQueueTraits::eventsOf(self, anyId, id));
}

using SystemReply = event::BasicReplyRecord<SystemQueueTraits>;

// Lets go of a reply's `record`, if any, answering ZOR_CANCELED when it is not answered
// yet: nobody will, and the poster hears so rather than waiting for ever.
void dropReply(void*& record) noexcept {
    if (record == nullptr) {
        return;
    }
    SystemReply* const reply = static_cast<SystemReply*>(record);
    record = nullptr;
    reply->answer(ZOR_CANCELED, false);
    SystemReply::release(reply);
}

}  // namespace

SyncReply::~SyncReply() {
    dropReply(mRecord);
}

SyncReply::SyncReply(SyncReply&& other) noexcept : mRecord(other.mRecord) {
    other.mRecord = nullptr;
}

SyncReply& SyncReply::operator=(SyncReply&& other) noexcept {
    if (this != &other) {
        dropReply(mRecord);
        mRecord = other.mRecord;
        other.mRecord = nullptr;
    }
    return *this;
}

ZORStatus SyncReply::answer(ZORStatus status) {
    if (mRecord == nullptr) {
        return ZOR_CANNOT_DO;
    }
    SystemReply* const record = static_cast<SystemReply*>(mRecord);
    mRecord = nullptr;
    const ZORStatus result = record->answer(status, true);
    SystemReply::release(record);
    return result;
}

bool SyncReply::waiting() const {
    return mRecord != nullptr && static_cast<const SystemReply*>(mRecord)->waiting();
}

EventHandler::EventHandler() : queue(nullptr) {}

EventHandler::~EventHandler() = default;

ZORStatus EventHandler::attach(std::shared_ptr<EventQueue> eventQueue) {
    // The "setEventQueue: ..." texts stay exactly as they are: callers and tools rely on them.
    if (queue) {
        ZOR_LOGE(kTag, "setEventQueue: Attempt to update EventQueue!");
        return ZOR_REFUSED;
    }
    if (!eventQueue) {
        ZOR_LOGE(kTag, "setEventQueue: Attempt to set invalid EventQueue!");
        return ZOR_BAD_VALUE;
    }
    queue = std::move(eventQueue);
    return ZOR_OK;
}

ZORStatus EventHandler::post(std::shared_ptr<Event> event, bool sync, uint32_t delayMs) {
    std::weak_ptr<EventHandler> self = weak_from_this();
    const ZORStatus status = checkPost(event, queue, self);
    if (status != ZOR_OK) {
        return status;
    }
    return queue->enqueue(std::move(event), std::move(self), sync,
                          platform::monotonicUs() + uint64_t{delayMs} * 1000u, 0);
}

ZORStatus EventHandler::postAt(std::shared_ptr<Event> event, uint64_t dueUs) {
    std::weak_ptr<EventHandler> self = weak_from_this();
    const ZORStatus status = checkPost(event, queue, self);
    if (status != ZOR_OK) {
        return status;
    }
    // A time past is due at once, and its response counts from the post.
    const uint64_t dueTimeUs = std::max(dueUs, platform::monotonicUs());
    return queue->enqueue(std::move(event), std::move(self), false, dueTimeUs, 0);
}

ZORStatus EventHandler::postAsync(std::shared_ptr<Event> event) {
    return post(std::move(event), false, 0);
}

ZORStatus EventHandler::postAsyncDelayed(std::shared_ptr<Event> event, uint32_t delayMs) {
    return post(std::move(event), false, delayMs);
}

ZORStatus EventHandler::postSyncAndWait(std::shared_ptr<Event> event) {
    return post(std::move(event), true, 0);
}

ZORStatus EventHandler::postSyncAndWaitFor(std::shared_ptr<Event> event, uint32_t timeoutMs) {
    if (event && timeoutMs == 0) {
        ZOR_LOGE(kTag, "postSyncAndWaitFor: a time-out of 0 ms is refused; post asynchronously!");
        return ZOR_BAD_VALUE;
    }
    std::weak_ptr<EventHandler> self = weak_from_this();
    const ZORStatus status = checkPost(event, queue, self);
    if (status != ZOR_OK) {
        return status;
    }
    // Its answer would not say whether it ran now or before: refused.
    if (event->done) {
        ZOR_LOGE(kTag, "postSyncAndWaitFor: event already handled; clear done to post it again");
        return ZOR_BAD_VALUE;
    }
    return queue->enqueue(std::move(event), std::move(self), true, platform::monotonicUs(),
                          timeoutMs);
}

SyncReply EventHandler::deferReply(const std::shared_ptr<Event>& event) {
    using Core = event::SystemQueueCore;
    Core::DeferRefusal refusal = Core::DeferRefusal::kNone;
    SystemReply* const reply = Core::defer(event.get(), refusal);
    switch (refusal) {
        case Core::DeferRefusal::kNone:
            break;
        case Core::DeferRefusal::kNoDelivery:
            ZOR_LOGE(kTag,
                     "deferReply: not inside onEvent of a synchronous post of that event; "
                     "nothing deferred");
            break;
        case Core::DeferRefusal::kTwice:
            ZOR_LOGE(kTag, "deferReply: this delivery is deferred already; nothing deferred");
            break;
        case Core::DeferRefusal::kNoMemory:
            ZOR_LOGE(kTag, "deferReply: out of memory; the delivery is answered as it returns");
            break;
    }
    return SyncReply(reply);
}

size_t EventHandler::removeEvents(uint32_t id) {
    return queue ? queue->removePending(weak_from_this(), false, id) : 0;
}

size_t EventHandler::removeAllEvents() {
    return queue ? queue->removePending(weak_from_this(), true, 0) : 0;
}

size_t EventHandler::takeEvents(uint32_t id, std::vector<std::shared_ptr<Event>>& out) {
    return queue ? takeOwnEvents(*queue, queue->impl->core, weak_from_this(), false, id, out) : 0;
}

size_t EventHandler::takeAllEvents(std::vector<std::shared_ptr<Event>>& out) {
    return queue ? takeOwnEvents(*queue, queue->impl->core, weak_from_this(), true, 0, out) : 0;
}

// The queue names a handler by the reference that its posts carry, the non-const one;
// copying it changes nothing of the handler.
size_t EventHandler::pendingCount() const {
    return queue ? countOwnPending(queue->impl->core,
                                   const_cast<EventHandler*>(this)->weak_from_this(), true, 0)
                 : 0;
}

bool EventHandler::hasPending(uint32_t id) const {
    return queue &&
           countOwnPending(queue->impl->core, const_cast<EventHandler*>(this)->weak_from_this(),
                           false, id) != 0;
}

ZORStatus EventHandler::drain(uint32_t timeoutMs) {
    // Held for the call: the queue cannot go while this waits on it.
    const std::shared_ptr<EventQueue> attached = queue;
    const std::weak_ptr<EventHandler> self = weak_from_this();
    if (!attached) {
        ZOR_LOGE(kTag, "drain: handler not associated with an EventQueue!");
        return ZOR_CANNOT_DO;
    }
    if (self.expired()) {
        ZOR_LOGE(kTag, "drain: handler is not owned by a shared pointer!");
        return ZOR_CANNOT_DO;
    }
    event::SystemQueueCore& core = attached->impl->core;
    if (core.isDrained(self)) {
        return ZOR_OK;
    }
    if (timeoutMs == 0) {
        return ZOR_TIMED_OUT;  // looked once
    }
    // Only this thread could deliver what is left, and it would be waiting.
    if (event::onLoopThreadOf(attached.get())) {
        ZOR_LOGE(kTag, "drain: refused on the own thread of %s: it would wait on itself!",
                 attached->getName().c_str());
        return ZOR_FAILURE;
    }
    const event::QueueWait wait(*attached, "drain: wait");
    if (!wait.admitted()) {
        return ZOR_FAILURE;  // a cycle of queues waiting on each other; logged
    }
    return core.waitDrained(self, uint64_t{timeoutMs} * 1000u) ? ZOR_OK : ZOR_TIMED_OUT;
}

std::unique_ptr<RealtimePoster> EventHandler::makeRealtimePoster(size_t capacity) {
    using Channel = RealtimePoster::Channel;
    if (capacity == 0 || capacity > Channel::kMaxCapacity) {
        ZOR_LOGE(kTag, "makeRealtimePoster: capacity %zu outside 1..%u refused!", capacity,
                 static_cast<unsigned>(Channel::kMaxCapacity));
        return nullptr;
    }
    if (!queue) {
        ZOR_LOGE(kTag, "makeRealtimePoster: handler not associated with an EventQueue!");
        return nullptr;
    }
    std::weak_ptr<EventHandler> self = weak_from_this();
    if (self.expired()) {
        ZOR_LOGE(kTag, "makeRealtimePoster: handler is not owned by a shared pointer!");
        return nullptr;
    }
    // Every piece of memory the poster will use, now: the channel, its ring, the poster.
    std::unique_ptr<Channel> channel(new (std::nothrow)
                                         Channel(std::move(self), static_cast<uint32_t>(capacity)));
    std::unique_ptr<RealtimePoster> poster;
    if (channel && channel->reserve()) {
        poster.reset(new (std::nothrow) RealtimePoster(channel.get()));
    }
    if (!poster) {
        ZOR_LOGE(kTag, "makeRealtimePoster: out of memory for a poster of capacity %zu!", capacity);
        return nullptr;
    }
    // From here on the poster and the queue own the channel together.
    queue->impl->core.addChannel(channel.release());
    return poster;
}

}  // namespace zoraudio
