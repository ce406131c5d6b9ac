// Model check of the event queue's inbox (event/core/Inbox.h) under the C++ memory model.
//
// Relacy runs the inbox's own code, instantiated with atomics, a futex and node links of
// its own (ModelTraits below), in small scenarios: a few threads that post, take, sleep,
// wake, stop and destroy as EventQueue does. It explores the interleavings of those
// threads and, for every load, each of the stores that the memory model lets it read
// (Relacy keeps the last three stores of each atomic). A run fails on a data race on a
// plain variable (rl::var), on an access to a destroyed object, on a failed RL_ASSERT,
// and on a deadlock: a thread blocked in the futex with nobody left to wake it, which is
// how a lost wake-up shows (or a livelock, when another thread spins waiting for it).
//
// The scenarios:
//   posters_and_loop       three posters, two posts each, and the loop; poster 0 posts as
//                          a unique post does (under the queue's lock it merges the
//                          inbox, links its node into the pending list and reads the
//                          loop's sleep announcement). Every post is delivered, in
//                          posting order per poster, its contents race-free; a failed
//                          trySleep() always leaves a node to take (the loop never waits
//                          for a waker), and several wakers may be at work at once.
//   waker_after_loop_read  two posters and the loop: a waker's bump of the wake sequence
//                          happens after the loop's read of it (see below).
//   destroy_while_waking   two posters and the loop, which destroys the inbox as soon as
//                          it has delivered both posts: nothing is touched after the free.
//   stop_and_destroy       two posters, the loop and the owner, which stops the loop,
//                          waits for it to end, drops what is pending and destroys the
//                          inbox: the stop is not lost, nothing is touched after the free.
//   later_post_while_waker_held
//                          two posters and the loop; the first waker of the run stops
//                          after its push() until the other post is delivered, as a
//                          poster preempted between its CAS and its futex wake: the later
//                          post must wake the loop by itself.
//   unique_post_and_destroy
//                          a unique poster, a plain poster and the loop, which destroys
//                          the inbox once both are delivered: a unique post's waker
//                          (claimWake()) is waited for too.
// Each runs under Relacy's context-bound scheduler, which tries every interleaving with
// at most one or two preemptions and every choice of the memory model within it, to the
// end of the search, and under its random scheduler, which preempts anywhere. The model
// counts its wakers, from the push() or claimWake() that found the loop asleep to the
// end of their finishWake(), and the destroyer checks that none is left when it frees
// the inbox.
//
// Relacy never lets a load read a store that has not been executed yet, so the reordering
// that push()'s acquire fence and trySleep()'s release exist to forbid (the loop's read of
// mWakeSeq returning the waker's later bump, after which it would block on a word that
// already holds that value) cannot happen in its runs. waker_after_loop_read therefore
// checks the happens-before edge that Inbox.h's argument relies on: the loop writes a
// plain variable right after its read of mWakeSeq and each waker reads it right before
// its bump; without that edge the two accesses race. (So that the next write does not
// race with a waker's read, that loop waits out the wakers before it writes: an edge from
// the wakers to the loop, which cannot stand in for the one checked.)
//
// Seeded faults: ModelTraits can weaken one ordering of the inbox to relaxed, or drop the
// fence, chosen by the function of Inbox.h that calls it; it can change the protocol at
// one operation (the first waker clears kSleeping, so that later posts wake nobody; a
// poster registers only after publishing its node; a withdrawn poster stays registered;
// claimWake() wakes without registering); the loop can read the wake sequence after
// announcing its sleep; the futex can check its word without the kernel's barrier.
// --faults runs each fault that a scenario must catch and passes when Relacy reports the
// expected failure for every one; --survey runs every fault against every scenario and
// prints what catches what.
//
// What is not caught, and why:
// - Relaxing mWakeSeq's orders (wakeSeq(), wakeLoop()): nothing needs them, as Inbox.h
//   argues; the registrations are relaxed by design, their order coming from the release
//   that follows them.
// - A late post as such: the model has no clock, and its futex blocks without a
//   time-out, so a post that waits for another poster shows only as a run that cannot
//   end: later_post_while_waker_held holds the first waker until the later post is
//   delivered. Without such a hold the first waker always goes on, and the fault in
//   which it clears kSleeping passes every other scenario.
// - Lost wake-ups in posters_and_loop: a later post wakes the loop again (kSleeping stays
//   set), so only the wake-up of a run's last post can be lost, which takes two
//   preemptions there; its search has one. The futex without its barrier is caught by
//   destroy_while_waking instead (and by the other scenarios of two preemptions).
//
// The driver of the model checks (support/ModelDriver.h) runs it and says its command line:
// --faults [--history], --survey, --scale X, --bound N, --only SCENARIO. --bound 2 searches
// deeper than CI does (posters_and_loop then takes about 8 minutes, 48 million runs).
#include "event/core/Inbox.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The driver includes Relacy's header, whose macros (new, delete, assert, memory_order_*)
// would rewrite the headers above: it comes last.
#include "support/ModelDriver.h"

