// The dispatch loop's own record of the queue it runs, in a thread slot of the loop's
// thread (Traits::loopFrame()): how a queue destroyed on its own thread tells its loop,
// how a post knows it runs on the queue's thread, and where a synchronous delivery in
// progress can be deferred from. Installed by LoopState (event/core/loop/LoopState.h),
// marked by QueueShutdown (event/core/QueueShutdown.h), read by Deliverer
// (event/core/loop/Deliverer.h); the loop's thread alone touches it.
//
// The dispatch loop's own record, on the loop thread's stack. When the last
// reference to a queue goes on the queue's own thread (inside onEvent, or when
// the loop drops a handler or event that owned the queue), the destructor marks
// it and clears `queue`, and the loop leaves without touching the freed queue. It
// also tells a post that it runs on the queue's own thread; once the queue is gone
// it names no queue, so a queue made later at the same address is not mistaken
// for it.
//
// While a synchronous delivery runs, `deferral` points at the core's record of it
// (Deliverer<Traits>::Deferral, event/core/loop/Deliverer.h, on the loop's stack), through which
// the handler may defer its answer (EventHandler::deferReply); null otherwise, so that a deferral
// outside that onEvent, or of an asynchronous event, finds nothing.
#pragma once

namespace zoraudio::event {

struct LoopFrame {
    const void* queue;  // the queue whose loop this is
    bool queueDestroyed;
    void* deferral;
};

}  // namespace zoraudio::event
