// A node of an event queue: one pending event, where it waits (the inbox, the
// pending list, the pool) chained through `next`. A pending event costs the queue
// one 64-byte node and nothing more. A node fills one cache line of its own: the
// poster writes it and the loop reads it, and neither pulls a neighbour's line with it.
#pragma once

#include <cstdint>
#include <memory>

#include "zoraudio/EventHandler.h"

namespace zoraudio::event {

template <typename Traits>
class BasicSyncWaiter;
struct SystemQueueTraits;
using SyncWaiter = BasicSyncWaiter<SystemQueueTraits>;

struct alignas(64) Node {
    Node* next = nullptr;
    std::shared_ptr<Event> event;         // kept alive until delivered
    std::weak_ptr<EventHandler> handler;  // never keeps the handler alive
    uint64_t dueTimeUs = 0;               // monotonic microseconds
    SyncWaiter* waiter = nullptr;         // the synchronous poster waiting for it, or null
    int32_t priority = 0;                 // event->priority at the time of posting
    bool sync = false;                    // posted synchronously (a waiter, or done already set)
    bool unique = false;                  // event->unique at the time of posting
    uint8_t stripe = 0;                   // the pool stripe it goes back to
};
static_assert(sizeof(void*) != 8 || sizeof(Node) == 64, "a node is meant to fill 64 bytes");

}  // namespace zoraudio::event