namespace zoraudio::event::model {
namespace {

using test::model::bounded;
using test::model::kMaxCatchers;
using test::model::randomly;
using test::model::resultBit;
using test::model::runSuite;
using test::model::Scenario;

// ---------------------------------------------------------------------------------------
// Seeded faults

// What a fault changes. The order of a load, CAS, fetch_and, fetch_add or fetch_sub
// becomes relaxed; the fence is dropped; the loop calls wakeSeq() after trySleep()
// instead of before; the futex checks its word without the kernel's barrier. Or the
// inbox's protocol changes at one of its operations:
//   kCasClearsSleepFlag  a CAS also clears the low bit of the word it writes (kSleeping,
//                        which the model knows only as that bit): the first waker takes
//                        the loop's announcement, and later posts find none.
//   kAddAfterNextCas     a fetch_add takes effect only after the thread's next successful
//                        CAS: a poster registers after publishing its node.
//   kAddDropped          a fetch_add is not made, and neither is the thread's next
//                        fetch_sub, which would have undone it: a waker that does not
//                        count itself.
//   kSubDropped          a fetch_sub is not made: a poster that stays registered.
enum class Change {
    kLoadOrder,
    kCasWeakOrder,
    kCasStrongOrder,
    kFetchAndOrder,
    kFetchAddOrder,
    kFetchSubOrder,
    kFence,
    kSeqReadAfterAnnouncing,
    kFutexWithoutBarrier,
    kCasClearsSleepFlag,
    kAddAfterNextCas,
    kAddDropped,
    kSubDropped,
};

// A change made where `function` (a member function of Inbox, or of the model) calls it.
struct Target {
    const char* function;
    Change change;
};

struct Fault {
    const char* name;
    Target targets[2];                   // one or two; the second may be empty
    const char* catchers[kMaxCatchers];  // the scenarios that must catch it
    unsigned shows;                      // bits of rl::test_result_e (resultBit())
    const char* note;                    // why it is caught, or why it is not
};

const Fault kFaults[] = {
    {"push: release CAS -> relaxed",
     {{"push", Change::kCasWeakOrder}},
     {"posters_and_loop"},
     resultBit(rl::test_result_data_race),
     "the loop reads a node's link that it does not see written"},
    {"push: acquire fence dropped",
     {{"push", Change::kFence}},
     {"waker_after_loop_read"},
     resultBit(rl::test_result_data_race),
     "the waker's bump no longer follows the loop's read"},
    {"takeAll: acquire fetch_and -> relaxed",
     {{"takeAll", Change::kFetchAndOrder}},
     {"posters_and_loop"},
     resultBit(rl::test_result_data_race),
     "the loop reads a node's link that it does not see written"},
    {"trySleep: release CAS -> relaxed",
     {{"trySleep", Change::kCasStrongOrder}},
     {"waker_after_loop_read"},
     resultBit(rl::test_result_data_race),
     "the waker's fence has no release to pair with"},
    {"wakeSeq: acquire load -> relaxed",
     {{"wakeSeq", Change::kLoadOrder}},
     {},
     0,
     "not needed: the loop takes nothing from a waker through mWakeSeq"},
    {"wakeLoop: release fetch_add -> relaxed",
     {{"wakeLoop", Change::kFetchAddOrder}},
     {},
     0,
     "not needed: nobody acquires through mWakeSeq what the waker wrote"},
    {"wakeSeq and wakeLoop: both relaxed",
     {{"wakeSeq", Change::kLoadOrder}, {"wakeLoop", Change::kFetchAddOrder}},
     {},
     0,
     "not needed either"},
    {"finishWake: release fetch_sub -> relaxed",
     {{"finishWake", Change::kFetchSubOrder}},
     {"destroy_while_waking"},
     resultBit(rl::test_result_data_race),
     "the waker's last accesses are not ordered before the free"},
    {"push: withdrawing fetch_sub -> relaxed",
     {{"push", Change::kFetchSubOrder}},
     {"destroy_while_waking"},
     resultBit(rl::test_result_data_race),
     "a withdrawn poster's last access is not ordered before the free"},
    {"waitForWaker: acquire load -> relaxed",
     {{"waitForWaker", Change::kLoadOrder}},
     {"destroy_while_waking"},
     resultBit(rl::test_result_data_race),
     "the free is not ordered after the waker's last accesses"},
    {"push: the first waker clears kSleeping",
     {{"push", Change::kCasClearsSleepFlag}},
     {"later_post_while_waker_held"},
     resultBit(rl::test_result_livelock),
     "a later post finds no sleep and wakes nobody: the loop blocks while the first waker is held"},
    {"push: registers after publishing",
     {{"push", Change::kAddAfterNextCas}},
     {"destroy_while_waking"},
     resultBit(rl::test_result_user_assert_failed),
     "the destructor may miss the registration and free the inbox under its waker"},
    {"push: a withdrawn poster stays registered",
     {{"push", Change::kSubDropped}},
     {"destroy_while_waking"},
     resultBit(rl::test_result_livelock),
     "the destructor waits for ever"},
    {"claimWake: wakes without registering",
     {{"claimWake", Change::kAddDropped}},
     {"unique_post_and_destroy"},
     resultBit(rl::test_result_data_race),
     "the destructor does not wait for a unique post's waker"},
    {"futex checks the word without a barrier",
     {{"futexWait", Change::kFutexWithoutBarrier}},
     {"destroy_while_waking"},
     resultBit(rl::test_result_deadlock),
     "the check may read the word as it was before the bump: the loop blocks for good"},
    {"loop reads wakeSeq() after trySleep()",
     {{"runLoop", Change::kSeqReadAfterAnnouncing}},
     {"posters_and_loop"},
     resultBit(rl::test_result_deadlock),
     "a wake-up between the two is lost: the loop blocks for good"},
};

// The fault of the current run (null: none) and how often it changed something. Set
// before a run starts; Relacy replays its choices the same way whatever the count holds.
const Fault* gFault = nullptr;
uint64_t gFaultHits = 0;

bool faultIs(Change change, const char* function) {
    if (gFault == nullptr) {
        return false;
    }
    for (const Target& target : gFault->targets) {
        if (target.function != nullptr && target.change == change &&
            std::strcmp(target.function, function) == 0) {
            ++gFaultHits;
            return true;
        }
    }
    return false;
}

// Where an operation is called from: the caller's function names the ordering to weaken,
// and the whole site goes into Relacy's history of a failed run.
struct Site {
    const char* function;
    const char* file;
    unsigned line;

