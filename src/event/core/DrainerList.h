// The drains that wait for a handler's events to go (EventHandler::drain()), as
// a list of the waiting threads' records and their counts. The transitions of an event
// (event/core/EventStates.h) keep the counts: each that admits, claims or ends an event
// counts it for the drainers of its handler, so that a drainer learns the first moment
// none of them is pending or being delivered, without anyone scanning the queue again.
// With nobody draining, each of them costs one test of an empty list.
//
// Not thread-safe by itself: it is a part of EventStates, held GUARDED_BY the queue lock,
// so every call is made under that lock (hence the names ending in Locked), and so is
// every touch of a Drainer's fields. A Drainer lives on the draining thread's stack; it
// is unlinked under the lock before that thread returns (drained, or endDrainLocked()).
// Traits is the core's (see event/core/QueueCore.h): Condition, WeakHandler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoraudio::event {

template <typename Traits>
class DrainerList {
  public:
    using WeakHandler = typename Traits::WeakHandler;

    // One drain waiting for a handler's events to go, on the draining thread's stack,
    // linked into the drainers while it waits. Its fields are the queue lock's.
    struct Drainer {
        explicit Drainer(const WeakHandler& whose) : handler(whose) {}
        Drainer(const Drainer&) = delete;
        Drainer& operator=(const Drainer&) = delete;

        const WeakHandler& handler;  // whose events; the caller's, which outlives it
        size_t left = 0;             // of them pending or being delivered
        bool drained = false;        // `left` reached zero; unlinked then
        Drainer* next = nullptr;
        typename Traits::Condition condition;  // broadcast once drained
    };

    DrainerList() = default;
    DrainerList(const DrainerList&) = delete;
    DrainerList& operator=(const DrainerList&) = delete;

    // Whether nobody drains: the one test that each transition pays then.
    bool emptyLocked() const { return mFirst == nullptr; }
    // The first of the drains that wait (newest first; null while nobody drains).
    const Drainer* first() const { return mFirst; }
    // The same, for EventStates::admitLocked(), which counts an admission itself (see
    // there why).
    Drainer* headLocked() { return mFirst; }

    // `drainer`, whose `left` has just been counted, waits from now on when some of its
    // handler's events are left: linked, and counted by every transition until it is
    // drained or unlinked. Returns whether it is drained already.
    bool beginLocked(Drainer& drainer) {
        drainer.drained = drainer.left == 0;
        if (!drainer.drained) {
            drainer.next = mFirst;
            mFirst = &drainer;
        }
        return drainer.drained;
    }

    // Unlinks `drainer` if it still waits. Returns whether it was drained.
    bool endLocked(Drainer& drainer) {
        if (drainer.drained) {
            return true;
        }
        for (Drainer** link = &mFirst; *link != nullptr; link = &(*link)->next) {
            if (*link == &drainer) {
                *link = drainer.next;
                break;
            }
        }
        drainer.next = nullptr;
        return false;
    }

    // A batch of `count` slots for `handler` was claimed from a ring: the drainers of
    // that handler wait for them too (`Channels` names the owner, see
    // RealtimeChannels::sameOwner()).
    template <typename Channels, typename HandlerRef>
    void countClaimedLocked(const HandlerRef& handler, uint32_t count) {
        for (Drainer* drainer = mFirst; drainer != nullptr; drainer = drainer->next) {
            drainer->left += Channels::sameOwner(handler, drainer->handler) ? count : 0;
        }
    }

    // An event of the handlers that `isOf` accepts has left: a drainer of one whose
    // count reaches zero is drained, unlinked and woken. Its record stays valid until
    // the lock is released: the drainer needs the lock to return.
    template <typename IsOf>
    void countEndedLocked(IsOf&& isOf) {
        Drainer** link = &mFirst;
        while (*link != nullptr) {
            Drainer* const drainer = *link;
            if (isOf(drainer->handler) && --drainer->left == 0) {
                *link = drainer->next;
                drainer->next = nullptr;
                drainer->drained = true;
                drainer->condition.broadcast();
            } else {
                link = &drainer->next;
            }
        }
    }

  private:
    Drainer* mFirst = nullptr;
};

}  // namespace zoraudio::event
