// The end of a queue's core, as the queue goes (shutDown()): where its last reference
// went, once its loop has ended or on the loop's own thread (inside onEvent, or as the
// loop drops a handler or event that owned the queue).
//
// The rules it keeps: it marks the loop's frame when it runs on the loop's thread, so
// that the loop leaves without touching the freed queue; it settles the waiters of what
// is pending and lets it go (discard(), which nothing else can free meanwhile), closes
// the outstanding deferred answers and the real-time channels; then it waits for the
// searching posters (a timed-out poster that raised `searchingPosters` while its event
// was pending, see EventRemoval::withdrawTimedOut()) and for the wakers (a poster
// waking the loop, counted by the inbox), in that order: those are the only calls
// that keep the queue past its destruction. Nobody drains it: a drainer holds a
// reference to the queue.
//
// Who touches what: the destroying thread alone, under the queue lock for what is
// pending and the channels, without it for the rest. Stateless: every word is the
// core's (event/core/CoreWords.h); QueueCore (event/core/QueueCore.h) calls it with its
// own. Traits is the core's.
#pragma once

#include "event/core/CoreWords.h"
#include "event/core/LoopFrame.h"
#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
class QueueShutdown {
  public:
    using Node = typename Traits::Node;
    using Payload = typename Traits::Payload;
    using Waiter = typename Traits::Waiter;
    using Lock = typename Traits::Lock;

    // The queue `queue`, whose core this is, goes: where its last reference went, once
    // its loop has ended or when this is the loop's own thread. Tells that loop to
    // leave without touching the queue, releases the synchronous posters of what is
    // pending with ZOR_CANCELED and drops it, then waits until no timed-out poster
    // looks for its event and no poster is waking the loop. Blocks only for those.
    // Nobody drains it: a drainer holds a reference to the queue.
    static void shutDown(CoreWords<Traits>& core, const void* queue) EXCLUDES(core.queueLock) {
        LoopFrame* const frame = Traits::loopFrame();
        if (frame != nullptr && frame->queue == queue) {
            frame->queueDestroyed = true;
            frame->queue = nullptr;
        }
        Node* nodes = nullptr;
        decltype(core.channels.closeAllLocked()) closed = nullptr;
        {
            Lock lock(core.queueLock);
            nodes = core.states.leaveAllLocked();
            closed = core.channels.closeAllLocked();
        }
        discard(core, nodes, ZOR_CANCELED);
        // Deferred answers still outstanding: their posters hear ZOR_CANCELED, and the
        // replies, which may outlive the queue, find their book closed.
        if (core.replyBook != nullptr) {
            CoreWords<Traits>::ReplyBook::close(core.replyBook);
            core.replyBook = nullptr;
        }
        // What the rings still hold goes here, once no real-time poster wakes the loop.
        Traits::Channels::finishClosing(closed);
        // Acquire: pairs with the searching poster's release as it leaves.
        while (core.searchingPosters.load(Traits::kAcquire) != 0) {
            Traits::pause();
        }
        core.inbox.waitForWaker();
    }

  private:
    // The destructor only, which nothing else can free meanwhile: releases the
    // posters of `nodes` with `result`, drops their references and recycles them.
    static void discard(CoreWords<Traits>& core, Node* nodes, ZORStatus result)
        EXCLUDES(core.queueLock) {
        while (nodes != nullptr) {
            Node* const next = Traits::next(nodes);
            if (Waiter* const waiter = Traits::waiter(*nodes); waiter != nullptr) {
                waiter->settle(result, nullptr);
                Traits::setWaiter(*nodes, nullptr);
            }
            Payload held = Traits::takePayload(*nodes);
            Traits::drop(held);
            core.pool.recycle(nodes);
            nodes = next;
        }
    }
};

}  // namespace zoraudio::event
