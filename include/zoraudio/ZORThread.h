// ZORThread: the base class of the components' named worker threads. A derived
// class supplies run(); the base class names the thread, starts it with a
// handshake bounded to one second, and joins it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zoraudio/ZORTypes.h"

namespace zoraudio {

// Lifecycle: idle -> startThread() -> started -> joinThread() -> idle, and again.
// "Started" lasts from a successful start until the join, whether or not run()
// is still executing.
//
// Ownership: the owner joins the thread before it destroys the object, typically
// in the derived class's destructor, which runs before any member of the derived
// class is destroyed. That run() has returned is not enough: nothing orders its
// return with the destructor, which rewrites the object's vtable pointer (read by
// the thread to call run()) and destroys the members that run() used, and
// ThreadSanitizer reports the race whenever only time separates the two. An owner
// that cannot join must order the two itself: the last thing run() does is a
// release hand-off (a store with memory_order_release, a mutex unlock, a promise)
// that the owner acquires before it destroys the object; after it, run() touches
// nothing of the object. Such an object is still destroyed unjoined: that is
// logged at error priority and the thread is let go (detached), never aborted;
// the library's own bookkeeping outlives the object.
//
// A start that times out (startThread() returning `ZOR_FAILURE` (-1)) also lets its
// thread go. If
// that thread gets to run later, it still marks the object started and calls
// run(). The owner must then keep the object alive until that run() has returned,
// must not rely on joinThread() to wait for it (there is nothing left to join),
// and should not start the object again before then, or both threads call run().
// If the object is destroyed before such a thread gets going, run() is not called.
//
// startThread(), joinThread() and the destructor are for one controlling thread.
class ZOR_EXPORT ZORThread {
  public:
    virtual ~ZORThread();

    ZORThread(const ZORThread&) = delete;
    ZORThread& operator=(const ZORThread&) = delete;

    // Starts a thread named after this object that calls run() once. Returns `ZOR_OK`
    // (0) once the thread runs; `ZOR_WRONG_STATE` (1) when a thread was started and not
    // yet joined (nothing else happens); `ZOR_FAILURE` (-1) when the new thread did not
    // run within one second (it is let go, see above), or the system refused to create
    // it or memory for it could not be had (logged).
    // The controlling thread; blocks until the thread runs, at most one second.
    ZORStatus startThread();

    // Waits for run() to return. Returns `ZOR_OK` (0) when joined; `ZOR_WRONG_STATE` (1)
    // when nothing was started (or it was already joined); `ZOR_FAILURE` (-1) when
    // called from the thread's own body, which cannot join itself (refused, nothing
    // changes).
    // The controlling thread; blocks until run() has returned.
    ZORStatus joinThread();

    // Sets the nice value (-20..19) of the managed thread: remembered and applied by
    // every start before run() begins, and at once to a running thread (through its
    // kernel id, so also while it is busy). A thread under real-time scheduling keeps
    // it; the value counts after setRealtimePriority(0). Returns `ZOR_OK` (0) when done;
    // `ZOR_BAD_VALUE` (22) when `nice` is outside -20..19 (nothing changes);
    // `ZOR_REFUSED` (13) when the system refused it (logged with the system's reason;
    // the thread keeps what it had). A refused value is not remembered: the previous setting
    // stays in force and remembered. A remembered setting that the system refuses when
    // a new thread starts is logged and leaves that thread at its default;
    // startThread() still succeeds, and the setting is tried again at the next start.
    // Without it, the thread has the priority of the thread that started it; started
    // from an event queue's thread (or another managed thread), that thread's own
    // setting, never what a waiting synchronous poster lends it.
    // Any thread; never blocks.
    ZORStatus setThreadPriority(int32_t nice);

    // Sets the scheduling of the managed thread: 1..99 real-time scheduling
    // (SCHED_FIFO) at that priority; 0 back to normal scheduling at the nice value of
    // setThreadPriority() (0 when none was set). Remembered and applied as
    // setThreadPriority(), with the same results (`ZOR_OK` (0) when done, `ZOR_REFUSED`
    // (13) when the system refused it), and `ZOR_BAD_VALUE` (22) above 99.
    // Any thread; never blocks.
    ZORStatus setRealtimePriority(uint32_t fifoPriority);

  protected:
    // `name` names the kernel thread (which keeps its first 15 characters) and
    // appears whole in messages. Creates no thread.
    explicit ZORThread(const std::string& name);

    // The thread body, called on the new thread once per successful start.
    virtual void run() = 0;

    // Cleared (relaxed) by startThread() before the thread is created, which orders
    // the store before run(), and by joinThread() after the join. Otherwise left to
    // derived classes (for example as a request to leave run()), which choose the
    // memory order of their own uses.
    std::atomic<bool> threadFlag{false};

  private:
    struct Impl;

    // Shared with the thread, so that the thread never reaches into a destroyed object.
    const std::shared_ptr<Impl> impl;
};

}  // namespace zoraudio
