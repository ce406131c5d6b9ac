// Model check of the real-time posters' channels (event/realtime/RealtimeChannel.h, and
// their registry, event/realtime/RealtimeChannels.h) under the C++ memory model, in the
// style of inbox_model_test.cpp.
//
// Relacy runs the channel's and the registry's own code, instantiated with atomics, a
// fence, slots and a futex of its own (ModelTraits below), around a copy of the queue's
// loop that keeps QueueCore's order: it delivers a batch under way without the lock, each
// slot given back as it is moved out; then under the lock it withdraws its sleep
// announcement, finishes the batch delivered, tends the channels (frees one let go and
// empty), claims a batch straight from the ring or takes the ring into its list (as may
// a count on another thread); with nothing left it reads
// the futex word, announces its sleep, and sleeps on the futex without the lock. A run fails on a
// data race on a plain variable (rl::var): a slot read before it was published, or rewritten while
// it is read; on an access to the freed queue; on a failed RL_ASSERT; on a leak; and on a deadlock,
// which is how a lost wake-up shows (the model's futex has no time-out).
//
// The scenarios:
//   post_and_sleep        one poster, three posts into a ring of two (a full ring makes
//                         it yield and post again), and the loop: every post delivered
//                         once, in order, its slot race-free; the loop sleeps between
//                         posts and is woken.
//   destroy_while_posting one poster posting twice while the owner stops the loop and
//                         destroys the queue (closes the channels, waits for a poster in
//                         its wake, drops the ring, frees the queue): no touch of the freed
//                         queue; every accepted event delivered or dropped exactly once.
//   destroy_during_wake   a poster that finds a sleep announced wakes the queue while the
//                         owner destroys it, with no loop to order the two otherwise.
//   poster_let_go         one poster that posts twice and lets go, and the loop, which
//                         delivers both and frees the channel once it is empty.
//   post_while_delivering a ring of one slot, whose first event's handler waits for the
//                         second post: the loop gives a batch's slot back as it moves
//                         the event out, before the delivery (else the two wait for
//                         ever), and the poster's rewrite of it is ordered after the move.
//   count_while_delivering a ring of two, a batch of two whose second handler waits for
//                         the fourth post, and a count that takes the third in meanwhile:
//                         the count gives its room back once the batch's last slot is
//                         moved out, never before that move.
//
// Seeded faults: ModelTraits weakens one order to relaxed, or drops a fence, chosen by
// the function of RealtimeChannel.h or RealtimeChannels.h that calls it. --faults runs each against
// the scenario that must catch it and passes when Relacy reports the expected failure. Not caught,
// and why: the release store that ends a poster's wake (mWaking = 0), because the model's futex
// wake, like the kernel's, is a full barrier before it.
//
// The driver of the model checks (support/ModelDriver.h) runs it and says its command line,
// of which this check takes --faults [--history] and --scale X. A fault counts as caught
// when one search of its scenario reports it (the searches after that are not run).
#include "event/realtime/RealtimeChannel.h"
#include "event/realtime/RealtimeChannels.h"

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

enum class Change { kLoadOrder, kStoreOrder, kFetchSubOrder, kFence };

struct Fault {
    const char* name;
    const char* function;  // the function of the channel or the registry whose operation changes
    Change change;
    const char* catchers[kMaxCatchers];  // the scenarios that must catch it; none: none need to
    unsigned shows;                      // bits of rl::test_result_e (resultBit())
    const char* note;
};

