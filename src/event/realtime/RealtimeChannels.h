// The real-time channels of one queue (event/realtime/RealtimeChannel.h is one of them:
// a poster's single-producer ring, and the protocol of its words): the list the queue
// keeps them in, the take-in of their slots, the choice of a batch to deliver straight
// from a ring, the announcement of the loop's sleep to every producer, their tending
// (freed once let go, refusals warned of) and their closing as the queue goes.
//
// Words and who touches them: every field is the queue lock's (the core holds the
// registry GUARDED_BY it), but for mBatch, which the loop alone reads without the lock
// while a batch is under way (batchUnderWay(), takeNextOfBatch()), and mFirstPublished
// and each channel's mNextPublished, the list as the loop's spin reads it without the
// lock (hasPublished(); only the loop removes channels, in tendLocked()). The
// destructor's finishClosing() runs without the lock on the list closeAllLocked() took
// out, which nobody else sees any more.
//
// How the loop takes a ring: when exactly one ring holds slots, all of one priority
// that outranks every due pending node, it claims the run of due slots at its head (up
// to kMaxBatch) under the lock and delivers them straight from their slots without it,
// one per pass of its own, giving each slot back as it moves its event out (mHead,
// release); the next locked pass finishes the batch. Those events count as taken for
// delivery: a removal or a count no longer sees them. Slots that another thread takes
// in while the batch has slots left to move out are given back when the batch is
// finished (so a ring of one is never held up). In any
// other case (several rings, mixed priorities, a slot not due at the head, an outranking
// node) the ring is taken into the pending list, one node per slot, where the delivery
// order holds across every source. Either way a ring's order is kept.
//
// Traits is the channel's (see event/realtime/RealtimeChannel.h).
#pragma once

#include <cstdint>

#include "event/realtime/RealtimeChannel.h"

namespace zoraudio::event {

// The channels of one queue. Guarded by the queue lock, but for the loop's spin hint
// (hasPublished()) and the end of the destructor (finishClosing()).
template <typename Traits>
class RealtimeChannels {
  public:
    using Channel = BasicRealtimeChannel<Traits>;
    using Slot = typename Traits::Slot;
    using HandlerRef = typename Traits::HandlerRef;
    template <typename T>
    using Atomic = typename Traits::template Atomic<T>;

    // How long the loop sleeps at most while a ring holds slots that it could not
    // take in for want of memory.
    static constexpr uint64_t kRetryUs = 10000;
    // How many slots the loop delivers straight from a ring per pass under the lock; a
    // post of higher priority may wait for that many deliveries.
    static constexpr uint32_t kMaxBatch = 32;

    RealtimeChannels() = default;
    RealtimeChannels(const RealtimeChannels&) = delete;
    RealtimeChannels& operator=(const RealtimeChannels&) = delete;

    // Registers `channel`, which wakes the loop through `inbox` (its wakeLoop()).
    template <typename Inbox>
    void addLocked(Channel* channel, Inbox* inbox) {
        channel->mWakeTarget = inbox;
        channel->mWake = [](void* target) { static_cast<Inbox*>(target)->wakeLoop(); };
        if (mAnnounced) {
            // The loop sleeps already: this producer must find its announcement too.
            channel->mLoopSleep.store(mSleepNumber, Traits::kRelaxed);
        }
        channel->mNext = mFirst;
        // Release: the loop's spin reads the list without the lock (hasPublished()).
        channel->mNextPublished.store(mFirst, Traits::kRelaxed);
        mFirst = channel;
        mFirstPublished.store(channel, Traits::kRelease);
    }

    // Takes every published slot of every channel through take(slot, handler) (see
    // BasicRealtimeChannel::takeIn()). True when any ring had slots.
    template <typename Take>
    bool takeInLocked(Take&& take) {
        bool any = false;
        bool stuck = false;
        for (Channel* channel = mFirst; channel != nullptr; channel = channel->mNext) {
            any = channel->takeIn(take) || any;
            stuck = stuck || channel->mStuck;
        }
        if (stuck && !mStuck) {
            Traits::reportNoMemory();
        }
        mStuck = stuck;
        return any;
    }

