// Random operations on a few event queues and their handlers, checked against a model of
// what the headers promise. Shared by tests/event_random_ops_test.cpp (seeded, several
// threads) and fuzz/event_ops_fuzzer.cpp (the fuzzer's bytes choose the operations).
//
// A round builds a world of 2 or 3 running queues, each with a gate handler and two
// handlers, and lets a few worker threads run random operations on it: asynchronous,
// delayed, unique, synchronous (untimed, timed, with `done` already set) and timed
// (postAt) posts; real-time posters made, used and destroyed; takeEvents, takeAllEvents,
// removeEvents and drain; stop and start; handlers and whole queues destroyed; posts
// through EventQueue::postEvent with a handler of another queue; dump and counts. An
// event may carry an action that its onEvent performs on the queue's thread: a
// synchronous post to another queue (also back into a cycle), a post with `done` set to
// its own queue, a stop and start or the destruction of another queue (or of its own), a
// drain, a take, a removal. Three operations hold a queue's thread on a gate: a hold
// posts while the loop is held, for the order check; a room probe blocks in the onEvent
// of a real-time poster's event and then posts through that poster; a drain around a
// withdrawal drains a handler while its timed synchronous post runs out of time and a
// real-time post arrives. A synchronous post may have its answer deferred: its onEvent
// calls deferReply() and answers or drops the reply at once, or hands it to the world's
// held replies, which a worker, the world's answering thread or a later onEvent of any
// handler answers with a random status, or drops (destroyed, or moved over), at a random
// later time; an asynchronous event may ask for a deferral too, which must be refused.
// A private handler's counts (pendingCount(), hasPending()) are judged while its queue's
// loop is held.
//
// What is checked, and why each check is sound:
//   - Every event is delivered at most once, and never both delivered and handed back
//     by a take; a post refused (its result says nothing was queued) is never delivered
//     nor taken. At the end, after every queue was restarted and every handler still in
//     the world drained, each of those handlers' events of an id is delivered, taken or
//     removed, exactly: posted = delivered + taken + removed per id (ids of unique posts,
//     which may be dropped as duplicates, only as an upper bound).
//   - onEvent runs on its handler's queue's thread, one call of a handler at a time.
//   - A drain that answered ZOR_OK: every event of the handler whose post had returned
//     before the drain began (recorded under the model's lock before the drain took its
//     snapshot of them) has either run to its end or never runs nor is taken afterwards.
//     Events posted concurrently with the drain are not judged, but in one arranged case
//     (drainAroundWithdrawal(): a real-time post made during a drain that a timed-out
//     synchronous post ends) the monotonic clock proves the post came first.
//   - A real-time poster refuses (ZOR_WOULD_BLOCK) only when at least capacity() of its
//     events are not known to be taken in; an event whose onEvent began, or that a take
//     handed back, was taken in (a lower bound, so the check never accuses wrongly).
//   - Order: the events that a hold posts while the loop is held, due by the time it
//     lets go, were pending and due together when the loop took each of them; of two
//     delivered, the one of higher priority comes first, and of equal priorities the
//     one posted first (the hold's posts are ordered by its thread and by a helper
//     thread made and joined between them), when both are ordinary posts or both come
//     from one poster. A take hands events back in list order: priorities never rise,
//     and one thread's ordinary posts of equal priority keep their order.
//   - Loans: where the process may use SCHED_FIFO, a worker raises itself to SCHED_FIFO p
//     for a synchronous post (delayed up to 5 ms) while others change the queues' own
//     settings; the onEvent of that post, which runs while the poster waits, must run
//     under SCHED_FIFO at p or above, when the queue's thread that runs it is the one that
//     ran when the post was made (a thread started after the post is not judged).
//   - Deferred answers (each reply answered or dropped by the round's end: the answering
//     thread is joined and the held replies are ended before the check): deferReply()
//     gives a reply that waits for a synchronous post, delivered (its poster waits until
//     onEvent returns), and an empty one for an asynchronous event, a second deferral of
//     the delivery and another event than the one delivered. When answer() returned
//     ZOR_OK, the poster returned exactly that status and `done` is set; a second answer()
//     returns ZOR_CANNOT_DO. Answered before onEvent returned, answer() returns ZOR_OK (the
//     poster cannot give up before then, nor can the queue that delivers go). Otherwise
//     (dropped, or answer() returned ZOR_CANNOT_DO) `done` stays false, and the poster
//     returned ZOR_IN_PROGRESS (a timed one only: it gave up after onEvent returned) or
//     ZOR_CANCELED (dropped, or its queue destroyed: an answer that finds nobody, while
//     the poster heard 125, needs its queue gone from the world). A poster's
//     ZOR_IN_PROGRESS says that onEvent deferred.
//   - Counts: a handler that only this operation knows, on a queue whose loop is held at
//     a gate, has exactly the events whose posts were taken (asynchronous, delayed far
//     ahead, through its real-time poster, unique ones but for the duplicate dropped):
//     pendingCount() is that many, hasPending(id) says which ids, and takeAllEvents()
//     hands back that many (the count takes the rings in), after which both say none.
//     A handler not attached counts 0.
//   - Results are among those the headers document for the call and the calling thread;
//     a timed call returns within its time plus a generous slack; a watchdog aborts a
//     round in which any call has run longer than a bound, printing the seed and the
//     recent operations of every thread.
//
// While one contract is broken on purpose (to see whether the test finds it) or under
// repair, the others can still be driven: name it in ZORAUDIO_RANDOM_KNOWN
// (comma-separated), and the round leaves out the operations that reach it, or, where
// none can be left out, counts the check's trips as known instead of failing. Unset in
// the suite. Each name stands for one contract and the break it guards against:
//   drain-ring       a drain answers ZOR_OK while a real-time post of its handler is
//                    pending, after a timed synchronous post of that handler ran out of
//                    time (leaves out the drain around a withdrawal, and timed posts to
//                    handlers that posters serve)
//   ring-room        a poster's room stays held by events that the loop has taken
//                    (counts the poster's refusals with room as known)
//   done-sync        a synchronous post with `done` set is refused on a queue's thread
//                    (leaves out such posts from queue threads)
//   foreign-handler  EventQueue::postEvent with a handler of another queue (left out)
//   stop-cycle       onEvent stops or destroys another queue (left out)
//   loan-lowered     a queue's own setting lowered below a waiting SCHED_FIFO poster
//                    drops the poster's loan (leaves out the changes of a queue's setting)
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zoraudio/EventHandler.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/OS.h"
#include "zoraudio/RealtimePoster.h"

namespace zoraudio::test::random_ops {

// ---------------------------------------------------------------------------------------
// Choices

// Where a worker's choices come from.
class Chooser {
  public:
    virtual ~Chooser() = default;
    // A number in [0, n); 0 when n is 0.
    virtual uint32_t below(uint32_t n) = 0;
    // Whether the choices have run out (a fuzzer's input): the worker then stops.
    virtual bool exhausted() const { return false; }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

class SeededChooser : public Chooser {
  public:
    explicit SeededChooser(uint64_t seed) : mRng(seed) {}
    uint32_t below(uint32_t n) override { return n == 0 ? 0 : static_cast<uint32_t>(mRng() % n); }

  private:
    std::mt19937_64 mRng;
};

// The fuzzer's input, a byte per choice; past its end, exhausted.
class ByteChooser : public Chooser {
  public:
    ByteChooser(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    uint32_t below(uint32_t n) override {
        if (mSize == 0 || n == 0) {
            mExhausted = mExhausted || mSize == 0;
            return 0;
        }
        uint32_t value = *mData++;
        --mSize;
        if (n > 256 && mSize > 0) {
            value = value << 8 | *mData++;
            --mSize;
        }
        return value % n;
    }
    bool exhausted() const override { return mExhausted; }

  private:
    const uint8_t* mData;
    size_t mSize;
    bool mExhausted = false;
};

// ---------------------------------------------------------------------------------------
// Small tools

inline int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline pid_t currentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A gate that threads wait on until it is opened.
class Latch {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCond.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [this] { return mOpen; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

// The behaviours named in ZORAUDIO_RANDOM_KNOWN (see the top of this file).
struct Known {
    bool drainRing = false;
    bool ringRoom = false;
    bool doneSync = false;
    bool foreignHandler = false;
    bool stopCycle = false;
    bool loanLowered = false;

    static Known parse(const char* text) {
        Known known;
        const std::string all = text != nullptr ? text : "";
        std::stringstream list(all);
        std::string name;
        while (std::getline(list, name, ',')) {
            known.drainRing |= name == "drain-ring";
            known.ringRoom |= name == "ring-room";
            known.doneSync |= name == "done-sync";
            known.foreignHandler |= name == "foreign-handler";
            known.stopCycle |= name == "stop-cycle";
            known.loanLowered |= name == "loan-lowered";
        }
        return known;
    }
};

struct Options {
    uint64_t seed = 1;
    int queues = 2;
    int workers = 2;
    int stepsPerWorker = 200;
    Known known;
    bool abortOnFailure = false;  // the fuzzer: the first failure aborts
    std::chrono::milliseconds hangAfter{20000};
    std::chrono::milliseconds slack{10000};  // allowed beyond a timed call's time
};

// What a round saw, for the caller's summary.
struct Counts {
    std::atomic<uint64_t> operations{0};
    std::atomic<uint64_t> posted{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> removed{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> drainsOk{0};
    std::atomic<uint64_t> holds{0};
    std::atomic<uint64_t> probes{0};
    std::atomic<uint64_t> nested{0};
    std::atomic<uint64_t> knownTrips{0};
    std::atomic<uint64_t> conclusive{0};
    std::atomic<uint64_t> loans{0};       // onEvent calls judged under a poster's loan
    std::atomic<uint64_t> deferred{0};    // deferReply() gave a reply that a poster waited on
    std::atomic<uint64_t> answeredOk{0};  // of those, answer() returned ZOR_OK
    std::atomic<uint64_t> givenUp{0};     // timed posters that returned ZOR_IN_PROGRESS
    std::atomic<uint64_t> counted{0};     // pendingCount() judged on a held queue
};

// The recent operations of each thread, and the failures, printed with the seed.
class Journal {
  public:
    static constexpr size_t kKept = 24;

    Journal(uint64_t seed, bool abortOnFailure) : mSeed(seed), mAbort(abortOnFailure) {}

    // The calling thread's trace: workers have their own, queue threads share one.
    void note(int trace, const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::deque<std::string>& lines = mTraces[trace];
        lines.push_back(line);
        if (lines.size() > kKept) {
            lines.pop_front();
        }
    }

    // The operation that the calling thread is in, shown when a call hangs.
    void begin(int trace, const char* operation) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCurrent[trace] = operation;
    }

    void fail(const std::string& what) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            first = mFailures.empty();
            mFailures.push_back(what);
        }
        fprintf(stderr, "random ops: seed %llu: FAILED: %s\n",
                static_cast<unsigned long long>(mSeed), what.c_str());
        if (first) {
            print();
        }
        if (mAbort) {
            abort();
        }
    }

