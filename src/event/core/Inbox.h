// The inbox of an event queue: how posting threads hand nodes to the dispatch
// loop without taking the loop's lock, and how the loop goes to sleep without
// losing a wake-up or waiting for any one poster to wake it.
//
// Words and who writes them:
//
//   mHead     the newest posted node, linked through `next` to older ones, plus the
//             flag kSleeping in the low bit of the word (nodes are at least 2-byte
//             aligned).
//     push()        posters: CAS that prepends a node and keeps kSleeping as it is;
//                   release, so that the node's contents are visible to whoever takes it.
//     takeAll()     consumers (under the queue's lock, so one at a time): fetch_and
//                   that empties the list and keeps the flag; acquire, pairing with
//                   push().
//     kSleeping     set by the loop alone (trySleep(): CAS from "empty, no flag",
//                   release) just before it blocks, and cleared by the loop alone
//                   (sleep(): relaxed fetch_and) once its futex wait has returned. While
//                   it is set, every post is a waker.
//   mWakers   how many posters may still touch the inbox after publishing their node:
//             a poster registers (relaxed fetch_add) before the CAS that publishes its
//             node whenever the value it is about to replace has kSleeping, and
//             unregisters with a release fetch_sub (finishWake() once it has woken the
//             loop, or push() itself when its CAS found kSleeping cleared after all).
//             claimWake() registers when it finds kSleeping. waitForWaker() waits, with
//             acquire loads, until the count is zero.
//   mWakeSeq  the futex word the loop blocks on; bumped by every wakeLoop(). Its own
//             orders (release there, acquire in wakeSeq()) carry nothing that the
//             argument below needs.
//
// Why no post is lost: every push, trySleep() and the clear in sleep() is a
// read-modify-write of mHead, so they fall in one order. A push ordered before
// trySleep() leaves a node in mHead, and trySleep() fails: the loop takes the node
// instead of sleeping (nothing else makes it fail: only the loop sets and clears
// kSleeping). A push ordered between trySleep() and the clear reads kSleeping and wakes
// the loop itself. A push ordered after the clear finds the loop awake: it takes the
// node on its next pass, under the queue's lock, before it may announce another sleep.
// claimWake() runs under the queue's lock, as trySleep() does: ordered before it, the
// loop finds the node in the pending list; ordered after it, claimWake() reads
// kSleeping (pushes keep it) unless the loop has cleared it, and then the loop's next
// pass comes after this unique post's and finds the node.
//
// Why no post waits for another poster: every push that reads kSleeping wakes the loop,
// whether or not an earlier waker has; none relies on a waker that may be preempted
// between its CAS and its futex wake.
//
// Why no wake-up is lost: the loop reads mWakeSeq before its trySleep() and blocks
// only while mWakeSeq still holds that value. A waker's CAS reads the kSleeping that
// trySleep() wrote (release), or a later push's value: every write to mHead is a
// read-modify-write, so each continues trySleep()'s release sequence. The waker's
// acquire fence then makes the loop's read of mWakeSeq happen before the waker's bump;
// so the bump changes the value the loop waits on, and the kernel does not let it block
// (or wakes it): the futex checks the word and blocks in one step, ordered with the
// waker's bump and wake. claimWake() has the same edge from the queue's lock. A waker
// whose sleep has already ended (another waker or a time-out ended it) still bumps:
// that bump makes at most one later sleep return at once, and the loop goes round once
// more.
//
// Why nothing is touched after it is freed: a poster still holds its reference to the
// queue until its node is published, so the owner destroys the inbox only after every
// node was taken. A poster touches the inbox after the CAS that publishes its node only
// when it is registered (a poster whose CAS read kSleeping registered before it). The
// registration is sequenced before that CAS (release), so it happens before the taking
// of the node (takeAll()'s acquire) and before whatever follows, up to the owner's
// destruction of the inbox. waitForWaker()'s acquire load therefore reads that
// registration or a later value of mWakers, and sees zero only after the poster's
// release fetch_sub; every operation on mWakers is a read-modify-write, so reading zero
// synchronises with every fetch_sub before it. A registration after the CAS would not
// do: the node could be delivered and the inbox freed before it is made, or without the
// destructor's load seeing it. The registration itself may be relaxed: its order comes
// from the CAS after it. A unique post registers in claimWake(), before it releases the
// queue's lock, which the delivery of its node takes. The loop never waits for a waker:
// a waker still finishing after the loop woke costs the loop at most one early return,
// as above.
//
// Cost: a push while the loop is awake is one CAS, as ever (mWakers is not touched).
// From trySleep() until the loop clears kSleeping after its futex wait returns, each
// push also registers and unregisters, bumps mWakeSeq and makes a futex wake: a system
// call each, even once the loop is already awake.
//
// Traits supplies the atomics, the futex and the link of a node, so that the same
// protocol runs with std::atomic here and with a model checker's atomics in a test:
// tests/inbox_model_test.cpp runs it under Relacy. Weakening any of the orders named
// above (push()'s release and fence, takeAll()'s acquire, trySleep()'s release, the
// release of both fetch_subs, waitForWaker()'s acquire) makes that check fail; relaxing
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
        bool registered = false;
        do {
            if (!registered && (old & kSleeping) != 0) {
                // Before the CAS that may publish the node while the loop sleeps; relaxed,
                // as that release CAS orders it before the node's delivery.
                mWakers.fetch_add(1, Traits::kRelaxed);
                registered = true;
            }
            Traits::setNext(node, toNode(old));
            desired = reinterpret_cast<uintptr_t>(node) | (old & kSleeping);
        } while (!mHead.compare_exchange_weak(old, desired, Traits::kRelease, Traits::kRelaxed));
        if ((old & kSleeping) == 0) {
            if (registered) {
                // The loop woke before the CAS: not a waker after all. Release, as in
                // finishWake(): this is the poster's last touch of the inbox.
                mWakers.fetch_sub(1, Traits::kRelease);
            }
            return false;
        }
        // Pairs with trySleep()'s release: the loop's read of mWakeSeq happened before.
        Traits::fenceAcquire();
        return true;
    }

    // For a node linked into the pending list directly, under the queue's lock: reads
    // the loop's announcement of its sleep as push() does, without publishing a node.
    // True when the caller must wake the loop (wakeLoop(), then finishWake()).
    // With the queue's lock held; lock-free.
    bool claimWake() {
        // Relaxed: the queue's lock orders this with trySleep(), which runs under it too.
        if ((mHead.load(Traits::kRelaxed) & kSleeping) == 0) {
            return false;
        }
        // Relaxed, as in push(): the release of the queue's lock, which the delivery of
        // the node takes, orders it before the owner's waitForWaker().
        mWakers.fetch_add(1, Traits::kRelaxed);
        return true;
    }

    // Wakes the loop if it blocks in sleep(), or makes its next sleep() return at once.
    // Any thread.
    void wakeLoop() {
        mWakeSeq.fetch_add(1, Traits::kRelease);
        Traits::futexWake(mWakeSeq);
    }

    // The waker's last touch of the inbox. The waker only.
    void finishWake() { mWakers.fetch_sub(1, Traits::kRelease); }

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
    // to sleep. False when a node is waiting: take it instead.
    bool trySleep() {
        uintptr_t expected = 0;
        return mHead.compare_exchange_strong(expected, kSleeping, Traits::kRelease,
                                             Traits::kRelaxed);
    }

    // The loop, with the queue's lock held, after a successful trySleep() when it will
    // not sleep after all: withdraws the announcement, as sleep() does once its wait
    // has returned (a poster that found it still is a waker, harmlessly).
    void cancelSleep() { mHead.fetch_and(~kSleeping, Traits::kRelaxed); }

    // The loop, after a successful trySleep() and without the lock: blocks until woken,
    // for at most `timeoutUs`, or not at all when a wake-up came after `seq` was read;
    // may return spuriously. Then withdraws the announcement.
    void sleep(uint32_t seq, uint64_t timeoutUs) {
        Traits::futexWait(mWakeSeq, seq, timeoutUs);
        mHead.fetch_and(~kSleeping, Traits::kRelaxed);
    }

    // Waits until no waker touches the inbox any more. The owner, before destroying it.
    void waitForWaker() const {
        while (mWakers.load(Traits::kAcquire) != 0) {
            Traits::pause();
        }
    }

  private:
    static constexpr uintptr_t kSleeping = 1;
    static constexpr uintptr_t kFlags = kSleeping;

    // The word is a node's address with flag bits: the cast is the point of it.
    static Node* toNode(uintptr_t word) {
        return reinterpret_cast<Node*>(word & ~kFlags);  // NOLINT(performance-no-int-to-ptr)
    }

    // Orders: see the header comment, which argues each of them.
    Atomic<uintptr_t> mHead{0};
    Atomic<uint32_t> mWakeSeq{0};
    Atomic<uint32_t> mWakers{0};  // posters that may still touch the inbox after publishing
};

}  // namespace zoraudio::event
