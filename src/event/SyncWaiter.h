// The wait of one synchronous poster. It lives on the poster's stack, apart from
// the queue, so that a poster can be released by a queue that is being destroyed
// and then touches nothing of it. The node of the event points to it until the
// event is settled; exactly one party settles it: whoever took the node out of the
// queue (the loop after delivery, a removal, the destructor, or the poster itself
// when its time ran out).
//
// Traits supplies its mutex, scoped lock and condition, the monotonic clock and the
// event whose done flag it sets, as for the queue's core (event/QueueCore.h): the
// library runs it with SystemQueueTraits, the model check with a model's own.
#pragma once

#include <cstdint>

#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
class BasicSyncWaiter {
  public:
    using Event = typename Traits::Event;
    enum class Phase : uint8_t { kPending, kTaken, kSettled };

    // `timed`: the poster waits at most a time (postSyncAndWaitFor), and is told
    // ZOR_CANCELED rather than ZOR_OK when its event is not handled.
    explicit BasicSyncWaiter(bool timed) : mTimed(timed) {}

    // The loop, once it is done with the event: `ran` when onEvent ran. A timed
    // poster hears ZOR_OK (`done` set) only when it ran; an untimed one always, with
    // `done` set whenever there is an event. As settle().
    void settleDelivered(bool ran, Event* event) {
        if (mTimed && !ran) {
            settle(ZOR_CANCELED, nullptr);
        } else {
            settle(ZOR_OK, event);
        }
    }

    // The loop, after taking the node out of the queue and before onEvent: from now
    // on the event will be delivered. Never blocks beyond the waiter's own lock.
    void markTaken() {
        typename Traits::Lock lock(mMutex);
        mPhase = Phase::kTaken;
    }

    // The party that took the node out of the queue, once. With `handled`, the
    // event's done flag is set first. The waiter may be gone as soon as this
    // returns (the poster returns); the caller touches it no more.
    void settle(ZORStatus result, Event* handled) {
        typename Traits::Lock lock(mMutex);
        if (handled != nullptr) {
            Traits::setDone(*handled);
        }
        mResult = result;
        mPhase = Phase::kSettled;
        mCondition.broadcast();
    }

    // The poster: waits until settled and returns the result.
    ZORStatus wait() {
        typename Traits::Lock lock(mMutex);
        while (mPhase != Phase::kSettled) {
            mCondition.wait(lock);
        }
        return mResult;
    }

    // The poster: waits until settled or `timeoutUs` has passed (monotonic clock).
    // Returns the phase reached; the result is read with wait() once settled.
    Phase waitForUs(uint64_t timeoutUs) {
        const uint64_t deadlineUs = Traits::nowUs() + timeoutUs;
        typename Traits::Lock lock(mMutex);
        while (mPhase != Phase::kSettled) {
            const uint64_t nowUs = Traits::nowUs();
            if (nowUs >= deadlineUs) {
                break;
            }
            mCondition.waitForUs(lock, deadlineUs - nowUs);
        }
        return mPhase;
    }

    // Runs `pin` under the waiter's lock if the event is still pending, so that a
    // destructor that settles this waiter afterwards sees what `pin` did. True when
    // it ran.
    template <typename Pin>
    bool pinIfPending(Pin&& pin) {
        typename Traits::Lock lock(mMutex);
        if (mPhase != Phase::kPending) {
            return false;
        }
        pin();
        return true;
    }

  private:
    const bool mTimed;
    typename Traits::Mutex mMutex;
    typename Traits::Condition mCondition;
    Phase mPhase GUARDED_BY(mMutex) = Phase::kPending;
    ZORStatus mResult GUARDED_BY(mMutex) = ZOR_OK;
};

}  // namespace zoraudio::event
