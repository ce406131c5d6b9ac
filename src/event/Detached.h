// What pending nodes held, taken out of them under the queue lock so that the
// emptied nodes go back to the pool there, and let go once the lock is released:
// settling a waiter releases a poster, and dropping an event or a handler may end
// in the destruction of the queue, after which nothing of it may be touched.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "event/Node.h"
#include "event/SyncWaiter.h"
#include "zoraudio/EventHandler.h"

namespace zoraudio::event {

struct Detached {
    std::shared_ptr<Event> event;
    std::weak_ptr<EventHandler> handler;
    SyncWaiter* waiter = nullptr;

    // With the queue lock held.
    void takeFrom(Node& node) {
        event = std::move(node.event);
        handler = std::move(node.handler);
        waiter = node.waiter;
        node.waiter = nullptr;
    }
    // Without the queue lock; touches nothing of the queue.
    void letGo(ZORStatus result) {
        if (waiter != nullptr) {
            waiter->settle(result, nullptr);
            waiter = nullptr;
        }
        event.reset();
        handler.reset();
    }
};

// The Detached of a whole removal: a few in place, more from the nothrow allocator.
// The caller's own, on its stack.
class DetachedList {
  public:
    DetachedList() = default;
    ~DetachedList() { delete[] mHeap; }
    DetachedList(const DetachedList&) = delete;
    DetachedList& operator=(const DetachedList&) = delete;

    // Room for `count` entries. False when memory ran out.
    bool reserve(size_t count) {
        if (count <= kInPlace) {
            return true;
        }
        mHeap = new (std::nothrow) Detached[count];
        return mHeap != nullptr;
    }
    // After reserve(), at most `count` times; with the queue lock held.
    void takeFrom(Node& node) { entries()[mSize++].takeFrom(node); }
    // For a poster that took its own event back: nobody is to settle its waiter.
    void forgetWaiters() {
        for (size_t i = 0; i < mSize; ++i) {
            entries()[i].waiter = nullptr;
        }
    }
    // Without the queue lock.
    void letGo(ZORStatus result) {
        for (size_t i = 0; i < mSize; ++i) {
            entries()[i].letGo(result);
        }
    }

  private:
    static constexpr size_t kInPlace = 4;
    Detached* entries() { return mHeap != nullptr ? mHeap : mInPlace; }

    Detached mInPlace[kInPlace];
    Detached* mHeap = nullptr;
    size_t mSize = 0;
};

}  // namespace zoraudio::event