    static Site caller(const char* function = __builtin_FUNCTION(),
                       const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return Site{function, file, line};
    }
    rl::debug_info info() const { return rl::debug_info(function, file, line); }
};

// `order`, or relaxed when the run weakens this site.
rl::memory_order orderAt(rl::memory_order order, Change change, const Site& site) {
    return order != rl::mo_relaxed && faultIs(change, site.function) ? rl::mo_relaxed : order;
}

// ---------------------------------------------------------------------------------------
// What the runs reach: each scenario names the states it must reach, so that a model that
// stops reaching them (and so proves nothing about them) fails.

enum class Reached {
    kLoopBlocked,      // the loop blocked in the futex
    kLoopWoken,        // ... and a futexWake() woke it
    kEarlyReturn,      // a futexWait() returned without a wake-up
    kSeqMoved,         // a futexWait() returned at once: the word had moved on
    kWaker,            // a post found the loop asleep
    kSecondWaker,      // ... while another waker had not finished yet
    kWithdrew,         // a poster registered as a waker, then found the loop awake
    kWaitedForWaker,   // waitForWaker() had to wait
    kUniqueMergedOne,  // a unique post merged another poster's node
    kUniqueWaker,      // a unique post found the loop asleep (claimWake())
    kWakerHeld,        // a held waker waited for the other posts to be delivered
    kCount
};
constexpr int kReachedCount = static_cast<int>(Reached::kCount);
const char* const kReachedNames[kReachedCount] = {
    "blocked",       "woken",        "early-return", "seq-moved",
    "waker",         "second-waker", "withdrew",     "waited-for-waker",
    "unique-merged", "unique-waker", "waker-held",
};

uint64_t gReached[kReachedCount] = {};

void reach(Reached what) {
    ++gReached[static_cast<int>(what)];
}

constexpr unsigned bit(Reached what) {
    return 1u << static_cast<int>(what);
}

// ---------------------------------------------------------------------------------------
// The inbox's Traits for the model

// What the protocol faults hold for each model thread: a registration kept back until
// the thread's next successful CAS (kAddAfterNextCas), and a dropped registration whose
// fetch_sub goes too (kAddDropped). Reset with each run's QueueModel.
struct ThreadFault {
    void* deferredWord = nullptr;
    void (*deferredAdd)(void* word, const Site& site) = nullptr;
    Site deferredSite{};
    bool subDropped = false;
};
constexpr unsigned kMaxThreads = 8;
ThreadFault gThreadFaults[kMaxThreads];

ThreadFault& threadFault() {
    RL_ASSERT(rl::thread_index() < kMaxThreads);
    return gThreadFaults[rl::thread_index()];
}

// After a successful CAS: the registration that kAddAfterNextCas kept back.
void addDeferred() {
    ThreadFault& fault = threadFault();
    if (fault.deferredAdd != nullptr) {
        void (*const add)(void*, const Site&) = fault.deferredAdd;
        fault.deferredAdd = nullptr;
        add(fault.deferredWord, fault.deferredSite);
    }
}

// An atomic word of the inbox. Every access also reads `mAlive`, and destroying the word
// writes it: an access that is not ordered before the destruction races with that write,
// and one made after it touches a destroyed object; Relacy reports both.
template <typename T>
class ModelWord {
  public:
    explicit ModelWord(T value) : mValue(value), mAlive(true) {}
    ~ModelWord() { mAlive($) = false; }

