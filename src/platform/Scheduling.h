// Thread priorities through the kernel: the calling thread's kernel id, the
// setting an owner asks for its thread, and applying it to a thread by its kernel
// id, so that it works while that thread is busy. ThreadPriority puts these
// together for an object that owns one thread at a time (a managed thread, an
// event queue): it remembers the setting, applies it on the new thread before
// its body begins, and at once to the running thread. A thread that waits for that
// thread (a synchronous poster of a queue) lends it its scheduling through a
// PriorityLoan for as long as it waits; the thread runs at the highest of its own and
// those lent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::platform {

inline constexpr int32_t kMinNice = -20;
inline constexpr int32_t kMaxNice = 19;
inline constexpr uint32_t kMaxFifoPriority = 99;

// The calling thread's kernel id (gettid). Any thread; never blocks.
pid_t currentTid();

// A short text for a message, held in the object itself: making one never allocates,
// so that a refusal is reported without the risk of running out of memory.
struct ShortText {
    static constexpr size_t kBytes = 128;
    char chars[kBytes] = {};
    const char* c_str() const { return chars; }
};

// What an owner asked for its thread. Empty, the thread keeps what it inherited
// from the thread that created it.
struct SchedSetting {
    enum class Policy : uint8_t {
        kInherited,  // no setRealtimePriority() yet: the policy is left alone
        kNormal,     // SCHED_OTHER at `nice` (0 when none was set)
        kFifo,       // SCHED_FIFO at `fifoPriority`
    };

    Policy policy = Policy::kInherited;
    uint32_t fifoPriority = 0;    // 1..99 when policy is kFifo, else 0
    std::optional<int32_t> nice;  // -20..19; kept while FIFO, for the way back to normal

    // "nice -16", "FIFO priority 2", "normal scheduling at nice 0": for messages.
    static ShortText describeNice(int32_t nice);
    static ShortText describeRealtime(uint32_t fifoPriority, int32_t niceForNormal);
};

// The system calls below act on one thread, `tid`, of this process and return 0 or
// the errno of the refusal; a refused call changes nothing. Any thread; never block.

// setpriority(PRIO_PROCESS, tid, nice): on Linux the nice value of that one thread.
// A thread under SCHED_FIFO keeps its policy; the value counts once it is back to
// normal scheduling.
int applyNice(pid_t tid, int32_t nice);
// sched_setscheduler(tid, SCHED_FIFO) at `fifoPriority` (1..99).
int applyFifo(pid_t tid, uint32_t fifoPriority);
// Normal scheduling at `nice`: the nice value first, then SCHED_OTHER if the thread
// was real-time (FIFO or round-robin). If the second step is refused, the thread
// gets its previous nice value back.
int applyNormal(pid_t tid, int32_t nice);

// The system's text for an errno value (thread-safe).
ShortText errorText(int error);

// What a thread has, as the kernel reports it.
struct Scheduling {
    int policy = 0;           // SCHED_OTHER, SCHED_FIFO, ...; -1 when it could not be read
    uint32_t rtPriority = 0;  // 1..99 under SCHED_FIFO and SCHED_RR, else 0
    int32_t nice = 0;         // -20..19; counts under the normal policies only

    bool operator==(const Scheduling& other) const {
        return policy == other.policy && rtPriority == other.rtPriority && nice == other.nice;
    }
    bool operator!=(const Scheduling& other) const { return !(*this == other); }

    // "FIFO priority 3", "nice -5", "policy 5 at nice 0": for messages.
    ShortText describe() const;
};

// Reads thread `tid` of this process (sched_getattr, and getpriority under a
// real-time policy, which that call leaves out). 0 or the errno of the refusal.
// Any thread; never blocks.
int readScheduling(pid_t tid, Scheduling& out);

// Gives thread `tid`, which has `current`, the scheduling `target`: the policy and
// the nice value, each only when it differs, the one that counts under the new policy
// last. Every step is tried; `current` follows those done. 0, or the errno of the
// first refused step. Any thread; never blocks.
int moveScheduling(pid_t tid, Scheduling& current, const Scheduling& target);

class ThreadPriority;

