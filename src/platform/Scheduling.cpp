// Thread priorities through setpriority() and sched_setscheduler() on kernel
// thread ids.
#include "platform/Scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/Log.h"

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

ThreadPriority::ThreadPriority(const char* tag, std::string subject)
    : mTag(tag), mSubject(std::move(subject)) {}

ZORStatus ThreadPriority::setNice(int32_t nice) {
    if (nice < kMinNice || nice > kMaxNice) {
        ZOR_LOGE(mTag, "setThreadPriority: nice %d for %s is outside -20..19", nice,
                 mSubject.c_str());
        return ZOR_BAD_VALUE;
    }
    int error = 0;
    {
        // The system call runs under the lock, so that concurrent setters reach the
        // thread in the order in which they are remembered.
        MutexLock lock(mMutex);
        if (mTid != 0) {
            error = applyNice(mTid, nice);
        }
        if (error == 0) {
            mSetting.nice = nice;
        }
    }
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
    {
        MutexLock lock(mMutex);
        niceForNormal = mSetting.nice.value_or(0);
        if (mTid != 0) {
            error =
                fifoPriority > 0 ? applyFifo(mTid, fifoPriority) : applyNormal(mTid, niceForNormal);
        }
        if (error == 0) {
            mSetting.policy =
                fifoPriority > 0 ? SchedSetting::Policy::kFifo : SchedSetting::Policy::kNormal;
            mSetting.fifoPriority = fifoPriority;
        }
    }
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
    {
        // Under the lock, so that a setter that runs meanwhile acts after this and
        // its value is the one the thread ends up with.
        MutexLock lock(mMutex);
        mTid = tid;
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
    }
    for (const Refusal& refusal : refusals) {
        if (refusal.error != 0) {
            ZOR_LOGE(mTag, "Cannot give %s %s at start (%s); it keeps its default",
                     mSubject.c_str(), refusal.what.c_str(), errorText(refusal.error).c_str());
        }
    }
}

void ThreadPriority::leaveThread() {
    const pid_t tid = currentTid();
    MutexLock lock(mMutex);
    if (mTid == tid) {
        mTid = 0;
    }
}

pid_t ThreadPriority::tid() const {
    MutexLock lock(mMutex);
    return mTid;
}

}  // namespace zoraudio::platform