    T load(rl::memory_order order, Site site = Site::caller()) const {
        touch(site);
        return mValue.load(orderAt(order, Change::kLoadOrder, site), site.info());
    }
    bool compare_exchange_weak(T& expected, T desired, rl::memory_order success,
                               rl::memory_order failure, Site site = Site::caller()) {
        touch(site);
        if (faultIs(Change::kCasClearsSleepFlag, site.function)) {
            desired &= ~T{1};
        }
        const bool done = mValue.compare_exchange_weak(
            expected, desired, orderAt(success, Change::kCasWeakOrder, site), site.info(), failure,
            site.info());
        if (done) {
            addDeferred();
        }
        return done;
    }
    bool compare_exchange_strong(T& expected, T desired, rl::memory_order success,
                                 rl::memory_order failure, Site site = Site::caller()) {
        touch(site);
        const bool done = mValue.compare_exchange_strong(
            expected, desired, orderAt(success, Change::kCasStrongOrder, site), site.info(),
            failure, site.info());
        if (done) {
            addDeferred();
        }
        return done;
    }
    T fetch_and(T operand, rl::memory_order order, Site site = Site::caller()) {
        touch(site);
        return mValue.fetch_and(operand, orderAt(order, Change::kFetchAndOrder, site), site.info());
    }
    // The protocol faults drop or defer only the registrations and the withdrawals of
    // posters, whose values the inbox does not use.
    T fetch_add(T operand, rl::memory_order order, Site site = Site::caller()) {
        if (faultIs(Change::kAddAfterNextCas, site.function)) {
            RL_ASSERT(operand == 1);
            ThreadFault& fault = threadFault();
            fault.deferredWord = this;
            fault.deferredAdd = &addOne;
            fault.deferredSite = site;
            return T{};
        }
        if (faultIs(Change::kAddDropped, site.function)) {
            threadFault().subDropped = true;
            return T{};
        }
        touch(site);
        return mValue.fetch_add(operand, orderAt(order, Change::kFetchAddOrder, site), site.info());
    }
    T fetch_sub(T operand, rl::memory_order order, Site site = Site::caller()) {
        ThreadFault& fault = threadFault();
        if (fault.subDropped) {
            fault.subDropped = false;
            return T{};
        }
        if (faultIs(Change::kSubDropped, site.function)) {
            return T{};
        }
        if (std::strcmp(site.function, "push") == 0) {
            reach(Reached::kWithdrew);
        }
        touch(site);
        return mValue.fetch_sub(operand, orderAt(order, Change::kFetchSubOrder, site), site.info());
    }