    // The loop, under the lock, with `due` the first due pending node (null: none):
    // claims a batch of up to kMaxBatch slots to deliver straight from a ring, without
    // nodes, when exactly one ring holds published slots, all of them due, of one
    // priority, above `due`'s. True when claimed; takeNextOfBatch() then takes them one
    // by one.
    template <typename Node>
    bool claimBatchLocked(uint64_t nowUs, const Node* due) {
        Channel* only = nullptr;
        for (Channel* channel = mFirst; channel != nullptr; channel = channel->mNext) {
            if (channel->mTail.load(Traits::kRelaxed) != channel->mHeadTaken) {
                if (only != nullptr) {
                    return false;
                }
                only = channel;
            }
        }
        if (only == nullptr ||
            only->claimBatchLocked(nowUs, due == nullptr, due != nullptr ? due->priority : 0,
                                   kMaxBatch) == 0) {
            return false;
        }
        mBatch = only;
        return true;
    }

    // The loop's thread, with or without the lock, with a slot of the batch left: moves
    // it out through take(slot, handler) and gives the slot back to its poster at once
    // (see BasicRealtimeChannel::takeNextOfBatch()).
    template <typename Take>
    void takeNextOfBatch(Take&& take) {
        mBatch->takeNextOfBatch(take);
    }
    // Under the lock: the batch claimed and not finished yet, as how many slots it
    // claimed and, through `handler`, the handler they are for; 0 when none is.
    uint32_t batchLocked(const HandlerRef*& handler) const {
        if (mBatch == nullptr) {
            return 0;
        }
        handler = &mBatch->mHandler;
        return mBatch->mBatchEnd - mBatch->mBatchBegin;
    }
    // Whether `a` and `b` name one handler (the same owner).
    template <typename Weak>
    static bool sameOwner(const HandlerRef& a, const Weak& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }

    // The loop's thread, without the lock: whether the batch has slots left.
    bool batchUnderWay() const {
        return mBatch != nullptr && mBatch->mBatchNext != mBatch->mBatchEnd;
    }

    // The loop, under the lock, at each pass: the batch delivered, its slots go back.
    void finishBatchLocked() {
        if (mBatch != nullptr) {
            mBatch->finishBatchLocked();
            mBatch = nullptr;
        }
    }

    // The loop, under the lock, at each pass, once the delivery before has ended (and
    // the batch it came from is finished): frees
    // the channels whose poster let go once their ring is empty, and warns once of each
    // poster whose posts were refused, so that both happen on the queue's thread and
    // need no idle moment. The only removal from the list, so that the loop's spin may
    // read it. Costs a relaxed load or two per channel (of lines that the pass reads
    // anyway); the free itself is on the loop's thread, never on a poster's.
    void tendLocked() {
        Channel* previous = nullptr;
        Channel* channel = mFirst;
        while (channel != nullptr) {
            Channel* const next = channel->mNext;
            if (!channel->mRefusalsReported && channel->mRefused.load(Traits::kRelaxed) != 0) {
                channel->mRefusalsReported = true;
                Traits::reportRefusals(channel->mCapacity,
                                       channel->mRefused.load(Traits::kRelaxed));
            }
            // Relaxed first: finished() orders the free after the poster's let-go.
            if (channel->mOwners.load(Traits::kRelaxed) == 1 && channel->finished()) {
                unlink(previous, channel);
                if (channel->letGoByQueue()) {
                    delete channel;  // holds no event; its weak reference runs no handler
                }
            } else {
                previous = channel;
            }
            channel = next;
        }
    }

