// Thread priorities through setpriority() and sched_setscheduler() on kernel
// thread ids, and the loans of waiting threads.
#include "platform/Scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/Log.h"
#include "platform/Spin.h"

namespace zoraudio::platform {

namespace {

// strerror_r comes in two forms (GNU: returns the text; XSI: fills the buffer).
[[maybe_unused]] const char* pickErrorText(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* pickErrorText(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}

int policyOf(pid_t tid, int& policy) {
    const int result = sched_getscheduler(tid);
    if (result < 0) {
        return errno;
    }
#if defined(SCHED_RESET_ON_FORK)
    policy = result & ~SCHED_RESET_ON_FORK;
#else
    policy = result;
#endif
    return 0;
}

bool isRealtime(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

bool isNormal(int policy) {
    return policy == SCHED_OTHER || policy == SCHED_BATCH;
}

// The ThreadPriority whose thread the calling thread is, between its enterThread() and
// leaveThread() (or its destruction on that thread); null on every other thread.
thread_local ThreadPriority* tEnteredPriority = nullptr;

// Ranks put every scheduling that may lend or be lent to in one order: the normal
// ones by nice value (nice 19 is 0, nice -20 is 39), above them the real-time ones by
// priority (1 is 40, 99 is 138).
constexpr int32_t kFirstRealtimeRank = 40;
constexpr int32_t kIdleRank = -1;
// A poster that lends nothing (SCHED_IDLE, SCHED_DEADLINE, one not read), and a thread
// that no loan may exceed (SCHED_DEADLINE, one not read).
constexpr int32_t kLendsNothing = INT32_MIN;
constexpr int32_t kNothingAbove = INT32_MAX;

int32_t normalRank(int32_t nice) {
    return kMaxNice - std::clamp(nice, kMinNice, kMaxNice);
}

int32_t realtimeRank(uint32_t priority) {
    return kFirstRealtimeRank - 1 +
           static_cast<int32_t>(std::clamp(priority, 1u, kMaxFifoPriority));
}

// The rank that a lender's scheduling lends.
int32_t lenderRank(const Scheduling& sched) {
    if (isRealtime(sched.policy)) {
        return realtimeRank(sched.rtPriority);
    }
    return isNormal(sched.policy) ? normalRank(sched.nice) : kLendsNothing;
}

// The rank of a thread's own scheduling, which loans must exceed.
int32_t ownRank(const Scheduling& sched) {
    if (isRealtime(sched.policy)) {
        return realtimeRank(sched.rtPriority);
    }
    if (isNormal(sched.policy)) {
        return normalRank(sched.nice);
    }
    return sched.policy == SCHED_IDLE ? kIdleRank : kNothingAbove;
}

// What a loan of `rank` gives a thread whose nice value is `nice`: a real-time loan
// leaves the nice value alone, for the way back.
Scheduling loanScheduling(int32_t rank, int32_t nice) {
    Scheduling sched;
    if (rank >= kFirstRealtimeRank) {
        sched.policy = SCHED_FIFO;
        sched.rtPriority = static_cast<uint32_t>(rank - kFirstRealtimeRank + 1);
        sched.nice = nice;
    } else {
        sched.policy = SCHED_OTHER;
        sched.nice = kMaxNice - rank;
    }
    return sched;
}

// The policy, and the priority of a real-time policy or the nice value of another (the
// one that counts): two system calls, both of the kind that libc's own scheduling calls
// make. sched_getattr() would do it in one, but a device's seccomp policy for a media
// service may not allow it, and there a refused call kills the process.
int readSchedulingOnce(pid_t tid, Scheduling& out) {
    int policy = SCHED_OTHER;
    if (const int error = policyOf(tid, policy); error != 0) {
        return error;
    }
    out.policy = policy;
    out.rtPriority = 0;
    out.nice = 0;
    if (isRealtime(policy)) {
        sched_param param{};
        if (sched_getparam(tid, &param) != 0) {
            return errno;
        }
        out.rtPriority = static_cast<uint32_t>(param.sched_priority);
        return 0;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) {
        return errno;
    }
    out.nice = nice;
    return 0;
}

}  // namespace

pid_t currentTid() {
    return gettid();
}

ShortText SchedSetting::describeNice(int32_t nice) {
    ShortText text;
    snprintf(text.chars, sizeof(text.chars), "nice %d", static_cast<int>(nice));
    return text;
}

ShortText SchedSetting::describeRealtime(uint32_t fifoPriority, int32_t niceForNormal) {
    ShortText text;
    if (fifoPriority == 0) {
        snprintf(text.chars, sizeof(text.chars), "normal scheduling at nice %d",
                 static_cast<int>(niceForNormal));
    } else {
        snprintf(text.chars, sizeof(text.chars), "FIFO priority %u",
                 static_cast<unsigned>(fifoPriority));
    }
    return text;
}

ShortText errorText(int error) {
    char buffer[ShortText::kBytes] = {};
    ShortText text;
    snprintf(text.chars, sizeof(text.chars), "%s",
             pickErrorText(strerror_r(error, buffer, sizeof(buffer)), buffer));
    return text;
}

int applyNice(pid_t tid, int32_t nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
}

int applyFifo(pid_t tid, uint32_t fifoPriority) {
    sched_param param{};
    param.sched_priority = static_cast<int>(fifoPriority);
    return sched_setscheduler(tid, SCHED_FIFO, &param) == 0 ? 0 : errno;
}

int applyNormal(pid_t tid, int32_t nice) {
    int policy = SCHED_OTHER;
    if (const int error = policyOf(tid, policy); error != 0) {
        return error;
    }
    errno = 0;
    const int oldNice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) {
        return errno;  // -1 is a valid nice value, so only errno tells
    }
    if (const int error = applyNice(tid, nice); error != 0) {
        return error;
    }
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param param{};
        param.sched_priority = 0;
        if (sched_setscheduler(tid, SCHED_OTHER, &param) != 0) {
            const int error = errno;
            applyNice(tid, oldNice);  // the thread keeps what it had, as far as allowed
            return error;
        }
    }
    return 0;
}

ShortText Scheduling::describe() const {
    ShortText text;
    if (isRealtime(policy)) {
        snprintf(text.chars, sizeof(text.chars), "%s priority %u",
                 policy == SCHED_FIFO ? "FIFO" : "round-robin", static_cast<unsigned>(rtPriority));
    } else if (policy == SCHED_OTHER) {
        snprintf(text.chars, sizeof(text.chars), "nice %d", static_cast<int>(nice));
    } else {
        snprintf(text.chars, sizeof(text.chars), "policy %d at nice %d", policy,
                 static_cast<int>(nice));
    }
    return text;
}

int readScheduling(pid_t tid, Scheduling& out) {
    if (const int error = readSchedulingOnce(tid, out); error != 0) {
        return error;
    }
    if (isRealtime(out.policy)) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno != 0) {
            return errno;
        }
        out.nice = nice;
    }
    return 0;
}

