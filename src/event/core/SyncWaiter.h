// The wait of one synchronous poster. It lives on the poster's stack, apart from
// the queue, so that a poster can be released by a queue that is being destroyed
// and then touches nothing of it. The node of the event points to it until the
// event is settled; exactly one party settles it: whoever took the node out of the
// queue (the loop after delivery, a removal, the destructor, or the poster itself
// when its time ran out). A delivery deferred by its handler (EventHandler::deferReply)
// hands the settling to the reply's record (event/core/DeferredReply.h): from then on only
// the record settles it (answered, dropped, or its queue destroyed), and the poster may
// give up through it once onEvent has returned.
//
// Traits supplies its mutex, scoped lock and condition, the monotonic clock and the
// event whose done flag it sets, as for the queue's core (event/core/QueueCore.h): the
// library runs it with SystemQueueTraits, the model check with a model's own.
#pragma once

#include <cstdint>

#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
class BasicReplyRecord;

template <typename Traits>
class BasicSyncWaiter {
  public:
    using Event = typename Traits::Event;
    using Reply = BasicReplyRecord<Traits>;
    // kDeferred: onEvent returned with the answer deferred to a reply.
    enum class Phase : uint8_t { kPending, kTaken, kDeferred, kSettled };

    // `timed`: the poster waits at most a time (postSyncAndWaitFor), and is told
    // ZOR_CANCELED rather than ZOR_OK when its event is not handled.
    explicit BasicSyncWaiter(bool timed) : mTimed(timed) {}
    // The poster, as it returns: lets go of the reply's record, if its delivery was
    // deferred. Read without the lock: linked by the loop under it, before the poster,
    // which has held it since, was settled or gave up.
    ~BasicSyncWaiter() NO_THREAD_SAFETY_ANALYSIS {
        if (mReply != nullptr) {
            Reply::release(mReply);
        }
    }
    BasicSyncWaiter(const BasicSyncWaiter&) = delete;
    BasicSyncWaiter& operator=(const BasicSyncWaiter&) = delete;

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

    // The loop, inside onEvent, as the handler defers the answer to `reply`, which
    // settles this waiter from now on.
    void linkReply(Reply* reply) {
        typename Traits::Lock lock(mMutex);
        mReply = reply;
    }

    // The reply's record, under its book's lock, once onEvent has returned deferred.
    void markDeferred() {
        typename Traits::Lock lock(mMutex);
        mPhase = Phase::kDeferred;
        mCondition.broadcast();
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

    // A timed poster whose time has run out and whose event was taken for delivery: waits
    // until onEvent has returned, then returns the answer if it came, or gives up a
    // deferred one (ZOR_IN_PROGRESS: the work began and was not answered; a later
    // answer changes nothing). Blocks until onEvent returns.
    ZORStatus waitOrGiveUp() {
        Reply* reply = nullptr;
        {
            typename Traits::Lock lock(mMutex);
            while (mPhase != Phase::kSettled && mPhase != Phase::kDeferred) {
                mCondition.wait(lock);
            }
            if (mPhase == Phase::kSettled) {
                return mResult;
            }
            reply = mReply;
        }
        // The book's lock decides between this give-up and an answer racing it; this
        // waiter's lock is not held, as the book's order wants.
        if (reply->giveUp(*this)) {
            return ZOR_IN_PROGRESS;
        }
        return wait();  // answered first: settled under the book's lock already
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
    Reply* mReply GUARDED_BY(mMutex) = nullptr;  // the deferred answer's record, counted
};

}  // namespace zoraudio::event