    // The loop, under the lock, with nothing due, after reading the futex word's value:
    // tells every producer that it is going to sleep. False when a slot was published
    // since the last take-in: take it in instead of sleeping.
    bool announceSleepLocked() {
        // Numbered even with no channel: one made while the loop sleeps takes the number
        // (addLocked()), or its first post would find the loop awake.
        mSleepNumber = mSleepNumber + 1 == Channel::kAwake ? 1 : mSleepNumber + 1;
        for (Channel* channel = mFirst; channel != nullptr; channel = channel->mNext) {
            // Release: the read of the futex word before a producer's bump of it.
            channel->mLoopSleep.store(mSleepNumber, Traits::kRelease);
        }
        mAnnounced = true;
        if (mFirst == nullptr) {
            return true;
        }
        // Pairs with each producer's fence after its publish: see the header.
        Traits::fenceSeqCst();
        for (Channel* channel = mFirst; channel != nullptr; channel = channel->mNext) {
            if (channel->publishedSinceTakeIn()) {
                return false;
            }
        }
        return true;
    }

    // The loop, under the lock, at each pass: withdraws the announcement of its sleep.
    void markAwakeLocked() {
        if (!mAnnounced) {
            return;
        }
        mAnnounced = false;
        for (Channel* channel = mFirst; channel != nullptr; channel = channel->mNext) {
            channel->mLoopSleep.store(Channel::kAwake, Traits::kRelaxed);
        }
    }

    // Whether a ring holds slots that could not be taken in for want of memory.
    bool stuckLocked() const { return mStuck; }

    // The loop's thread, without the lock: whether any ring holds slots to take in.
    // Safe because only the loop removes channels (tendLocked()).
    bool hasPublished() const {
        for (const Channel* channel = mFirstPublished.load(Traits::kAcquire); channel != nullptr;
             channel = channel->mNextPublished.load(Traits::kAcquire)) {
            if (channel->hasPublished()) {
                return true;
            }
        }
        return false;
    }

    // Calls visit(capacity, refusedCount) for each channel.
    template <typename Visit>
    void forEachLocked(Visit&& visit) const {
        for (const Channel* channel = mFirst; channel != nullptr; channel = channel->mNext) {
            visit(channel->mCapacity, channel->refusedCount());
        }
    }

    // The destructor, under the lock: closes every channel and hands the list to
    // finishClosing(), which it calls after the unlock.
    Channel* closeAllLocked() {
        for (Channel* channel = mFirst; channel != nullptr; channel = channel->mNext) {
            channel->mClosed.store(true, Traits::kRelaxed);
        }
        // Pairs with each producer's fence before its read of mClosed: see the header.
        Traits::fenceSeqCst();
        Channel* const closed = mFirst;
        mFirst = nullptr;
        mBatch = nullptr;  // what is left of it goes with its ring
        mFirstPublished.store(nullptr, Traits::kRelaxed);
        return closed;
    }

    // The destructor, without the lock: waits until no producer wakes the queue any
    // more, drops what the rings hold, on this thread, and lets go of each channel.
    // Blocks only while a producer is inside its wake.
    static void finishClosing(Channel* closed) {
        while (closed != nullptr) {
            Channel* const next = closed->mNext;
            // Acquire: pairs with the producer's release as it leaves its wake.
            while (closed->mWaking.load(Traits::kAcquire) != 0) {
                Traits::pause();
            }
            closed->dropAll();
            if (closed->letGoByQueue()) {
                delete closed;
            }
            closed = next;
        }
    }

  private:
    void unlink(Channel* previous, Channel* channel) {
        if (previous == nullptr) {
            mFirst = channel->mNext;
            mFirstPublished.store(channel->mNext, Traits::kRelaxed);
        } else {
            previous->mNext = channel->mNext;
            previous->mNextPublished.store(channel->mNext, Traits::kRelaxed);
        }
    }

    Channel* mFirst = nullptr;
    Channel* mBatch = nullptr;                  // the channel of the batch under way: the loop's
    Atomic<Channel*> mFirstPublished{nullptr};  // mFirst, for the loop's spin
    uint32_t mSleepNumber = Channel::kAwake;
    bool mAnnounced = false;  // some mLoopSleep holds mSleepNumber
    bool mStuck = false;
};

}  // namespace zoraudio::event
