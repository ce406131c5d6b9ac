// Model check of the event queue's core (event/core/QueueCore.h) under the C++ memory model.
//
// Relacy runs the core's own code: publish() (plain and unique), mergeInboxLocked(),
// removePending() with its let-go after the unlock, withdrawTimedOut(), the loop's
// passes (takeDueNode(), deliver(), the idle and sleep step, runLoop()), defer() and the
// deferred answer's record and book (event/core/DeferredReply.h), and shutDown(), with the
// inbox and the waiters they are built of, instantiated with ModelTraits:
//
//   atomics, mutex   Relacy's, each with a flag that every access reads and that its
//                    destruction writes, so that an access after the queue is freed is
//                    "access to freed memory" and one not ordered before the free a race
//   futex            blocks until woken (no time-out: a wake-up that never comes is a
//                    deadlock), and may return early at up to two waits of a run
//   node             every field an rl::var: the link, the event, the handler, the
//                    waiter, the due time, the flags; a race on what a node holds is seen
//   pool             part of the queue, freed with it; recycling a node rewrites it
//   event            counted references (a move-only EventRef); the last one deletes
//                    the event, so a use of a dropped event is an access to freed memory
//   handler          a plain object that records its deliveries or destroys the queue
//
// A queue is destroyed as EventQueue's destructor does it: from another thread it stops
// the loop and waits for it to end; on the loop's own thread (a handler) it does not.
// Then shutDown() and the free of the queue, the pool and its nodes with it. A handler
// may destroy the queue only once the calls that race it may let it go: a gate opens
// when such a call releases the queue lock (each does so once; from then on, by the
// queue's rules, it touches nothing of the queue). An event can linger: its last release
// on the thread that posted or removed it waits until the queue is gone, as an event
// whose destructor blocks (tests/event_destroy_test.cpp's).
//
// A run fails on a data race, an access to freed memory, a failed RL_ASSERT, a memory
// leak, a deadlock, and a livelock (a spin past Relacy's depth limit: a wait that the
// other thread's wait holds up). Every scenario must also reach the states it names
// (a duplicate dropped, a poster withdrawn, the loop woken...), in every search.
//
// The scenarios:
//   duplicate         the loop and a unique post of the id of a pending event, whose
//                     handler destroys the queue: the duplicate is dropped (or, when the
//                     loop took the event first, linked and dropped with the queue).
//   removal           the loop and a removal of a pending (delayed) event that lingers,
//                     while a handler destroys the queue.
//   timed_withdrawal  the loop and a timed-out synchronous poster taking its lingering
//                     event back, while the handler of the event before it destroys the
//                     queue: withdrawn (ZOR_TIMED_OUT) or released by the destructor
//                     (ZOR_CANCELED).
//   handler_destroys  the loop, asleep; a poster whose event destroys the queue in its
//                     handler (the post wakes the loop, which may also wake by itself
//                     first); a synchronous poster waiting for a delayed event: the waker
//                     is waited for, the waiting poster released with ZOR_CANCELED, and
//                     the loop leaves without touching the queue.
//   deferred_inside   the loop and a synchronous poster whose handler defers the answer
//                     and answers it inside onEvent: the poster has the answer, and its
//                     waiter (on the heap here, freed as it returns) is not touched by
//                     the loop afterwards; then a handler destroys the queue.
//   deferred_race     the loop, a timed poster whose time runs out at once and a thread
//                     that answers the deferred reply: the give-up and the answer race,
//                     and both agree on the winner (the answer and `done`; or
//                     ZOR_IN_PROGRESS, 95 and no `done`; or, taken back before delivery,
//                     ZOR_TIMED_OUT and no reply); the reply may outlive the queue.
//   all_at_once       the loop, a duplicate, a removal and a timed withdrawal, all racing
//                     the handler that destroys the queue.
// The first four and the two deferred ones run under Relacy's context-bound scheduler to
// the end of its search (every interleaving with at most one, two or three preemptions)
// and under its random one;
// all_at_once, with four threads, under the random one only (a bounded search of it
// takes longer than a test may). About a minute in all on a host, 20 s of it the bounded
// search of handler_destroys.
//
// Seeded faults: ModelTraits makes the change where the named function of the core calls
// it (a step moved across the unlock or the let-go, a wait that does not wait, an order
// weakened, the loop's frame not found). --faults runs each against the scenario that
// must catch it, in every search of that scenario, and passes when Relacy reports what
// the fault must show; it takes a second. "The freed queue" is an access to its freed
// memory or a race with the writes of its destruction.
//   the duplicate's node recycled after the unlock          duplicate: the freed queue
//   the duplicate's references dropped before the unlock    duplicate: livelock
//   a removal recycling its nodes after the unlock          removal: the freed queue
//   a removal letting go under the lock                     removal: livelock
//   searchingPosters lowered after the event is let go      timed_withdrawal: livelock
//   searchingPosters lowered relaxed                        timed_withdrawal: data race
//   the destructor not waiting for searching posters        timed_withdrawal: freed queue
//   the destructor reading searchingPosters relaxed         timed_withdrawal: data race
//   the destructor not waiting for the waker                handler_destroys: freed queue
//   the destructor not marking the loop's frame             handler_destroys: freed queue
//   the loop touching the waiter of a reply answered inside onEvent (it misses the
//   deferral and settles the waiter itself)      deferred_inside: the freed waiter, or the
//                                                poster's answer overwritten
// --survey runs every fault against every scenario and prints what catches what:
// all_at_once catches each of them but the waker's (its loop never sleeps), and every
// scenario the frame's.
//
// What it cannot catch:
//   - Faults of what the model stands in for: NodeList's order and id counts, NodePool's
//     stripes and batches, shared_ptr and weak_ptr, the latency, statistics and trace
//     bookkeeping (the Hooks), the handler call itself (Traits::runHandler) and
//     EventQueue's thread handling (stop(), the join, the detach). They have tests of
//     their own (node_list_test, event_*_test under ThreadSanitizer and
//     AddressSanitizer); here they are simple and exact.
//   - Faults in lines that no traits call passes through cannot be seeded, though the
//     model would see them: the loop counting a run after its handler destroyed the
//     queue (the hooks write the queue's memory), a poster touching its node after the
//     hand-off (a recycled node is rewritten).
//   - What is no fault here: the loop recycling its node after the unlock is harmless
//     (nothing can free the queue before the delivery), and every scenario passes it
//     (--survey shows it).
//   - A fault that only shows past the search: more threads, posts or preemptions than
//     the scenarios have. --bound N and --scale X search deeper.
//   - The reorderings that Relacy never produces: a load reading a store not executed
//     yet (see tests/inbox_model_test.cpp, which checks the inbox's orders for that).
//   - Time: the model's clock stands still, so a delayed event is never due and a timed
//     wait never times out; the poster's time runs out at once. The driven clock of
//     tests/queue_core_clock_test.cpp checks due times and the loop's wait.
//
// The driver of the model checks (support/ModelDriver.h) runs it and says its command line:
// --faults [--history], --survey, --scale X, --bound N, --only SCENARIO.
#include "event/core/QueueCore.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/Mutex.h"