const Fault kFaults[] = {
    {"post: release store of the tail -> relaxed",
     "post",
     Change::kStoreOrder,
     {"post_and_sleep"},
     resultBit(rl::test_result_data_race),
     "the loop reads a slot before it is published"},
    {"takeIn: acquire load of the tail -> relaxed",
     "takeIn",
     Change::kLoadOrder,
     {"post_and_sleep"},
     resultBit(rl::test_result_data_race),
     "the loop takes in a slot that it does not see written"},
    {"claimBatchLocked: acquire load of the tail -> relaxed",
     "claimBatchLocked",
     Change::kLoadOrder,
     {"post_and_sleep"},
     resultBit(rl::test_result_data_race),
     "the loop delivers a slot that it does not see written"},
    {"publishHead: release store of the head -> relaxed",
     "publishHead",
     Change::kStoreOrder,
     {"post_and_sleep"},
     resultBit(rl::test_result_data_race),
     "the poster rewrites a slot that the loop has not finished moving out"},
    {"takeNextOfBatch: release store of the head -> relaxed",
     "takeNextOfBatch",
     Change::kStoreOrder,
     {"post_while_delivering"},
     resultBit(rl::test_result_data_race),
     "the poster rewrites the slot that the loop is still moving out for delivery"},
    {"markMoved: release store of the batch's moves -> relaxed",
     "markMoved",
     Change::kStoreOrder,
     {"count_while_delivering"},
     resultBit(rl::test_result_data_race),
     "a count gives back the slot that the loop is still moving out"},
    {"publishHead: acquire load of the batch's moves -> relaxed",
     "publishHead",
     Change::kLoadOrder,
     {"count_while_delivering"},
     resultBit(rl::test_result_data_race),
     "a count gives back the slot that the loop is still moving out"},
    {"post: acquire load of the head -> relaxed",
     "post",
     Change::kLoadOrder,
     {"post_and_sleep"},
     resultBit(rl::test_result_data_race),
     "the poster rewrites a slot before the loop has moved it out"},
    {"post: seq_cst fence dropped",
     "post",
     Change::kFence,
     {"post_and_sleep"},
     resultBit(rl::test_result_deadlock),
     "the poster misses the sleep, the loop misses the slot"},
    {"announceSleepLocked: seq_cst fence dropped",
     "announceSleepLocked",
     Change::kFence,
     {"post_and_sleep"},
     resultBit(rl::test_result_deadlock),
     "the loop misses the slot, the poster misses the sleep"},
    {"wakeLoop: seq_cst fence dropped",
     "wakeLoop",
     Change::kFence,
     {"destroy_while_posting"},
     resultBit(rl::test_result_data_race),
     "the poster wakes a queue that the destructor frees"},
    {"wakeLoop: release store of mWaking -> relaxed",
     "wakeLoop",
     Change::kStoreOrder,
     {},
     0,
     "not needed while the futex wake is a full barrier (a seq_cst fence here) between the "
     "wake's accesses and the store; kept for the C++ model"},
    {"finishClosing: acquire load of mWaking -> relaxed",
     "finishClosing",
     Change::kLoadOrder,
     {"destroy_while_posting"},
     resultBit(rl::test_result_data_race),
     "the free is not ordered after the poster's wake"},
    {"closeAllLocked: seq_cst fence dropped",
     "closeAllLocked",
     Change::kFence,
     {"destroy_while_posting"},
     resultBit(rl::test_result_data_race),
     "the destructor misses the poster in its wake"},
    {"letGoByPoster: acq_rel fetch_sub -> relaxed",
     "letGoByPoster",
     Change::kFetchSubOrder,
     {"poster_let_go"},
     resultBit(rl::test_result_data_race),
     "the loop frees the channel without seeing the poster's last writes"},
};

const Fault* gFault = nullptr;
uint64_t gFaultHits = 0;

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

// Whether `function` (as __builtin_FUNCTION() names it, template arguments and all) is
// `name`.
bool named(const char* function, const char* name) {
    const size_t length = std::strlen(name);
    return std::strncmp(function, name, length) == 0 &&
           (function[length] == '\0' || function[length] == '<');
}

bool faultIs(Change change, const Site& site) {
    if (gFault == nullptr || gFault->change != change || !named(site.function, gFault->function)) {
        return false;
    }
    ++gFaultHits;
    return true;
}

rl::memory_order orderAt(rl::memory_order order, Change change, const Site& site) {
    return order != rl::mo_relaxed && faultIs(change, site) ? rl::mo_relaxed : order;
}

// ---------------------------------------------------------------------------------------
// The channel's Traits for the model

// An atomic word of the channel. Every access also reads `mAlive`, and destroying the
// word writes it: an access that is not ordered before the channel's free races with
// that write, and one made after it touches a freed object; Relacy reports both.
template <typename T>
class ModelAtomic {
  public:
    explicit ModelAtomic(T value) : mValue(value), mAlive(true) {}
    ~ModelAtomic() { mAlive($) = false; }
    T load(rl::memory_order order, Site site = Site::caller()) const {
        touch(site);
        return mValue.load(orderAt(order, Change::kLoadOrder, site), site.info());
    }
    void store(T value, rl::memory_order order, Site site = Site::caller()) {
        touch(site);
        mValue.store(value, orderAt(order, Change::kStoreOrder, site), site.info());
    }
    T fetch_sub(T operand, rl::memory_order order, Site site = Site::caller()) {
        touch(site);
        return mValue.fetch_sub(operand, orderAt(order, Change::kFetchSubOrder, site), site.info());
    }

