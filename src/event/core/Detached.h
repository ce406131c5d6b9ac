// What pending nodes held, taken out of them under the queue lock so that the
// emptied nodes go back to the pool there, and let go once the lock is released:
// settling a waiter releases a poster, and dropping an event or a handler may end
// in the destruction of the queue, after which nothing of it may be touched.
//
// Traits (see event/core/QueueCore.h) says what a node holds and how it is moved out.
#pragma once

#include <cstddef>
#include <new>

#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
struct Detached {
    typename Traits::Payload payload;  // the event and handler references
    typename Traits::Waiter* waiter = nullptr;

    // With the queue lock held.
    void takeFrom(typename Traits::Node& node) {
        payload = Traits::takePayload(node);
        waiter = Traits::waiter(node);
        Traits::setWaiter(node, nullptr);
    }
    // Without the queue lock; touches nothing of the queue.
    void letGo(ZORStatus result) {
        if (waiter != nullptr) {
            waiter->settle(result, nullptr);
            waiter = nullptr;
        }
        Traits::drop(payload);
    }
};

// The Detached of a whole removal or take: a few in place, more from the nothrow
// allocator. The caller's own, on its stack.
template <typename Traits>
class DetachedList {
  public:
    DetachedList() = default;
    ~DetachedList() { delete[] mHeap; }
    DetachedList(const DetachedList&) = delete;
    DetachedList& operator=(const DetachedList&) = delete;

    // Room for `count` entries; before any is taken, and again for more. False when
    // memory ran out.
    bool reserve(size_t count) {
        if (count <= mCapacity) {
            return true;
        }
        delete[] mHeap;
        mCapacity = kInPlace;
        mHeap = new (std::nothrow) Detached<Traits>[count];
        if (mHeap == nullptr) {
            return false;
        }
        mCapacity = count;
        return true;
    }
    // After reserve(), at most `count` times; with the queue lock held.
    void takeFrom(typename Traits::Node& node) { entries()[mSize++].takeFrom(node); }
    // Without the queue lock.
    void letGo(ZORStatus result) {
        for (size_t i = 0; i < mSize; ++i) {
            entries()[i].letGo(result);
        }
    }
    // The same, `hand(payload)` first taking what the caller keeps of each entry, in the
    // order they were taken.
    template <typename Hand>
    void letGo(ZORStatus result, Hand&& hand) {
        for (size_t i = 0; i < mSize; ++i) {
            hand(entries()[i].payload);
            entries()[i].letGo(result);
        }
    }

  private:
    static constexpr size_t kInPlace = 4;
    Detached<Traits>* entries() { return mHeap != nullptr ? mHeap : mInPlace; }

    Detached<Traits> mInPlace[kInPlace];
    Detached<Traits>* mHeap = nullptr;
    size_t mCapacity = kInPlace;
    size_t mSize = 0;
};

}  // namespace zoraudio::event