    // The futex on this word. Blocks while the word holds `expected`, until futexWake().
    // As futex(2) promises, the load, the comparison and the blocking are one step, totally
    // ordered with the operations of other threads on the word: the kernel's full barriers
    // in wait and wake are the seq_cst fences here, and nothing can run between the check
    // and the blocking. A return without a wake-up (time-out, signal, spurious) is a
    // choice that the checker explores at every wait, for up to kEarlyReturns waits of a
    // run (any one or two of them), so that no run goes on returning early for ever. The
    // blocking itself has no time-out, so a wake-up that never comes is a deadlock;
    // Relacy's own timed wait would end such a run with a time-out and hide it.
    void futexWait(T expected, Site site) {
        touch(site);
        if (mEarlyReturnsLeft > 0 && rl::rand(2) == 0) {
            --mEarlyReturnsLeft;
            reach(Reached::kEarlyReturn);
            return;
        }
        rl::context& c = rl::ctx();
        c.sched();
        if (!faultIs(Change::kFutexWithoutBarrier, __func__)) {
            c.atomic_thread_fence_seq_cst();
        }
        {
            const rl::preemption_disabler noSwitch(c);
            if (mValue.load(rl::mo_relaxed, site.info()) != expected) {
                reach(Reached::kSeqMoved);
                return;
            }
        }
        reach(Reached::kLoopBlocked);
        mValue.wait(c, false, false, site.info());
        reach(Reached::kLoopWoken);
    }
    void futexWake(Site site) {
        touch(site);
        rl::context& c = rl::ctx();
        c.sched();
        c.atomic_thread_fence_seq_cst();
        mValue.wake(c, 1, site.info());
    }

  private:
    static constexpr int kEarlyReturns = 2;

    static void addOne(void* word, const Site& site) {
        auto& self = *static_cast<ModelWord*>(word);
        self.touch(site);
        self.mValue.fetch_add(1, rl::mo_relaxed, site.info());
    }
    void touch(const Site& site) const { RL_ASSERT(mAlive(site.info()).load()); }

    rl::atomic<T> mValue;
    rl::var<bool> mAlive;
    int mEarlyReturnsLeft = kEarlyReturns;  // the waiting thread's own
};

struct ModelNode {
    rl::var<ModelNode*> next;
    rl::var<int> payload;
};

struct ModelTraits {
    template <typename T>
    using Atomic = ModelWord<T>;
    static constexpr rl::memory_order kRelaxed = rl::mo_relaxed;
    static constexpr rl::memory_order kAcquire = rl::mo_acquire;
    static constexpr rl::memory_order kRelease = rl::mo_release;

    static void fenceAcquire(Site site = Site::caller()) {
        if (!faultIs(Change::kFence, site.function)) {
            rl::atomic_thread_fence(rl::mo_acquire, site.info());
        }
    }
    // A spin that waits for another thread. Telling the checker so keeps its searching
    // schedulers from exploring the spin forever.
    static void pause(Site site = Site::caller()) {
        reach(Reached::kWaitedForWaker);
        rl::yield(1, site.info());
    }
    static void futexWait(ModelWord<uint32_t>& word, uint32_t expected, uint64_t /*timeoutUs*/,
                          Site site = Site::caller()) {
        word.futexWait(expected, site);
    }
    static void futexWake(ModelWord<uint32_t>& word, Site site = Site::caller()) {
        word.futexWake(site);
    }
    static ModelNode* next(const ModelNode* node, Site site = Site::caller()) {
        return node->next(site.info());
    }
    static void setNext(ModelNode* node, ModelNode* next, Site site = Site::caller()) {
        node->next(site.info()) = next;
    }
};

using ModelInbox = Inbox<ModelNode, ModelTraits>;

// ---------------------------------------------------------------------------------------
// The queue around the inbox, as EventQueue uses it

constexpr int kMaxPosters = 3;
constexpr int kMaxPostsEach = 2;
constexpr int kMaxNodes = kMaxPosters * kMaxPostsEach;
constexpr int kPosterBase = 100;  // payload: poster * kPosterBase + posting sequence
constexpr int kRecycled = -1;     // payload of a node back in the pool
constexpr uint64_t kMaxWaitUs = 1000000;

class QueueModel {
  public:
    enum class PostKind { kPlain, kUnique };

    QueueModel() : mInbox(new ModelInbox) {
        std::fill(std::begin(gThreadFaults), std::end(gThreadFaults), ThreadFault{});
    }
    ~QueueModel() { delete mInbox; }  // null once destroy() has run

