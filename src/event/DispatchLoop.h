// The dispatch loop of an event queue, on the queue's own thread. Its passes are the
// core's (event/core/QueueCore.h): each takes the first due node of the pending list under
// the queue lock and delivers it without the lock; with nothing due it idles: it
// spins briefly while posts come densely, else announces its sleep to the inbox and
// sleeps until woken or until the next due time. This class is the thread around
// them (its name, its priority) and the queue's bookkeeping at the points the core
// calls it: latency, statistics, tracing, the stall watchdog's slot and the spin.
#pragma once

#include <cstdint>
#include <memory>

#include "event/QueueState.h"

namespace zoraudio {

class EventQueue::Impl::DispatchLoop {
  public:
    using Delivery = event::SystemQueueCore::Delivery;

    // On the queue's own thread, for the queue `queue` whose state is `state`: from
    // now on this thread is that queue's (see event::LoopFrame).
    DispatchLoop(EventQueue& queue, Impl& state);
    DispatchLoop(const DispatchLoop&) = delete;
    DispatchLoop& operator=(const DispatchLoop&) = delete;

    // Names the thread and applies the remembered priority before the first pass.
    void enterThread();
    // Passes until a stop is requested or the queue is destroyed on this thread.
    void run();
    // Counts what is left to count and gives the thread its own priority back; does
    // nothing once the queue is destroyed.
    void leaveThread();

    // The core's hooks (see LoopPass::runLoop(), event/core/loop/LoopPass.h), on the loop's thread.
    void passBegins(uint64_t nowUs);
    // Under the queue lock, which the analysis cannot see through the core's call; it
    // touches only the statistics' atomics.
    void takenLocked(const Delivery& delivery);
    // Watches for a post or a stop for up to `waitUs` (the core's choice: see
    // QueueCore::kSpinUs). True when one came.
    bool spinForPost(uint64_t waitUs) const;
    void wokeUp();
    void beginRun(const Delivery& delivery, const Event* delivered);
    void handlerReturned() const;
    void countRun(const Delivery& delivery, bool ran);

  private:
    EventQueue& mQueue;
    Impl& mState;
    // The frame (this thread is the queue's while it stands) and the idle policy.
    event::SystemQueueCore::LoopState mLoop;
    // Of the delivery under way.
    bool mRecording = false;
    bool mTracing = false;
    bool mWatched = false;  // by the stall watchdog
};

}  // namespace zoraudio
