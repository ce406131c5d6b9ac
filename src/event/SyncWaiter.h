// The wait of one synchronous poster. It lives on the poster's stack, apart from
// the queue, so that a poster can be released by a queue that is being destroyed
// and then touches nothing of it. The node of the event points to it until the
// event is settled; exactly one party settles it: whoever took the node out of the
// queue (the loop after delivery, a removal, the destructor, or the poster itself
// when its time ran out).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zoraudio/EventHandler.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

class SyncWaiter {
  public:
    enum class Phase : uint8_t { kPending, kTaken, kSettled };

    // `timed`: the poster waits at most a time (postSyncAndWaitFor), and is told
    // ZOR_CANCELED rather than ZOR_OK when its event is not handled.
    explicit SyncWaiter(bool timed) : mTimed(timed) {}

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
        std::lock_guard<std::mutex> lock(mMutex);
        mPhase = Phase::kTaken;
    }

    // The party that took the node out of the queue, once. With `handled`, the
    // event's done flag is set first. The waiter may be gone as soon as this
    // returns (the poster returns); the caller touches it no more.
    void settle(ZORStatus result, Event* handled) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (handled != nullptr) {
            handled->done = true;
        }
        mResult = result;
        mPhase = Phase::kSettled;
        mCondition.notify_all();
    }

    // The poster: waits until settled and returns the result.
    ZORStatus wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return mPhase == Phase::kSettled; });
        return mResult;
    }

    // The poster: waits until settled or `timeoutUs` has passed (steady clock).
    // Returns the phase reached; the result is read with wait() once settled.
    Phase waitForUs(uint64_t timeoutUs) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait_for(lock, std::chrono::microseconds(timeoutUs),
                            [this] { return mPhase == Phase::kSettled; });
        return mPhase;
    }

    // Runs `pin` under the waiter's lock if the event is still pending, so that a
    // destructor that settles this waiter afterwards sees what `pin` did. True when
    // it ran.
    template <typename Pin>
    bool pinIfPending(Pin&& pin) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPhase != Phase::kPending) {
            return false;
        }
        pin();
        return true;
    }

  private:
    const bool mTimed;
    std::mutex mMutex;
    std::condition_variable mCondition;
    Phase mPhase = Phase::kPending;  // guarded by mMutex
    ZORStatus mResult = ZOR_OK;      // guarded by mMutex
};

}  // namespace zoraudio::event