    // A poster: fills its node and publishes it; a waker wakes the loop. As in
    // EventQueue::postEvent, a unique post merges the inbox, links its node into the
    // pending list and reads the loop's sleep announcement, all under the lock.
    // Touches nothing of the queue once its node is published, unless it is a waker.
    void post(int poster, int sequence, PostKind kind) {
        ModelNode& node = mNodes[poster][sequence];
        node.payload($) = poster * kPosterBase + sequence;
        bool mustWake = false;
        if (kind == PostKind::kUnique) {
            mQueueLock.lock($);
            if (mergeInboxLocked() > 0) {
                reach(Reached::kUniqueMergedOne);
            }
            RL_ASSERT(mPendingTail < kMaxNodes);
            mPending[mPendingTail++] = &node;  // straight into the pending list
            mustWake = mInbox->claimWake();
            if (mustWake) {
                reach(Reached::kUniqueWaker);
                countWaker();  // before the unlock, which the node's delivery follows
            }
            mQueueLock.unlock($);
        } else {
            mustWake = mInbox->push(&node);
            if (mustWake) {
                countWaker();
            }
        }
        if (!mustWake) {
            return;
        }
        reach(Reached::kWaker);
        if (mHoldFirstWaker && !mHeldOne) {
            mHeldOne = true;
            holdUntilOthersDelivered(poster);
        }
        if (mObserveWakeSeq) {
            (void)mWakeSeqBeforeSleep($).load();
        }
        mInbox->wakeLoop();
        mInbox->finishWake();
        // No preemption point since finishWake()'s fetch_sub: the count covers every
        // touch of the inbox.
        --mWakers;
    }

    // The first waker of the run stops between its push() and its wake-up, as a poster
    // preempted there for long, until every other poster's posts are delivered: the
    // loop must be woken without it.
    void holdFirstWaker(int posters, int postsEach) {
        mHoldFirstWaker = true;
        mHeldPosters = posters;
        mHeldPostsEach = postsEach;
    }

    // The loop of EventQueue::threadLoop(): under the lock it merges the inbox into the
    // pending list and delivers the oldest node; with nothing pending it reads the wake
    // sequence and announces its sleep, then sleeps without the lock. Returns when
    // `expected` nodes have been delivered, or with `untilStop` once a stop is requested.
    void runLoop(int expected, bool untilStop) {
        const bool seqReadLate = faultIs(Change::kSeqReadAfterAnnouncing, __func__);
        for (;;) {
            mQueueLock.lock($);
            mergeInboxLocked();
            if (mPendingHead != mPendingTail) {
                ModelNode* node = mPending[mPendingHead++];
                mQueueLock.unlock($);
                deliver(*node);
                continue;
            }
            if (untilStop ? mStopRequested($).load() : mDelivered == expected) {
                mQueueLock.unlock($);
                return;
            }
            uint32_t seq = seqReadLate ? 0 : mInbox->wakeSeq();
            if (mObserveWakeSeq) {
                // Not the loop's code: no waker may still read the variable when it is
                // written again. This adds edges from wakers to the loop only.
                mInbox->waitForWaker();
                mWakeSeqBeforeSleep($) = seq;
            }
            if (!mInbox->trySleep()) {
                // Only a waiting node makes it fail (nobody else takes nodes while the
                // loop holds the lock): the loop never waits for a waker.
                RL_ASSERT(mInbox->hasNodes());
                mQueueLock.unlock($);
                continue;
            }
            if (seqReadLate) {
                seq = mInbox->wakeSeq();
            }
            mQueueLock.unlock($);
            mInbox->sleep(seq, kMaxWaitUs);
        }
    }

    // Asks the loop to stop and wakes it, as EventQueue::stop().
    void requestStop() {
        mQueueLock.lock($);
        mStopRequested($) = true;
        mQueueLock.unlock($);
        mInbox->wakeLoop();
    }

    // The end of ~EventQueue: drops what is pending, waits out the wakers, frees the inbox.
    // It runs once every post has been seen (delivered or dropped): a poster that has not
    // published its node yet still holds a reference to the queue.
    void destroy(int posts) {
        for (;;) {
            mQueueLock.lock($);
            mergeInboxLocked();
            while (mPendingHead != mPendingTail) {
                recycle(*mPending[mPendingHead++]);
            }
            mQueueLock.unlock($);
            if (mSeen == posts) {
                break;
            }
            rl::yield(1, $);
        }
        mInbox->waitForWaker();
        RL_ASSERT(mWakers == 0);  // no waker between its push() or claimWake() and its end
        delete mInbox;
        mInbox = nullptr;
    }

