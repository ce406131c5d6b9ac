// The drains of a queue's core: whether a handler's events are all gone, now
// (isDrained()), and the wait until they are (waitDrained()). None of them pending (the
// inbox and the rings taken in) and none being delivered: the delivery in progress
// counts until the loop's next pass, and a batch claimed from a ring until it ends.
//
// Who touches what: any thread but the loop's, under the queue lock; a waiting drainer
// lives on its own stack, linked into the drainers (event/core/DrainerList.h) while it
// waits and counted by every transition of an event (event/core/EventStates.h), and
// waits on its own condition with the queue lock. It is unlinked under the lock before
// it returns. The caller keeps the queue alive for the call.
//
// Stateless: every word is the core's (event/core/CoreWords.h); QueueCore
// (event/core/QueueCore.h) calls these with its own. Traits is the core's.
#pragma once

#include <cstdint>

#include "event/core/CoreWords.h"
#include "platform/ThreadAnnotations.h"

namespace zoraudio::event {

template <typename Traits>
class DrainWait {
  public:
    using WeakHandler = typename Traits::WeakHandler;
    using Lock = typename Traits::Lock;
    // One drain waiting for a handler's events to go (see DrainerList).
    using Drainer = typename EventStates<Traits>::Drainer;

    // Whether none of `handler`'s events is pending (the inbox merged) or being
    // delivered, now. Any thread; blocks only on the queue lock.
    static bool isDrained(CoreWords<Traits>& core, const WeakHandler& handler)
        EXCLUDES(core.queueLock) {
        Lock lock(core.queueLock);
        return core.states.countOfHandlerLocked(handler) == 0;
    }

    // Waits until none of `handler`'s events is pending or being delivered, for at most
    // `timeoutUs` (monotonic): true at the first moment it is so, even if more come
    // after it; false when the time ran out first. The caller keeps the queue alive for
    // the call. Any thread but the loop's; blocks until then.
    static bool waitDrained(CoreWords<Traits>& core, const WeakHandler& handler, uint64_t timeoutUs)
        EXCLUDES(core.queueLock) {
        Drainer drainer(handler);
        Lock lock(core.queueLock);
        if (core.states.beginDrainLocked(drainer)) {
            return true;
        }
        const uint64_t deadlineUs = Traits::nowUs() + timeoutUs;
        while (!drainer.drained) {
            const uint64_t nowUs = Traits::nowUs();
            if (nowUs >= deadlineUs) {
                break;
            }
            drainer.condition.waitForUs(lock, deadlineUs - nowUs);
        }
        return core.states.endDrainLocked(drainer);
    }
};

}  // namespace zoraudio::event