  private:
    void touch(const Site& site) const { RL_ASSERT(mAlive(site.info()).load()); }

    rl::atomic<T> mValue;
    rl::var<bool> mAlive;
};

struct ModelSlot {
    rl::var<int> event;
    rl::var<uint64_t> dueTimeUs;
    rl::var<int32_t> priority;
};

constexpr int kTaken = -1;  // the event of a slot moved out

// Every event that a scenario's poster handed over ends here once: delivered or dropped.
int gLetGo[8] = {};

struct ModelTraits {
    static constexpr size_t kCacheLineBytes = alignof(std::max_align_t);
    template <typename T>
    using Atomic = ModelAtomic<T>;
    static constexpr rl::memory_order kRelaxed = rl::mo_relaxed;
    static constexpr rl::memory_order kAcquire = rl::mo_acquire;
    static constexpr rl::memory_order kRelease = rl::mo_release;
    static constexpr rl::memory_order kAcqRel = rl::mo_acq_rel;

    static void fenceSeqCst(Site site = Site::caller()) {
        if (!faultIs(Change::kFence, site)) {
            rl::atomic_thread_fence(rl::mo_seq_cst, site.info());
        }
    }
    static void pause(Site site = Site::caller()) { rl::yield(1, site.info()); }

    using EventRef = int;
    using HandlerRef = int;
    using Slot = ModelSlot;
    static bool expired(const HandlerRef&) { return false; }
    static void storeSlot(Slot& slot, const EventRef& event, int32_t priority, uint64_t dueTimeUs) {
        slot.event($) = event;
        slot.dueTimeUs($) = dueTimeUs;
        slot.priority($) = priority;
    }
    static EventRef takeSlot(Slot& slot) {
        const int event = slot.event($);
        RL_ASSERT(event != kTaken);
        slot.event($) = kTaken;
        return event;
    }
    static void dropSlot(Slot& slot) { ++gLetGo[takeSlot(slot)]; }
    static int32_t slotPriority(const Slot& slot) { return slot.priority($); }
    static uint64_t slotDueTimeUs(const Slot& slot) { return slot.dueTimeUs($); }
    static Slot* allocateSlots(size_t count) { return new Slot[count]; }
    static void freeSlots(Slot* slots, size_t) { delete[] slots; }
    static void reportRefusals(uint32_t, uint64_t) {}
    static void reportNoMemory() {}
};

using Channel = BasicRealtimeChannel<ModelTraits>;
using Channels = RealtimeChannels<ModelTraits>;

// The poster lets go of its channel, as RealtimePoster's destructor does: the last of the
// poster and the queue to let go frees it.
void letGoAsPoster(Channel* channel) {
    if (channel->letGoByPoster()) {
        delete channel;
    }
}

// What the producer wakes: the futex word of the queue's loop. Every access reads
// `alive`, which the destructor writes before the free: an access not ordered before the
// free races with that write, one after it touches freed memory.
class WakeTarget {
  public:
    WakeTarget() : seq(0), alive(true) {}
    ~WakeTarget() { alive($) = false; }

    // Inbox::wakeLoop(): the bump and the futex wake.
    void wakeLoop() {
        RL_ASSERT(alive($));
        seq.fetch_add(1, rl::mo_release, $);
        rl::context& c = rl::ctx();
        c.sched();
        c.atomic_thread_fence_seq_cst();
        seq.wake(c, 1, $);
    }
    uint32_t wakeSeq() {
        RL_ASSERT(alive($));
        return seq.load(rl::mo_acquire, $);
    }
    // Blocks while the word holds `expected`, until a wake; checked and blocked in one
    // step, as futex(2) does. No time-out: a wake-up that never comes is a deadlock.
    void futexWait(uint32_t expected) {
        rl::context& c = rl::ctx();
        c.sched();
        c.atomic_thread_fence_seq_cst();
        {
            const rl::preemption_disabler noSwitch(c);
            if (seq.load(rl::mo_relaxed, $) != expected) {
                return;
            }
        }
        seq.wait(c, false, false, $);
    }

