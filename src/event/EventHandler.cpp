// Handlers: attaching to a queue and posting to themselves through it.
#include "zoraudio/EventHandler.h"

#include "platform/Log.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio {

namespace {
constexpr const char* kTag = "ZOREventQ";
}  // namespace

EventHandler::EventHandler() : queue(nullptr) {}

EventHandler::~EventHandler() = default;

ZORStatus EventHandler::attach(std::shared_ptr<EventQueue> eventQueue) {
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
    std::weak_ptr<EventHandler> self = weak_from_this();
    if (self.expired()) {
        ZOR_LOGE(kTag, "post: handler is not owned by a shared pointer!");
        return ZOR_CANNOT_DO;
    }
    return queue->enqueue(std::move(event), std::move(self), sync, delayMs);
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

}  // namespace zoraudio
