// A real-time poster's channel into its queue: a bounded single-producer ring of slots
// that one posting thread fills without a lock, an allocation, a free or a wait, and
// that the queue (its loop, or whoever takes in under the queue lock) empties into the
// pending list. RealtimeChannels (event/realtime/RealtimeChannels.h), the queue's
// registry of them, is the only one that reaches inside (a friend).
//
// Words and who writes them:
//
//   mTail       the producer: the count of slots published (release, after the slot).
//   mHead       the count of slots given back (release, once their contents are moved
//               out): written by whoever takes in, under the queue lock (or the
//               destructor, alone), but while the loop delivers a batch straight from
//               the ring by the loop alone, without the lock, as it moves each slot of
//               the batch out, until it has moved the last one out (mBatchMoved); the
//               batch's claim and its finish, both by the loop under the lock, hand
//               the word over. The producer reads it (acquire) only when
//               its cached copy says full.
//   mLoopSleep  the loop, under the queue lock: the number of the sleep it is going to
//               (release, just before its check of the rings), or kAwake once it runs
//               again. The producer reads it after each publish; it keeps the number
//               of the sleep it last woke in a field of its own (mWokenSleep), so it
//               wakes the loop at most once per sleep and writes nothing of the loop's.
//   mClosed     the queue's destructor, under the queue lock: set once, never cleared.
//   mWaking     the producer: 1 while it may touch the queue to wake it.
//   mRefused    the producer: posts refused with a full ring (load and store, relaxed:
//               one writer, a statistic that publishes nothing).
//   mOwners     the poster and the queue: 2, and whoever takes it to 0 frees it.
//
// Why a slot is never read before it is published, nor overwritten while read: the
// producer writes a slot, then mTail with release; the consumer reads mTail with
// acquire before it reads the slots below it. The consumer moves a slot out, then
// stores mHead with release; the producer reads mHead with acquire before it reuses
// the slots below it.
//
// Why no wake-up is lost (a Dekker pairing with seq_cst fences): the loop, under the
// queue lock with nothing due, reads the futex word's value (Inbox::wakeSeq()), stores
// its sleep number into every channel's mLoopSleep (release), issues a seq_cst fence,
// and then reads every channel's mTail; it sleeps only if none moved since its last
// take-in. The producer stores mTail, issues a seq_cst fence, and reads mLoopSleep. Of
// the two fences one comes first in their single total order: if the loop's does, the
// producer reads the sleep number (or a later value); if the producer's does, the
// loop's check sees the slot and the loop takes it instead of sleeping. A producer that
// reads a sleep number it has not woken yet wakes the loop: it bumps the futex word and
// wakes the futex (Inbox::wakeLoop()). Its fence after that read is also an acquire
// fence, so the loop's read of the futex word happens before the bump, and the loop's
// futex wait, which checks the word and blocks in one step, does not block on the old
// value. A producer that reads a number of an older sleep (the loop woke meanwhile and
// has not reset mLoopSleep yet) wakes once more than needed: the loop's next sleep may
// return at once. The sleep numbers are 32 bits and skip kAwake: a producer that posted
// nothing for exactly 2^32 sleeps of the loop would miss one wake-up, which the loop's
// own time-out (a second at most) recovers.
//
// Why the producer never touches a freed queue: the ring, the words above and the
// handler's weak reference are the channel's, and the channel outlives both the poster
// and the queue (mOwners). The producer touches the queue only to wake it, and only
// between mWaking = 1, a seq_cst fence, a read of mClosed that finds it clear, and
// mWaking = 0 (release). The destructor stores mClosed, issues a seq_cst fence, and
// waits until it reads mWaking == 0 (acquire) before the queue goes: of the two fences
// one comes first, so either the producer sees mClosed and leaves the queue alone, or
// the destructor sees mWaking == 1 and waits for the release store of 0, after which
// the producer's wake happened before the free.
//
// How the loop takes a ring, into the pending list or as a batch delivered straight
// from its slots, is the registry's choice (event/realtime/RealtimeChannels.h); this
// class keeps the batch's extent and hands mHead over as described above.
//
// Why events are let go only on the queue's side: the ring holds a copy of each
// published event (one increment of the event's count, on the posting thread); taking
// in moves it into a node, whose reference the loop drops after the delivery, a removal
// after its unlock, the destructor on its own thread. A refused post stores nothing.
// What the ring still holds when the last owner goes is dropped there: the poster's
// destructor (which is not run on a real-time thread) or the queue's side.
//
// Cost of a post: a few loads and stores on the producer's own cache line, one copy of
// the event reference into a slot, one seq_cst fence, and a load of mLoopSleep (a line
// that the loop writes once per sleep). Only when the loop sleeps: one more fence, a
// bump of the futex word and one futex wake.
//
// Traits supplies the atomics, the fence, the slot and what it holds, so that the same
// code runs in the library (SystemChannelTraits.h) and under the Relacy model checker
// (tests/realtime_model_test.cpp, which seeds faults into each order named above):
//
//   Atomic, kRelaxed, kAcquire, kRelease, fenceSeqCst, pause, kCacheLineBytes
//   EventRef, HandlerRef, expired        the event and the handler's weak reference
//   Slot, storeSlot, takeSlot, dropSlot  a slot's event, priority and due time
//   allocateSlots, freeSlots             nothrow; the ring's memory
//   reportRefusals, reportNoMemory       the loop's warnings, made by the registry
//                                        (reportRefusals only on the queue's thread,
//                                        see RealtimeChannels::tendLocked())
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
class RealtimeChannels;