int moveScheduling(pid_t tid, Scheduling& current, const Scheduling& target) {
    int firstError = 0;
    const auto movePolicy = [&] {
        if (current.policy == target.policy && current.rtPriority == target.rtPriority) {
            return;
        }
        sched_param param{};
        param.sched_priority = static_cast<int>(target.rtPriority);
        if (sched_setscheduler(tid, target.policy, &param) == 0) {
            current.policy = target.policy;
            current.rtPriority = target.rtPriority;
        } else if (firstError == 0) {
            firstError = errno;
        }
    };
    const auto moveNice = [&] {
        if (current.nice == target.nice) {
            return;
        }
        if (const int error = applyNice(tid, target.nice); error == 0) {
            current.nice = target.nice;
        } else if (firstError == 0) {
            firstError = error;
        }
    };
    // The nice value counts only under a normal policy: it is changed while it does
    // not count yet, or no longer.
    if (isRealtime(target.policy)) {
        movePolicy();
        moveNice();
    } else {
        moveNice();
        movePolicy();
    }
    return firstError;
}

void PriorityLoan::lend(ThreadPriority& priority) {
    // Every waiting poster is recorded, whatever it ranks against the thread's own
    // setting now and whether that thread runs yet: the setting may go below it while it
    // waits, and a thread that starts meanwhile takes the loans in force.
    ThreadPriority* const source = tEnteredPriority;
    if (source == nullptr) {
        Scheduling mine;
        if (readSchedulingOnce(0, mine) != 0) {
            return;
        }
        mRank = lenderRank(mine);
        if (mRank == kLendsNothing) {
            return;
        }
        bool chained = false;
        if (priority.addLoan(*this, chained)) {
            mPriority = &priority;
            priority.followChain(chained);
        }
        return;
    }
    // The lender is the thread of `source`: it lends what that thread is to have, and
    // its loan follows that (see "Chains" above).
    MutexLock chain(ThreadPriority::sChainLock);
    {
        MutexLock lock(source->mMutex);
        // What the kernel says counts too when it is more, as the scheduling of a plain
        // lender does: a change made to the thread outside this library. Read under the
        // lock, so that no loan to the thread comes or goes meanwhile.
        Scheduling mine;
        const int32_t kernelRank =
            readSchedulingOnce(0, mine) == 0 ? lenderRank(mine) : kLendsNothing;
        const int32_t rank = source->effectiveRankLocked();
        mFloorRank = kernelRank > rank ? kernelRank : kLendsNothing;
        mRank = std::max(rank, mFloorRank);
        source->mOutgoing = this;
    }
    mSource = source;
    bool chained = false;
    if (priority.addLoan(*this, chained)) {
        mPriority = &priority;
        if (chained) {
            ThreadPriority::followChainLocked(priority);
        }
    } else {
        MutexLock lock(source->mMutex);
        source->mOutgoing = nullptr;
        mSource = nullptr;
    }
}