namespace zoraudio::event::model {

// Relacy's `delete` macro leaves no way to delete a copy after its header.
struct NoCopy {
    NoCopy() = default;
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;
};

}  // namespace zoraudio::event::model

// The driver includes Relacy's header, whose macros (new, delete, assert, memory_order_*)
// would rewrite the headers above: it comes last.
#include "support/ModelDriver.h"

namespace zoraudio::event::model {
namespace {

using test::model::bounded;
using test::model::kMaxCatchers;
using test::model::randomly;
using test::model::runSuite;
using test::model::Scenario;

// ---------------------------------------------------------------------------------------
// Seeded faults

// What a fault changes where the named function calls the model.
enum class Change {
    kRecycleAfterUnlock,  // Pool::recycle(): done after the caller's next unlock
    kDropAtRecycle,       // Pool::recycle() of a duplicate: its references dropped there
    kLetGoAtTake,         // Traits::takePayload(): the references dropped at once
    kLowerAfterLetGo,     // fetch_sub(): done after the caller's next drop of an event
    kReadsZero,           // load(): reads 0, so a wait for it does not wait
    kRelaxed,             // the order of a load or read-modify-write becomes relaxed
    kNoFrame,             // Traits::loopFrame(): the thread seems to run no loop
    kDeferralUnseen,      // Traits::deferredReply(): the loop misses that it was deferred
};

// How a run shows a fault.
enum Shows : unsigned {
    // The queue touched while or after it was freed: an access to its freed memory, or a
    // race with the writes of its destruction (an access not ordered before it).
    kFreedQueue = 1u << rl::test_result_access_to_freed_memory | 1u << rl::test_result_data_race,
    kDataRace = 1u << rl::test_result_data_race,
    // A wait that another thread's wait holds up: spins past Relacy's depth limit.
    kLivelock = 1u << rl::test_result_livelock,
    // A waiter touched after its poster was answered: the freed waiter, or an answer
    // overwritten before the poster read it (the scenario's assertion).
    kTouchedWaiter = 1u << rl::test_result_access_to_freed_memory |
                     1u << rl::test_result_data_race | 1u << rl::test_result_user_assert_failed,
};

struct Fault {
    const char* name;
    const char* function;
    Change change;
    const char* catchers[kMaxCatchers];  // the scenarios that must catch it; none: none need to
    unsigned shows;                      // bits of rl::test_result_e
    const char* note;                    // why it is caught, or why it need not be
};

const Fault kFaults[] = {
    {"publish: duplicate's node recycled after the unlock",
     "publish",
     Change::kRecycleAfterUnlock,
     {"duplicate"},
     kFreedQueue,
     "the handler of the event it duplicates frees the pool first"},
    {"publish: duplicate's references dropped before the unlock",
     "publish",
     Change::kDropAtRecycle,
     {"duplicate"},
     kLivelock,
     "the lingering duplicate holds the lock that the destruction needs"},
    {"removal: nodes recycled after the unlock",
     "leaveLocked",
     Change::kRecycleAfterUnlock,
     {"removal"},
     kFreedQueue,
     "the handler that destroys the queue frees the pool first"},
    {"removal: references let go under the lock",
     "takeFrom",
     Change::kLetGoAtTake,
     {"removal"},
     kLivelock,
     "the lingering event holds the lock that the destruction needs"},
    {"withdrawal: searchingPosters lowered after the let-go",
     "withdrawTimedOut",
     Change::kLowerAfterLetGo,
     {"timed_withdrawal"},
     kLivelock,
     "the lingering event waits for the destructor, which waits for the poster"},
    {"withdrawal: searchingPosters lowered relaxed",
     "withdrawTimedOut",
     Change::kRelaxed,
     {"timed_withdrawal"},
     kDataRace,
     "the poster's last accesses are not ordered before the free"},
    {"destructor: searching posters not waited for",
     "shutDown",
     Change::kReadsZero,
     {"timed_withdrawal"},
     kFreedQueue,
     "the poster is still inside when the queue is freed"},
    {"destructor: searchingPosters read relaxed",
     "shutDown",
     Change::kRelaxed,
     {"timed_withdrawal"},
     kDataRace,
     "the free is not ordered after the poster's last accesses"},
    {"destructor: the waker not waited for",
     "waitForWaker",
     Change::kReadsZero,
     {"handler_destroys"},
     kFreedQueue,
     "the poster waking the loop touches the freed inbox"},
    {"destructor: the loop's frame not marked",
     "shutDown",
     Change::kNoFrame,
     {"handler_destroys"},
     kFreedQueue,
     "the loop goes on with the freed queue"},
    {"loop: touches the waiter of a reply answered inside onEvent",
     "deliver",
     Change::kDeferralUnseen,
     {"deferred_inside"},
     kTouchedWaiter,
     "the poster has returned and freed its waiter, or not read its answer yet"},
    {"loop: its node recycled after the unlock",
     "beginDeliveryLocked",
     Change::kRecycleAfterUnlock,
     {},
     0,
     "not a fault: nothing can free the queue before the delivery"},
};

const Fault* gFault = nullptr;  // of the current run; null: none
uint64_t gFaultHits = 0;        // how often it changed something

// Whether `site`, a function's name as __builtin_FUNCTION() gives it (a template's with
// its arguments), names `function`.
bool isFunction(const char* site, const char* function) {
    const size_t length = std::strlen(function);
    return std::strncmp(site, function, length) == 0 &&
           (site[length] == '\0' || site[length] == '<');
}

bool faultIs(Change change, const char* function) {
    if (gFault != nullptr && gFault->change == change && isFunction(function, gFault->function)) {
        ++gFaultHits;
        return true;
    }
    return false;
}

// Where the model is called from: the caller's function names the fault's place, and the
// whole site goes into Relacy's history of a failed run.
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

rl::memory_order orderAt(rl::memory_order order, const Site& site) {
    return order != rl::mo_relaxed && faultIs(Change::kRelaxed, site.function) ? rl::mo_relaxed
                                                                               : order;
}

// ---------------------------------------------------------------------------------------
// What the runs reach: each scenario names the states it must reach, so that a model that
// stops reaching them (and so proves nothing about them) fails.

enum class Reached {
    kDuplicateDropped,  // a unique post found its id pending
    kUniqueLinked,      // a unique post linked its node
    kRemoved,           // a removal took an event
    kWithdrawn,         // a timed-out poster took its event back
    kCanceled,          // a waiting poster was released by the destructor
    kSearcherWaited,    // the destructor waited for a searching poster
    kLingered,          // a lingering event waited for the queue to go
    kLoopBlocked,       // the loop blocked in the futex
    kLoopWoken,         // ... and a post woke it
    kEarlyReturn,       // a futex wait returned without a wake-up
    kWaker,             // a post found the loop asleep
    kWakerWaited,       // the destructor waited for the waker
    kDestroyedOnLoop,   // a handler destroyed the queue
    kAnswered,          // a deferred answer reached its poster
    kGaveUp,            // a timed poster gave a deferred answer up
    kCount
};
constexpr int kReachedCount = static_cast<int>(Reached::kCount);
const char* const kReachedNames[kReachedCount] = {
    "dropped",         "linked",       "removed",           "withdrawn", "canceled",
    "searcher-waited", "lingered",     "blocked",           "woken",     "early-return",
    "waker",           "waker-waited", "destroyed-on-loop", "answered",  "gave-up",
};

uint64_t gReached[kReachedCount] = {};

void reach(Reached what) {
    ++gReached[static_cast<int>(what)];
}

constexpr unsigned bit(Reached what) {
    return 1u << static_cast<int>(what);
}

// ---------------------------------------------------------------------------------------
// Per-thread state of a run: deferred steps of a fault, the loop frame slots

constexpr int kMaxThreads = 4;

int me() {
    return static_cast<int>(rl::thread_index());
}

// A step that a fault moved later: run after the thread's next unlock of the queue lock,
// or after its next drop of an event, or at the end of its call at the latest.
enum class When { kAfterUnlock, kAfterDrop };
struct Deferred {
    When when;
    void (*run)(void* target, uintptr_t argument);
    void* target;
    uintptr_t argument;
};
constexpr int kMaxDeferred = 4;
Deferred gDeferred[kMaxThreads][kMaxDeferred];
int gDeferredCount[kMaxThreads];

void defer(When when, void (*run)(void*, uintptr_t), void* target, uintptr_t argument) {
    RL_ASSERT(gDeferredCount[me()] < kMaxDeferred);
    gDeferred[me()][gDeferredCount[me()]++] = Deferred{when, run, target, argument};
}

// Runs this thread's deferred steps due `when` (all of them with `all`).
void runDeferred(When when, bool all = false) {
    const int thread = me();
    int kept = 0;
    for (int i = 0; i < gDeferredCount[thread]; ++i) {
        const Deferred step = gDeferred[thread][i];
        if (all || step.when == when) {
            step.run(step.target, step.argument);
        } else {
            gDeferred[thread][kept++] = step;
        }
    }
    gDeferredCount[thread] = kept;
}

LoopFrame* gFrames[kMaxThreads];
LoopFrame* gNoFrame = nullptr;

// ---------------------------------------------------------------------------------------
// Atomics, mutex, condition, futex

// An atomic word. Every access also reads `mAlive`, and destroying the word writes it.
template <typename T>
class ModelAtomic : NoCopy {
  public:
    ModelAtomic(T value) : mValue(value), mAlive(true) {}  // NOLINT: as std::atomic's
    ~ModelAtomic() { mAlive($) = false; }