    void print() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Seed 0 is the fuzzer's: its input is the replay.
        if (mSeed != 0) {
            fprintf(stderr, "random ops: seed %llu; replay: ZORAUDIO_RANDOM_SEED=%llu\n",
                    static_cast<unsigned long long>(mSeed), static_cast<unsigned long long>(mSeed));
        }
        for (const auto& [trace, lines] : mTraces) {
            const auto current = mCurrent.find(trace);
            fprintf(stderr, "  %s %d, now in %s; last operations:\n",
                    trace < 0 ? "queue threads" : "worker", trace < 0 ? 0 : trace,
                    trace < 0 || current == mCurrent.end() ? "-" : current->second);
            for (const std::string& line : lines) {
                fprintf(stderr, "    %s\n", line.c_str());
            }
        }
        fflush(stderr);
    }

    std::vector<std::string> failures() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFailures;
    }

  private:
    const uint64_t mSeed;
    const bool mAbort;
    mutable std::mutex mMutex;
    std::map<int, std::deque<std::string>> mTraces;
    std::map<int, const char*> mCurrent;
    std::vector<std::string> mFailures;
};

// ---------------------------------------------------------------------------------------
// The model

constexpr uint32_t kFirstUniqueId = 100;  // ids from here on are posted unique
constexpr uint32_t kPlainIds = 5;         // ids 1..5
constexpr uint32_t kUniqueIds = 3;        // ids 100..102
// Unique, and posted only by countPending(), which runs on one queue at a time: no other
// event of this id is pending on that queue to make a post of it a duplicate.
constexpr uint32_t kCountedUniqueId = 110;
constexpr ZORStatus kNoResult = INT32_MIN;

enum Fate : int { kOpen = 0, kDelivered = 1, kTaken = 2 };

// What an event's onEvent does besides its bookkeeping, on the queue's thread.
enum class Action {
    None,
    Gate,            // opens `entered`, waits for `release`
    SyncOther,       // postSyncAndWait to a handler of queue `slot`
    TimedSyncOther,  // postSyncAndWaitFor(timeoutMs) likewise
    DoneSync,        // post(event with done set, true, 0) to a handler of queue `slot`
    StopStart,       // stop() then start() of queue `slot` (never its own)
    DestroyQueue,    // replaces queue `slot` (its own too)
    Drain,           // drain(timeoutMs) of a handler of queue `slot`
    Take,            // takeAllEvents of a handler of queue `slot`
    Remove,          // removeEvents of a handler of queue `slot`
    Post,            // postAsync to a handler of queue `slot`
    SetPriority,     // changes the own setting of queue `slot`
};

// Where the onEvent of an event puts its deferred answer (deferReply()).
enum class ReplyPlan {
    None,    // not deferred
    Inside,  // answered or dropped before onEvent returns
    Held,    // handed to the world's held replies, ended later by some thread
};

// How a deferred reply ends.
enum class ReplyEnd {
    Answer,          // answer(status)
    MoveThenAnswer,  // moved into another reply, which answers
    Destroy,         // dropped: destroyed unanswered
    MoveOver,        // dropped: an empty reply moved over it
};

struct QueueModel {
    explicit QueueModel(uint64_t id) : uid(id) {}
    const uint64_t uid;
    std::atomic<uint64_t> deliveries{0};  // numbers the deliveries of this queue
    std::atomic<bool> destroyed{false};   // the world let go of it
};

struct RandomEvent;

struct HandlerModel {
    HandlerModel(uint64_t id, int s, std::shared_ptr<QueueModel> q, bool posters)
        : uid(id), slot(s), queue(std::move(q)), servedByPosters(posters) {}
    const uint64_t uid;
    const int slot;
    const std::shared_ptr<QueueModel> queue;
    const bool servedByPosters;          // real-time posters are made for it
    std::atomic<int> running{0};         // its onEvent calls in progress
    std::atomic<bool> destroyed{false};  // the world let go of it

    std::mutex mutex;
    // Handed over and not known to have ended; pruned at each drain.
    std::vector<std::shared_ptr<RandomEvent>> outstanding;  // guarded by mutex
    std::map<uint32_t, uint64_t> posted;                    // guarded by mutex
    std::map<uint32_t, uint64_t> removed;                   // guarded by mutex
};

struct HoldRecord;

struct RandomEvent : Event {
    uint64_t serial = 0;
    std::shared_ptr<HandlerModel> model;  // the handler it is posted for
    std::string how;                      // the operation that posted it
    int postingThread = 0;                // program order among one thread's posts
    uint64_t poster = 0;                  // the poster it went through; 0: an ordinary post
    bool sync = false;
    std::atomic<ZORStatus> result{kNoResult};  // of its post, once returned
    std::atomic<int> fate{kOpen};
    std::atomic<int> deliveries{0};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> drainedOver{false};  // a drain said OK after its post: never again
    std::atomic<uint64_t> deliveryIndex{0};
    uint32_t holdSeq = 0;  // in a hold, its place among the hold's posts
    // A synchronous post from a SCHED_FIFO thread: its priority, and the queue's thread
    // that ran when it was posted (0: not judged).
    int lenderFifo = 0;
    pid_t lentTo = 0;
    // The onEvent action and its parameters.
    Action action = Action::None;
    int actionSlot = 0;
    int actionHandler = 0;
    uint32_t actionTimeoutMs = 0;
    std::shared_ptr<Latch> entered;
    std::shared_ptr<Latch> release;
    // A deferred answer, chosen by the poster (chooseReply()), and what became of it.
    bool timed = false;  // posted with postSyncAndWaitFor
    ReplyPlan replyPlan = ReplyPlan::None;
    ReplyEnd replyEnd = ReplyEnd::Answer;
    ZORStatus replyStatus = ZOR_OK;
    uint32_t replyDelayUs = 0;            // held: how long before the answering thread ends it
    bool replyTwice = false;              // answer() once more after the answer
    bool replyStrayed = false;            // deferReply() also for another event and a second time
    std::atomic<bool> deferred{false};    // deferReply() gave a reply that waited
    std::atomic<bool> replyEnded{false};  // answered or dropped
    std::atomic<ZORStatus> answered{kNoResult};  // what answer() returned; kNoResult: dropped
};

struct HoldRecord {
    std::mutex mutex;
    std::vector<std::shared_ptr<RandomEvent>> events;  // guarded by mutex, in posting order
};

class World;

class RandomHandler : public EventHandler {
  public:
    RandomHandler(World& world, std::shared_ptr<HandlerModel> model)
        : mWorld(world), mModel(std::move(model)) {}
    ZORStatus onEvent(std::shared_ptr<Event> event) override;
    const std::shared_ptr<HandlerModel>& model() const { return mModel; }
    const std::shared_ptr<EventQueue>& attached() const { return queue; }

  private:
    World& mWorld;
    const std::shared_ptr<HandlerModel> mModel;
};

// ---------------------------------------------------------------------------------------
// The world

class World {
  public:
    World(const Options& options, Journal& journal, Counts& counts)
        : mOptions(options), mJournal(journal), mCounts(counts) {
        mSlots.resize(static_cast<size_t>(options.queues));
        for (int s = 0; s < options.queues; ++s) {
            mSlots[static_cast<size_t>(s)] = std::make_unique<Slot>();
            replaceQueue(s, "setup");
        }
        // One per worker, then the round's end and the repair.
        mBusy = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(options.workers) + 2);
        for (int w = 0; w <= options.workers + 1; ++w) {
            mBusy[static_cast<size_t>(w)] = 0;
        }
        mAnswerer = std::thread([this] { answerHeldReplies(); });
    }

    ~World() {
        stopAnswerer();
        tearDown();
        {
            // A model's outstanding events refer to it: the cycle goes here.
            std::lock_guard<std::mutex> lock(mEventsMutex);
            for (const auto& e : mEvents) {
                std::lock_guard<std::mutex> modelLock(e->model->mutex);
                e->model->outstanding.clear();
            }
        }
        waitUntilQuiet();
    }

    // Waits until every queue ever made is gone and no onEvent runs: the last reference
    // to a queue may go on its own thread while it delivers (its thread then ends by
    // itself, after onEvent), and that onEvent still reads the world. The destructor only.
    void waitUntilQuiet() {
        const int64_t deadline = nowUs() + 30'000'000;
        for (;;) {
            bool queuesGone = true;
            {
                std::lock_guard<std::mutex> lock(mQueuesMutex);
                for (const auto& queue : mQueues) {
                    queuesGone = queuesGone && queue.expired();
                }
            }
            // seq_cst, as the handlers' counting: a zero read after the queues are gone
            // comes after every onEvent's last touch of the world.
            if (queuesGone && mOnEventsRunning.load(std::memory_order_seq_cst) == 0) {
                return;
            }
            if (nowUs() >= deadline) {
                mJournal.fail("the round's queues were not all gone 30 s after its end");
                return;
            }
            std::this_thread::yield();
        }
    }

    // Lets go of the posters, then of every queue with its handlers (joining their
    // threads), under the watchdog. The calling thread; after finish().
    void tearDown() {
        const size_t busy = static_cast<size_t>(mOptions.workers);
        mBusy[busy] = nowUs();
        {
            std::lock_guard<std::mutex> lock(mPostersMutex);
            mPosters.clear();
        }
        for (auto& slot : mSlots) {
            SlotView old;
            {
                std::lock_guard<std::mutex> lock(slot->mutex);
                old = takeViewLocked(*slot);
            }
            markDestroyed(old);
        }
        mBusy[busy] = 0;
    }

    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Runs worker `index`'s operations; any thread, one per index.
    void runWorker(int index, Chooser& chooser) {
        tlThread = nextThreadNumber();
        tlTrace = index;
        tlWorker = index;
        std::vector<PosterRecord> posters;
        for (int step = 0; step < mOptions.stepsPerWorker && !chooser.exhausted(); ++step) {
            mBusy[static_cast<size_t>(index)] = nowUs();
            runOperation(chooser, posters);
            mBusy[static_cast<size_t>(index)] = 0;
            mCounts.operations.fetch_add(1, std::memory_order_relaxed);
            if (!mJournal.failures().empty() && mOptions.abortOnFailure) {
                break;
            }
        }
        std::lock_guard<std::mutex> lock(mPostersMutex);
        for (auto& p : posters) {
            mPosters.push_back(std::move(p));
        }
    }

    // The end of a round: every queue restarted and every handler drained, then the
    // accounting and order checks. The calling thread; after every worker returned.
    void finish() {
        tlThread = nextThreadNumber();
        tlTrace = mOptions.workers;
        const size_t busy = static_cast<size_t>(mOptions.workers);
        mBusy[busy] = nowUs();
        mJournal.begin(tlTrace, "the round's end");
        mClosing.store(true, std::memory_order_seq_cst);
        // No slot changes from here on: a replacement under way ends under its lock.
        for (auto& slot : mSlots) {
            std::lock_guard<std::mutex> lock(slot->mutex);
        }
        const int64_t deadline = nowUs() + 30'000'000;
        while (mActionsInFlight.load(std::memory_order_seq_cst) != 0 && nowUs() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a count
        }
        if (mActionsInFlight.load() != 0) {
            // Nothing can end the round: its queues cannot be destroyed.
            fprintf(stderr, "random ops: seed %llu: an onEvent action did not end within 30 s\n",
                    static_cast<unsigned long long>(mOptions.seed));
            mJournal.print();
            abort();
        }
        repair();
        std::vector<SlotView> views;
        for (int s = 0; s < mOptions.queues; ++s) {
            views.push_back(view(s));
        }
        for (SlotView& v : views) {
            const ZORStatus started = v.queue->start();
            expect(started == ZOR_OK || started == ZOR_WRONG_STATE, "start at the end", started);
        }
        for (int pass = 0; pass < 2; ++pass) {
            for (SlotView& v : views) {
                for (auto& handler : v.all()) {
                    const ZORStatus drained = checkedDrain(handler, 30000, "final drain");
                    if (drained != ZOR_OK) {
                        mJournal.fail("the final drain of handler " +
                                      std::to_string(handler->model()->uid) + " answered " +
                                      std::to_string(drained));
                    }
                }
            }
        }
        // Every poster has returned and nothing is delivered any more: the replies still
        // held (their posters gave up, or their queues went) end now.
        stopAnswerer();
        endHeldReplies(INT64_MAX);
        for (SlotView& v : views) {
            for (auto& handler : v.all()) {
                checkAccounts(*handler->model());
            }
        }
        views.clear();
        mBusy[busy] = 0;
    }