void PriorityLoan::end() {
    if (mSource != nullptr) {
        endOutgoing();
        return;
    }
    // Acquire on failure: the revoking destructor's release makes its last look at this
    // record come before the record is gone. On success the priority's lock orders what
    // follows.
    uint32_t expected = kLent;
    if (mState.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
        const bool chained = mPriority->endLoan(*this);
        mPriority->followChain(chained);
        mPriority->leave();
    }
}

void PriorityLoan::endOutgoing() {
    // Under the chain's lock, so that no move along the chain meets the end.
    MutexLock chain(ThreadPriority::sChainLock);
    {
        MutexLock lock(mSource->mMutex);
        mSource->mOutgoing = nullptr;
    }
    uint32_t expected = kLent;
    if (mState.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
        if (mPriority->endLoan(*this)) {
            ThreadPriority::followChainLocked(*mPriority);
        }
        mPriority->leave();
    }
}

Mutex ThreadPriority::sChainLock;

void ThreadPriority::followChain(bool chained) {
    if (chained) {
        MutexLock chain(sChainLock);
        followChainLocked(*this);
    }
}

void ThreadPriority::followChainLocked(ThreadPriority& from) {
    // Ends: the outgoing loans form chains that never loop. The bound only guards
    // against a thread that would wait on two at once.
    ThreadPriority* lender = &from;
    for (int hop = 0; lender != nullptr && hop < 64; ++hop) {
        PriorityLoan* outgoing = nullptr;
        int32_t rank = kLendsNothing;
        {
            MutexLock lock(lender->mMutex);
            outgoing = lender->mOutgoing;
            rank = lender->effectiveRankLocked();
        }
        // Acquire: pairs with nothing but keeps the look at the state after the lock's;
        // a revoked loan's priority may be gone, and is not touched. Revocation of an
        // outgoing loan happens under sChainLock, so the state read here stands.
        if (outgoing == nullptr ||
            outgoing->mState.load(std::memory_order_acquire) != PriorityLoan::kLent) {
            return;
        }
        ThreadPriority* const next = outgoing->mPriority;
        if (next == nullptr ||
            next->rerankLoan(*outgoing, std::max(rank, outgoing->mFloorRank)) == nullptr) {
            return;
        }
        lender = next;
    }
}

PriorityLoan* ThreadPriority::rerankLoan(PriorityLoan& loan, int32_t rank) {
    int error = 0;
    bool log = false;
    Scheduling wanted;
    PriorityLoan* outgoing = nullptr;
    {
        MutexLock lock(mMutex);
        if (loan.mRank != rank) {
            loan.mRank = rank;
            if (mTid != 0) {
                wanted = targetLocked();
                if (wanted != mApplied) {
                    error = moveScheduling(mTid, mApplied, wanted);
                }
                log = error != 0 && firstRefusalLocked();
            }
        }
        outgoing = mOutgoing;
    }
    if (log) {
        logRefusedLoan(wanted, error);
    }
    return outgoing;
}