template <typename Traits>
class BasicRealtimeChannel {
  public:
    using Slot = typename Traits::Slot;
    using EventRef = typename Traits::EventRef;
    using HandlerRef = typename Traits::HandlerRef;
    template <typename T>
    using Atomic = typename Traits::template Atomic<T>;

    static constexpr uint32_t kMaxCapacity = 65536;
    static constexpr uint32_t kAwake = 0;

    // For `handler`, with room for `capacity` (1..kMaxCapacity) slots; reserve() then
    // allocates them. Any thread but a real-time one.
    BasicRealtimeChannel(HandlerRef handler, uint32_t capacity)
        : mHandler(std::move(handler)), mCapacity(capacity), mMask(storageFor(capacity) - 1) {}
    // Drops what the ring still holds. The last owner, not on a real-time thread.
    virtual ~BasicRealtimeChannel() {
        if (mSlots != nullptr) {
            dropAll();
            Traits::freeSlots(mSlots, mMask + 1);
        }
    }
    BasicRealtimeChannel(const BasicRealtimeChannel&) = delete;
    BasicRealtimeChannel& operator=(const BasicRealtimeChannel&) = delete;

    // Allocates the ring. False when memory is short.
    bool reserve() {
        mSlots = Traits::allocateSlots(mMask + 1);
        return mSlots != nullptr;
    }

    // ---------------------------------------------------------------------------------
    // The producer: one thread at a time; wait-free, no lock, no allocation, no free.

    // Publishes `event` with `priority`, due at `dueTimeUs`. ZOR_OK, ZOR_WOULD_BLOCK when
    // the ring is full (counted), ZOR_CANNOT_DO when the handler or the queue is gone.
    ZORStatus post(const EventRef& event, int32_t priority, uint64_t dueTimeUs) {
        // Relaxed: mClosed guards no data; a post that misses it lands in a ring that
        // nobody takes in, and its event goes with the channel.
        if (mClosed.load(Traits::kRelaxed) || Traits::expired(mHandler)) {
            return ZOR_CANNOT_DO;
        }
        const uint32_t tail = mTail.load(Traits::kRelaxed);  // only this thread writes it
        if (tail - mHeadSeen >= mCapacity) {
            // Acquire: the consumer has finished with the slots below mHead.
            mHeadSeen = mHead.load(Traits::kAcquire);
            if (tail - mHeadSeen >= mCapacity) {
                mRefused.store(mRefused.load(Traits::kRelaxed) + 1, Traits::kRelaxed);
                return ZOR_WOULD_BLOCK;
            }
        }
        Traits::storeSlot(mSlots[tail & mMask], event, priority, dueTimeUs);
        // Release: the slot's contents before the index that publishes it.
        mTail.store(tail + 1, Traits::kRelease);
        // Pairs with the loop's fence in announceSleepLocked(): see the header.
        Traits::fenceSeqCst();
        const uint32_t sleep = mLoopSleep.load(Traits::kRelaxed);
        if (sleep != kAwake && sleep != mWokenSleep) {
            mWokenSleep = sleep;
            wakeLoop();
        }
        return ZOR_OK;
    }

    uint32_t capacity() const { return mCapacity; }
    // Any thread; relaxed: a statistic.
    uint64_t refusedCount() const { return mRefused.load(Traits::kRelaxed); }

    // The poster lets go of the channel. True when the caller must free it (the queue
    // let go first). Acq_rel: the poster's posts happen before the queue's side frees
    // it, and the queue's drain before the poster's free.
    bool letGoByPoster() { return mOwners.fetch_sub(1, Traits::kAcqRel) == 1; }