    // The end of the loop's thread, and a join of it.
    void markLoopEnded() { mLoopEnded($).store(true, rl::mo_release); }
    void joinLoop() {
        while (!mLoopEnded($).load(rl::mo_acquire)) {
            rl::yield(1, $);
        }
    }

    void observeWakeSeq() { mObserveWakeSeq = true; }

  private:
    void countWaker() {
        if (++mWakers > 1) {  // fibers run one at a time: a plain count is exact
            reach(Reached::kSecondWaker);
        }
    }

    void holdUntilOthersDelivered(int poster) {
        for (;;) {
            bool delivered = true;
            for (int other = 0; other < mHeldPosters; ++other) {
                delivered =
                    delivered && (other == poster || mNextSequence[other] == mHeldPostsEach);
            }
            if (delivered) {
                return;
            }
            reach(Reached::kWakerHeld);
            rl::yield(1, $);
        }
    }

    // Moves the inbox's nodes to the pending list; returns how many.
    int mergeInboxLocked() {
        int count = 0;
        for (ModelNode* node = mInbox->takeAll(); node != nullptr; ++count) {
            ModelNode* next = node->next($);
            RL_ASSERT(mPendingTail < kMaxNodes);
            mPending[mPendingTail++] = node;
            node = next;
        }
        return count;
    }

    void deliver(ModelNode& node) {
        const int payload = node.payload($);
        const int poster = payload / kPosterBase;
        RL_ASSERT(payload >= 0 && poster < kMaxPosters);
        RL_ASSERT(payload % kPosterBase == mNextSequence[poster]);  // posting order
        ++mNextSequence[poster];
        ++mDelivered;
        recycle(node);
    }

    // Back to the pool, where the next post rewrites it: a poster still touching the node
    // races with these writes.
    void recycle(ModelNode& node) {
        node.payload($) = kRecycled;
        node.next($) = nullptr;
        ++mSeen;
    }

    ModelInbox* mInbox;
    rl::mutex mQueueLock;
    ModelNode mNodes[kMaxPosters][kMaxPostsEach];
    // The pending list: GUARDED_BY(mQueueLock).
    ModelNode* mPending[kMaxNodes] = {};
    int mPendingHead = 0;
    int mPendingTail = 0;
    rl::var<bool> mStopRequested{false};  // GUARDED_BY(mQueueLock)
    // The loop's own, and the owner's after the join.
    int mNextSequence[kMaxPosters] = {};
    int mDelivered = 0;
    int mSeen = 0;
    rl::atomic<bool> mLoopEnded{false};
    int mWakers = 0;  // posters from a push() or claimWake() that found the loop asleep
                      // to the end of their finishWake()
    bool mHoldFirstWaker = false;
    bool mHeldOne = false;
    int mHeldPosters = 0;
    int mHeldPostsEach = 0;
    bool mObserveWakeSeq = false;
    rl::var<uint32_t> mWakeSeqBeforeSleep{0};
};

// ---------------------------------------------------------------------------------------
// Scenarios

struct PostersAndLoop : rl::test_suite<PostersAndLoop, 4> {
    static constexpr int kPosters = 3;
    QueueModel queue;

    void thread(unsigned index) {
        if (index == kPosters) {
            queue.runLoop(kPosters * kMaxPostsEach, false);
            return;
        }
        const auto kind = index == 0 ? QueueModel::PostKind::kUnique : QueueModel::PostKind::kPlain;
        for (int sequence = 0; sequence < kMaxPostsEach; ++sequence) {
            queue.post(static_cast<int>(index), sequence, kind);
        }
    }
};

struct WakerAfterLoopRead : rl::test_suite<WakerAfterLoopRead, 3> {
    static constexpr int kPosters = 2;
    QueueModel queue;

    void before() { queue.observeWakeSeq(); }
    void thread(unsigned index) {
        if (index == kPosters) {
            queue.runLoop(kPosters * kMaxPostsEach, false);
            return;
        }
        for (int sequence = 0; sequence < kMaxPostsEach; ++sequence) {
            queue.post(static_cast<int>(index), sequence, QueueModel::PostKind::kPlain);
        }
    }
};

struct DestroyWhileWaking : rl::test_suite<DestroyWhileWaking, 3> {
    static constexpr int kPosters = 2;
    QueueModel queue;