    T load(rl::memory_order order, Site site = Site::caller()) const {
        touch(site);
        const T value = mValue.load(orderAt(order, site), site.info());
        return faultIs(Change::kReadsZero, site.function) ? T{} : value;
    }
    void store(T value, rl::memory_order order, Site site = Site::caller()) {
        touch(site);
        mValue.store(value, orderAt(order, site), site.info());
    }
    bool compare_exchange_weak(T& expected, T desired, rl::memory_order success,
                               rl::memory_order failure, Site site = Site::caller()) {
        touch(site);
        return mValue.compare_exchange_weak(expected, desired, orderAt(success, site), site.info(),
                                            failure, site.info());
    }
    bool compare_exchange_strong(T& expected, T desired, rl::memory_order success,
                                 rl::memory_order failure, Site site = Site::caller()) {
        touch(site);
        return mValue.compare_exchange_strong(expected, desired, orderAt(success, site),
                                              site.info(), failure, site.info());
    }
    T fetch_and(T operand, rl::memory_order order, Site site = Site::caller()) {
        touch(site);
        return mValue.fetch_and(operand, orderAt(order, site), site.info());
    }
    T fetch_add(T operand, rl::memory_order order, Site site = Site::caller()) {
        touch(site);
        return mValue.fetch_add(operand, orderAt(order, site), site.info());
    }
    T fetch_sub(T operand, rl::memory_order order, Site site = Site::caller()) {
        touch(site);
        if (faultIs(Change::kLowerAfterLetGo, site.function)) {
            defer(
                When::kAfterDrop,
                [](void* word, uintptr_t amount) {
                    static_cast<ModelAtomic*>(word)->fetch_sub(static_cast<T>(amount),
                                                               rl::mo_release);
                },
                this, static_cast<uintptr_t>(operand));
            return mValue.load(rl::mo_relaxed, site.info());
        }
        return mValue.fetch_sub(operand, orderAt(order, site), site.info());
    }

