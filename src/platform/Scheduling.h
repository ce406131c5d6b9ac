// Thread priorities through the kernel: the calling thread's kernel id, the
// setting an owner asks for its thread, and applying it to a thread by its kernel
// id, so that it works while that thread is busy. ThreadPriority puts these
// together for an object that owns one thread at a time (a managed thread, an
// event queue): it remembers the setting, applies it on the new thread before
// its body begins, and at once to the running thread.
#pragma once

#include <sys/types.h>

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

// The priority of the one thread of an owner. Messages go to the log under `tag`
// and name the thread by `subject`, e.g. "thread (Producer)" or "queue (DecoderQ)".
class ThreadPriority {
  public:
    ThreadPriority(const char* tag, std::string subject);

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

  private:
    const char* const mTag;
    const std::string mSubject;
    mutable Mutex mMutex;
    SchedSetting mSetting GUARDED_BY(mMutex);
    pid_t mTid GUARDED_BY(mMutex) = 0;
};

}  // namespace zoraudio::platform
