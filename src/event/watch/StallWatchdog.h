// The stall watchdog: one thread for the whole process that reports a delivery which
// has run longer than its queue's stall timeout while it still runs, and the slot
// through which each queue's loop shows it the delivery under way.
//
// Who writes what (a slot is a member of its queue's state):
//
//   mTimeoutMs      any thread (setTimeoutMs(), unwatch()); the loop reads it once per
//                   delivery, the watchdog at each check. Relaxed: a setting on its own.
//   mIdPriority,    the loop, as a watched delivery begins: release stores, then mSeq
//   mStartUs, mSeq  (release) odd; as it ends, mSeq (release) even. The watchdog reads
//                   them as a sequence lock: mSeq (acquire), the fields (acquire), mSeq
//                   again. A field it reads from the next delivery was stored after the
//                   end of this one, so its acquire makes the second read of mSeq show
//                   that end: a mixed read is seen and thrown away.
//   mClaim          the watchdog, for the delivery it is about to report; the loop reads
//                   it as a watched delivery ends. Relaxed on both sides; see below.
//   mHandoff        both, with exchanges (acq_rel), only for a claimed delivery: who
//                   logs the "stall over" line.
//   mRunUs          the loop, for a claimed delivery, before its exchange of mHandoff,
//                   which publishes it; relaxed.
//
// Two places need a store ordered before a later load of another thread's word (a
// store-load order, which neither release nor acquire gives):
//   - the loop stores mSeq odd, then loads gStallWatchdogParked; the watchdog stores
//     that flag, then checks every slot again before it sleeps without a time limit;
//   - the loop stores mSeq even, then loads mClaim; the watchdog stores mClaim, then
//     loads mSeq to learn whether the delivery still runs.
// Either the loop sees the watchdog's store or the watchdog sees the loop's. The loop
// pays no fence for it: the watchdog issues membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED),
// which makes every running thread of the process pass a full barrier, between its store
// and its load; the loop's side is only a compiler barrier. Where the kernel lacks that
// command, both sides use a seq_cst fence instead (gStallLoopsFence).
//
// The claim and the handoff: the watchdog claims the delivery (mClaim), passes the
// barrier and reads mSeq. Still under way: the loop is bound to see the claim as it
// ends; the watchdog logs the "stall" line, then exchanges mHandoff to "stall logged".
// The loop, seeing the claim as it ends, stores its run time and exchanges mHandoff to
// "loop ended": whichever of the two comes second logs the "stall over" line, so it
// always follows the "stall" line and comes once. Ended already: the watchdog withdraws
// (exchanges to "withdrawn") and logs nothing; a loop that saw the claim finds the
// withdrawal, or leaves the line to a watchdog that then finds "loop ended" and logs
// nothing either. A delivery that returns as it is reported is thus not reported.
//
// Life: the watchdog reads a slot only while it holds gStallRegistryLock and the slot is
// registered; the queue's destructor unregisters its slot, under that lock, before
// anything else. The loop touches its slot only while the queue stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

namespace zoraudio::event {

// The registry of watched slots is guarded by this lock, which the watchdog holds while
// it reads a slot. Made when the library is loaded and never destroyed: the watchdog's
// thread may still hold it while the process exits.
extern platform::Mutex& gStallRegistryLock;

// Set by the watchdog (relaxed, ordered by its barrier) just before it sleeps without a
// time limit; read by a loop (relaxed) as each watched delivery begins; the loop that
// swaps it back wakes the watchdog. Cleared by the watchdog once it wakes.
extern std::atomic<bool> gStallWatchdogParked;

// Whether the loops order their store and load with a seq_cst fence (true) or count on
// the watchdog's membarrier (false). True until the watchdog's thread is made with the
// barrier registered; read relaxed: a loop that sees true when false was stored only pays
// a fence that it need not have.
extern std::atomic<bool> gStallLoopsFence;

class StallWatchdog;

// One queue's deliveries, as the watchdog sees them.
class StallSlot {
  public:
    // `queueName` is the queue's own, which outlives this slot.
    explicit StallSlot(const std::string& queueName) : mQueueName(queueName) {}
    StallSlot(const StallSlot&) = delete;
    StallSlot& operator=(const StallSlot&) = delete;

