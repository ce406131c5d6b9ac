// The core of the event queue as the library runs it (event/core/QueueCore.h): the inbox's
// std::atomic and futex (event/core/SystemInboxTraits.h), platform::Mutex, the monotonic
// clock, and event::Node with its pending list and pool. Every hook is inline: the
// core instantiated with these traits is the code that the queue ran before it had
// traits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "event/core/Node.h"
#include "event/core/NodeList.h"
#include "event/core/NodePool.h"
#include "event/core/QueueCore.h"
#include "event/core/SyncWaiter.h"
#include "event/core/SystemInboxTraits.h"
#include "event/realtime/SystemChannelTraits.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "zoraudio/EventHandler.h"

namespace zoraudio::event {

inline constexpr const char* kQueueTag = "ZOREventQ";

// The frame of the loop that runs on this thread, or null.
extern thread_local LoopFrame* tLoopFrame;

struct SystemQueueTraits : SystemInboxTraits {
    static constexpr size_t kCacheLineBytes = 64;

    using Node = event::Node;
    using List = NodeList;
    using Pool = NodePool;
    using Mutex = platform::Mutex;
    using Lock = platform::MutexLock;
    using Condition = platform::Condition;
    using Event = zoraudio::Event;
    using Waiter = SyncWaiter;
    using HandlerRef = std::shared_ptr<EventHandler>;
    using WeakHandler = std::weak_ptr<EventHandler>;

    // What a node holds for delivery.
    struct Payload {
        std::shared_ptr<Event> event;         // kept alive until delivered
        std::weak_ptr<EventHandler> handler;  // never keeps the handler alive
        Payload() = default;
        Payload(Payload&&) = default;
        Payload& operator=(Payload&&) = default;
        // Inline where a post's moved-from payload ends, as the two references' own
        // destructors are: a post makes no call for it.
        __attribute__((always_inline)) ~Payload() = default;
    };

    // The real-time posters' channels; a slot's event moves into a node as a post's.
    using Channels = SystemRealtimeChannels;
    static void storeFromChannel(Node& node, SystemChannelTraits::Slot& slot,
                                 const std::weak_ptr<EventHandler>& handler) {
        node.priority = slot.priority;
        node.dueTimeUs = slot.dueTimeUs;
        node.waiter = nullptr;
        node.sync = false;
        node.unique = false;
        node.event = SystemChannelTraits::takeSlot(slot);
        node.handler = handler;
    }

    // A slot delivered straight from its ring; returns its due time, and its priority
    // through `priority`. The handler is run through the channel's own reference
    // (QueueCore::Delivery::target), not copied.
    static uint64_t payloadFromChannel(Payload& payload, int32_t& priority,
                                       SystemChannelTraits::Slot& slot,
                                       const std::weak_ptr<EventHandler>& /*handler*/) {
        payload.event = SystemChannelTraits::takeSlot(slot);
        priority = slot.priority;
        return slot.dueTimeUs;
    }

    // A deferred answer's hold on its event (event/core/DeferredReply.h), and the making and
    // freeing of its records, without throwing.
    using EventRef = std::shared_ptr<Event>;
    static EventRef copyEvent(const Payload& payload) { return payload.event; }
    template <typename T, typename... Arguments>
    static T* create(Arguments&&... arguments) {
        return new (std::nothrow) T(std::forward<Arguments>(arguments)...);
    }
    template <typename T>
    static void destroy(T* object) {
        delete object;
    }
    // The reply that a delivery was deferred to, as the loop reads it back (a seam of the
    // model check).
    template <typename Reply>
    static Reply* deferredReply(Reply* reply) {
        return reply;
    }

    static LoopFrame*& loopFrame() { return tLoopFrame; }
    static uint64_t nowUs() { return platform::monotonicUs(); }
    static void setDone(Event& event) { event.done = true; }

    static bool sync(const Node& node) { return node.sync; }
    static bool unique(const Node& node) { return node.unique; }
    static SyncWaiter* waiter(const Node& node) { return node.waiter; }
    static void setWaiter(Node& node, SyncWaiter* waiter) { node.waiter = waiter; }
    static uint64_t dueTimeUs(const Node& node) { return node.dueTimeUs; }
    static int32_t priority(const Node& node) { return node.priority; }

    static void storePayload(Node& node, Payload&& payload) {
        node.event = std::move(payload.event);
        node.handler = std::move(payload.handler);
    }
    static Payload takePayload(Node& node) {
        return Payload{std::move(node.event), std::move(node.handler)};
    }
    static void drop(Payload& payload) {
        payload.event.reset();
        payload.handler.reset();
    }
    // The id of the payload's event, which is not null.
    static uint32_t eventId(const Payload& payload) { return payload.event->id; }
    static Event* event(const Payload& payload) { return payload.event.get(); }
    static WeakHandler& handlerOf(Payload& payload) { return payload.handler; }
    // Whether two references name one handler: the same owner, as weak_from_this()
    // gives it to every post of that handler (expired or not).
    static bool sameHandler(const WeakHandler& a, const WeakHandler& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }
    static bool ofHandler(const Node& node, const WeakHandler& handler) {
        return sameHandler(node.handler, handler);
    }
    // Whether `handler` is the empty reference of a handler that no shared pointer owns:
    // such a handler cannot have posted.
    static bool ownedByNone(const WeakHandler& handler) {
        return sameHandler(handler, WeakHandler());
    }
    // What a removal or a take of `handler`'s pending events matches: all of them with
    // `anyId`, else those with `id`. `handler` must outlive the match.
    static auto eventsOf(const WeakHandler& handler, bool anyId, uint32_t id) {
        return [&handler, anyId, id](const Node& node) {
            return ofHandler(node, handler) && (anyId || (node.event && node.event->id == id));
        };
    }

    // Locks `target`, the payload's handler, into `handler` and runs it with the event:
    // with `keepEvent` (a poster waits for it) the event stays in `payload` for that
    // poster's done flag, otherwise it is handed over. Returns whether onEvent ran.
    static bool runHandler(Payload& payload, const WeakHandler& target, HandlerRef& handler,
                           bool keepEvent) {
        handler = target.lock();
        const bool runs = handler && payload.event != nullptr;
        if (!handler) {
            ZOR_LOGW(kQueueTag, "Handler has expired !");
        } else if (payload.event == nullptr) {
            ZOR_LOGE(kQueueTag, "invalid event !");
        } else if (keepEvent) {
            handler->onEvent(payload.event);
        } else {
            handler->onEvent(std::move(payload.event));
        }
        return runs;
    }
};

using SystemQueueCore = QueueCore<SystemQueueTraits>;

}  // namespace zoraudio::event