// A waiting thread's loan of its scheduling to the thread of a ThreadPriority, on
// the waiting thread's stack: lend() before the wait, the end as it goes. The thread
// of that ThreadPriority runs at the highest scheduling lent to it while that is
// above its own (see ThreadPriority).
//
// Lifetime: the waiter may outlive the ThreadPriority (its queue destroyed while it
// waits, or just after releasing it). Whoever ends a loan first decides, by one
// read-modify-write of `mState`: the lender claims it (kLent -> kClaimed) and then
// ends it under the priority's lock, counted in ThreadPriority::mLenders until its
// last touch; the ThreadPriority's destructor revokes every unclaimed loan (kLent ->
// kRevoked) and then waits only for the claimed ones, whose lenders wait for nothing
// but its lock. A revoked lender touches nothing of the priority again.
//
// Chains: a lender that is itself the thread of a ThreadPriority (a queue's thread that
// waits on another queue) lends what that thread is to have, its own setting or the
// highest loan made to it (or what the kernel says it has, when that is more, as it
// lends), and its loan follows that as it changes: a loan made to the
// first thread of a chain of waits reaches every thread down the chain, and is given
// back along it. Such a loan is the lender's priority's outgoing loan (at most one: the
// thread waits on one thread at a time), and the thread waits only as a recorded
// synchronous post of one queue's thread on another (event/watch/WaitCycle.h), inside that
// record: the outgoing loans form chains that never loop, as the records do.
// Locking: ThreadPriority::sChainLock, one for the process, is held while an outgoing
// loan is made, ended, revoked, or moved along a chain; under it, the priorities' locks
// are taken one at a time. It is never taken while a priority's lock is held.
class PriorityLoan {
  public:
    PriorityLoan() = default;
    // Ends the loan, unless it was revoked. The lender; blocks only on the priority's
    // lock, for one or two system calls. Inline: a post that lent nothing pays a test.
    ~PriorityLoan() {
        if (mPriority != nullptr) {
            end();
        }
    }
    PriorityLoan(const PriorityLoan&) = delete;
    PriorityLoan& operator=(const PriorityLoan&) = delete;

    // Lends the calling thread's scheduling to the thread of `priority` for as long as
    // this loan stands: recorded whatever it ranks against that thread's own setting and
    // whether that thread runs yet, in force while it is the highest above the own
    // setting. Costs one system call (reading the caller's scheduling) and the
    // priority's lock. Once; the lender only. Blocks only on the priority's lock, for
    // the system call that applies it.
    void lend(ThreadPriority& priority);

  private:
    friend class ThreadPriority;
    void end();

    // The end of a loan whose lender is the thread of `mSource`.
    void endOutgoing();

    enum State : uint32_t { kIdle, kLent, kClaimed, kRevoked };

    // kIdle until linked (under the priority's lock), then decided once; orders in
    // lend(), ~PriorityLoan() and ~ThreadPriority(). An outgoing loan is claimed and
    // revoked only under sChainLock.
    std::atomic<uint32_t> mState{kIdle};
    ThreadPriority* mPriority = nullptr;  // the lender's own: set once lent
    // The priority of the lending thread when that thread has one, else null: set
    // before it is linked; the loan is that priority's outgoing loan.
    ThreadPriority* mSource = nullptr;
    // Set before it is linked; an outgoing loan's is moved under sChainLock and the
    // lent-to priority's lock, and read under that lock.
    int32_t mRank = 0;
    // An outgoing loan's least rank: what the kernel said of the lending thread as it
    // lent, when that was above what the thread was to have; set before it is linked.
    int32_t mFloorRank = INT32_MIN;
    PriorityLoan* mNext = nullptr;  // under the priority's lock while linked
};

// The priority of the one thread of an owner. Messages go to the log under `tag`
// and name the thread by `subject`, e.g. "thread (Producer)" or "queue (DecoderQ)".
//
// Loans: every thread that waits for this one (PriorityLoan) is recorded with its
// scheduling for as long as it waits, also before the thread has entered and across a
// restart. The thread runs at the highest of its own setting and the waiting threads':
// a real-time one as SCHED_FIFO at its priority (SCHED_RR too), a normal one as
// SCHED_OTHER at its nice value. Its own setting is what it has had since it entered,
// changed by setNice() and setRealtime(); it goes back to that as the last loan above it
// ends, and a setting that goes below a waiting thread's gives way to that loan at once.
// A thread that enters takes its own setting and then the loans in force. A loan that
// the system refuses is not made, and the first such refusal is logged as a warning.
class ThreadPriority {
  public:
    ThreadPriority(const char* tag, std::string subject);
    // Revokes the loans of the threads that still wait, then waits until those that
    // have just stopped waiting have ended theirs: they need only this object's lock.
    // The owner's destructor; blocks only for those.
    ~ThreadPriority();

    ThreadPriority(const ThreadPriority&) = delete;
    ThreadPriority& operator=(const ThreadPriority&) = delete;

    // The nice value (-20..19), remembered for every start and applied at once to
    // the running thread. 0 done; 22 outside -20..19; 13 refused by the system. A
    // refused value is logged (13 with the system's reason) and not remembered: the
    // thread and the remembered setting stay as they were.
    // Any thread; never blocks (holds a lock of its own during one system call).
    ZORStatus setNice(int32_t nice) EXCLUDES(mMutex);

    // 1..99: SCHED_FIFO at that priority; 0: back to normal scheduling at the
    // remembered nice value (0 when none was set). Results and rules as setNice;
    // 22 above 99. Any thread; never blocks.
    ZORStatus setRealtime(uint32_t fifoPriority) EXCLUDES(mMutex);

    // On the new thread, before its body: records the calling thread's kernel id and
    // applies the remembered setting. What the system refuses is logged as an error
    // and leaves the thread as it was created; the setting stays remembered for the
    // next start. The new thread only; never blocks.
    void enterThread() EXCLUDES(mMutex);