    // After the world's queues are gone: every event's fate against its post's result,
    // and the order of every hold.
    void checkEvents() {
        std::lock_guard<std::mutex> lock(mEventsMutex);
        for (const auto& e : mEvents) {
            const ZORStatus result = e->result.load();
            const int deliveries = e->deliveries.load();
            if (deliveries > 1) {
                fail(*e, "delivered " + std::to_string(deliveries) + " times");
            }
            if (e->deferred.load()) {
                checkDeferred(*e);  // its result is the reply's
                continue;
            }
            if (result == ZOR_TIMED_OUT && deliveries != 0) {
                fail(*e, "timed out, yet delivered");
            }
            if (result == ZOR_CANCELED && deliveries != 0) {
                fail(*e, "canceled, yet delivered");
            }
            if (refusedResult(result) && (deliveries != 0 || e->fate.load() != kOpen)) {
                fail(*e, "refused with " + std::to_string(result) + ", yet delivered or taken");
            }
            if (e->sync && result == ZOR_OK && !e->done) {
                fail(*e, "a synchronous post answered OK without `done`");
            }
        }
        for (const auto& hold : mHolds) {
            checkHoldOrder(*hold);
        }
    }

    // The calling thread's trace; the watchdog reads the workers' busy times.
    int64_t longestBusyUs(int64_t now) const {
        int64_t longest = 0;
        for (int w = 0; w <= mOptions.workers + 1; ++w) {
            const int64_t since = mBusy[static_cast<size_t>(w)].load();
            if (since != 0) {
                longest = std::max(longest, now - since);
            }
        }
        return longest;
    }

    // Stops and starts again, from the calling thread (never a queue's), each queue whose
    // stop from a queue's thread was refused, in case it was left stopping: the queue
    // itself, also when its slot has a new one by now (a handler of the old one may still
    // post to it, and wait).
    void repair() {
        std::vector<std::weak_ptr<EventQueue>> refused;
        {
            std::lock_guard<std::mutex> lock(mRefusedStopsMutex);
            refused.swap(mRefusedStops);
        }
        for (const auto& weak : refused) {
            std::shared_ptr<EventQueue> queue = weak.lock();
            if (queue == nullptr) {
                continue;  // gone: its destructor joined the thread
            }
            std::atomic<int64_t>& busy = mBusy[static_cast<size_t>(mOptions.workers) + 1];
            busy = nowUs();
            const ZORStatus stopped = queue->stop();
            expect(stopped == ZOR_OK, "stop (repair)", stopped);
            const ZORStatus started = queue->start();
            expect(started == ZOR_OK || started == ZOR_WRONG_STATE, "start (repair)", started);
            queue.reset();  // may be the last reference: destroyed here, not on a queue's thread
            busy = 0;
        }
    }

    void deliver(RandomHandler& handler, const std::shared_ptr<Event>& event);

  private:
    friend class RandomHandler;

    struct Slot {
        std::mutex mutex;
        std::shared_ptr<EventQueue> queue;                     // guarded by mutex
        std::shared_ptr<QueueModel> model;                     // guarded by mutex
        std::shared_ptr<RandomHandler> gate;                   // guarded by mutex
        std::vector<std::shared_ptr<RandomHandler>> handlers;  // guarded by mutex
        std::shared_ptr<std::atomic<bool>> gateBusy;           // guarded by mutex
    };

    // References to a queue's parts, taken under its slot's lock and used without it.
    struct SlotView {
        int index = 0;
        std::shared_ptr<EventQueue> queue;
        std::shared_ptr<QueueModel> model;
        std::shared_ptr<RandomHandler> gate;
        std::vector<std::shared_ptr<RandomHandler>> handlers;
        std::shared_ptr<std::atomic<bool>> gateBusy;
        std::vector<std::shared_ptr<RandomHandler>> all() const {
            std::vector<std::shared_ptr<RandomHandler>> every = handlers;
            every.push_back(gate);
            return every;
        }
    };

    struct PosterRecord {
        std::unique_ptr<RealtimePoster> poster;
        std::shared_ptr<HandlerModel> model;
        uint64_t uid = 0;
        uint64_t postedOk = 0;
        uint64_t takenIn = 0;  // of its events, known to be taken in
        std::vector<std::shared_ptr<RandomEvent>> notYetSeen;
    };

    // A deferred answer handed over by its onEvent, for some thread to end.
    struct HeldReply {
        std::shared_ptr<RandomEvent> event;
        SyncReply reply;
        int64_t dueUs = 0;  // when the answering thread ends it
    };

    static int nextThreadNumber() {
        static std::atomic<int> next{1};
        return next.fetch_add(1);
    }

    static int threadNumber() {
        if (tlThread == 0) {
            tlThread = nextThreadNumber();
        }
        return tlThread;
    }

    static bool refusedResult(ZORStatus r) {
        return r == ZOR_FAILURE || r == ZOR_BAD_VALUE || r == ZOR_CANNOT_DO || r == ZOR_NO_MEMORY ||
               r == ZOR_WOULD_BLOCK;
    }

    static bool onQueueThread() { return tlWorker < 0; }

    void note(const std::string& line) { mJournal.note(tlTrace, line); }

    void fail(const RandomEvent& e, const std::string& what) {
        mJournal.fail("event #" + std::to_string(e.serial) + " (id " + std::to_string(e.id) +
                      ", priority " + std::to_string(e.priority) + ", " + e.how + ", handler " +
                      std::to_string(e.model->uid) + "): " + what);
    }

    void expect(bool ok, const std::string& call, ZORStatus result) {
        if (!ok) {
            mJournal.fail(call + " answered " + std::to_string(result));
        }
    }

    void checkBound(int64_t beganUs, uint32_t timeoutMs, const std::string& call) {
        const int64_t tookUs = nowUs() - beganUs;
        const int64_t boundUs =
            static_cast<int64_t>(timeoutMs) * 1000 + mOptions.slack.count() * 1000;
        if (tookUs > boundUs) {
            mJournal.fail(call + " took " + std::to_string(tookUs) + " us, beyond its " +
                          std::to_string(timeoutMs) + " ms");
        }
    }

    static SlotView takeViewLocked(Slot& slot) {
        SlotView v;
        v.queue = std::move(slot.queue);
        v.model = std::move(slot.model);
        v.gate = std::move(slot.gate);
        v.handlers = std::move(slot.handlers);
        v.gateBusy = std::move(slot.gateBusy);
        return v;
    }

    SlotView view(int s) {
        Slot& slot = *mSlots[static_cast<size_t>(s)];
        std::lock_guard<std::mutex> lock(slot.mutex);
        return SlotView{s, slot.queue, slot.model, slot.gate, slot.handlers, slot.gateBusy};
    }

    static void markDestroyed(const SlotView& v) {
        if (v.model == nullptr) {
            return;
        }
        for (auto& handler : v.all()) {
            handler->model()->destroyed = true;
        }
        v.model->destroyed = true;
    }

    std::shared_ptr<RandomHandler> makeHandler(int s, const std::shared_ptr<QueueModel>& queue,
                                               const std::shared_ptr<EventQueue>& q, bool posters) {
        auto model = std::make_shared<HandlerModel>(mNextUid.fetch_add(1), s, queue, posters);
        auto handler = std::make_shared<RandomHandler>(*this, model);
        const ZORStatus attached = handler->attach(q);
        expect(attached == ZOR_OK, "attach", attached);
        return handler;
    }

    // Makes queue `s` anew, started; the old one, its handlers with it, goes after the
    // unlock, on this thread unless someone else still holds it. False once closing.
    bool replaceQueue(int s, const char* how) {
        auto queue = std::make_shared<EventQueue>("Rnd" + std::to_string(s));
        {
            std::lock_guard<std::mutex> lock(mQueuesMutex);
            mQueues.push_back(queue);
        }
        auto model = std::make_shared<QueueModel>(mNextUid.fetch_add(1));
        auto gate = makeHandler(s, model, queue, false);
        std::vector<std::shared_ptr<RandomHandler>> handlers;
        // Handler 0 is the one real-time posters serve.
        handlers.push_back(makeHandler(s, model, queue, true));
        handlers.push_back(makeHandler(s, model, queue, false));
        const ZORStatus started = queue->start();
        expect(started == ZOR_OK, "start of a new queue", started);
        SlotView old;
        {
            Slot& slot = *mSlots[static_cast<size_t>(s)];
            std::lock_guard<std::mutex> lock(slot.mutex);
            if (mClosing.load()) {
                return false;
            }
            old = takeViewLocked(slot);
            slot.queue = std::move(queue);
            slot.model = std::move(model);
            slot.gate = std::move(gate);
            slot.handlers = std::move(handlers);
            slot.gateBusy = std::make_shared<std::atomic<bool>>(false);
        }
        note(std::string(how) + ": queue " + std::to_string(s) + " made anew");
        markDestroyed(old);
        return true;
    }

