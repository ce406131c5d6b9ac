// The ways a pending event leaves a queue's core undelivered, at a caller's request: a
// removal (removePending(): its poster hears ZOR_CANCELED), a take (takePending(): the
// caller keeps what it holds), and the timed withdrawal of a synchronous poster whose
// time ran out (withdrawTimedOut(): ZOR_TIMED_OUT); and a count of what a removal would
// find (countPending()). Each takes in everything posted first (the rings too), so that
// it sees every pending event and the drainers' counts hold what was posted.
//
// Who touches what: the caller's thread, any but for the withdrawal (the poster's own),
// without the queue lock. Under the lock an event leaves only through
// EventStates::leaveLocked() (event/core/EventStates.h), its references and waiter
// moved into the caller's own storage (event/core/Detached.h) and its node back to the
// pool there; nothing is allocated under the lock. After the unlock the references are
// dropped and the waiters settled, and nothing of the queue is touched: a handler of
// another event, or the last reference to a removed one, may destroy it. A withdrawal
// keeps the queue alive while it looks for its event by `searchingPosters`, which the
// destructor waits for (see withdrawTimedOut()).
//
// Stateless: every word is the core's (event/core/CoreWords.h); QueueCore
// (event/core/QueueCore.h) calls these with its own. Traits is the core's.
#pragma once

#include <cstddef>

#include "event/core/CoreWords.h"
#include "event/core/Detached.h"
#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
class EventRemoval {
  public:
    using Node = typename Traits::Node;
    using Waiter = typename Traits::Waiter;
    using Lock = typename Traits::Lock;

    // Removes the pending events that `matches` accepts and returns how many: their
    // posters are released with ZOR_CANCELED and their references dropped once the
    // lock is released, when the queue may already be gone (a handler of another
    // event may destroy it, or the last reference to a removed event may): nothing of
    // the queue is touched then. When memory for what they hold runs out, nothing is
    // removed: `refused` runs, still under the lock (so it may read the queue), and 0
    // is returned. Any thread, without the queue lock.
    template <typename Match, typename Refused>
    static size_t removePending(CoreWords<Traits>& core, Match&& matches, Refused&& refused)
        EXCLUDES(core.queueLock) {
        DetachedList<Traits> removed;
        size_t count = 0;
        {
            Lock lock(core.queueLock);
            core.states.takeInLocked();
            count = core.states.countPendingLocked(matches);
            if (!removed.reserve(count)) {
                refused();
                return 0;
            }
            core.states.leaveMatchingLocked(matches, removed);
        }
        removed.letGo(ZOR_CANCELED);
        return count;
    }

    // Takes the pending events that `matches` accepts out of the queue as
    // removePending() does, and hands them to the caller in list order. Nothing is
    // allocated under the lock: the events are counted under it, room is made without
    // it (`makeRoom(count)`: room for `count` more in the caller's storage, false when
    // memory ran out), and they are taken under it again, counted anew (and room made
    // again) if more came meanwhile. After the unlock, `hand(payload)` takes what the
    // caller keeps out of each payload, in list order; then their posters are released
    // with ZOR_CANCELED and the rest is dropped. Returns how many were taken; when
    // memory runs out, nothing is taken, `refused` runs (without the lock) and 0 is
    // returned. Any thread, without the queue lock.
    template <typename Match, typename MakeRoom, typename Hand, typename Refused>
    static size_t takePending(CoreWords<Traits>& core, Match&& matches, MakeRoom&& makeRoom,
                              Hand&& hand, Refused&& refused) EXCLUDES(core.queueLock) {
        DetachedList<Traits> taken;
        size_t room = 0;
        size_t count = 0;
        for (;;) {
            {
                Lock lock(core.queueLock);
                core.states.takeInLocked();  // the rings' events are pending too
                count = core.states.countPendingLocked(matches);
                if (count <= room) {
                    if (count != 0) {
                        core.states.leaveMatchingLocked(matches, taken);
                    }
                    break;
                }
            }
            if (!taken.reserve(count) || !makeRoom(count)) {
                refused();
                return 0;
            }
            room = count;
        }
        taken.letGo(ZOR_CANCELED, hand);
        return count;
    }

    // How many pending events `matches` accepts, now: what a removal with that match
    // would find (everything posted taken in, the rings too). The delivery in progress
    // and a batch claimed from a ring are being delivered, not pending. Nothing is let
    // go. Any thread, without the queue lock; blocks only on it.
    template <typename Match>
    static size_t countPending(CoreWords<Traits>& core, Match&& matches) EXCLUDES(core.queueLock) {
        Lock lock(core.queueLock);
        core.states.takeInLocked();
        return core.states.countPendingLocked(matches);
    }

    // A synchronous poster whose time ran out: takes its event back if it is still
    // pending (ZOR_TIMED_OUT), or waits for whoever took it to settle the waiter.
    // The poster's thread, without the queue lock.
    static ZORStatus withdrawTimedOut(CoreWords<Traits>& core, Waiter& waiter)
        EXCLUDES(core.queueLock) {
        // While the event is pending the queue is alive (its destructor settles every
        // pending waiter first), so a raised searchingPosters keeps it so: the
        // destructor waits until it is lowered, which is this poster's last touch of
        // the queue. The event found is let go only after that, since dropping it may
        // destroy the queue on this very thread. Raised relaxed: the waiter's lock
        // orders it before the destructor's settling.
        const bool searching =
            waiter.pinIfPending([&core] { core.searchingPosters.fetch_add(1, Traits::kRelaxed); });
        if (!searching) {
            return waiter.waitOrGiveUp();  // taken for delivery, or being settled
        }
        Detached<Traits> found;
        bool taken = false;
        {
            Lock lock(core.queueLock);
            // All of it, the rings too: the drainers' counts must hold what was posted
            // when this event leaves.
            core.states.takeInLocked();
            Node* previous = nullptr;
            for (Node* node = core.states.pendingList().front(); node != nullptr;
                 node = Traits::next(node)) {
                if (Traits::waiter(*node) == &waiter) {
                    core.states.leaveLocked(previous, node, found);
                    taken = true;
                    break;
                }
                previous = node;
            }
        }
        // Release: every access above happens before the destructor's acquire load.
        core.searchingPosters.fetch_sub(1, Traits::kRelease);
        if (!taken) {
            // The loop took it for delivery, or a removal or the destructor did.
            return waiter.waitOrGiveUp();
        }
        // Nobody settles this waiter: this poster took its event back.
        found.waiter = nullptr;
        found.letGo(ZOR_TIMED_OUT);
        return ZOR_TIMED_OUT;
    }
};

}  // namespace zoraudio::event