    // On the thread after its body, before it ends: forgets its kernel id, so that
    // nothing is applied to an id that the system may give to another thread. Does
    // nothing when another thread entered since. The thread itself; never blocks.
    void leaveThread() EXCLUDES(mMutex);

    // The kernel id of the thread between enterThread() and leaveThread(), else 0.
    // Any thread; never blocks.
    pid_t tid() const EXCLUDES(mMutex);

    // When the calling thread is the thread of a ThreadPriority (between its
    // enterThread() and leaveThread()), its own scheduling, without the loans that may
    // raise it now, into `out`, and true; else false. A thread that it creates starts
    // from that (platform::Thread), so that no loan outlives the wait that made it.
    // Any thread; never blocks (takes no lock).
    static bool ownOfCallingThread(Scheduling& out);

  private:
    friend class PriorityLoan;

    // The loan, linked at its rank, and applied at once when the thread runs and it is
    // the highest above the own setting. False when the system refused it (the first
    // refusal logged); then nothing changed. `chained` tells whether this thread has an
    // outgoing loan, which must then follow (followChainLocked()).
    bool addLoan(PriorityLoan& loan, bool& chained) EXCLUDES(mMutex);
    // A claimed loan unlinked, the thread moved to what is highest now. True when this
    // thread has an outgoing loan, which must then follow. The caller lowers mLenders
    // (leave()) as its last touch of this object.
    bool endLoan(PriorityLoan& loan) EXCLUDES(mMutex);
    void leave() { mLenders.fetch_sub(1, std::memory_order_release); }

    // After what this thread is to have may have changed: its outgoing loan, and the
    // outgoing loan of the thread that gets it, and so on down the chain, moved to the
    // rank of the thread that lends it.
    static void followChainLocked(ThreadPriority& from) REQUIRES(sChainLock);
    // As followChainLocked(), taking sChainLock, when `chained`.
    void followChain(bool chained) EXCLUDES(sChainLock, mMutex);
    // `loan`, linked here, at `rank`, the thread moved to what is highest now. Its
    // outgoing loan, or null.
    PriorityLoan* rerankLoan(PriorityLoan& loan, int32_t rank) REQUIRES(sChainLock)
        EXCLUDES(mMutex);
    // The rank of what the thread is to have: the highest of its own and its loans.
    int32_t effectiveRankLocked() const REQUIRES(mMutex);

    // `own`, the running thread's new own setting, in force at once when nothing is lent
    // above it (by `applyDirect`, a system call of the setters) or moved to with the
    // loans; remembered when done. 0 or the errno of the refusal.
    template <typename ApplyDirect>
    int changeOwnLocked(const Scheduling& own, ApplyDirect&& applyDirect) REQUIRES(mMutex);
    // Copies mOwn into mOwnPacked.
    void publishOwnLocked() REQUIRES(mMutex);
    // What the thread is to have: the highest loan above its own setting, else that.
    Scheduling targetLocked() const REQUIRES(mMutex);
    int32_t topLoanRankLocked() const REQUIRES(mMutex);
    // To `target`, or back to what it had when that is refused. 0 or the errno.
    int moveAllOrNothingLocked(const Scheduling& target) REQUIRES(mMutex);
    // The first refused loan is logged, the later ones are not. True for the first.
    bool firstRefusalLocked() REQUIRES(mMutex);
    void logRefusedLoan(const Scheduling& wanted, int error) const;

    // Constant-initialized (std::mutex's constructor is constexpr).
    static Mutex sChainLock;

    const char* const mTag;
    const std::string mSubject;
    mutable Mutex mMutex;
    SchedSetting mSetting GUARDED_BY(mMutex);
    pid_t mTid GUARDED_BY(mMutex) = 0;
    // While the thread runs: its own scheduling (the setting and what it inherited),
    // and what it was given last, its own or a loan.
    Scheduling mOwn GUARDED_BY(mMutex);
    Scheduling mApplied GUARDED_BY(mMutex);
    PriorityLoan* mLoans GUARDED_BY(mMutex) = nullptr;  // every lent or claimed loan
    // The loan that the thread makes while it waits on another, or null; set and
    // cleared under sChainLock too.
    PriorityLoan* mOutgoing GUARDED_BY(mMutex) = nullptr;
    bool mRefusalLogged GUARDED_BY(mMutex) = false;
    // mOwn in one word, for ownOfCallingThread() on the thread itself without the lock:
    // the policy, the real-time priority and the nice value (less kMinNice), a byte
    // each; kOwnUnread before the thread has read it. Written under mMutex, read relaxed.
    static constexpr uint32_t kOwnUnread = UINT32_MAX;
    std::atomic<uint32_t> mOwnPacked{kOwnUnread};
    // Loans linked or claimed, whose lenders may still touch this object: raised under
    // mMutex as a loan is linked (relaxed: the lock orders it before the destructor's
    // look), lowered with release by a lender as its last touch, or relaxed by the
    // destructor for a loan it revokes; the destructor waits (acquire) for zero.
    std::atomic<uint32_t> mLenders{0};
};

}  // namespace zoraudio::platform
