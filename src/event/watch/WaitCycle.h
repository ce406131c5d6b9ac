// Synchronous waits between queue threads, and the refusal of a wait that would close
// a cycle: a queue's thread that waits on a queue whose thread waits, directly or
// through further queues, on the first would never be answered. The waits are
// synchronous posts, drains, and the joins of stop() and of the destructor, each of
// which waits for the target's thread.
//
// Each wait of a queue's thread is recorded by its QueueWait, which lives on the waiting
// thread's stack and is itself the record: a node of one process-wide intrusive list,
// "the thread of queue W waits on queue T". A queue's thread waits on one queue at a
// time, so from any queue the records form one chain; a new wait of A on B is refused
// when the chain from B leads back to A. Since every wait that is recorded was checked
// first, the recorded chains never loop, and the walk along one ends.
//
// Locking: one process-wide lock (sLock) guards the list, the links of every record and
// the walk. The check and the record are one step under it, so of two waits that would
// close a cycle at the same moment, the one that takes the lock second sees the first's
// record and is refused. No atomics: everything shared is read and written under sLock,
// and the calling thread's loop frame (tLoopFrame) is that thread's own. A thread that
// runs no queue's loop cannot be waited on by a queue: it is admitted after one
// thread-local load, without the lock and without a record.
//
// Queues are told apart by their addresses. A recorded waiting queue lives as long as
// its record does: its thread is inside a call that its loop made (onEvent, or the
// letting go of an event), so neither its own destructor on that thread nor one on
// another thread, which first joins that thread, can free it meanwhile; only such
// queues' names are read in the walk. A target is kept alive by the handler its poster
// holds, by the caller of its stop(), or by its own destructor, whose record ends
// before its members go; the walk only compares its address.
#pragma once

#include "event/core/SystemQueueTraits.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"
#include "zoraudio/EventQueue.h"

namespace zoraudio::event {

// The calling thread's wait on `target`, for its lifetime. When the calling thread is
// the loop of a queue, the wait is recorded, unless it would close a cycle: then it is
// refused (logged with both queues' names) and admitted() is false. A wait of a queue's
// thread on that queue itself counts as a cycle; posting refuses that case before, with
// a message of its own. Other threads cannot be waited on by a queue and are always
// admitted. Allocates nothing.
// The waiting thread; blocks only on the records' lock, which is held for a walk of
// the records and never while anything waits.
class QueueWait {
  public:
    // `what` begins the refusal's message: "<what> from <A> to <B> refused: ...".
    explicit QueueWait(const EventQueue& target, const char* what = "postEvent: synchronous post")
        : mTarget(target), mWhat(what) {
        const LoopFrame* const frame = tLoopFrame;
        if (frame != nullptr && frame->queue != nullptr) {
            mAdmitted = admit(static_cast<const EventQueue*>(frame->queue));
        }
    }
    ~QueueWait() {
        if (mWaiter != nullptr) {
            forget();
        }
    }
    QueueWait(const QueueWait&) = delete;
    QueueWait& operator=(const QueueWait&) = delete;

    // Whether the wait may go on; false when it was refused.
    bool admitted() const { return mAdmitted; }

  private:
    // Records the wait of `waiter`'s thread on mTarget, or logs its refusal (false).
    bool admit(const EventQueue* waiter) EXCLUDES(sLock);
    // Takes the record out of the list.
    void forget() EXCLUDES(sLock);
    // The wait of `queue`'s thread, or null when it waits on no queue.
    static const QueueWait* waitOfLocked(const void* queue) REQUIRES(sLock);
    // Whether the chain of waits from mTarget leads to `waiter`.
    bool closesCycleLocked(const EventQueue* waiter) const REQUIRES(sLock);
    // Writes " through <C>, <D>..." for the queues between mTarget and `waiter` on that
    // chain into `out` (cut at `size`); empty when mTarget waits on `waiter` directly.
    void describeChainLocked(const EventQueue* waiter, char* out, size_t size) const
        REQUIRES(sLock);

    // Constant-initialized (std::mutex's constructor is constexpr), so usable from the
    // first static initializer on.
    static platform::Mutex sLock;
    static QueueWait* sFirst GUARDED_BY(sLock);

    const EventQueue& mTarget;
    const char* const mWhat;  // a static text
    // The queue whose thread waits; null when not recorded (refused, or not a queue's
    // thread). Set before the record is linked in and read by other threads under sLock.
    const EventQueue* mWaiter = nullptr;
    QueueWait* mPrevious GUARDED_BY(sLock) = nullptr;
    QueueWait* mNext GUARDED_BY(sLock) = nullptr;
    bool mAdmitted = true;
};

}  // namespace zoraudio::event