    void replaceHandler(int s, int h) {
        Slot& slot = *mSlots[static_cast<size_t>(s)];
        std::shared_ptr<RandomHandler> old;
        std::shared_ptr<QueueModel> model;
        std::shared_ptr<EventQueue> queue;
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            model = slot.model;
            queue = slot.queue;
        }
        auto fresh = makeHandler(s, model, queue, h == 0);
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            if (slot.queue != queue) {
                fresh->model()->destroyed = true;
                return;  // the queue was made anew meanwhile
            }
            old = std::exchange(slot.handlers[static_cast<size_t>(h)], fresh);
        }
        old->model()->destroyed = true;
    }

    std::shared_ptr<RandomEvent> newEvent(const std::shared_ptr<RandomHandler>& handler,
                                          std::string how, uint32_t id, int32_t priority) {
        auto e = std::make_shared<RandomEvent>();
        e->serial = mNextSerial.fetch_add(1);
        e->model = handler->model();
        e->how = std::move(how);
        e->id = id;
        e->priority = priority;
        e->unique = id >= kFirstUniqueId;
        e->postingThread = threadNumber();
        std::lock_guard<std::mutex> lock(mEventsMutex);
        mEvents.push_back(e);
        return e;
    }

    // Records the result of `e`'s post; `handedOver`: the queue took it.
    void settle(const std::shared_ptr<RandomEvent>& e, ZORStatus result, bool handedOver) {
        e->result = result;
        mCounts.posted.fetch_add(1, std::memory_order_relaxed);
        if (!handedOver) {
            mCounts.refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        HandlerModel& m = *e->model;
        std::lock_guard<std::mutex> lock(m.mutex);
        ++m.posted[e->id];
        m.outstanding.push_back(e);
    }

    static uint32_t chooseId(Chooser& c) {
        return c.chance(25) ? kFirstUniqueId + c.below(kUniqueIds) : 1 + c.below(kPlainIds);
    }
    static int32_t choosePriority(Chooser& c) { return static_cast<int32_t>(c.below(5)) - 2; }

    // --- posts ---

    // An asynchronous post of one of the kinds that never wait; returns the event when
    // the queue took it (for a unique one: took it or dropped it as a duplicate).
    std::shared_ptr<RandomEvent> asyncPost(Chooser& c, const std::shared_ptr<RandomHandler>& h,
                                           bool dueNow) {
        const uint32_t id = chooseId(c);
        const int32_t priority = choosePriority(c);
        const uint32_t kind = c.below(dueNow ? 3 : 5);
        ZORStatus r = kNoResult;
        std::shared_ptr<RandomEvent> e;
        switch (kind) {
            case 0:
                e = newEvent(h, "postAsync", id, priority);
                chooseReply(c, *e);
                r = h->postAsync(e);
                break;
            case 1: {
                e = newEvent(h, "postAt(past)", id, priority);
                chooseReply(c, *e);
                const uint64_t now = OS::MonotonicTimeUs();
                r = h->postAt(e, now - std::min<uint64_t>(now, c.below(3000)));
                break;
            }
            case 2: {
                e = newEvent(h, "post(done, sync)", id, priority);
                chooseReply(c, *e);
                e->done = true;
                r = h->post(e, true, 0);
                if (r != ZOR_OK && mOptions.known.doneSync && onQueueThread()) {
                    mCounts.knownTrips.fetch_add(1);
                    settle(e, r, false);
                    return nullptr;
                }
                expect(r == ZOR_OK,
                       std::string("post(event with done set, true, 0)") +
                           (onQueueThread() ? " on a queue's thread" : ""),
                       r);
                break;
            }
            case 3: {
                const uint32_t delayMs = c.below(4);
                e = newEvent(h, "postAsyncDelayed(" + std::to_string(delayMs) + ")", id, priority);
                chooseReply(c, *e);
                r = h->postAsyncDelayed(e, delayMs);
                break;
            }
            default: {
                const uint64_t aheadUs = c.below(3000);
                e = newEvent(h, "postAt(+" + std::to_string(aheadUs) + " us)", id, priority);
                chooseReply(c, *e);
                r = h->postAt(e, OS::MonotonicTimeUs() + aheadUs);
                break;
            }
        }
        expect(r == ZOR_OK || r == ZOR_NO_MEMORY, e->how, r);
        settle(e, r, r == ZOR_OK);
        return r == ZOR_OK ? e : nullptr;
    }

    void syncPost(Chooser& c, const std::shared_ptr<RandomHandler>& h, bool timed,
                  uint32_t timeoutMs, const std::string& how) {
        if (timed && mOptions.known.drainRing && h->model()->servedByPosters) {
            return;
        }
        auto e = newEvent(h, how, chooseId(c) % kFirstUniqueId, choosePriority(c));
        e->sync = true;
        e->timed = timed;
        chooseReply(c, *e);
        const bool sameQueue = onQueueThread() && h->attached().get() == tlQueue;
        const int64_t began = nowUs();
        const ZORStatus r = timed ? h->postSyncAndWaitFor(e, timeoutMs) : h->postSyncAndWait(e);
        if (timed) {
            checkBound(began, timeoutMs, how);
        }
        if (e->deferred.load()) {
            settle(e, r, true);  // delivered; the result is judged with its reply's end
            return;
        }
        if (r == ZOR_IN_PROGRESS) {
            fail(*e, how + " answered IN_PROGRESS, though its onEvent did not defer");
        }
        if (sameQueue) {
            expect(r == ZOR_FAILURE, how + " on the queue's own thread", r);
        } else if (onQueueThread()) {
            expect(r == ZOR_OK || r == ZOR_CANCELED || r == ZOR_FAILURE ||
                       (timed && r == ZOR_TIMED_OUT),
                   how, r);
        } else {
            expect(r == ZOR_OK || r == ZOR_CANCELED || (timed && r == ZOR_TIMED_OUT), how, r);
        }
        // OK without a run only when the handler was gone, which it is not: held here.
        if (r == ZOR_OK && !e->finished.load()) {
            fail(*e, how + " answered OK before its onEvent returned");
        }
        settle(e, r, r == ZOR_OK || r == ZOR_CANCELED);
    }

    void ringPost(Chooser& c, PosterRecord& p, const std::shared_ptr<HoldRecord>& hold,
                  uint32_t& holdSeq, const std::shared_ptr<RandomEvent>& given = nullptr) {
        // What is known to be taken in, before the post.
        for (auto it = p.notYetSeen.begin(); it != p.notYetSeen.end();) {
            if ((*it)->started.load() || (*it)->fate.load() == kTaken) {
                ++p.takenIn;
                it = p.notYetSeen.erase(it);
            } else {
                ++it;
            }
        }
        const uint64_t waiting = p.postedOk - p.takenIn;
        std::shared_ptr<RandomEvent> e = given;
        const bool at = given == nullptr && c.chance(40);
        if (e == nullptr) {
            auto e2 = std::make_shared<RandomEvent>();
            e = e2;
            e->serial = mNextSerial.fetch_add(1);
            e->model = p.model;
            e->how = at ? "poster.postAt" : "poster.post";
            e->id = 1 + c.below(kPlainIds);
            e->priority = choosePriority(c);
            e->postingThread = threadNumber();
            std::lock_guard<std::mutex> lock(mEventsMutex);
            mEvents.push_back(e);
        }
        e->poster = p.uid;
        uint64_t dueUs = OS::MonotonicTimeUs();
        bool dueByRelease = true;
        if (at) {
            if (c.chance(50)) {
                dueUs -= std::min<uint64_t>(dueUs, c.below(2000));
            } else {
                dueUs += c.below(2000);
                dueByRelease = false;
            }
        }
        const ZORStatus r = at ? p.poster->postAt(e, dueUs) : p.poster->post(e);
        if (r == ZOR_WOULD_BLOCK) {
            if (waiting < p.poster->capacity()) {
                if (mOptions.known.ringRoom) {
                    mCounts.knownTrips.fetch_add(1);
                } else {
                    fail(*e, "refused with only " + std::to_string(waiting) +
                                 " of its poster's events not known to be taken in, of " +
                                 std::to_string(p.poster->capacity()));
                }
            }
        } else if (r == ZOR_CANNOT_DO) {
            if (!p.model->destroyed.load() && !p.model->queue->destroyed.load()) {
                fail(*e, "poster answered CANNOT_DO while its handler and queue live");
            }
        } else {
            expect(r == ZOR_OK, e->how, r);
        }
        if (r == ZOR_OK) {
            ++p.postedOk;
            p.notYetSeen.push_back(e);
            if (hold != nullptr && dueByRelease) {
                addToHold(hold, e, holdSeq);
            }
        }
        settle(e, r, r == ZOR_OK);
    }

    void addToHold(const std::shared_ptr<HoldRecord>& hold, const std::shared_ptr<RandomEvent>& e,
                   uint32_t& seq) {
        std::lock_guard<std::mutex> lock(hold->mutex);
        e->holdSeq = seq++;
        hold->events.push_back(e);
    }

    PosterRecord* posterFor(Chooser& c, std::vector<PosterRecord>& posters,
                            const std::shared_ptr<RandomHandler>& handler, bool fresh) {
        if (!fresh) {
            for (auto& p : posters) {
                if (p.model == handler->model()) {
                    return &p;
                }
            }
        }
        const size_t capacity = 1 + c.below(c.chance(70) ? 4 : 40);
        auto poster = handler->makeRealtimePoster(capacity);
        if (poster == nullptr) {
            mJournal.fail("makeRealtimePoster(" + std::to_string(capacity) + ") gave null");
            return nullptr;
        }
        if (poster->capacity() != capacity) {
            mJournal.fail("capacity() is not the capacity asked for");
        }
        PosterRecord record;
        record.poster = std::move(poster);
        record.model = handler->model();
        record.uid = mNextUid.fetch_add(1);
        posters.push_back(std::move(record));
        if (posters.size() > 4) {
            posters.erase(posters.begin());
        }
        return &posters.back();
    }

    // --- the operations ---

    void runOperation(Chooser& c, std::vector<PosterRecord>& posters);
    void hold(Chooser& c, const SlotView& v, std::vector<PosterRecord>& posters);
    void probe(Chooser& c, const SlotView& v, std::vector<PosterRecord>& posters);
    void drainAroundWithdrawal(const SlotView& v);
    void fifoSyncPost(Chooser& c, const std::shared_ptr<RandomHandler>& h);
    void setQueuePriority(Chooser& c, const SlotView& v);
    size_t take(const std::shared_ptr<RandomHandler>& h, bool all, uint32_t id);
    void removeId(const std::shared_ptr<RandomHandler>& h, uint32_t id);
    ZORStatus checkedDrain(const std::shared_ptr<RandomHandler>& h, uint32_t timeoutMs,
                           const std::string& how);
    void stopStart(const SlotView& v);
    void foreignPost(Chooser& c, const SlotView& from, const SlotView& to);
    std::shared_ptr<RandomEvent> actionEvent(Chooser& c, const std::shared_ptr<RandomHandler>& h);
    void runAction(RandomEvent& e, RandomHandler& handler);
    void checkAccounts(HandlerModel& m);
    void checkHoldOrder(HoldRecord& hold);
    void countPending(Chooser& c, const SlotView& v);
    std::shared_ptr<RandomEvent> holdLoop(const SlotView& v);

    // --- deferred answers ---

    void chooseReply(Chooser& c, RandomEvent& e);
    void deferIn(RandomHandler& handler, const std::shared_ptr<Event>& event);
    void endReply(RandomEvent& e, SyncReply& reply, bool inside);
    void endOneHeldReply(uint64_t pick);
    void endHeldReplies(int64_t dueByUs);
    void answerHeldReplies();
    void stopAnswerer();
    void checkDeferred(RandomEvent& e);

    // The calling thread's number (program order), trace, worker index (-1 on a queue's
    // thread) and, inside onEvent, its queue.
    static inline thread_local int tlThread = 0;
    static inline thread_local int tlTrace = -1;
    static inline thread_local int tlWorker = -1;
    static inline thread_local const EventQueue* tlQueue = nullptr;

    const Options mOptions;
    Journal& mJournal;
    Counts& mCounts;
    std::vector<std::unique_ptr<Slot>> mSlots;
    // Queues whose stop from a queue's thread was refused, for repair().
    std::mutex mRefusedStopsMutex;
    std::vector<std::weak_ptr<EventQueue>> mRefusedStops;  // guarded by mRefusedStopsMutex
    std::unique_ptr<std::atomic<int64_t>[]> mBusy;
    std::atomic<bool> mClosing{false};
    // Every queue the round made, to wait for at its end (waitUntilQuiet()).
    std::mutex mQueuesMutex;
    std::vector<std::weak_ptr<EventQueue>> mQueues;  // guarded by mQueuesMutex
    // The handlers' onEvent calls in progress (RandomHandler::onEvent()).
    std::atomic<int> mOnEventsRunning{0};
    std::atomic<int> mActionsInFlight{0};
    std::atomic<uint64_t> mNextUid{1};
    std::atomic<uint64_t> mNextSerial{1};
    std::mutex mEventsMutex;
    std::vector<std::shared_ptr<RandomEvent>> mEvents;  // guarded by mEventsMutex
    std::vector<std::shared_ptr<HoldRecord>> mHolds;    // guarded by mEventsMutex
    std::mutex mPostersMutex;
    std::vector<PosterRecord> mPosters;  // guarded by mPostersMutex; kept to the end
    std::mutex mRepliesMutex;
    std::condition_variable mRepliesCond;
    std::vector<HeldReply> mReplies;  // guarded by mRepliesMutex
    bool mAnswererStop = false;       // guarded by mRepliesMutex
    std::thread mAnswerer;            // ends held replies once due, until finish()
};