  private:
    rl::atomic<uint32_t> seq;
    rl::var<bool> alive;
};

constexpr uint64_t kDueNow = 0;  // every post is due at once: the model has no clock
constexpr uint64_t kNowUs = 1;

// The queue around the channels, as QueueCore runs them.
class QueueModel {
  public:
    QueueModel() : mTarget(new WakeTarget) { std::fill(std::begin(gLetGo), std::end(gLetGo), 0); }
    ~QueueModel() { delete mTarget; }  // null once destroy() has run

    // makeRealtimePoster(): the channel, registered.
    Channel* makePoster(uint32_t capacity) {
        Channel* channel = new Channel(0, capacity);
        RL_ASSERT(channel->reserve());
        mLock.lock($);
        mChannels.addLocked(channel, mTarget);
        mLock.unlock($);
        return channel;
    }

    // The loop: until `expected` events are delivered, or until a stop is requested.
    void runLoop(int expected, bool untilStop) {
        for (;;) {
            while (deliverFromBatch()) {
            }
            mLock.lock($);
            mChannels.markAwakeLocked();
            mChannels.finishBatchLocked();
            mChannels.tendLocked();
            // The first due pending node, as QueueCore passes it: every event here has
            // priority 0 and is due.
            const PendingNode front{0};
            if (mChannels.claimBatchLocked(kNowUs,
                                           mPendingHead != mPendingTail ? &front : nullptr)) {
                mLock.unlock($);
                continue;
            }
            takeInLocked();
            if (mPendingHead != mPendingTail) {
                const int event = mPending[mPendingHead++];
                mLock.unlock($);
                deliver(event);
                continue;
            }
            if (untilStop ? mStopRequested($) : mDelivered == expected) {
                mChannels.markAwakeLocked();
                mLock.unlock($);
                return;
            }
            const uint32_t seq = mTarget->wakeSeq();
            if (!mChannels.announceSleepLocked()) {
                mLock.unlock($);
                continue;
            }
            mLock.unlock($);
            mTarget->futexWait(seq);
        }
    }

    // A count on another thread (getPendingCount()): takes the rings in under the lock.
    void count() {
        mLock.lock($);
        takeInLocked();
        mLock.unlock($);
    }

    // The loop's announcement of a sleep, without a loop: for a poster to wake.
    void announceSleep() {
        mLock.lock($);
        RL_ASSERT(mChannels.announceSleepLocked());
        mLock.unlock($);
    }

    // EventQueue::stop(), and the wait for the loop to end.
    void stopLoop() {
        mLock.lock($);
        mStopRequested($) = true;
        mLock.unlock($);
        mTarget->wakeLoop();
        while (!mLoopEnded.load(rl::mo_acquire, $)) {
            rl::yield(1, $);
        }
    }
    void markLoopEnded() { mLoopEnded.store(true, rl::mo_release, $); }

    // The end of ~EventQueue: closes the channels, lets go of what they hold, frees the
    // queue's memory that a poster wakes.
    void destroy() {
        mLock.lock($);
        takeInLocked();
        while (mPendingHead != mPendingTail) {
            ++gLetGo[mPending[mPendingHead++]];  // dropped undelivered
        }
        Channel* closed = mChannels.closeAllLocked();
        mLock.unlock($);
        Channels::finishClosing(closed);
        delete mTarget;
        mTarget = nullptr;
    }

    int delivered() const { return mDelivered; }
    int nextExpected() const { return mNext; }

  private:
    struct PendingNode {
        int32_t priority;
    };

    // Without the lock: the next slot of the batch under way, given back as it is moved
    // out, and delivered. False when the batch is delivered.
    bool deliverFromBatch() {
        if (!mChannels.batchUnderWay()) {
            return false;
        }
        int event = kTaken;
        mChannels.takeNextOfBatch(
            [&event](ModelSlot& slot, const int&) { event = ModelTraits::takeSlot(slot); });
        deliver(event);
        return true;
    }

    void takeInLocked() {
        mChannels.takeInLocked([this](ModelSlot& slot, const int&) {
            RL_ASSERT(mPendingTail < kMaxPending);
            const int event = ModelTraits::takeSlot(slot);
            mPending[mPendingTail++] = event;
            return true;
        });
    }

    void deliver(int event) {
        RL_ASSERT(event == mNext);  // posting order
        ++mNext;
        ++mDelivered;
        ++gLetGo[event];
        if (mOnDeliver != nullptr) {
            mOnDeliver(mOnDeliverContext, event);
        }
    }