    // Watches this queue's deliveries for `timeoutMs` (0: not at all). The first
    // non-zero timeout of the process makes the watchdog's thread; when it cannot be
    // made, logs an error and leaves this queue unwatched.
    // Any thread; takes the registry lock briefly (the watchdog holds it while it checks).
    void setTimeoutMs(uint32_t timeoutMs) EXCLUDES(gStallRegistryLock);
    // The queue's destructor, before anything else: the watchdog reads this slot no more.
    // Any thread; takes the registry lock briefly.
    void unwatch() EXCLUDES(gStallRegistryLock);

    // The loop, as a delivery of `eventId` and `priority` taken at `startUs` (monotonic)
    // begins: whether it is watched. One relaxed load when the watchdog is off for this
    // queue; otherwise three release stores, and a wake of the watchdog when it sleeps.
    bool beginDelivery(uint32_t eventId, int32_t priority, uint64_t startUs) {
        if (mTimeoutMs.load(std::memory_order_relaxed) == 0) {
            return false;
        }
        const uint64_t seq = mLoopSeq + 1;  // odd: under way
        mLoopSeq = seq;
        mLoopStartUs = startUs;
        mLoopEventId = eventId;
        mLoopPriority = priority;
        mIdPriority.store(packIdPriority(eventId, priority), std::memory_order_release);
        mStartUs.store(startUs, std::memory_order_release);
        mSeq.store(seq, std::memory_order_release);
        orderStoreBeforeLoad();
        if (gStallWatchdogParked.load(std::memory_order_relaxed)) {
            wakeParkedWatchdog();
        }
        return true;
    }
    // The loop, once the handler of a watched delivery has returned and while the queue
    // still stands: one release store, and the "stall over" line when it was reported.
    void endDelivery() {
        const uint64_t seq = mLoopSeq;
        mLoopSeq = seq + 1;  // even: none under way
        mSeq.store(seq + 1, std::memory_order_release);
        orderStoreBeforeLoad();
        if (mClaim.load(std::memory_order_relaxed) == seq) {
            endClaimedDelivery(seq);
        }
    }

  private:
    friend class StallWatchdog;

    static uint64_t packIdPriority(uint32_t eventId, int32_t priority) {
        return (static_cast<uint64_t>(eventId) << 32) | static_cast<uint32_t>(priority);
    }
    // The loop's side of the store-load orders above.
    static void orderStoreBeforeLoad() {
        if (gStallLoopsFence.load(std::memory_order_relaxed)) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        } else {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
    }
    static void wakeParkedWatchdog();
    void endClaimedDelivery(uint64_t seq);

    const std::string& mQueueName;

    std::atomic<uint32_t> mTimeoutMs{0};
    std::atomic<uint64_t> mSeq{0};
    std::atomic<uint64_t> mIdPriority{0};
    std::atomic<uint64_t> mStartUs{0};
    std::atomic<uint64_t> mRunUs{0};
    std::atomic<uint64_t> mClaim{0};
    std::atomic<uint64_t> mHandoff{0};

    // The loop's own: written and read by the queue's thread only (one thread after
    // another, ordered by start() and the join).
    uint64_t mLoopSeq = 0;
    uint64_t mLoopStartUs = 0;
    uint32_t mLoopEventId = 0;
    int32_t mLoopPriority = 0;

    // The watchdog's: its place in the registry and the sequence it saw last.
    bool mRegistered GUARDED_BY(gStallRegistryLock) = false;
    StallSlot* mPrevious GUARDED_BY(gStallRegistryLock) = nullptr;
    StallSlot* mNext GUARDED_BY(gStallRegistryLock) = nullptr;
    uint64_t mSeenSeq GUARDED_BY(gStallRegistryLock) = 0;
};

}  // namespace zoraudio::event
