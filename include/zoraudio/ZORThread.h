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
// Ownership: the owner joins the thread before it destroys the object. Destroying
// a started object that was not joined is a bug of the owner: it is logged at
// error priority and the thread is let go (detached), never aborted; the library's
// own bookkeeping outlives the object, but that thread's run() must by then have
// returned or no longer touch the object.
//
// A start that times out (startThread() returning -1) also lets its thread go. If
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

    // Starts a thread named after this object that calls run() once. 0 once the
    // thread runs; 1 when a thread was started and not yet joined (nothing else
    // happens); -1 when the new thread did not run within one second (it is let
    // go, see above) or the system refused to create it.
    // The controlling thread; blocks until the thread runs, at most one second.
    ZORStatus startThread();

    // Waits for run() to return. 0 joined; 1 nothing was started (or it was already
    // joined); -1 called from the thread's own body, which cannot join itself
    // (refused, nothing changes).
    // The controlling thread; blocks until run() has returned.
    ZORStatus joinThread();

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
