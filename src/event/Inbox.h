// The inbox of an event queue: how posting threads hand nodes to the dispatch
// loop without taking the loop's lock, and how the loop goes to sleep without
// losing a wake-up.
//
// Words and who writes them:
//
//   mHead     the newest posted node, linked through `next` to older ones, plus two
//             flag bits in the low bits of the word (nodes are at least 4-byte aligned).
//     push()        posters: CAS that prepends a node; release, so that the node's
//                   contents are visible to whoever takes it.
//     takeAll()     consumers (under the queue's lock, so one at a time): fetch_and
//                   that empties the list and keeps the flags; acquire, pairing with
//                   push().
//     kSleeping     set by the loop (trySleep(): CAS from "empty, no flags") just before
//                   it blocks; cleared by the first push after it, in the same CAS that
//                   publishes the node, or by the loop itself (endSleep()) when it wakes.
//     kWaking       set by that first push (same CAS) and cleared by its poster with a
//                   release fetch_and (finishWake()) once it has woken the loop. Until
//                   then that poster still touches this object.
//   mWakeSeq  the futex word the loop blocks on; bumped by every wakeLoop(). Its own
//             orders (release there, acquire in wakeSeq()) carry nothing that the
//             argument below needs.
//
// Why no post is lost: every push and every trySleep() is a read-modify-write of
// mHead, so they fall in one order. A push ordered before trySleep() leaves a node in
// mHead, and trySleep() fails: the loop takes the node instead of sleeping. A push
// ordered after it reads kSleeping and becomes the waker.
//
// Why no wake-up is lost: the loop reads mWakeSeq before its trySleep() and blocks
// only while mWakeSeq still holds that value. The waker's push read the kSleeping
// that trySleep() wrote (release), and its acquire fence makes the loop's read of
// mWakeSeq happen before the waker's bump; so the bump changes the value the loop
// waits on, and the kernel does not let it block (or wakes it): the futex checks the
// word and blocks in one step, ordered with the waker's bump and wake.
//
// Why nothing is touched after it is freed: a poster that is not the waker touches
// nothing after its CAS. The one waker touches mWakeSeq and mHead until finishWake();
// the owner calls waitForWaker() before destroying the inbox, whose acquire load pairs
// with finishWake()'s release. Only one waker exists at a time: the loop never sets
// kSleeping while kWaking is set.
//
// Traits supplies the atomics, the futex and the link of a node, so that the same
// protocol runs with std::atomic here and with a model checker's atomics in a test:
// tests/inbox_model_test.cpp runs it under Relacy. Weakening any of the orders named
// above (push()'s release and fence, takeAll()'s acquire, trySleep()'s release,
// finishWake()'s release, waitForWaker()'s acquire) makes that check fail; relaxing
// both orders of mWakeSeq does not.
#pragma once

#include <atomic>
#include <cstdint>

namespace zoraudio::event {

template <typename Node, typename Traits>
class Inbox {
  public:
    template <typename T>
    using Atomic = typename Traits::template Atomic<T>;

    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Publishes `node`. True when the caller found the loop asleep: it must then call
    // wakeLoop() and finishWake(), and nobody may free the inbox until it has.
    // Any thread; lock-free.
    bool push(Node* node) {
        uintptr_t old = mHead.load(Traits::kRelaxed);
        uintptr_t desired = 0;
        do {
            Traits::setNext(node, toNode(old));
            desired = reinterpret_cast<uintptr_t>(node) | (old & kWaking) |
                      ((old & kSleeping) != 0 ? kWaking : 0);
        } while (!mHead.compare_exchange_weak(old, desired, Traits::kRelease, Traits::kRelaxed));
        if ((old & kSleeping) == 0) {
            return false;
        }
        // Pairs with trySleep()'s release: the loop's read of mWakeSeq happened before.
        Traits::fenceAcquire();
        return true;
    }

    // For a node linked into the pending list directly, under the queue's lock: takes
    // the loop's announcement of its sleep as push() does, without publishing a node.
    // The queue's lock orders it with trySleep(), which runs under that lock too. True
    // when the caller must wake the loop (wakeLoop(), then finishWake()).
    // With the queue's lock held; lock-free.
    bool claimWake() {
        uintptr_t old = mHead.load(Traits::kRelaxed);
        while ((old & kSleeping) != 0) {
            if (mHead.compare_exchange_weak(old, (old & ~kSleeping) | kWaking, Traits::kRelease,
                                            Traits::kRelaxed)) {
                Traits::fenceAcquire();  // as in push()
                return true;
            }
        }
        return false;
    }

    // Wakes the loop if it blocks in sleep(), or makes its next sleep() return at once.
    // Any thread.
    void wakeLoop() {
        mWakeSeq.fetch_add(1, Traits::kRelease);
        Traits::futexWake(mWakeSeq);
    }

    // The waker's last touch of the inbox. The waker only.
    void finishWake() { mHead.fetch_and(~kWaking, Traits::kRelease); }

    // Takes every published node, oldest first (linked through `next`); null when
    // there is none. One consumer at a time (the queue's lock).
    Node* takeAll() {
        const uintptr_t old = mHead.fetch_and(kFlags, Traits::kAcquire);
        Node* newest = toNode(old);
        Node* oldest = nullptr;
        while (newest != nullptr) {  // reverse into posting order
            Node* next = Traits::next(newest);
            Traits::setNext(newest, oldest);
            oldest = newest;
            newest = next;
        }
        return oldest;
    }

    // Whether a node is waiting; a hint for the loop's spin. Any thread.
    bool hasNodes() const { return toNode(mHead.load(Traits::kRelaxed)) != nullptr; }

    // The loop, with the queue's lock held and nothing left to deliver: the value to
    // pass to sleep(), read before trySleep().
    uint32_t wakeSeq() const { return mWakeSeq.load(Traits::kAcquire); }

    // The loop, with the queue's lock held, after wakeSeq(): announces that it is going
    // to sleep. False when a node is waiting (take it instead) or a waker is still
    // finishing (try again; it is about to clear its flag).
    bool trySleep() {
        uintptr_t expected = 0;
        return mHead.compare_exchange_strong(expected, kSleeping, Traits::kRelease,
                                             Traits::kRelaxed);
    }

    // The loop, after a successful trySleep() and without the lock: blocks until woken,
    // for at most `timeoutUs`, or not at all when a wake-up came after `seq` was read;
    // may return spuriously. Then withdraws the announcement.
    void sleep(uint32_t seq, uint64_t timeoutUs) {
        Traits::futexWait(mWakeSeq, seq, timeoutUs);
        mHead.fetch_and(~kSleeping, Traits::kRelaxed);
    }

    // Waits until no waker touches the inbox any more. The owner, before destroying it.
    void waitForWaker() const {
        while ((mHead.load(Traits::kAcquire) & kWaking) != 0) {
            Traits::pause();
        }
    }

  private:
    static constexpr uintptr_t kSleeping = 1;
    static constexpr uintptr_t kWaking = 2;
    static constexpr uintptr_t kFlags = kSleeping | kWaking;

    // The word is a node's address with flag bits: the cast is the point of it.
    static Node* toNode(uintptr_t word) {
        return reinterpret_cast<Node*>(word & ~kFlags);  // NOLINT(performance-no-int-to-ptr)
    }

    Atomic<uintptr_t> mHead{0};
    Atomic<uint32_t> mWakeSeq{0};
};

}  // namespace zoraudio::event