  public:
    // Called as each event is delivered, without the lock (the handler's onEvent).
    void (*mOnDeliver)(void*, int) = nullptr;
    void* mOnDeliverContext = nullptr;

  private:
    static constexpr int kMaxPending = 8;
    WakeTarget* mTarget;
    rl::mutex mLock;
    Channels mChannels;  // GUARDED_BY(mLock), but for the batch under way (the loop's)
    int mPending[kMaxPending] = {};
    int mPendingHead = 0;
    int mPendingTail = 0;
    rl::var<bool> mStopRequested{false};
    rl::atomic<bool> mLoopEnded{false};
    int mNext = 0;
    int mDelivered = 0;
};

// The poster: posts `event`, yielding while the ring is full. Returns the result.
ZORStatus postEvent(Channel& channel, int event) {
    for (;;) {
        const ZORStatus status = channel.post(event, 0, kDueNow);
        if (status != ZOR_WOULD_BLOCK) {
            return status;
        }
        rl::yield(1, $);
    }
}

// ---------------------------------------------------------------------------------------
// Scenarios

struct PostAndSleep : rl::test_suite<PostAndSleep, 2> {
    static constexpr int kPosts = 3;
    QueueModel queue;
    Channel* channel = nullptr;

    void before() { channel = queue.makePoster(2); }
    void after() {
        RL_ASSERT(queue.delivered() == kPosts);
        for (int event = 0; event < kPosts; ++event) {
            RL_ASSERT(gLetGo[event] == 1);
        }
        queue.destroy();
        letGoAsPoster(channel);
    }
    void thread(unsigned index) {
        if (index == 1) {
            queue.runLoop(kPosts, false);
            return;
        }
        for (int event = 0; event < kPosts; ++event) {
            RL_ASSERT(postEvent(*channel, event) == ZOR_OK);
        }
    }
};

struct DestroyWhilePosting : rl::test_suite<DestroyWhilePosting, 3> {
    static constexpr int kPosts = 2;
    QueueModel queue;
    Channel* channel = nullptr;
    ZORStatus results[kPosts] = {};

    void before() { channel = queue.makePoster(2); }
    void after() {
        for (int event = 0; event < kPosts; ++event) {
            // Handed over: delivered or dropped once; refused: never seen.
            RL_ASSERT(gLetGo[event] == (results[event] == ZOR_OK ? 1 : 0));
        }
    }
    void thread(unsigned index) {
        if (index == 0) {
            for (int event = 0; event < kPosts; ++event) {
                results[event] = postEvent(*channel, event);
                RL_ASSERT(results[event] == ZOR_OK || results[event] == ZOR_CANNOT_DO);
            }
            // The poster's destructor: what a post that missed the close left goes here.
            letGoAsPoster(channel);
        } else if (index == 1) {
            queue.runLoop(0, true);
            queue.markLoopEnded();
        } else {
            queue.stopLoop();
            queue.destroy();
        }
    }
};

// No loop whose reads of the futex word could order the wake before the free: the
// poster finds a sleep announced and wakes while the owner destroys the queue.
struct DestroyDuringWake : rl::test_suite<DestroyDuringWake, 2> {
    QueueModel queue;
    Channel* channel = nullptr;
    ZORStatus result = ZOR_OK;

    void before() {
        channel = queue.makePoster(2);
        queue.announceSleep();
    }
    void after() { RL_ASSERT(gLetGo[0] == (result == ZOR_OK ? 1 : 0)); }
    void thread(unsigned index) {
        if (index == 0) {
            result = postEvent(*channel, 0);
            RL_ASSERT(result == ZOR_OK || result == ZOR_CANNOT_DO);
            letGoAsPoster(channel);
        } else {
            queue.destroy();
        }
    }
};

struct PosterLetGo : rl::test_suite<PosterLetGo, 2> {
    static constexpr int kPosts = 2;
    QueueModel queue;
    Channel* channel = nullptr;

    void before() { channel = queue.makePoster(2); }
    void after() { RL_ASSERT(queue.delivered() == kPosts); }
    void thread(unsigned index) {
        if (index == 1) {
            queue.runLoop(kPosts, false);
            // The queue's destructor on the loop's thread, once the channel may be freed.
            queue.destroy();
            return;
        }
        for (int event = 0; event < kPosts; ++event) {
            RL_ASSERT(postEvent(*channel, event) == ZOR_OK);
        }
        letGoAsPoster(channel);
    }
};