  private:
    friend class RealtimeChannels<Traits>;

    static uint32_t storageFor(uint32_t capacity) {
        uint32_t size = 1;
        while (size < capacity) {
            size *= 2;
        }
        return size;
    }

    // The producer, having read a sleep it has not woken: wakes the loop unless the
    // queue is closed.
    void wakeLoop() {
        mWaking.store(1, Traits::kRelaxed);
        // Pairs with the destructor's fence in closeAllLocked(); also the acquire of the
        // mLoopSleep read above (the loop's read of the futex word comes before).
        Traits::fenceSeqCst();
        if (!mClosed.load(Traits::kRelaxed)) {
            mWake(mWakeTarget);
        }
        // Release: the wake's accesses before the destructor's acquire of this store.
        mWaking.store(0, Traits::kRelease);
    }

    // --- the queue's side, under the queue lock (or the destructor alone) ---

    // Moves each published slot out through take(slot, handler), which returns false
    // when it cannot hold it (the slot stays, and the rest with it). True when the ring
    // had any.
    template <typename Take>
    bool takeIn(Take&& take) {
        // Acquire: pairs with the producer's release of the slots below it.
        const uint32_t tail = mTail.load(Traits::kAcquire);
        mTailSeen = tail;
        uint32_t head = mHeadTaken;
        if (head == tail) {
            return false;
        }
        while (head != tail && take(mSlots[head & mMask], mHandler)) {
            ++head;
        }
        mStuck = head != tail;
        if (head != mHeadTaken) {
            mHeadTaken = head;
            mScanned = head;
            publishHead();
        }
        return true;
    }

    // Release: the moves out of the slots before the producer reuses them. While a batch
    // is claimed, the loop gives its slots back itself (takeNextOfBatch()), and the word
    // is left to it until it has moved the last of them out; from then on (acquire: the
    // loop's moves and its stores of mHead come before) what was taken in goes back too.
    void publishHead() {
        if (mBatchBegin == mBatchEnd || mBatchMoved.load(Traits::kAcquire) == mBatchEnd) {
            mHead.store(mHeadTaken, Traits::kRelease);
        }
    }

    // Extends the loop's scan of the published slots (each slot read once): whether all
    // of [mHeadTaken, tail) have one priority.
    void scanLocked(uint32_t tail) {
        if (mScanned == mHeadTaken) {
            mScanUniform = true;
            if (mHeadTaken != tail) {
                mScanPriority = Traits::slotPriority(mSlots[mHeadTaken & mMask]);
            }
        }
        for (; mScanned != tail && mScanUniform; ++mScanned) {
            mScanUniform = Traits::slotPriority(mSlots[mScanned & mMask]) == mScanPriority;
        }
    }

    // The loop, under the lock: claims up to `most` slots to deliver straight from the
    // ring: when every published slot has one priority that outranks `above` (or any,
    // with `anyPriority`), the run of them at the head that is due at `nowUs`. Those
    // behind the run wait for a later pass, and one not due yet at the head makes the
    // loop take the ring into the list, where it holds nothing back. Returns how many
    // (0: none).
    uint32_t claimBatchLocked(uint64_t nowUs, bool anyPriority, int32_t above, uint32_t most) {
        // Acquire: pairs with the producer's release of the slots below it.
        const uint32_t tail = mTail.load(Traits::kAcquire);
        mTailSeen = tail;
        if (mHeadTaken == tail) {
            return 0;
        }
        scanLocked(tail);
        if (!mScanUniform || (!anyPriority && mScanPriority <= above)) {
            return 0;
        }
        uint32_t end = mHeadTaken;
        while (end != tail && end - mHeadTaken < most &&
               Traits::slotDueTimeUs(mSlots[end & mMask]) <= nowUs) {
            ++end;
        }
        mBatchBegin = mHeadTaken;  // mHead's value: the last publishHead() stored it
        mBatchEnd = end;
        mBatchNext = mBatchBegin;
        mBatchMoved.store(mBatchBegin, Traits::kRelaxed);  // read under the lock only
        mHeadTaken = end;
        return end - mBatchBegin;
    }