inline ZORStatus RandomHandler::onEvent(std::shared_ptr<Event> event) {
    mWorld.mOnEventsRunning.fetch_add(1, std::memory_order_seq_cst);
    mWorld.deliver(*this, event);
    // This call's last touch of the world, which may go as soon as it reads zero here.
    mWorld.mOnEventsRunning.fetch_sub(1, std::memory_order_seq_cst);
    return ZOR_OK;
}

inline void World::deliver(RandomHandler& handler, const std::shared_ptr<Event>& event) {
    auto* e = static_cast<RandomEvent*>(event.get());
    HandlerModel& m = *handler.model();
    if (e->model.get() != &m) {
        fail(*e, "delivered to handler " + std::to_string(m.uid));
    }
    const pid_t own = handler.attached()->getThreadId();
    if (own != currentTid()) {
        fail(*e, "onEvent ran on thread " + std::to_string(currentTid()) +
                     ", not on its queue's thread " + std::to_string(own));
    }
    if (m.running.fetch_add(1) != 0) {
        fail(*e, "onEvent of its handler ran twice at once");
    }
    e->deliveryIndex = m.queue->deliveries.fetch_add(1) + 1;
    e->started = true;
    if (e->deliveries.fetch_add(1) != 0) {
        fail(*e, "delivered twice");
    }
    int open = kOpen;
    if (!e->fate.compare_exchange_strong(open, kDelivered)) {
        fail(*e, "delivered after a take handed it back");
    }
    if (e->drainedOver.load()) {
        fail(*e, "delivered after a drain of its handler answered OK");
    }
    const ZORStatus result = e->result.load();
    if (refusedResult(result) || result == ZOR_TIMED_OUT || result == ZOR_CANCELED) {
        fail(*e, "delivered after its post answered " + std::to_string(result));
    }
    if (e->lenderFifo > 0 && e->lentTo == currentTid()) {
        sched_param param{};
        const int policy = sched_getscheduler(0);
        sched_getparam(0, &param);
        if (policy != SCHED_FIFO || param.sched_priority < e->lenderFifo) {
            fail(*e, "ran under policy " + std::to_string(policy) + " priority " +
                         std::to_string(param.sched_priority) +
                         " while its SCHED_FIFO poster of priority " +
                         std::to_string(e->lenderFifo) + " waited on it");
        }
        mCounts.loans.fetch_add(1, std::memory_order_relaxed);
    }
    mCounts.delivered.fetch_add(1, std::memory_order_relaxed);
    if (e->replyPlan != ReplyPlan::None) {
        deferIn(handler, event);
    }
    if (e->serial % 4 == 0) {
        endOneHeldReply(e->serial / 4);  // a later onEvent, of any handler, ends one
    }
    if (e->action != Action::None) {
        const int savedTrace = tlTrace;
        tlTrace = -1;
        const EventQueue* const savedQueue = std::exchange(tlQueue, handler.attached().get());
        runAction(*e, handler);
        tlQueue = savedQueue;
        tlTrace = savedTrace;
    }
    e->finished = true;
    m.running.fetch_sub(1);
}

