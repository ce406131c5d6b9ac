// The dispatch loop of an event queue, on the queue's own thread, as named steps.
// Each pass takes the first due node of the pending list under the queue lock and
// delivers it without the lock; with nothing due it idles: it spins briefly while
// posts come densely, else announces its sleep to the inbox and sleeps until woken
// or until the next due time.
#pragma once

#include <cstdint>
#include <memory>

#include "event/QueueState.h"

namespace zoraudio {

class EventQueue::Impl::DispatchLoop {
  public:
    // On the queue's own thread, for the queue `queue` whose state is `state`: from
    // now on this thread is that queue's (see event::LoopFrame).
    DispatchLoop(EventQueue& queue, Impl& state);
    // This thread is no longer the queue's.
    ~DispatchLoop();
    DispatchLoop(const DispatchLoop&) = delete;
    DispatchLoop& operator=(const DispatchLoop&) = delete;

    // Names the thread and applies the remembered priority before the first pass.
    void enterThread();
    // Passes until a stop is requested or the queue is destroyed on this thread.
    void run();
    // Counts what is left to count and gives the thread its own priority back; does
    // nothing once the queue is destroyed.
    void leaveThread();

  private:
    // What one delivery takes out of its node, and lets go after onEvent.
    struct Delivery {
        std::shared_ptr<Event> event;
        std::weak_ptr<EventHandler> handlerRef;
        std::shared_ptr<EventHandler> handler;  // held while onEvent runs
        event::SyncWaiter* waiter = nullptr;
        uint64_t takenUs = 0;
        uint64_t responseUs = 0;
        size_t depth = 0;  // pending once the event was taken
    };
    // What the loop does when nothing is due.
    struct Idle {
        // kStop: a stop was asked for; kRetry: a post came in as the loop announced its
        // sleep; either way the next pass sees to it.
        enum class Kind { kStop, kRetry, kSpin, kSleep } kind = Kind::kRetry;
        uint64_t waitUs = 0;  // at most until the next due time
        uint32_t seq = 0;     // the wake sequence to sleep on
    };

    // One pass under the lock: takes the first due node into `delivery` (true), or
    // gets ready to idle, then idles without the lock (false).
    bool takeDueNode(Delivery& delivery);
    // The first due node at `nowUs` (read again when the front is not due by then),
    // behind `previous`; null when none is, with `waitUs` until the first due time.
    event::Node* firstDueLocked(uint64_t& nowUs, event::Node*& previous, uint64_t& waitUs)
        REQUIRES(mState.queueLock);
    void takeLocked(event::Node* previous, event::Node* node, uint64_t nowUs, Delivery& delivery)
        REQUIRES(mState.queueLock);
    // Chooses how to idle for at most `waitUs`; announces the sleep to the inbox when
    // it is to sleep.
    Idle prepareIdleLocked(uint64_t waitUs) REQUIRES(mState.queueLock);
    void idle(const Idle& idle) EXCLUDES(mState.queueLock);
    // Watches for a post or a stop for up to kSpinUs (and no longer than `waitUs`).
    // True when one came.
    bool spinForPost(uint64_t waitUs) const;
    // Runs the handler, counts the delivery and releases its synchronous poster.
    void deliver(Delivery& delivery);

    EventQueue& mQueue;
    Impl& mState;
    event::LoopFrame mFrame;
    event::LoopFrame* const mOuterFrame;
    // The idle policy's memory.
    uint64_t mLastArrivalUs = 0;  // when a pass last found posts in the inbox
    bool mDense = false;          // the last two arrivals came less than kDenseGapUs apart
    bool mSpun = false;           // this idle spell has had its spin
};

}  // namespace zoraudio