    // The loop, without the lock, with a slot of the batch left: moves it out through
    // take(slot, handler), then gives it back to the producer at once. Only the loop
    // writes mHead while the batch is claimed, until it has moved the last slot out
    // (see publishHead()).
    template <typename Take>
    void takeNextOfBatch(Take&& take) {
        take(mSlots[mBatchNext & mMask], mHandler);
        ++mBatchNext;
        // Release: the move out of the slot before the producer reuses it.
        mHead.store(mBatchNext, Traits::kRelease);
        markMoved();
    }
    // Release: the loop's moves and its stores of mHead before a taker's store of mHead
    // (publishHead()).
    void markMoved() { mBatchMoved.store(mBatchNext, Traits::kRelease); }

    // The loop, under the lock, once it has delivered the batch: mHead is the queue
    // side's again, and the slots taken in meanwhile go back too.
    void finishBatchLocked() {
        mBatchBegin = mBatchEnd;
        publishHead();
    }

    // Whether a slot was published since the last takeIn(). The loop, after its fence.
    bool publishedSinceTakeIn() const { return mTail.load(Traits::kRelaxed) != mTailSeen; }
    // Whether a slot waits to be taken in; a hint for the loop's spin, on the loop's
    // thread without the lock (the atomics only).
    bool hasPublished() const {
        return mTail.load(Traits::kRelaxed) != mHead.load(Traits::kRelaxed);
    }
    // The poster has let go and the ring is empty: nothing will come any more.
    bool finished() const {
        // Acquire: pairs with the poster's release as it let go, after its last post.
        return mOwners.load(Traits::kAcquire) == 1 && mTail.load(Traits::kRelaxed) == mHeadTaken &&
               mBatchBegin == mBatchEnd;
    }
    // Drops every published slot's event; the destructor (or the last owner) alone.
    void dropAll() {
        // A batch cut short by the queue's destruction on the loop's thread: the loop
        // delivers no more of it.
        while (mBatchNext != mBatchEnd) {
            Traits::dropSlot(mSlots[mBatchNext++ & mMask]);
        }
        mBatchBegin = mBatchEnd;
        const uint32_t tail = mTail.load(Traits::kAcquire);
        while (mHeadTaken != tail) {
            Traits::dropSlot(mSlots[mHeadTaken & mMask]);
            ++mHeadTaken;
        }
        mHead.store(mHeadTaken, Traits::kRelease);
    }
    // The queue lets go. True when the caller must free the channel.
    bool letGoByQueue() { return mOwners.fetch_sub(1, Traits::kAcqRel) == 1; }

    // What the producer writes, on a line of its own.
    alignas(Traits::kCacheLineBytes) Atomic<uint32_t> mTail{0};
    uint32_t mHeadSeen = 0;    // the producer's copy of mHead
    uint32_t mWokenSleep = 0;  // the last sleep number this producer woke
    Atomic<uint32_t> mWaking{0};
    Atomic<uint64_t> mRefused{0};

    // What the loop writes rarely and the producer reads at each post.
    alignas(Traits::kCacheLineBytes) Atomic<uint32_t> mLoopSleep{kAwake};
    Atomic<bool> mClosed{false};

    // What the queue's side writes, under the queue lock.
    alignas(Traits::kCacheLineBytes) Atomic<uint32_t> mHead{0};
    uint32_t mHeadTaken = 0;  // the consumer's own copy of mHead
    uint32_t mTailSeen = 0;   // mTail as the last takeIn() read it
    bool mStuck = false;      // the last takeIn() left slots for want of memory
    // The batch that the loop delivers straight from the ring: [mBatchBegin, mBatchEnd),
    // claimed and finished by the loop under the lock; mBatchNext is the loop's cursor,
    // without the lock.
    uint32_t mBatchBegin = 0;
    uint32_t mBatchEnd = 0;
    uint32_t mBatchNext = 0;
    // mBatchNext, as the takers under the lock read it: the loop's stores (release) and
    // their loads (acquire) order the loop's moves and mHead before theirs.
    Atomic<uint32_t> mBatchMoved{0};
    // The loop's scan of [mHeadTaken, mScanned): one priority throughout.
    uint32_t mScanned = 0;
    int32_t mScanPriority = 0;
    bool mScanUniform = true;
    bool mRefusalsReported = false;
    BasicRealtimeChannel* mNext = nullptr;  // in the queue's registry
    Atomic<BasicRealtimeChannel*> mNextPublished{nullptr};

    // Set before the channel is shared, and constant afterwards.
    alignas(Traits::kCacheLineBytes) const HandlerRef mHandler;
    const uint32_t mCapacity;
    const uint32_t mMask;
    Slot* mSlots = nullptr;
    void* mWakeTarget = nullptr;
    void (*mWake)(void*) = nullptr;
    Atomic<uint32_t> mOwners{2};
};

}  // namespace zoraudio::event