    // The futex on this word, as in tests/inbox_model_test.cpp: the load, the comparison
    // and the blocking are one step, ordered with other threads' operations on the word
    // by the kernel's full barriers (the seq_cst fences here). A return without a wake-up
    // is a choice that the checker explores, at up to kEarlyReturns waits of a run.
    void futexWait(T expected, Site site) {
        touch(site);
        if (mEarlyReturnsLeft > 0 && rl::rand(2) == 0) {
            --mEarlyReturnsLeft;
            reach(Reached::kEarlyReturn);
            return;
        }
        rl::context& c = rl::ctx();
        c.sched();
        c.atomic_thread_fence_seq_cst();
        {
            const rl::preemption_disabler noSwitch(c);
            if (mValue.load(rl::mo_relaxed, site.info()) != expected) {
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

    void touch(const Site& site) const { RL_ASSERT(mAlive(site.info()).load()); }

    mutable rl::atomic<T> mValue;
    rl::var<bool> mAlive;
    int mEarlyReturnsLeft = kEarlyReturns;  // the waiting thread's own
};

// Set when a thread that the destroying handler waits for releases the queue lock.
void handOff();

class ModelMutex : NoCopy {
  public:
    ModelMutex() : mAlive(true) {}
    ~ModelMutex() { mAlive($) = false; }

    void lock(const Site& site) {
        touch(site);
        mMutex.lock(site.info());
    }
    void unlock(const Site& site) {
        touch(site);
        mMutex.unlock(site.info());
        if (mHandsOff) {
            handOff();
            runDeferred(When::kAfterUnlock);
        }
    }
    rl::mutex& native() { return mMutex; }
    // This is the queue lock: its release is where a call hands the queue off.
    void setHandsOff() { mHandsOff = true; }

  private:
    void touch(const Site& site) const { RL_ASSERT(mAlive(site.info()).load()); }

    rl::mutex mMutex;
    rl::var<bool> mAlive;
    bool mHandsOff = false;
};

class ModelLock : NoCopy {
  public:
    explicit ModelLock(ModelMutex& mutex, Site site = Site::caller()) : mMutex(mutex), mSite(site) {
        mMutex.lock(mSite);
    }
    ModelLock(ModelMutex& mutex, platform::SpinFirst /*unused*/, Site site = Site::caller())
        : ModelLock(mutex, site) {}
    ~ModelLock() {
        if (mHeld) {
            mMutex.unlock(mSite);
        }
    }

    void unlock() {
        mHeld = false;
        mMutex.unlock(mSite);
    }
    ModelMutex& mutex() { return mMutex; }

  private:
    ModelMutex& mMutex;
    const Site mSite;
    bool mHeld = true;
};

class ModelCondition {
  public:
    void wait(ModelLock& lock) { mCondition.wait(lock.mutex().native(), $); }
    void broadcast() { mCondition.notify_all($); }

  private:
    rl::condition_variable mCondition;
};

// ---------------------------------------------------------------------------------------
// Events, handlers, nodes, the pending list, the pool

struct ModelTraits;
using ModelWaiter = BasicSyncWaiter<ModelTraits>;
using ModelCore = QueueCore<ModelTraits>;

struct ModelEvent {
    ModelEvent(uint32_t eventId, int lingerThread)
        : refs(1), done(false), id(eventId), lingerOn(lingerThread) {}
    rl::atomic<int> refs;
    rl::var<bool> done;
    const uint32_t id;
    const int lingerOn;  // the thread on which its last release waits for the queue to go
};

void lingerUntilDestroyed();

// A counted reference to an event, as a shared_ptr's: copies count (relaxed), the last
// release (acq_rel) deletes the event.
class EventRef {
  public:
    EventRef() = default;
    explicit EventRef(ModelEvent* adopted) : mEvent(adopted) {}
    EventRef(EventRef&& other) noexcept : mEvent(std::exchange(other.mEvent, nullptr)) {}
    EventRef& operator=(EventRef&& other) noexcept {
        if (this != &other) {
            reset();
            mEvent = std::exchange(other.mEvent, nullptr);
        }
        return *this;
    }
    ~EventRef() { reset(); }

    EventRef copy() const {
        mEvent->refs.fetch_add(1, rl::mo_relaxed, $);
        return EventRef(mEvent);
    }
    ModelEvent* get() const { return mEvent; }
    ModelEvent* release() { return std::exchange(mEvent, nullptr); }
    explicit operator bool() const { return mEvent != nullptr; }
    void reset() {
        if (mEvent == nullptr) {
            return;
        }
        ModelEvent* const event = std::exchange(mEvent, nullptr);
        if (event->refs.fetch_sub(1, rl::mo_acq_rel, $) == 1) {
            if (event->lingerOn == me()) {
                lingerUntilDestroyed();
            }
            delete event;
        }
        runDeferred(When::kAfterDrop);
    }

  private:
    ModelEvent* mEvent = nullptr;
};

void destroyQueue();

// Records its deliveries, destroys the queue (once the gate is open), or defers the
// answer of a synchronous delivery: answering it at once, inside onEvent, or handing the
// reply to the answering thread (World::reply).
struct ModelHandler {
    enum class Kind { kRecord, kDestroy, kDeferAnswer, kDeferHandOver };
    explicit ModelHandler(Kind handlerKind) : kind(handlerKind), delivered(0) {}

    void onEvent(EventRef event);

    const Kind kind;
    rl::var<int> delivered;  // the loop's own
};

struct ModelHandlerRef {
    ModelHandler* handler = nullptr;
    void reset() { handler = nullptr; }
};

struct ModelPayload {
    EventRef event;
    ModelHandler* handler = nullptr;  // weak, as the queue's: handlers outlive the run
};

struct ModelNode {
    ModelNode()
        : next(nullptr),
          event(nullptr),
          handler(nullptr),
          waiter(nullptr),
          dueTimeUs(0),
          sync(false),
          unique(false) {}
    rl::var<ModelNode*> next;
    rl::var<ModelEvent*> event;  // a counted reference while pending
    rl::var<ModelHandler*> handler;
    rl::var<ModelWaiter*> waiter;
    rl::var<uint64_t> dueTimeUs;
    rl::var<bool> sync;
    rl::var<bool> unique;
};

// The pending list, in posting order (the scenarios use one priority).
class ModelList {
  public:
    ModelList() : mHead(nullptr), mTail(nullptr), mSize(0) {}
    bool empty() const { return mHead($).load() == nullptr; }
    size_t size() const { return mSize($); }
    ModelNode* front() const { return mHead($); }
    void insert(ModelNode* node) {
        node->next($) = nullptr;
        ModelNode* const tail = mTail($);
        if (tail != nullptr) {
            tail->next($) = node;
        } else {
            mHead($) = node;
        }
        mTail($) = node;
        mSize($) = mSize($) + 1;
    }
    void unlink(ModelNode* previous, ModelNode* node) {
        ModelNode* const next = node->next($);
        if (previous != nullptr) {
            previous->next($) = next;
        } else {
            mHead($) = next;
        }
        if (mTail($).load() == node) {
            mTail($) = previous;
        }
        node->next($) = nullptr;
        mSize($) = mSize($) - 1;
    }
    ModelNode* unlinkAll() {
        ModelNode* const all = mHead($);
        mHead($) = nullptr;
        mTail($) = nullptr;
        mSize($) = 0;
        return all;
    }
    bool containsId(uint32_t id) const {
        for (ModelNode* node = mHead($); node != nullptr; node = node->next($)) {
            const ModelEvent* const event = node->event($);
            if (event != nullptr && event->id == id) {
                return true;
            }
        }
        return false;
    }
    bool countIds() { return true; }

  private:
    rl::var<ModelNode*> mHead;
    rl::var<ModelNode*> mTail;
    rl::var<size_t> mSize;
};

ModelPayload* gDuplicatePayload[kMaxThreads];  // kDropAtRecycle: the payload being checked

// Part of the queue: freed with it, nodes and all.
class ModelPool : NoCopy {
  public:
    ModelPool() : mFree(nullptr) {}
    ~ModelPool() {
        for (int i = 0; i < mCarved; ++i) {
            delete mNodes[i];
        }
    }

    ModelNode* allocate() {
        mLock.lock(Site::caller());
        ModelNode* node = mFree($);
        if (node != nullptr) {
            mFree($) = node->next($).load();
        }
        mLock.unlock(Site::caller());
        if (node == nullptr) {
            RL_ASSERT(mCarved < kMaxNodes);
            node = new ModelNode;
            mNodes[mCarved++] = node;
        }
        node->next($) = nullptr;
        return node;
    }
    void recycle(ModelNode* node, Site site = Site::caller()) {
        if (faultIs(Change::kRecycleAfterUnlock, site.function)) {
            defer(
                When::kAfterUnlock,
                [](void* pool, uintptr_t recycled) {
                    static_cast<ModelPool*>(pool)->recycleNow(
                        reinterpret_cast<ModelNode*>(recycled));
                },
                this, reinterpret_cast<uintptr_t>(node));
            return;
        }
        if (isFunction(site.function, "publish")) {
            reach(Reached::kDuplicateDropped);
            if (gDuplicatePayload[me()] != nullptr &&
                faultIs(Change::kDropAtRecycle, site.function)) {
                gDuplicatePayload[me()]->event.reset();
            }
        }
        recycleNow(node);
    }
    void recycleBatched(ModelNode* node, Site site = Site::caller()) { recycle(node, site); }
    void flush() {}

  private:
    static constexpr int kMaxNodes = 8;

    // The next post rewrites the node: whoever still touches it races with these writes.
    void recycleNow(ModelNode* node) {
        RL_ASSERT(node->event($).load() == nullptr);  // its references were taken
        node->handler($) = nullptr;
        node->waiter($) = nullptr;
        mLock.lock(Site::caller());
        node->next($) = mFree($).load();
        mFree($) = node;
        mLock.unlock(Site::caller());
    }

    ModelMutex mLock;
    rl::var<ModelNode*> mFree;
    ModelNode* mNodes[kMaxNodes] = {};
    int mCarved = 0;  // under mLock or by the one allocating thread of a scenario
};

constexpr uint64_t kNowUs = 1000000;              // the model's clock stands still
constexpr uint64_t kLaterUs = kNowUs + 10000000;  // never due in a run

struct ModelTraits {
    static constexpr size_t kCacheLineBytes = alignof(std::max_align_t);

    template <typename T>
    using Atomic = ModelAtomic<T>;
    static constexpr rl::memory_order kRelaxed = rl::mo_relaxed;
    static constexpr rl::memory_order kAcquire = rl::mo_acquire;
    static constexpr rl::memory_order kRelease = rl::mo_release;

    using Node = ModelNode;
    using List = ModelList;
    using Pool = ModelPool;
    using Mutex = ModelMutex;
    using Lock = ModelLock;
    using Condition = ModelCondition;
    using Event = ModelEvent;
    using Waiter = ModelWaiter;
    using Payload = ModelPayload;
    using HandlerRef = ModelHandlerRef;
    using WeakHandler = ModelHandler*;
    // The real-time channels have a model check of their own (realtime_model_test.cpp).
    using Channels = NoRealtimeChannels;

    // The inbox's fence of a post that found the loop asleep: its waker.
    static void fenceAcquire(Site site = Site::caller()) {
        reach(Reached::kWaker);
        rl::atomic_thread_fence(rl::mo_acquire, site.info());
    }
    // A spin that waits for another thread: telling the checker so keeps its searching
    // schedulers from exploring the spin for ever.
    static void pause(Site site = Site::caller()) {
        if (isFunction(site.function, "waitForWaker")) {
            reach(Reached::kWakerWaited);
        } else if (isFunction(site.function, "shutDown")) {
            reach(Reached::kSearcherWaited);
        }
        rl::yield(1, site.info());
    }
    static void futexWait(ModelAtomic<uint32_t>& word, uint32_t expected, uint64_t /*timeoutUs*/,
                          Site site = Site::caller()) {
        word.futexWait(expected, site);
    }
    static void futexWake(ModelAtomic<uint32_t>& word, Site site = Site::caller()) {
        word.futexWake(site);
    }
    static ModelNode* next(const ModelNode* node, Site site = Site::caller()) {
        return node->next(site.info());
    }
    static void setNext(ModelNode* node, ModelNode* next, Site site = Site::caller()) {
        node->next(site.info()) = next;
    }

    // A deferred answer (event/core/DeferredReply.h): its hold on the event, its records.
    using EventRef = model::EventRef;
    static EventRef copyEvent(const ModelPayload& payload) { return payload.event.copy(); }
    template <typename T, typename... Arguments>
    static T* create(Arguments&&... arguments) {
        return new T(std::forward<Arguments>(arguments)...);
    }
    template <typename T>
    static void destroy(T* object) {
        delete object;
    }
    // kDeferralUnseen: the loop takes a deferred delivery for one that was not, and
    // settles the waiter itself (its count of the reply let go, so that only the touch
    // of the waiter shows).
    template <typename Reply>
    static Reply* deferredReply(Reply* reply, Site site = Site::caller()) {
        if (reply != nullptr && faultIs(Change::kDeferralUnseen, site.function)) {
            Reply::release(reply);
            return nullptr;
        }
        return reply;
    }

    static LoopFrame*& loopFrame(Site site = Site::caller()) {
        if (faultIs(Change::kNoFrame, site.function)) {
            gNoFrame = nullptr;
            return gNoFrame;
        }
        return gFrames[me()];
    }
    static uint64_t nowUs() { return kNowUs; }
    static void setDone(ModelEvent& event) { event.done($) = true; }

    static bool sync(const ModelNode& node) { return node.sync($); }
    static bool unique(const ModelNode& node) { return node.unique($); }
    static ModelWaiter* waiter(const ModelNode& node) { return node.waiter($); }
    static void setWaiter(ModelNode& node, ModelWaiter* waiter) { node.waiter($) = waiter; }
    static uint64_t dueTimeUs(const ModelNode& node) { return node.dueTimeUs($); }
    static int32_t priority(const ModelNode& /*node*/) { return 0; }  // one priority

    static void storePayload(ModelNode& node, ModelPayload&& payload, Site site = Site::caller()) {
        if (isFunction(site.function, "publish") && node.unique($)) {
            reach(Reached::kUniqueLinked);
        }
        node.event($) = payload.event.release();
        node.handler($) = payload.handler;
    }
    static ModelPayload takePayload(ModelNode& node, Site site = Site::caller()) {
        ModelPayload payload;
        payload.event = EventRef(node.event($));
        payload.handler = node.handler($);
        node.event($) = nullptr;
        node.handler($) = nullptr;
        if (faultIs(Change::kLetGoAtTake, site.function)) {
            payload.event.reset();
        }
        return payload;
    }
    static void drop(ModelPayload& payload) {
        payload.event.reset();
        payload.handler = nullptr;
    }
    static uint32_t eventId(const ModelPayload& payload, Site site = Site::caller()) {
        gDuplicatePayload[me()] =
            isFunction(site.function, "publish") ? const_cast<ModelPayload*>(&payload) : nullptr;
        return payload.event.get()->id;
    }
    static ModelEvent* event(const ModelPayload& payload) { return payload.event.get(); }
    static ModelHandler*& handlerOf(ModelPayload& payload) { return payload.handler; }
    static bool sameHandler(const ModelHandler* a, const ModelHandler* b) { return a == b; }
    static bool ofHandler(const ModelNode& node, const ModelHandler* handler) {
        return node.handler($) == handler;
    }

    static bool runHandler(ModelPayload& payload, ModelHandler* const& target,
                           ModelHandlerRef& handler, bool keepEvent) {
        handler.handler = target;
        const bool runs = handler.handler != nullptr && payload.event;
        if (runs) {
            handler.handler->onEvent(keepEvent ? payload.event.copy() : std::move(payload.event));
        }
        return runs;
    }
};

// ---------------------------------------------------------------------------------------
// The queue around the core, as EventQueue uses it

// The queue, with what the loop's bookkeeping writes: freed when destroyed.
struct ModelQueue {
    ModelQueue() : runsCounted(0), loopEnded(false) { core.queueLock.setHandsOff(); }
    ModelCore core;
    rl::var<int> runsCounted;  // written by the loop's hooks
    rl::atomic<bool> loopEnded;
};

using ModelReply = BasicReplyRecord<ModelTraits>;

// What a run shares: the queue, whether and where it was destroyed, the gate, a deferred
// reply handed to another thread.
struct World {
    World() : destroyed(false), handedOff(0), reply(nullptr), noReply(false) {}
    ModelQueue* queue = nullptr;  // null once destroyed, by the destroying thread
    rl::atomic<bool> destroyed;
    int destroyer = -1;     // the thread destroying the queue
    unsigned gateMask = 0;  // the threads that the destroying handler waits for
    rl::atomic<unsigned> handedOff;
    rl::atomic<ModelReply*> reply;  // kDeferHandOver's, counted for the answering thread
    rl::atomic<bool> noReply;       // the poster took its event back: no reply comes
};
World* gWorld = nullptr;

void handOff() {
    if ((gWorld->gateMask & (1u << me())) != 0) {
        gWorld->handedOff.fetch_or(1u << me(), rl::mo_release, $);
    }
}

void lingerUntilDestroyed() {
    bool waited = false;
    while (gWorld->destroyer != me() && !gWorld->destroyed.load(rl::mo_acquire, $)) {
        waited = true;
        rl::yield(1, $);
    }
    if (waited) {
        reach(Reached::kLingered);
    }
}

// The loop's bookkeeping: the queue's memory, touched only while the queue stands.
struct ModelHooks {
    ModelQueue& queue;
    void passBegins(uint64_t /*nowUs*/) {}
    void takenLocked(const ModelCore::Delivery& /*delivery*/) {}
    bool spinForPost(uint64_t /*waitUs*/) { return queue.core.inbox.hasNodes(); }
    void wokeUp() {}
    void beginRun(const ModelCore::Delivery& /*delivery*/, const ModelEvent* /*event*/) {
        (void)queue.runsCounted($).load();
    }
    void handlerReturned() {}
    void countRun(const ModelCore::Delivery& /*delivery*/, bool /*ran*/) {
        queue.runsCounted($) = queue.runsCounted($) + 1;
    }
};

// EventQueue::threadLoop() on the loop's thread.
void runLoop(ModelQueue* queue) {
    ModelCore::LoopState loop(queue);
    ModelHooks hooks{*queue};
    queue->core.runLoop(loop, hooks);
    if (!loop.frame.queueDestroyed) {
        queue->core.pool.flush();
        queue->loopEnded.store(true, rl::mo_release, $);
    }
}

// ~EventQueue where its last reference goes: from another thread it stops the loop and
// waits for it to end first.
void destroyQueue() {
    ModelQueue* const queue = gWorld->queue;
    gWorld->destroyer = me();
    const LoopFrame* const frame = gFrames[me()];
    const bool onLoopThread = frame != nullptr && frame->queue == queue;
    if (onLoopThread) {
        reach(Reached::kDestroyedOnLoop);
    } else {
        {
            ModelLock lock(queue->core.queueLock);
            queue->core.stopRequested.store(true, rl::mo_release);
        }
        queue->core.inbox.wakeLoop();
        while (!queue->loopEnded.load(rl::mo_acquire, $)) {
            rl::yield(1, $);
        }
    }
    queue->core.shutDown(queue);
    gWorld->queue = nullptr;
    delete queue;
    gWorld->destroyed.store(true, rl::mo_release, $);
}

constexpr ZORStatus kAnswer = 42;

void ModelHandler::onEvent(EventRef event) {
    delivered($) = delivered($) + 1;
    if (kind == Kind::kDeferAnswer || kind == Kind::kDeferHandOver) {
        ModelCore::DeferRefusal refusal = ModelCore::DeferRefusal::kNone;
        ModelReply* const reply = ModelCore::defer(event.get(), refusal);
        RL_ASSERT(reply != nullptr && refusal == ModelCore::DeferRefusal::kNone);
        if (kind == Kind::kDeferAnswer) {
            // Answered inside onEvent: the poster may return, and its waiter go, at once.
            RL_ASSERT(reply->answer(kAnswer, true) == ZOR_OK);
            ModelReply::release(reply);
        } else {
            gWorld->reply.store(reply, rl::mo_release, $);
        }
    }
    if (kind == Kind::kDestroy) {
        while ((gWorld->handedOff.load(rl::mo_acquire, $) & gWorld->gateMask) != gWorld->gateMask) {
            rl::yield(1, $);
        }
        destroyQueue();
    }
    event.reset();
}

enum class PostKind { kPlain, kUnique, kSync };

// EventQueue::enqueue(): a node from the pool, filled, handed to the core.
void post(ModelQueue* queue, uint32_t id, ModelHandler* handler, PostKind kind,
          ModelWaiter* waiter = nullptr, uint64_t dueTimeUs = kNowUs, int lingerOn = -1,
          EventRef* keep = nullptr) {
    ModelNode* const node = queue->core.pool.allocate();
    node->dueTimeUs($) = dueTimeUs;
    node->sync($) = kind == PostKind::kSync;
    node->unique($) = kind == PostKind::kUnique;
    node->waiter($) = waiter;
    ModelPayload payload;
    payload.event = EventRef(new ModelEvent(id, lingerOn));
    if (keep != nullptr) {
        *keep = payload.event.copy();
    }
    payload.handler = handler;
    queue->core.publish(node, std::move(payload));
    runDeferred(When::kAfterUnlock, true);
}

// The state of every scenario: a queue, its handlers, the world.
struct Setup {
    Setup() : recorder(ModelHandler::Kind::kRecord), destroyer(ModelHandler::Kind::kDestroy) {
        gWorld = &world;
        std::fill(std::begin(gFrames), std::end(gFrames), nullptr);
        std::fill(std::begin(gDeferredCount), std::end(gDeferredCount), 0);
        std::fill(std::begin(gDuplicatePayload), std::end(gDuplicatePayload), nullptr);
        world.queue = new ModelQueue;
        queue = world.queue;
    }
    World world;
    ModelQueue* queue;  // as the threads found it; may be freed
    ModelHandler recorder;
    ModelHandler destroyer;
};

constexpr uint32_t kDestroyId = 7;
constexpr uint32_t kOtherId = 9;
constexpr uint32_t kTimedId = 11;

// A removal of the other events of `handler`; runs on its own thread.
void removeOthers(ModelQueue* queue, ModelHandler* handler) {
    const size_t removed = queue->core.removePending(
        [handler](const ModelNode& node) { return node.handler($).load() == handler; },
        [] { RL_ASSERT(false); });
    RL_ASSERT(removed == 1);  // delayed, and nothing destroys the queue before the unlock
    reach(Reached::kRemoved);
    runDeferred(When::kAfterUnlock, true);
}

// A timed-out synchronous poster: its time runs out at once.
void withdraw(ModelQueue* queue, ModelWaiter& waiter) {
    const ZORStatus result = queue->core.withdrawTimedOut(waiter);
    runDeferred(When::kAfterUnlock, true);
    RL_ASSERT(result == ZOR_TIMED_OUT || result == ZOR_CANCELED);
    reach(result == ZOR_TIMED_OUT ? Reached::kWithdrawn : Reached::kCanceled);
}

// ---------------------------------------------------------------------------------------
// Scenarios

struct Duplicate : rl::test_suite<Duplicate, 2> {
    Setup setup;
    void before() {
        setup.world.gateMask = 1u << 1;
        post(setup.queue, kDestroyId, &setup.destroyer, PostKind::kPlain);
    }
    void thread(unsigned index) {
        if (index == 0) {
            runLoop(setup.queue);
        } else {
            post(setup.queue, kDestroyId, &setup.recorder, PostKind::kUnique, nullptr, kNowUs, 1);
        }
    }
    void after() { RL_ASSERT(setup.recorder.delivered($).load() == 0); }
};

struct Removal : rl::test_suite<Removal, 2> {
    Setup setup;
    void before() {
        setup.world.gateMask = 1u << 1;
        post(setup.queue, kDestroyId, &setup.destroyer, PostKind::kPlain);
        post(setup.queue, kOtherId, &setup.recorder, PostKind::kPlain, nullptr, kLaterUs, 1);
    }
    void thread(unsigned index) {
        if (index == 0) {
            runLoop(setup.queue);
        } else {
            removeOthers(setup.queue, &setup.recorder);
        }
    }
};

struct TimedWithdrawal : rl::test_suite<TimedWithdrawal, 2> {
    Setup setup;
    ModelWaiter waiter{true};
    void before() {
        post(setup.queue, kDestroyId, &setup.destroyer, PostKind::kPlain);
        post(setup.queue, kTimedId, &setup.recorder, PostKind::kSync, &waiter, kNowUs, 1);
    }
    void thread(unsigned index) {
        if (index == 0) {
            runLoop(setup.queue);
        } else {
            withdraw(setup.queue, waiter);
        }
    }
};

struct HandlerDestroys : rl::test_suite<HandlerDestroys, 3> {
    Setup setup;
    ModelWaiter waiter{false};
    void before() {
        post(setup.queue, kTimedId, &setup.recorder, PostKind::kSync, &waiter, kLaterUs);
    }
    void thread(unsigned index) {
        if (index == 0) {
            runLoop(setup.queue);
        } else if (index == 1) {
            post(setup.queue, kDestroyId, &setup.destroyer, PostKind::kPlain);
        } else {
            RL_ASSERT(waiter.wait() == ZOR_CANCELED);
            reach(Reached::kCanceled);
        }
    }
};

struct AllAtOnce : rl::test_suite<AllAtOnce, 4> {
    Setup setup;
    ModelWaiter waiter{true};
    void before() {
        setup.world.gateMask = (1u << 1) | (1u << 2);
        post(setup.queue, kDestroyId, &setup.destroyer, PostKind::kPlain);
        post(setup.queue, kOtherId, &setup.recorder, PostKind::kPlain, nullptr, kLaterUs, 2);
        post(setup.queue, kTimedId, &timed, PostKind::kSync, &waiter, kNowUs, 3);
    }
    void thread(unsigned index) {
        if (index == 0) {
            runLoop(setup.queue);
        } else if (index == 1) {
            post(setup.queue, kDestroyId, &timed, PostKind::kUnique, nullptr, kNowUs, 1);
        } else if (index == 2) {
            removeOthers(setup.queue, &setup.recorder);
        } else {
            withdraw(setup.queue, waiter);
        }
    }
    ModelHandler timed{ModelHandler::Kind::kRecord};
};

// A synchronous poster whose answer is deferred and answered inside onEvent: its waiter,
// on the heap here, is freed as soon as it returns, so that a loop touching it afterwards
// is an access to freed memory (the library's waiter is on the poster's stack, a slot
// that its next call reuses at once, which no sanitizer sees). It then has the queue
// destroyed by a handler on the loop's thread.
struct DeferredInside : rl::test_suite<DeferredInside, 2> {
    Setup setup;
    ModelHandler deferring{ModelHandler::Kind::kDeferAnswer};
    void thread(unsigned index) {
        if (index == 0) {
            runLoop(setup.queue);
            return;
        }
        auto* const waiter = new ModelWaiter(false);
        EventRef event;
        post(setup.queue, kTimedId, &deferring, PostKind::kSync, waiter, kNowUs, -1, &event);
        RL_ASSERT(waiter->wait() == kAnswer);
        RL_ASSERT(event.get()->done($));
        delete waiter;
        reach(Reached::kAnswered);
        event.reset();
        post(setup.queue, kDestroyId, &setup.destroyer, PostKind::kPlain);
    }
};

// A timed poster whose time runs out at once, its answer deferred to a reply that another
// thread answers: the give-up and the answer race under the book's lock, and both sides
// agree on the winner. The poster then has the queue destroyed, which the reply may
// outlive.
struct DeferredRace : rl::test_suite<DeferredRace, 3> {
    Setup setup;
    ModelHandler deferring{ModelHandler::Kind::kDeferHandOver};
    ZORStatus posterGot = ZOR_FAILURE;
    bool doneSeen = false;
    ZORStatus answerGot = ZOR_FAILURE;
    void thread(unsigned index) {
        if (index == 0) {
            runLoop(setup.queue);
        } else if (index == 1) {
            auto* const waiter = new ModelWaiter(true);
            EventRef event;
            post(setup.queue, kTimedId, &deferring, PostKind::kSync, waiter, kNowUs, -1, &event);
            posterGot = setup.queue->core.withdrawTimedOut(*waiter);
            runDeferred(When::kAfterUnlock, true);
            doneSeen = event.get()->done($);
            if (posterGot == ZOR_TIMED_OUT) {
                gWorld->noReply.store(true, rl::mo_release, $);
            }
            delete waiter;
            event.reset();
            post(setup.queue, kDestroyId, &setup.destroyer, PostKind::kPlain);
        } else {
            ModelReply* reply = nullptr;
            while ((reply = gWorld->reply.load(rl::mo_acquire, $)) == nullptr &&
                   !gWorld->noReply.load(rl::mo_acquire, $)) {
                rl::yield(1, $);
            }
            if (reply != nullptr) {
                answerGot = reply->answer(kAnswer, true);
                ModelReply::release(reply);
            }
        }
    }
    void after() {
        if (posterGot == kAnswer) {
            RL_ASSERT(answerGot == ZOR_OK && doneSeen);
            reach(Reached::kAnswered);
        } else if (posterGot == ZOR_IN_PROGRESS) {
            RL_ASSERT(answerGot == ZOR_CANNOT_DO && !doneSeen);
            reach(Reached::kGaveUp);
        } else {
            RL_ASSERT(posterGot == ZOR_TIMED_OUT && answerGot == ZOR_FAILURE && !doneSeen);
            reach(Reached::kWithdrawn);
        }
    }
};

// ---------------------------------------------------------------------------------------
// The scenarios and their searches

constexpr unsigned kDuplicateReach = bit(Reached::kDuplicateDropped) | bit(Reached::kUniqueLinked) |
                                     bit(Reached::kLingered) | bit(Reached::kDestroyedOnLoop);
constexpr unsigned kRemovalReach =
    bit(Reached::kRemoved) | bit(Reached::kLingered) | bit(Reached::kDestroyedOnLoop);
constexpr unsigned kWithdrawalReach = bit(Reached::kWithdrawn) | bit(Reached::kCanceled) |
                                      bit(Reached::kSearcherWaited) | bit(Reached::kLingered) |
                                      bit(Reached::kDestroyedOnLoop);
constexpr unsigned kSleepAndWake = bit(Reached::kLoopBlocked) | bit(Reached::kLoopWoken) |
                                   bit(Reached::kEarlyReturn) | bit(Reached::kWaker) |
                                   bit(Reached::kCanceled) | bit(Reached::kDestroyedOnLoop);

constexpr unsigned kDeferredInsideReach = bit(Reached::kAnswered) | bit(Reached::kDestroyedOnLoop);
constexpr unsigned kDeferredRaceReach = bit(Reached::kAnswered) | bit(Reached::kGaveUp) |
                                        bit(Reached::kWithdrawn) | bit(Reached::kDestroyedOnLoop);

// The context-bound searches of the first four run to their end; the last scenario, with
// four threads, is beyond a bounded search's reach in a test's time and has the random
// scheduler only.
const Scenario kScenarios[] = {
    {"duplicate",
     &runSuite<Duplicate>,
     {bounded(3, kDuplicateReach), randomly(300000, kDuplicateReach)}},
    {"removal", &runSuite<Removal>, {bounded(3, kRemovalReach), randomly(300000, kRemovalReach)}},
    {"timed_withdrawal",
     &runSuite<TimedWithdrawal>,
     {bounded(3, kWithdrawalReach), randomly(300000, kWithdrawalReach)}},
    {"handler_destroys",
     &runSuite<HandlerDestroys>,
     {bounded(2, kSleepAndWake), randomly(500000, kSleepAndWake | bit(Reached::kWakerWaited))}},
    {"deferred_inside",
     &runSuite<DeferredInside>,
     {bounded(1, kDeferredInsideReach), randomly(300000, kDeferredInsideReach)}},
    {"deferred_race",
     &runSuite<DeferredRace>,
     {bounded(1, kDeferredRaceReach), randomly(300000, kDeferredRaceReach)}},
    {"all_at_once",
     &runSuite<AllAtOnce>,
     {randomly(300000, bit(Reached::kDuplicateDropped) | bit(Reached::kUniqueLinked) |
                           bit(Reached::kRemoved) | bit(Reached::kWithdrawn) |
                           bit(Reached::kCanceled) | bit(Reached::kSearcherWaited) |
                           bit(Reached::kLingered) | bit(Reached::kDestroyedOnLoop))}},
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
    check.faultSites = "the core";
    return zoraudio::test::model::runModelCheck(check, argc, argv);
}