inline void World::runAction(RandomEvent& e, RandomHandler& handler) {
    if (e.action == Action::Gate) {
        e.entered->open();
        if (!e.release->wait(std::chrono::seconds(10))) {
            mJournal.fail("a gate was not released within 10 s");
        }
        return;
    }
    // Counted before `closing` is read (both seq_cst): the round's end waits for it.
    mActionsInFlight.fetch_add(1, std::memory_order_seq_cst);
    if (mClosing.load(std::memory_order_seq_cst)) {
        mActionsInFlight.fetch_sub(1);
        return;
    }
    mCounts.nested.fetch_add(1, std::memory_order_relaxed);
    const SlotView v = view(e.actionSlot);
    const auto& target = v.handlers[static_cast<size_t>(e.actionHandler)];
    const std::string where = " from onEvent of queue " + std::to_string(handler.model()->slot) +
                              " to queue " + std::to_string(e.actionSlot);
    SeededChooser c(e.serial);
    switch (e.action) {
        case Action::SyncOther:
            note("postSyncAndWait" + where);
            syncPost(c, target, false, 0, "postSyncAndWait" + where);
            break;
        case Action::TimedSyncOther:
            note("postSyncAndWaitFor(" + std::to_string(e.actionTimeoutMs) + ")" + where);
            syncPost(c, target, true, e.actionTimeoutMs, "postSyncAndWaitFor" + where);
            break;
        case Action::DoneSync: {
            note("post(done, sync)" + where);
            auto d = newEvent(target, "post(done, sync)" + where, 1 + c.below(kPlainIds), 0);
            d->done = true;
            const ZORStatus r = target->post(d, true, 0);
            if (r != ZOR_OK && mOptions.known.doneSync) {
                mCounts.knownTrips.fetch_add(1);
            } else {
                expect(r == ZOR_OK, "post(event with done set, true, 0)" + where, r);
            }
            settle(d, r, r == ZOR_OK);
            break;
        }
        case Action::StopStart:
            if (v.queue != handler.attached()) {
                note("stop+start" + where);
                stopStart(v);
            }
            break;
        case Action::DestroyQueue:
            note("destroy queue" + where);
            replaceQueue(e.actionSlot,
                         ("onEvent of queue " + std::to_string(handler.model()->slot)).c_str());
            break;
        case Action::Drain:
            note("drain(" + std::to_string(e.actionTimeoutMs) + ")" + where);
            checkedDrain(target, e.actionTimeoutMs, "drain" + where);
            break;
        case Action::Take:
            note("takeAllEvents" + where);
            take(target, true, 0);
            break;
        case Action::Remove:
            note("removeEvents" + where);
            removeId(target, 1 + c.below(kPlainIds));
            break;
        case Action::Post:
            note("postAsync" + where);
            asyncPost(c, target, false);
            break;
        case Action::SetPriority:
            note("a change of the setting" + where);
            setQueuePriority(c, v);
            break;
        default:
            break;
    }
    mActionsInFlight.fetch_sub(1, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------------------
// Deferred answers

// With some chance, has the onEvent of `e` defer its answer: where the reply goes, how it
// ends and with which status. The statuses leave out ZOR_IN_PROGRESS and ZOR_CANCELED,
// which a poster also returns when it gave up or its reply was dropped: an answer that
// returned ZOR_OK then proves exactly what the poster got.
inline void World::chooseReply(Chooser& c, RandomEvent& e) {
    if (!c.chance(30)) {
        return;
    }
    static constexpr ZORStatus kStatuses[] = {ZOR_OK,         ZOR_OK,        ZOR_BAD_VALUE,
                                              ZOR_FAILURE,    ZOR_TIMED_OUT, ZOR_WOULD_BLOCK,
                                              ZOR_WRONG_STATE};
    e.replyPlan = c.chance(30) ? ReplyPlan::Inside : ReplyPlan::Held;
    const uint32_t end = c.below(10);
    e.replyEnd = end < 5   ? ReplyEnd::Answer
                 : end < 7 ? ReplyEnd::MoveThenAnswer
                 : end < 9 ? ReplyEnd::Destroy
                           : ReplyEnd::MoveOver;
    e.replyStatus = kStatuses[c.below(sizeof(kStatuses) / sizeof(kStatuses[0]))];
    e.replyDelayUs = c.below(6000);
    e.replyTwice = c.chance(30);
    e.replyStrayed = c.chance(20);
}

// Inside onEvent of `event`: defers its answer as its poster chose.
inline void World::deferIn(RandomHandler& handler, const std::shared_ptr<Event>& event) {
    auto* e = static_cast<RandomEvent*>(event.get());
    SyncReply reply = handler.deferReply(event);
    if (!e->sync) {
        // Nobody waits for an asynchronous event, nor for one posted with `done` set.
        if (reply.waiting() || reply.answer(ZOR_OK) != ZOR_CANNOT_DO) {
            fail(*e, "deferReply() gave a reply that answers, for an event nobody waits for");
        }
        return;
    }
    if (!reply.waiting()) {
        return;  // not deferred (memory short): answered as onEvent returns
    }
    // Before any answer: the poster may return at once, and judges by it.
    e->deferred = true;
    mCounts.deferred.fetch_add(1, std::memory_order_relaxed);
    if (e->replyStrayed) {
        SyncReply twice = handler.deferReply(event);
        SyncReply other = handler.deferReply(std::make_shared<Event>());
        if (twice.waiting() || twice.answer(ZOR_OK) != ZOR_CANNOT_DO) {
            fail(*e, "a second deferReply() of one delivery gave a reply that answers");
        }
        if (other.waiting() || other.answer(ZOR_OK) != ZOR_CANNOT_DO) {
            fail(*e, "deferReply() of an event not being delivered gave a reply that answers");
        }
    }
    if (e->replyPlan == ReplyPlan::Inside) {
        endReply(*e, reply, true);
        return;
    }
    HeldReply held;
    held.event = std::static_pointer_cast<RandomEvent>(event);
    held.reply = std::move(reply);
    held.dueUs = nowUs() + e->replyDelayUs;
    std::lock_guard<std::mutex> lock(mRepliesMutex);
    mReplies.push_back(std::move(held));
}

// Answers or drops `reply` of `e` as its poster chose; `inside`: before onEvent returned.
inline void World::endReply(RandomEvent& e, SyncReply& reply, bool inside) {
    ZORStatus answered = kNoResult;
    SyncReply moved;
    SyncReply* answering = &reply;
    switch (e.replyEnd) {
        case ReplyEnd::MoveThenAnswer:
            moved = std::move(reply);
            if (reply.waiting()) {
                fail(e, "a reply moved from still waits");
            }
            answering = &moved;
            [[fallthrough]];
        case ReplyEnd::Answer:
            answered = answering->answer(e.replyStatus);
            if (e.replyTwice && answering->answer(e.replyStatus) != ZOR_CANNOT_DO) {
                fail(e, "a reply answered twice did not refuse the second answer");
            }
            break;
        case ReplyEnd::Destroy: {
            SyncReply dropped(std::move(reply));
            break;  // destroyed here, unanswered
        }
        case ReplyEnd::MoveOver:
            reply = SyncReply();
            break;
    }
    e.answered = answered;
    e.replyEnded = true;
    if (answered == ZOR_OK) {
        mCounts.answeredOk.fetch_add(1, std::memory_order_relaxed);
    }
    if (inside && answered != kNoResult && answered != ZOR_OK) {
        fail(e, "answered before its onEvent returned, yet answer() returned " +
                    std::to_string(answered));
    }
}

// Ends the held reply at `pick` modulo their number, if any. Any thread.
inline void World::endOneHeldReply(uint64_t pick) {
    HeldReply held;
    {
        std::lock_guard<std::mutex> lock(mRepliesMutex);
        if (mReplies.empty()) {
            return;
        }
        const size_t at = static_cast<size_t>(pick % mReplies.size());
        held = std::move(mReplies[at]);
        mReplies[at] = std::move(mReplies.back());
        mReplies.pop_back();
    }
    endReply(*held.event, held.reply, false);
}

// Ends every held reply due by `dueByUs`. Any thread.
inline void World::endHeldReplies(int64_t dueByUs) {
    std::vector<HeldReply> due;
    {
        std::lock_guard<std::mutex> lock(mRepliesMutex);
        for (size_t i = 0; i < mReplies.size();) {
            if (mReplies[i].dueUs <= dueByUs) {
                due.push_back(std::move(mReplies[i]));
                mReplies[i] = std::move(mReplies.back());
                mReplies.pop_back();
            } else {
                ++i;
            }
        }
    }
    for (HeldReply& held : due) {
        endReply(*held.event, held.reply, false);
    }
}

// The answering thread: ends held replies once they are due, looking every millisecond.
inline void World::answerHeldReplies() {
    std::unique_lock<std::mutex> lock(mRepliesMutex);
    while (!mAnswererStop) {
        mRepliesCond.wait_for(lock, std::chrono::milliseconds(1));
        lock.unlock();
        endHeldReplies(nowUs());
        lock.lock();
    }
}

inline void World::stopAnswerer() {
    {
        std::lock_guard<std::mutex> lock(mRepliesMutex);
        mAnswererStop = true;
        mRepliesCond.notify_all();
    }
    if (mAnswerer.joinable()) {
        mAnswerer.join();
    }
}

// After the round: what the poster of a deferred event got, against its reply's end.
inline void World::checkDeferred(RandomEvent& e) {
    const ZORStatus result = e.result.load();
    const ZORStatus answered = e.answered.load();
    if (!e.replyEnded.load()) {
        fail(e, "its deferred reply was neither answered nor dropped by the round's end");
        return;
    }
    if (answered == ZOR_OK) {
        if (result != e.replyStatus) {
            fail(e, "answer(" + std::to_string(e.replyStatus) +
                        ") returned OK, but its poster returned " + std::to_string(result));
        }
        if (!e.done) {
            fail(e, "answered, yet `done` is not set");
        }
        return;
    }
    if (answered != kNoResult && answered != ZOR_CANNOT_DO) {
        fail(e, "answer() returned " + std::to_string(answered));
    }
    if (e.done) {
        fail(e, "`done` set, though its reply reached nobody");
    }
    const std::string end = answered == kNoResult ? "dropped" : "answered too late (95)";
    if (result == ZOR_IN_PROGRESS) {
        if (!e.timed) {
            fail(e, "an untimed poster returned IN_PROGRESS; its reply was " + end);
        }
        mCounts.givenUp.fetch_add(1, std::memory_order_relaxed);
    } else if (result == ZOR_CANCELED) {
        if (answered == ZOR_CANNOT_DO && !e.model->queue->destroyed.load()) {
            fail(e,
                 "its poster returned CANCELED and its answer found nobody, while its "
                 "queue lives");
        }
    } else {
        fail(e, "its poster returned " + std::to_string(result) + "; its reply was " + end);
    }
}

// Holds queue `v`'s loop inside the delivery of a gate event, for the caller to release
// (gateEvent->release->open(), then v.gateBusy back to false): the gate event, or null
// when another hold has the gate, or the loop did not reach it in time (a stopped or
// busy queue; the gate then lets it pass whenever it comes).
inline std::shared_ptr<RandomEvent> World::holdLoop(const SlotView& v) {
    if (v.gateBusy->exchange(true)) {
        return nullptr;
    }
    auto gateEvent = newEvent(v.gate, "gate", 1, INT32_MAX);
    gateEvent->action = Action::Gate;
    gateEvent->entered = std::make_shared<Latch>();
    gateEvent->release = std::make_shared<Latch>();
    const ZORStatus posted = v.gate->postAsync(gateEvent);
    expect(posted == ZOR_OK, "postAsync of a gate", posted);
    settle(gateEvent, posted, posted == ZOR_OK);
    if (posted != ZOR_OK || !gateEvent->entered->wait(std::chrono::milliseconds(200))) {
        gateEvent->release->open();
        v.gateBusy->store(false);
        return nullptr;
    }
    return gateEvent;
}

// The counts of a handler that nobody else knows, on a queue whose loop is held at a gate:
// nothing of it is delivered or claimed from its ring meanwhile, and nobody else takes.
inline void World::countPending(Chooser& c, const SlotView& v) {
    const std::shared_ptr<RandomEvent> gateEvent = holdLoop(v);
    if (gateEvent == nullptr) {
        return;
    }
    auto model = std::make_shared<HandlerModel>(mNextUid.fetch_add(1), v.index, v.model, true);
    auto h = std::make_shared<RandomHandler>(*this, model);
    if (h->pendingCount() != 0 || h->hasPending(1)) {
        mJournal.fail("a handler not attached counts something pending");
    }
    const ZORStatus attached = h->attach(v.queue);
    expect(attached == ZOR_OK, "attach", attached);
    std::unique_ptr<RealtimePoster> poster = h->makeRealtimePoster(8);
    std::map<uint32_t, size_t> pending;
    size_t expected = 0;
    const int n = 1 + static_cast<int>(c.below(8));
    for (int i = 0; i < n; ++i) {
        const uint32_t kind = c.below(5);
        const uint32_t id = kind == 4 ? kCountedUniqueId : 1 + c.below(kPlainIds);
        auto e = newEvent(h, "a post counted", id, choosePriority(c));
        ZORStatus r = kNoResult;
        if (kind == 0) {
            r = h->postAsync(e);
        } else if (kind == 1) {
            e->how = "postAsyncDelayed(60000), counted";
            r = h->postAsyncDelayed(e, 60000);
        } else if (kind == 2) {
            e->how = "postAt(+60 s), counted";
            r = h->postAt(e, OS::MonotonicTimeUs() + 60'000'000);
        } else if (kind == 3 && poster != nullptr) {
            e->how = "poster.post, counted";
            e->poster = 1;
            r = poster->post(e);
        } else {
            e->how = "a unique postAsync, counted";
            r = h->postAsync(e);
        }
        // A unique post while one of its id is pending is dropped: handed over, not pending.
        const bool dropped = e->unique && pending[id] > 0;
        settle(e, r, r == ZOR_OK);
        if (r == ZOR_OK && !dropped) {
            ++pending[id];
            ++expected;
        }
    }
    mCounts.counted.fetch_add(1, std::memory_order_relaxed);
    const size_t counted = h->pendingCount();
    if (counted != expected) {
        mJournal.fail("pendingCount() of a held handler answered " + std::to_string(counted) +
                      " for its " + std::to_string(expected) + " pending events");
    }
    for (uint32_t id : {1u, 2u, 3u, 4u, 5u, kCountedUniqueId}) {
        if (h->hasPending(id) != (pending[id] > 0)) {
            mJournal.fail("hasPending(" + std::to_string(id) + ") of a held handler answered " +
                          (pending[id] > 0 ? "false" : "true"));
        }
    }
    const size_t taken = take(h, true, 0);
    if (taken != expected) {
        mJournal.fail("takeAllEvents() of a held handler took " + std::to_string(taken) +
                      " of its " + std::to_string(expected) + " pending events");
    }
    if (h->pendingCount() != 0 || h->hasPending(1) || h->hasPending(kCountedUniqueId)) {
        mJournal.fail("a held handler counts something pending after takeAllEvents()");
    }
    note("counts of a held handler on queue " + std::to_string(v.model->uid) + ": " +
         std::to_string(expected) + " pending");
    gateEvent->release->open();
    v.gateBusy->store(false);
    model->destroyed = true;
}

inline size_t World::take(const std::shared_ptr<RandomHandler>& h, bool all, uint32_t id) {
    std::vector<std::shared_ptr<Event>> out;
    const size_t n = all ? h->takeAllEvents(out) : h->takeEvents(id, out);
    if (n != out.size()) {
        mJournal.fail("a take answered " + std::to_string(n) + " and handed back " +
                      std::to_string(out.size()));
    }
    const RandomEvent* previous = nullptr;
    for (const auto& event : out) {
        auto* e = static_cast<RandomEvent*>(event.get());
        if (e->model != h->model()) {
            fail(*e, "handed back by a take of handler " + std::to_string(h->model()->uid));
        }
        if (!all && e->id != id) {
            fail(*e, "handed back by takeEvents(" + std::to_string(id) + ")");
        }
        int open = kOpen;
        if (!e->fate.compare_exchange_strong(open, kTaken)) {
            fail(*e, open == kTaken ? "handed back twice" : "handed back after its delivery");
        }
        // A take that had removed it before a drain answered may mark it only after the
        // drain's check: being handed back says nothing about the drain.
        if (previous != nullptr) {
            if (e->priority > previous->priority) {
                fail(*e, "handed back after event #" + std::to_string(previous->serial) +
                             " of lower priority");
            } else if (e->priority == previous->priority && e->poster == 0 &&
                       previous->poster == 0 && e->postingThread == previous->postingThread &&
                       e->serial < previous->serial) {
                fail(*e, "handed back after event #" + std::to_string(previous->serial) +
                             ", posted after it by the same thread");
            }
        }
        previous = e;
        mCounts.taken.fetch_add(1, std::memory_order_relaxed);
    }
    return out.size();
}

inline void World::removeId(const std::shared_ptr<RandomHandler>& h, uint32_t id) {
    const size_t n = h->removeEvents(id);
    mCounts.removed.fetch_add(n, std::memory_order_relaxed);
    HandlerModel& m = *h->model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.removed[id] += n;
}

inline ZORStatus World::checkedDrain(const std::shared_ptr<RandomHandler>& h, uint32_t timeoutMs,
                                     const std::string& how) {
    HandlerModel& m = *h->model();
    std::vector<std::shared_ptr<RandomEvent>> before;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        auto ended = [](const std::shared_ptr<RandomEvent>& e) {
            return e->finished.load() || e->fate.load() == kTaken || e->drainedOver.load();
        };
        m.outstanding.erase(std::remove_if(m.outstanding.begin(), m.outstanding.end(), ended),
                            m.outstanding.end());
        before = m.outstanding;
    }
    const int64_t began = nowUs();
    const ZORStatus r = h->drain(timeoutMs);
    checkBound(began, timeoutMs, how);
    if (onQueueThread()) {
        expect(r == ZOR_OK || r == ZOR_TIMED_OUT || r == ZOR_FAILURE, how, r);
    } else {
        expect(r == ZOR_OK || r == ZOR_TIMED_OUT, how, r);
    }
    if (r != ZOR_OK) {
        return r;
    }
    mCounts.drainsOk.fetch_add(1, std::memory_order_relaxed);
    for (const auto& e : before) {
        if (e->started.load()) {
            if (!e->finished.load()) {
                fail(*e, "its onEvent still ran when " + how + " answered OK");
            }
        } else if (e->fate.load() != kTaken) {
            e->drainedOver = true;
            // Taken meanwhile by another thread, after the drain's answer: pending then.
            if (e->started.load()) {
                fail(*e, "delivered after " + how + " answered OK");
            }
        }
    }
    return r;
}

inline void World::stopStart(const SlotView& v) {
    const ZORStatus stopped = v.queue->stop();
    if (onQueueThread()) {
        // A stop from another queue's thread may be refused as closing a wait cycle.
        expect(stopped == ZOR_OK || stopped == ZOR_FAILURE, "stop", stopped);
        if (stopped == ZOR_FAILURE) {
            // A stop from another thread finishes it (repair()).
            std::lock_guard<std::mutex> lock(mRefusedStopsMutex);
            mRefusedStops.push_back(v.queue);
        }
    } else {
        expect(stopped == ZOR_OK, "stop", stopped);
    }
    const ZORStatus started = v.queue->start();
    expect(started == ZOR_OK || started == ZOR_WRONG_STATE, "start", started);
}

inline void World::foreignPost(Chooser& c, const SlotView& from, const SlotView& to) {
    const auto& h = to.handlers[c.below(2)];
    const bool sync = c.chance(30);
    auto e = newEvent(h, std::string("postEvent through another queue") + (sync ? ", sync" : ""),
                      1 + c.below(kPlainIds), choosePriority(c));
    e->sync = sync;
    chooseReply(c, *e);
    std::shared_ptr<EventHandler> base = h;
    const ZORStatus r = from.queue->postEvent(e, base, sync, sync ? 0 : c.below(3));
    if (e->deferred.load()) {
        settle(e, r, true);  // judged with its reply's end
        return;
    }
    if (from.queue == to.queue) {
        expect(r == ZOR_OK || (sync && r == ZOR_CANCELED), e->how, r);
        settle(e, r, r == ZOR_OK || r == ZOR_CANCELED);
        return;
    }
    // Either delivered to its handler on its own queue's thread, or refused.
    expect(r == ZOR_OK || (sync && r == ZOR_CANCELED) || r == ZOR_FAILURE || r == ZOR_BAD_VALUE ||
               r == ZOR_CANNOT_DO,
           e->how, r);
    settle(e, r, r == ZOR_OK || (sync && r == ZOR_CANCELED));
}

inline std::shared_ptr<RandomEvent> World::actionEvent(Chooser& c,
                                                       const std::shared_ptr<RandomHandler>& h) {
    auto e = newEvent(h, "postAsync with an action", 1 + c.below(kPlainIds), choosePriority(c));
    e->actionSlot = static_cast<int>(c.below(static_cast<uint32_t>(mOptions.queues)));
    e->actionHandler = static_cast<int>(c.below(2));
    e->actionTimeoutMs = c.below(6);
    const uint32_t dice = c.below(100);
    e->action = dice < 22   ? Action::SyncOther
                : dice < 34 ? Action::TimedSyncOther
                : dice < 44 ? Action::DoneSync
                : dice < 58 ? Action::StopStart
                : dice < 64 ? Action::DestroyQueue
                : dice < 72 ? Action::Drain
                : dice < 80 ? Action::Take
                : dice < 88 ? Action::Remove
                : dice < 94 ? Action::SetPriority
                            : Action::Post;
    if (mOptions.known.stopCycle &&
        (e->action == Action::StopStart || e->action == Action::DestroyQueue)) {
        e->action = Action::Post;
    }
    if (mOptions.known.loanLowered && e->action == Action::SetPriority) {
        e->action = Action::Post;
    }
    if (mOptions.known.doneSync && e->action == Action::DoneSync) {
        e->action = Action::Post;
    }
    if (e->action == Action::TimedSyncOther && e->actionTimeoutMs == 0) {
        e->actionTimeoutMs = 1;
    }
    e->how = "postAsync with an action " + std::to_string(static_cast<int>(e->action)) +
             " on queue " + std::to_string(e->actionSlot);
    return e;
}

inline void World::hold(Chooser& c, const SlotView& v, std::vector<PosterRecord>& posters) {
    const std::shared_ptr<RandomEvent> gateEvent = holdLoop(v);
    if (gateEvent == nullptr) {
        return;
    }
    mCounts.holds.fetch_add(1, std::memory_order_relaxed);
    auto record = std::make_shared<HoldRecord>();
    uint32_t seq = 0;
    // The hold's poster, used by this thread and by the helper in between.
    PosterRecord* poster = posterFor(c, posters, v.handlers[0], c.chance(30));
    auto postSome = [&](Chooser& chooser, int n) {
        for (int i = 0; i < n; ++i) {
            if (poster != nullptr && chooser.chance(35)) {
                ringPost(chooser, *poster, record, seq);
                continue;
            }
            const auto& h = v.handlers[chooser.below(2)];
            auto e = asyncPost(chooser, h, true);
            if (e != nullptr && e->how.rfind("post(done", 0) != 0) {
                addToHold(record, e, seq);
            }
        }
    };
    postSome(c, 1 + static_cast<int>(c.below(5)));
    if (c.chance(50)) {
        SeededChooser helperChoices(c.below(1u << 30));
        const int worker = tlWorker;
        std::thread helper([&, worker] {
            tlThread = nextThreadNumber();
            tlTrace = worker;
            tlWorker = worker;
            postSome(helperChoices, 1 + static_cast<int>(helperChoices.below(4)));
        });
        helper.join();
    }
    postSome(c, static_cast<int>(c.below(5)));
    note("hold on queue " + std::to_string(v.model->uid) + ": " + std::to_string(seq) +
         " posts, then released");
    gateEvent->release->open();
    v.gateBusy->store(false);
    std::lock_guard<std::mutex> lock(mEventsMutex);
    mHolds.push_back(record);
}

inline void World::probe(Chooser& c, const SlotView& v, std::vector<PosterRecord>& posters) {
    PosterRecord* p = posterFor(c, posters, v.handlers[0], true);
    if (p == nullptr) {
        return;
    }
    auto e = newEvent(v.handlers[0], "poster.post of a room probe", 1, choosePriority(c));
    e->action = Action::Gate;
    e->entered = std::make_shared<Latch>();
    e->release = std::make_shared<Latch>();
    uint32_t seq = 0;
    ringPost(c, *p, nullptr, seq, e);
    if (e->result.load() != ZOR_OK || !e->entered->wait(std::chrono::milliseconds(200))) {
        e->release->open();
        return;
    }
    mCounts.probes.fetch_add(1, std::memory_order_relaxed);
    // Its event is taken in and runs: the poster has its whole room again.
    const size_t capacity = p->poster->capacity();
    for (size_t i = 0; i < capacity; ++i) {
        ringPost(c, *p, nullptr, seq);
    }
    note("room probe: " + std::to_string(capacity) + " posts while its first event ran");
    e->release->open();
}

// A drain that a timed-out synchronous post ends, with a real-time post made meanwhile.
// The loop is held at a gate, and a handler that nobody else knows has exactly two
// events: S, a timed synchronous post seen pending before the drain D begins, and R, a
// real-time post made after D was started and before S's time ran out (measured on the
// monotonic clock). S is withdrawn at the earliest when its time has run out, so R's post
// returned before S left; D, which counted S, cannot answer OK before S left, so R was
// pending whenever D may answer, until its delivery after the gate opens. D answering OK
// before R's onEvent began is therefore a broken drain. Inconclusive (and not judged)
// when the machine was too slow for R to come before S's time ran out.
inline void World::drainAroundWithdrawal(const SlotView& v) {
    if (mOptions.known.drainRing) {
        return;
    }
    const std::shared_ptr<RandomEvent> gateEvent = holdLoop(v);
    if (gateEvent == nullptr) {
        return;
    }
    auto h = makeHandler(v.handlers[0]->model()->slot, v.model, v.queue, true);
    std::unique_ptr<RealtimePoster> poster = h->makeRealtimePoster(4);
    constexpr uint32_t kTimeoutMs = 30;
    auto s = newEvent(h, "postSyncAndWaitFor(30) around a drain", 1, 0);
    s->sync = true;
    auto r = newEvent(h, "poster.post around a drain", 2, 0);
    std::atomic<int64_t> sBeganUs{0};
    std::atomic<ZORStatus> sResult{kNoResult};
    const int worker = tlWorker;
    std::thread timed([&, worker] {
        tlWorker = worker;
        tlTrace = worker;
        sBeganUs = static_cast<int64_t>(OS::MonotonicTimeUs());
        sResult = h->postSyncAndWaitFor(s, kTimeoutMs);
    });
    // S is pending once a look finds something of the handler (nothing else has any).
    bool sPending = false;
    const int64_t lookUntil = nowUs() + 20000;
    while (!sPending && sResult.load() == kNoResult && nowUs() < lookUntil) {
        sPending = h->drain(0) == ZOR_TIMED_OUT;
    }
    std::atomic<ZORStatus> dResult{kNoResult};
    std::atomic<bool> rStartedAtAnswer{false};
    std::thread drainer;
    int64_t rPostedUs = 0;
    ZORStatus rResult = kNoResult;
    if (sPending) {
        std::atomic<bool> draining{false};
        drainer = std::thread([&, worker] {
            tlWorker = worker;
            tlTrace = worker;
            draining = true;
            dResult = h->drain(5000);
            rStartedAtAnswer = r->started.load() || r->fate.load() == kTaken;
        });
        // The fault shows only when R comes after D has counted: this pause widens that
        // window; the verdict does not depend on it.
        while (!draining.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        r->poster = 1;
        rResult = poster != nullptr ? poster->post(r) : kNoResult;
        rPostedUs = static_cast<int64_t>(OS::MonotonicTimeUs());
    }
    timed.join();
    gateEvent->release->open();
    v.gateBusy->store(false);
    if (drainer.joinable()) {
        drainer.join();
    }
    settle(s, sResult.load(), sResult.load() == ZOR_OK || sResult.load() == ZOR_CANCELED);
    if (rResult != kNoResult) {
        settle(r, rResult, rResult == ZOR_OK);
    }
    const bool conclusive = sPending && rResult == ZOR_OK && sResult.load() == ZOR_TIMED_OUT &&
                            rPostedUs < sBeganUs.load() + kTimeoutMs * 1000;
    note("drain around a withdrawal on queue " + std::to_string(v.model->uid) + ": drain " +
         std::to_string(dResult.load()) + ", timed post " + std::to_string(sResult.load()) +
         (conclusive ? "" : ", inconclusive"));
    mCounts.conclusive.fetch_add(conclusive ? 1 : 0, std::memory_order_relaxed);
    if (conclusive && dResult.load() == ZOR_OK && !rStartedAtAnswer.load()) {
        fail(*r,
             "pending when drain() answered OK: the drain ended as a timed-out "
             "synchronous post of its handler was withdrawn, after this real-time post");
    }
    mCounts.probes.fetch_add(1, std::memory_order_relaxed);
    h->model()->destroyed = true;
}

// A synchronous post from this thread raised to SCHED_FIFO (skipped where the process
// may not); the thread is back to normal scheduling afterwards.
inline void World::fifoSyncPost(Chooser& c, const std::shared_ptr<RandomHandler>& h) {
    const int priority = 1 + static_cast<int>(c.below(30));
    const uint32_t delayMs = c.below(6);
    sched_param fifo{};
    fifo.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
        return;
    }
    auto e = newEvent(
        h, "post(sync, " + std::to_string(delayMs) + ") at SCHED_FIFO " + std::to_string(priority),
        1 + c.below(kPlainIds), choosePriority(c));
    e->sync = true;
    e->lenderFifo = priority;
    e->lentTo = h->attached()->getThreadId();
    chooseReply(c, *e);
    const ZORStatus r = h->post(e, true, delayMs);
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    if (e->deferred.load()) {
        settle(e, r, true);  // judged with its reply's end
        return;
    }
    expect(r == ZOR_OK || r == ZOR_CANCELED, e->how, r);
    if (r == ZOR_OK && !e->finished.load()) {
        fail(*e, "answered OK before its onEvent returned");
    }
    settle(e, r, r == ZOR_OK || r == ZOR_CANCELED);
}

// Changes a queue's own setting: SCHED_FIFO 1..30, normal scheduling, or a nice value.
inline void World::setQueuePriority(Chooser& c, const SlotView& v) {
    if (mOptions.known.loanLowered) {
        return;
    }
    ZORStatus r = kNoResult;
    std::string how;
    if (c.chance(60)) {
        const uint32_t fifo = c.chance(40) ? 0 : 1 + c.below(30);
        how = "setRealtimePriority(" + std::to_string(fifo) + ")";
        r = v.queue->setRealtimePriority(fifo);
    } else {
        const int32_t nice = static_cast<int32_t>(c.below(11)) - 5;
        how = "setThreadPriority(" + std::to_string(nice) + ")";
        r = v.queue->setThreadPriority(nice);
    }
    expect(r == ZOR_OK || r == ZOR_REFUSED, how, r);
    note(how);
}

inline void World::runOperation(Chooser& c, std::vector<PosterRecord>& posters) {
    const int s = static_cast<int>(c.below(static_cast<uint32_t>(mOptions.queues)));
    const SlotView v = view(s);
    if (v.queue == nullptr) {
        return;
    }
    const auto& h = v.handlers[c.below(2)];
    // One operation in 16 is about priorities: a synchronous post at SCHED_FIFO, or a
    // change of a queue's own setting, about as often.
    const uint32_t dice = c.chance(6) ? 970 + c.below(30) : c.below(970);
    static constexpr struct {
        uint32_t below;
        const char* name;
    } kNames[] = {{280, "an asynchronous post"},
                  {300, "a deferred reply ended by a worker"},
                  {360, "postSyncAndWait"},
                  {430, "postSyncAndWaitFor"},
                  {540, "poster posts"},
                  {560, "a poster's destruction"},
                  {600, "a take"},
                  {640, "removeEvents"},
                  {700, "drain"},
                  {725, "stop+start"},
                  {745, "a handler's destruction"},
                  {755, "a queue's destruction"},
                  {835, "a post with an action"},
                  {875, "a hold"},
                  {890, "counts of a held handler"},
                  {930, "a room probe"},
                  {945, "a drain around a withdrawal"},
                  {960, "postEvent through another queue"},
                  {970, "dump"},
                  {985, "a synchronous post at SCHED_FIFO"},
                  {1000, "a change of a queue's setting"}};
    for (const auto& kind : kNames) {
        if (dice < kind.below) {
            mJournal.begin(tlTrace, kind.name);
            break;
        }
    }
    std::string line;
    if (dice < 280) {
        auto e = asyncPost(c, h, false);
        line = e != nullptr ? e->how : "a refused post";
    } else if (dice < 300) {
        line = "a deferred reply ended";
        endOneHeldReply(c.below(1u << 16));
    } else if (dice < 360) {
        line = "postSyncAndWait";
        syncPost(c, h, false, 0, line);
    } else if (dice < 430) {
        const uint32_t timeoutMs = 1 + c.below(5);
        line = "postSyncAndWaitFor(" + std::to_string(timeoutMs) + ")";
        syncPost(c, h, true, timeoutMs, line);
    } else if (dice < 540) {
        PosterRecord* p = posterFor(c, posters, v.handlers[0], c.chance(10));
        if (p != nullptr) {
            uint32_t seq = 0;
            const int n = 1 + static_cast<int>(c.below(6));
            for (int i = 0; i < n; ++i) {
                ringPost(c, *p, nullptr, seq);
            }
            line = std::to_string(n) + " poster posts, capacity " +
                   std::to_string(p->poster->capacity());
        }
    } else if (dice < 560) {
        if (!posters.empty()) {
            posters.erase(posters.begin() + c.below(static_cast<uint32_t>(posters.size())));
            line = "poster destroyed";
        }
    } else if (dice < 600) {
        const bool all = c.chance(40);
        const uint32_t id = chooseId(c);
        line = all ? "takeAllEvents" : "takeEvents(" + std::to_string(id) + ")";
        take(h, all, id);
    } else if (dice < 640) {
        const uint32_t id = chooseId(c);
        line = "removeEvents(" + std::to_string(id) + ")";
        removeId(h, id);
    } else if (dice < 700) {
        const uint32_t timeoutMs = c.chance(30) ? 0 : 1 + c.below(20);
        line = "drain(" + std::to_string(timeoutMs) + ")";
        note(line + " of queue " + std::to_string(s));
        checkedDrain(h, timeoutMs, line);
    } else if (dice < 725) {
        line = "stop+start";
        stopStart(v);
    } else if (dice < 745) {
        line = "handler destroyed";
        replaceHandler(s, static_cast<int>(c.below(2)));
    } else if (dice < 755) {
        line = "queue destroyed";
        replaceQueue(s, "worker");
    } else if (dice < 835) {
        auto e = actionEvent(c, h);
        line = e->how;
        const ZORStatus r = h->postAsync(e);
        expect(r == ZOR_OK, e->how, r);
        settle(e, r, r == ZOR_OK);
    } else if (dice < 875) {
        line = "hold";
        hold(c, v, posters);
    } else if (dice < 890) {
        line = "counts of a held handler";
        countPending(c, v);
    } else if (dice < 930) {
        line = "room probe";
        probe(c, v, posters);
    } else if (dice < 945) {
        line = "drain around a withdrawal";
        drainAroundWithdrawal(v);
    } else if (dice < 960) {
        if (!mOptions.known.foreignHandler) {
            const int other = static_cast<int>(c.below(static_cast<uint32_t>(mOptions.queues)));
            line = "postEvent through queue " + std::to_string(other);
            foreignPost(c, view(other), v);
        }
    } else if (dice < 970) {
        line = "dump, getPendingCount, pendingCount and hasPending";
        (void)v.queue->getPendingCount();
        (void)v.queue->dump();
        (void)h->pendingCount();
        (void)h->hasPending(chooseId(c));
    } else if (dice < 985) {
        line = "a synchronous post at SCHED_FIFO";
        fifoSyncPost(c, h);
    } else {
        line = "a queue's own setting";
        setQueuePriority(c, v);
    }
    if (!line.empty()) {
        note(line + " (queue " + std::to_string(s) + ")");
    }
    mJournal.begin(tlTrace, "-");
}

inline void World::checkAccounts(HandlerModel& m) {
    std::map<uint32_t, uint64_t> delivered, taken;
    {
        std::lock_guard<std::mutex> lock(mEventsMutex);
        for (const auto& e : mEvents) {
            if (e->model.get() == &m) {
                const int fate = e->fate.load();
                delivered[e->id] += fate == kDelivered ? 1 : 0;
                taken[e->id] += fate == kTaken ? 1 : 0;
            }
        }
    }
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const auto& [id, posted] : m.posted) {
        const uint64_t ended = delivered[id] + taken[id] + m.removed[id];
        const bool ok = id >= kFirstUniqueId ? ended <= posted : ended == posted;
        if (!ok) {
            mJournal.fail("handler " + std::to_string(m.uid) + ", id " + std::to_string(id) + ": " +
                          std::to_string(posted) + " handed over, but " +
                          std::to_string(delivered[id]) + " delivered, " +
                          std::to_string(taken[id]) + " taken and " +
                          std::to_string(m.removed[id]) + " removed after the final drain");
        }
    }
}