    void thread(unsigned index) {
        if (index == kPosters) {
            // The last reference goes on the loop's thread once both posts are delivered.
            queue.runLoop(kPosters, false);
            queue.destroy(kPosters);
            return;
        }
        queue.post(static_cast<int>(index), 0, QueueModel::PostKind::kPlain);
    }
};

struct LaterPostWhileWakerHeld : rl::test_suite<LaterPostWhileWakerHeld, 3> {
    static constexpr int kPosters = 2;
    QueueModel queue;

    void before() { queue.holdFirstWaker(kPosters, 1); }
    void thread(unsigned index) {
        if (index == kPosters) {
            queue.runLoop(kPosters, false);
            return;
        }
        queue.post(static_cast<int>(index), 0, QueueModel::PostKind::kPlain);
    }
};

struct UniquePostAndDestroy : rl::test_suite<UniquePostAndDestroy, 3> {
    static constexpr int kPosters = 2;
    QueueModel queue;

    void thread(unsigned index) {
        if (index == kPosters) {
            queue.runLoop(kPosters, false);
            queue.destroy(kPosters);
            return;
        }
        const auto kind = index == 0 ? QueueModel::PostKind::kUnique : QueueModel::PostKind::kPlain;
        queue.post(static_cast<int>(index), 0, kind);
    }
};

struct StopAndDestroy : rl::test_suite<StopAndDestroy, 4> {
    static constexpr int kPosters = 2;
    QueueModel queue;

    void thread(unsigned index) {
        if (index == kPosters) {
            queue.runLoop(kPosters, true);
            queue.markLoopEnded();
        } else if (index == kPosters + 1) {
            // The owner: stop(), then the rest of the destructor.
            queue.requestStop();
            queue.joinLoop();
            queue.destroy(kPosters);
        } else {
            queue.post(static_cast<int>(index), 0, QueueModel::PostKind::kPlain);
        }
    }
};

// ---------------------------------------------------------------------------------------
// The scenarios and their searches

constexpr unsigned kSleepAndWake = bit(Reached::kLoopBlocked) | bit(Reached::kLoopWoken) |
                                   bit(Reached::kEarlyReturn) | bit(Reached::kSeqMoved) |
                                   bit(Reached::kWaker);

const Scenario kScenarios[] = {
    {"posters_and_loop",
     &runSuite<PostersAndLoop>,
     {bounded(1), randomly(1000000)},
     kSleepAndWake | bit(Reached::kSecondWaker) | bit(Reached::kUniqueMergedOne) |
         bit(Reached::kUniqueWaker)},
    {"waker_after_loop_read",
     &runSuite<WakerAfterLoopRead>,
     {bounded(2), randomly(500000)},
     kSleepAndWake | bit(Reached::kWaitedForWaker)},
    {"destroy_while_waking",
     &runSuite<DestroyWhileWaking>,
     {bounded(2), randomly(500000)},
     kSleepAndWake | bit(Reached::kWaitedForWaker) | bit(Reached::kWithdrew)},
    {"stop_and_destroy",
     &runSuite<StopAndDestroy>,
     {bounded(2), randomly(500000)},
     kSleepAndWake | bit(Reached::kWaitedForWaker)},
    {"later_post_while_waker_held",
     &runSuite<LaterPostWhileWakerHeld>,
     {bounded(2), randomly(500000)},
     kSleepAndWake | bit(Reached::kWakerHeld) | bit(Reached::kSecondWaker)},
    {"unique_post_and_destroy",
     &runSuite<UniquePostAndDestroy>,
     {bounded(2), randomly(500000)},
     kSleepAndWake | bit(Reached::kUniqueWaker) | bit(Reached::kWaitedForWaker)},
};

}  // namespace
}  // namespace zoraudio::event::model

int main(int argc, char** argv) {
    using namespace zoraudio::event::model;
    zoraudio::test::model::Check<Fault> check;
    check.scenarios = kScenarios;
    check.faults = kFaults;
    check.armedFault = &gFault;
    check.faultHits = &gFaultHits;
    check.reached = {gReached, kReachedNames};
    check.faultSites = "Inbox.h";
    return zoraudio::test::model::runModelCheck(check, argc, argv);
}