int32_t ThreadPriority::effectiveRankLocked() const {
    return std::max(lenderRank(mOwn), topLoanRankLocked());
}

ThreadPriority::ThreadPriority(const char* tag, std::string subject)
    : mTag(tag), mSubject(std::move(subject)) {}

ThreadPriority::~ThreadPriority() {
    if (tEnteredPriority == this) {
        tEnteredPriority = nullptr;  // destroyed on its own thread, which runs on
    }
    {
        // The chain's lock first: no move along a chain is inside this object while its
        // outgoing loans are revoked.
        MutexLock chain(sChainLock);
        MutexLock lock(mMutex);
        bool revoked = false;
        PriorityLoan** link = &mLoans;
        while (PriorityLoan* const loan = *link) {
            PriorityLoan* const next = loan->mNext;
            uint32_t expected = PriorityLoan::kLent;
            // Release: this look at the record comes before its lender, which reads
            // kRevoked, lets it go.
            if (loan->mState.compare_exchange_strong(expected, PriorityLoan::kRevoked,
                                                     std::memory_order_release,
                                                     std::memory_order_relaxed)) {
                *link = next;  // `loan` may be gone from here on
                mLenders.fetch_sub(1, std::memory_order_relaxed);
                revoked = true;
            } else {
                link = &loan->mNext;  // claimed: its lender waits for this lock to end it
            }
        }
        // A thread still running here is one whose owner went on that very thread: it
        // has its own back for the rest of its way.
        if (revoked && mTid != 0) {
            const Scheduling target = targetLocked();
            if (target != mApplied) {
                moveScheduling(mTid, mApplied, target);
            }
        }
    }
    // Acquire: pairs with each claimed lender's release as it leaves.
    while (mLenders.load(std::memory_order_acquire) != 0) {
        backOff();
    }
}