inline void World::checkHoldOrder(HoldRecord& hold) {
    std::lock_guard<std::mutex> lock(hold.mutex);
    const auto& events = hold.events;
    for (size_t i = 0; i < events.size(); ++i) {
        const RandomEvent& x = *events[i];
        if (x.fate.load() != kDelivered) {
            continue;
        }
        for (size_t j = i + 1; j < events.size(); ++j) {
            const RandomEvent& y = *events[j];  // posted after x
            if (y.fate.load() != kDelivered || y.model->queue != x.model->queue) {
                continue;
            }
            const bool sameClass = x.poster == y.poster;
            bool yFirst = false;
            bool xFirst = false;
            if (y.priority > x.priority) {
                yFirst = true;
            } else if (x.priority > y.priority || sameClass) {
                xFirst = true;
            }
            const bool yCameFirst = y.deliveryIndex.load() < x.deliveryIndex.load();
            if ((yFirst && !yCameFirst) || (xFirst && yCameFirst)) {
                fail(y, "delivered " + std::string(yCameFirst ? "before" : "after") + " event #" +
                            std::to_string(x.serial) + " (priority " + std::to_string(x.priority) +
                            ", " + x.how + ") that was pending and due with it, posted before it");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// A round

// Builds a world, runs `options.workers` workers with the given choosers, ends it and
// checks it; a watchdog aborts the process when a call hangs. Returns the failures.
inline std::vector<std::string> runRound(const Options& options,
                                         std::vector<std::unique_ptr<Chooser>>& choosers,
                                         Counts& counts) {
    Journal journal(options.seed, options.abortOnFailure);
    std::atomic<bool> over{false};
    std::unique_ptr<World> world = std::make_unique<World>(options, journal, counts);
    World* const watched = world.get();
    std::mutex watchMutex;
    std::condition_variable watchCond;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(watchMutex);
        while (!over.load()) {
            watchCond.wait_for(lock, std::chrono::milliseconds(100));
            if (over.load()) {
                break;
            }
            if (!over.load() &&
                watched->longestBusyUs(nowUs()) > options.hangAfter.count() * 1000) {
                fprintf(stderr, "random ops: seed %llu: a call has not returned for %lld ms\n",
                        static_cast<unsigned long long>(options.seed),
                        static_cast<long long>(options.hangAfter.count()));
                journal.print();
                abort();
            }
        }
    });
    // Not the watchdog's work: a stop may block.
    std::thread repairer([&] {
        std::unique_lock<std::mutex> lock(watchMutex);
        while (!over.load()) {
            watchCond.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            watched->repair();
            lock.lock();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < options.workers; ++w) {
        workers.emplace_back([&, w] { world->runWorker(w, *choosers[static_cast<size_t>(w)]); });
    }
    for (auto& t : workers) {
        t.join();
    }
    world->finish();
    world->checkEvents();
    world->tearDown();
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        over = true;
        watchCond.notify_all();
    }
    watchdog.join();
    repairer.join();
    world.reset();
    return journal.failures();
}

}  // namespace zoraudio::test::random_ops