// A ring of one slot: the handler of the first event waits until the second is posted,
// which finds room only if the first's slot was given back as it was moved out.
struct PostWhileDelivering : rl::test_suite<PostWhileDelivering, 2> {
    static constexpr int kPosts = 2;
    QueueModel queue;
    Channel* channel = nullptr;
    rl::atomic<bool> secondPosted{false};

    void before() {
        channel = queue.makePoster(1);
        queue.mOnDeliver = [](void* context, int event) {
            auto* self = static_cast<PostWhileDelivering*>(context);
            while (event == 0 && !self->secondPosted.load(rl::mo_acquire, $)) {
                rl::yield(1, $);
            }
        };
        queue.mOnDeliverContext = this;
    }
    void after() {
        RL_ASSERT(queue.delivered() == kPosts);
        queue.destroy();
        letGoAsPoster(channel);
    }
    void thread(unsigned index) {
        if (index == 1) {
            queue.runLoop(kPosts, false);
            return;
        }
        for (int event = 0; event < kPosts; ++event) {
            RL_ASSERT(postEvent(*channel, event) == ZOR_OK);
        }
        secondPosted.store(true, rl::mo_release, $);
    }
};

// A ring of two: the loop delivers a batch of the first two posts, and the handler of the
// second waits until the fourth is posted; meanwhile a count takes the third in. Once
// the loop has moved the batch's last slot out, the count gives the room back too, and
// the poster's rewrite of that slot is ordered after the loop's move.
struct CountWhileDelivering : rl::test_suite<CountWhileDelivering, 3> {
    static constexpr int kPosts = 4;
    QueueModel queue;
    Channel* channel = nullptr;
    rl::atomic<bool> lastPosted{false};

    void before() {
        channel = queue.makePoster(2);
        queue.mOnDeliver = [](void* context, int event) {
            auto* self = static_cast<CountWhileDelivering*>(context);
            while (event == 1 && !self->lastPosted.load(rl::mo_acquire, $)) {
                rl::yield(1, $);
            }
        };
        queue.mOnDeliverContext = this;
    }
    void after() {
        RL_ASSERT(queue.delivered() == kPosts);
        queue.destroy();
        letGoAsPoster(channel);
    }
    void thread(unsigned index) {
        if (index == 1) {
            queue.runLoop(kPosts, false);
        } else if (index == 2) {
            queue.count();
            queue.count();
        } else {
            for (int event = 0; event < kPosts; ++event) {
                RL_ASSERT(postEvent(*channel, event) == ZOR_OK);
            }
            lastPosted.store(true, rl::mo_release, $);
        }
    }
};

// ---------------------------------------------------------------------------------------
// The scenarios and their searches

const Scenario kScenarios[] = {
    {"post_and_sleep", &runSuite<PostAndSleep>, {bounded(2), randomly(300000)}},
    {"destroy_while_posting", &runSuite<DestroyWhilePosting>, {bounded(2), randomly(300000)}},
    {"destroy_during_wake", &runSuite<DestroyDuringWake>, {bounded(2), randomly(300000)}},
    {"poster_let_go", &runSuite<PosterLetGo>, {bounded(2), randomly(300000)}},
    {"post_while_delivering", &runSuite<PostWhileDelivering>, {bounded(2), randomly(300000)}},
    // Three threads: two preemptions would take minutes; the random search goes further.
    {"count_while_delivering", &runSuite<CountWhileDelivering>, {bounded(1), randomly(1000000)}},
};

}  // namespace
}  // namespace zoraudio::event::model

int main(int argc, char** argv) {
    using namespace zoraudio::event::model;
    namespace driver = zoraudio::test::model;
    driver::Check<Fault> check;
    check.scenarios = kScenarios;
    check.faults = kFaults;
    check.armedFault = &gFault;
    check.faultHits = &gFaultHits;
    // A fault counts as caught when one search of its scenario reports it.
    check.faultCaught = driver::FaultCaught::kInAnySearch;
    check.options = driver::kFaultsOption | driver::kHistoryOption | driver::kScaleOption;
    check.faultSites = "RealtimeChannel.h";
    return driver::runModelCheck(check, argc, argv);
}