bool ThreadPriority::addLoan(PriorityLoan& loan, bool& chained) {
    int error = 0;
    bool log = false;
    Scheduling wanted;
    {
        MutexLock lock(mMutex);
        chained = mOutgoing != nullptr;
        loan.mNext = mLoans;
        mLoans = &loan;
        // Without a thread the loan waits for the next one to enter (enterThread()).
        if (mTid != 0) {
            wanted = targetLocked();
            if (wanted != mApplied) {
                error = moveAllOrNothingLocked(wanted);
            }
        }
        if (error != 0) {
            mLoans = loan.mNext;
            log = firstRefusalLocked();
        } else {
            loan.mState.store(PriorityLoan::kLent, std::memory_order_relaxed);  // under the lock
            mLenders.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (log) {
        logRefusedLoan(wanted, error);
    }
    return error == 0;
}

bool ThreadPriority::endLoan(PriorityLoan& loan) {
    int error = 0;
    bool log = false;
    bool own = false;
    bool chained = false;
    Scheduling wanted;
    {
        MutexLock lock(mMutex);
        chained = mOutgoing != nullptr;
        for (PriorityLoan** link = &mLoans; *link != nullptr; link = &(*link)->mNext) {
            if (*link == &loan) {
                *link = loan.mNext;
                break;
            }
        }
        if (mTid != 0) {
            wanted = targetLocked();
            if (wanted != mApplied) {
                error = moveScheduling(mTid, mApplied, wanted);
            }
            own = wanted == mOwn;
            log = error != 0 && (own || firstRefusalLocked());
        }
    }
    if (log && own) {
        ZOR_LOGE(mTag, "Cannot give %s its own %s back after a loan (%s)", mSubject.c_str(),
                 wanted.describe().c_str(), errorText(error).c_str());
    } else if (log) {
        logRefusedLoan(wanted, error);
    }
    // The caller's leave() lowers mLenders: with release, so that every touch above
    // happens before the destructor's acquire load.
    return chained;
}

template <typename ApplyDirect>
int ThreadPriority::changeOwnLocked(const Scheduling& own, ApplyDirect&& applyDirect) {
    int error = 0;
    if (topLoanRankLocked() <= std::min(ownRank(mOwn), ownRank(own))) {
        // Nothing lent above the thread, before or after: the setting's own call.
        error = applyDirect();
        if (error == 0) {
            mApplied = own;
        }
    } else {
        // With the loans: the new setting when it is above them, else the highest loan,
        // which is what the thread has already unless this lowers it below a loan.
        const Scheduling previousOwn = mOwn;
        mOwn = own;
        const Scheduling target = targetLocked();
        if (target != mApplied) {
            error = moveAllOrNothingLocked(target);
        }
        if (error != 0) {
            mOwn = previousOwn;
        }
    }
    if (error == 0) {
        mOwn = own;
        publishOwnLocked();
    }
    return error;
}

Scheduling ThreadPriority::targetLocked() const {
    const int32_t top = topLoanRankLocked();
    return top > ownRank(mOwn) ? loanScheduling(top, mApplied.nice) : mOwn;
}

int32_t ThreadPriority::topLoanRankLocked() const {
    int32_t top = kLendsNothing;
    for (const PriorityLoan* loan = mLoans; loan != nullptr; loan = loan->mNext) {
        top = std::max(top, loan->mRank);
    }
    return top;
}

int ThreadPriority::moveAllOrNothingLocked(const Scheduling& target) {
    const Scheduling before = mApplied;
    const int error = moveScheduling(mTid, mApplied, target);
    if (error != 0) {
        moveScheduling(mTid, mApplied, before);  // as far as the system allows
    }
    return error;
}

void ThreadPriority::logRefusedLoan(const Scheduling& wanted, int error) const {
    ZOR_LOGW(mTag,
             "Cannot lend %s of a waiting poster to %s (%s); it keeps its own, and further "
             "refusals are not logged",
             wanted.describe().c_str(), mSubject.c_str(), errorText(error).c_str());
}

bool ThreadPriority::firstRefusalLocked() {
    const bool first = !mRefusalLogged;
    mRefusalLogged = true;
    return first;
}

ZORStatus ThreadPriority::setNice(int32_t nice) {
    if (nice < kMinNice || nice > kMaxNice) {
        ZOR_LOGE(mTag, "setThreadPriority: nice %d for %s is outside -20..19", nice,
                 mSubject.c_str());
        return ZOR_BAD_VALUE;
    }
    int error = 0;
    bool chained = false;
    {
        // The system call runs under the lock, so that concurrent setters reach the
        // thread in the order in which they are remembered.
        MutexLock lock(mMutex);
        if (mTid != 0) {
            Scheduling own = mOwn;
            own.nice = nice;
            const pid_t tid = mTid;
            error = changeOwnLocked(own, [&] { return applyNice(tid, nice); });
        }
        if (error == 0) {
            mSetting.nice = nice;
        }
        chained = mOutgoing != nullptr;
    }
    // A thread that waits on another lends it its new own setting.
    followChain(chained);
    if (error != 0) {
        ZOR_LOGE(mTag, "setThreadPriority: cannot give %s %s (%s)", mSubject.c_str(),
                 SchedSetting::describeNice(nice).c_str(), errorText(error).c_str());
        return ZOR_REFUSED;
    }
    return ZOR_OK;
}

ZORStatus ThreadPriority::setRealtime(uint32_t fifoPriority) {
    if (fifoPriority > kMaxFifoPriority) {
        ZOR_LOGE(mTag, "setRealtimePriority: FIFO priority %u for %s is above 99", fifoPriority,
                 mSubject.c_str());
        return ZOR_BAD_VALUE;
    }
    int error = 0;
    int32_t niceForNormal = 0;
    bool chained = false;
    {
        MutexLock lock(mMutex);
        niceForNormal = mSetting.nice.value_or(0);
        if (mTid != 0) {
            Scheduling own = mOwn;
            // Back to normal leaves a normal policy as it is (applyNormal()).
            own.policy = fifoPriority > 0          ? SCHED_FIFO
                         : isRealtime(mOwn.policy) ? SCHED_OTHER
                                                   : mOwn.policy;
            own.rtPriority = fifoPriority;
            own.nice = fifoPriority > 0 ? mOwn.nice : niceForNormal;
            const pid_t tid = mTid;
            error = changeOwnLocked(own, [&] {
                return fifoPriority > 0 ? applyFifo(tid, fifoPriority)
                                        : applyNormal(tid, niceForNormal);
            });
        }
        if (error == 0) {
            mSetting.policy =
                fifoPriority > 0 ? SchedSetting::Policy::kFifo : SchedSetting::Policy::kNormal;
            mSetting.fifoPriority = fifoPriority;
        }
        chained = mOutgoing != nullptr;
    }
    followChain(chained);
    if (error != 0) {
        ZOR_LOGE(mTag, "setRealtimePriority: cannot give %s %s (%s)", mSubject.c_str(),
                 SchedSetting::describeRealtime(fifoPriority, niceForNormal).c_str(),
                 errorText(error).c_str());
        return ZOR_REFUSED;
    }
    return ZOR_OK;
}

void ThreadPriority::enterThread() {
    const pid_t tid = currentTid();
    struct Refusal {
        ShortText what;
        int error = 0;
    } refusals[2];
    int loanError = 0;
    Scheduling lent;
    {
        // Under the lock, so that a setter that runs meanwhile acts after this and
        // its value is the one the thread ends up with.
        MutexLock lock(mMutex);
        mTid = tid;
        tEnteredPriority = this;
        if (mSetting.nice) {
            if (const int error = applyNice(tid, *mSetting.nice); error != 0) {
                refusals[0] = {SchedSetting::describeNice(*mSetting.nice), error};
            }
        }
        if (mSetting.policy != SchedSetting::Policy::kInherited) {
            const int32_t niceForNormal = mSetting.nice.value_or(0);
            const int error = mSetting.policy == SchedSetting::Policy::kFifo
                                  ? applyFifo(tid, mSetting.fifoPriority)
                                  : applyNormal(tid, niceForNormal);
            if (error != 0) {
                refusals[1] = {SchedSetting::describeRealtime(mSetting.fifoPriority, niceForNormal),
                               error};
            }
        }
        // What the thread has now is its own: the setting, and what it inherited where
        // nothing was set. Unread, nothing is lent to it.
        if (readScheduling(tid, mOwn) != 0) {
            mOwn = Scheduling{-1, 0, 0};
        }
        publishOwnLocked();
        mApplied = mOwn;
        // Posters that lent to the previous thread and still wait lend to this one.
        lent = targetLocked();
        if (lent != mApplied) {
            loanError = moveAllOrNothingLocked(lent);
            if (loanError != 0 && !firstRefusalLocked()) {
                loanError = 0;
            }
        }
    }
    for (const Refusal& refusal : refusals) {
        if (refusal.error != 0) {
            ZOR_LOGE(mTag, "Cannot give %s %s at start (%s); it keeps its default",
                     mSubject.c_str(), refusal.what.c_str(), errorText(refusal.error).c_str());
        }
    }
    if (loanError != 0) {
        logRefusedLoan(lent, loanError);
    }
}

void ThreadPriority::leaveThread() {
    const pid_t tid = currentTid();
    MutexLock lock(mMutex);
    if (mTid == tid) {
        mTid = 0;
    }
    if (tEnteredPriority == this) {
        tEnteredPriority = nullptr;
    }
}

pid_t ThreadPriority::tid() const {
    MutexLock lock(mMutex);
    return mTid;
}

bool ThreadPriority::ownOfCallingThread(Scheduling& out) {
    const ThreadPriority* const priority = tEnteredPriority;
    if (priority == nullptr) {
        return false;
    }
    // Relaxed: a snapshot of one word, which orders nothing else.
    const uint32_t packed = priority->mOwnPacked.load(std::memory_order_relaxed);
    if (packed == kOwnUnread) {
        return false;  // unread at its start: the new thread is left as it is created
    }
    out.policy = static_cast<int>(packed >> 16);
    out.rtPriority = (packed >> 8) & 0xFFu;
    out.nice = static_cast<int32_t>(packed & 0xFFu) + kMinNice;
    return true;
}

void ThreadPriority::publishOwnLocked() {
    uint32_t packed = kOwnUnread;
    if (mOwn.policy >= 0 && mOwn.policy <= 0xFF) {
        packed = static_cast<uint32_t>(mOwn.policy) << 16 | std::min(mOwn.rtPriority, 0xFFu) << 8 |
                 static_cast<uint32_t>(std::clamp(mOwn.nice, kMinNice, kMaxNice) - kMinNice);
    }
    mOwnPacked.store(packed, std::memory_order_relaxed);
}

}  // namespace zoraudio::platform
