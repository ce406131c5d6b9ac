// The dispatch loop's passes over a queue's core: runLoop() passes until a stop is
// requested or the queue is destroyed on its thread. Each pass either takes the next
// slot of a batch claimed from a ring (takeFromBatch(), without the lock) or, under the
// lock (takeDueNode()), withdraws the loop's sleep announcement, takes in what arrived,
// ends the delivery before (and the batch it came from) after that take-in, tends the
// channels, and takes the first due node, or claims a ring's batch that outranks it, or
// takes the rings into the list; with nothing due it gets ready to idle and idles
// without the lock (event/core/loop/LoopIdle.h). What it takes it delivers
// (event/core/loop/Deliverer.h), then drops the handler and the event references
// without the lock, leaving at once if that destroyed the queue.
//
// The pass's "now" is read once, before the lock, and again under it only when the
// front node is not due by then. The delivery in progress lasts from its take to the
// next pass (or the loop's leaving): see event/core/DeliveryInProgress.h.
//
// Who touches what: the loop's thread alone; the pending list, the channels and the
// delivery in progress under the queue lock, but for the batch under way, which is the
// loop's alone until the next pass (RealtimeChannels::claimBatchLocked()). Stateless:
// every word is the core's (event/core/CoreWords.h) or the loop's (LoopState). Traits
// is the core's.
#pragma once

#include <cstdint>

#include "event/core/CoreWords.h"
#include "event/core/EventStates.h"
#include "event/core/loop/Deliverer.h"
#include "event/core/loop/LoopIdle.h"
#include "event/core/loop/LoopState.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

namespace zoraudio::event {

template <typename Traits>
class LoopPass {
  public:
    using Node = typename Traits::Node;
    using Lock = typename Traits::Lock;
    using WeakHandler = typename Traits::WeakHandler;
    using Loop = LoopState<Traits>;
    using Delivery = typename EventStates<Traits>::Delivery;

    // The loop wakes at least once a second.
    static constexpr uint64_t kMaxWaitUs = 1000000;

    // Passes until a stop is requested or the queue is destroyed on this thread. Hooks
    // has, called on the loop's thread:
    //   passBegins(nowUs)              each pass, before the lock
    //   takenLocked(delivery)          an event was taken, under the lock
    //   spinForPost(waitUs)            watch briefly for a post or a stop; true if one came
    //   wokeUp()                       an idle spell was ended
    //   beginRun(delivery, event)      before the handler runs
    //   handlerReturned()              after it; touches nothing of the queue
    //   countRun(delivery, ran)        after it, only while the queue stands
    template <typename Hooks>
    static void runLoop(CoreWords<Traits>& core, LoopState<Traits>& loop, Hooks& hooks) {
        // A batch taken straight from a ring is delivered to its end, even past a stop.
        while (!core.stopRequested.load(Traits::kAcquire) || batchUnderWay(core)) {
            Delivery delivery;
            if (!takeFromBatch(core, delivery, hooks) &&
                !takeDueNode(core, loop, delivery, hooks)) {
                continue;  // it idled
            }
            Deliverer<Traits>::deliver(core, loop, delivery, hooks);
            if (loop.frame.queueDestroyed) {
                return;  // the handler dropped the last reference to this queue
            }
            delivery.handler.reset();
            Traits::drop(delivery.payload);
            if (loop.frame.queueDestroyed) {
                return;  // that handler or event held the last reference to this queue
            }
        }
        // Stopped: the last delivery has ended (after the merge of what it posted);
        // real-time posters find the loop awake and do not wake it. The ended delivery's
        // handler reference goes after the unlock (declared first, it outlives the lock).
        WeakHandler ended;
        Lock lock(core.queueLock);
        core.channels.markAwakeLocked();
        core.states.takeInArrivalsLocked();
        core.states.endBatchLocked();
        core.states.endDeliveryLocked(ended);
    }

    // The loop's thread, without the lock: the batch that a pass claimed from a ring
    // (RealtimeChannels::claimBatchLocked()) is the loop's alone until the next pass.
    static bool batchUnderWay(const CoreWords<Traits>& core) NO_THREAD_SAFETY_ANALYSIS {
        return core.channels.batchUnderWay();
    }
    // The loop's thread, without the lock: for the one transition that it makes alone
    // (EventStates::beginDeliveryFromBatch()).
    static EventStates<Traits>& statesOnLoop(CoreWords<Traits>& core) NO_THREAD_SAFETY_ANALYSIS {
        return core.states;
    }

    // Takes the next slot of the batch under way into `delivery` (true); false when
    // there is none. The loop's thread, without the lock.
    template <typename Hooks>
    static bool takeFromBatch(CoreWords<Traits>& core, Delivery& delivery, Hooks& hooks) {
        if (!batchUnderWay(core)) {
            return false;
        }
        const uint64_t nowUs = Traits::nowUs();
        hooks.passBegins(nowUs);
        statesOnLoop(core).beginDeliveryFromBatch(nowUs, delivery);
        hooks.takenLocked(delivery);  // touches only the statistics' atomics
        return true;
    }

    // One pass under the lock: takes the first due node into `delivery` (true), or
    // gets ready to idle, then idles without the lock (false).
    template <typename Hooks>
    static bool takeDueNode(CoreWords<Traits>& core, LoopState<Traits>& loop, Delivery& delivery,
                            Hooks& hooks) {
        // The pass's "now", read before the lock: when the front node is due by then, it
        // is the node to take whatever the time is now, and the clock stays out of the
        // locked section.
        uint64_t nowUs = Traits::nowUs();
        hooks.passBegins(nowUs);
        typename LoopIdle<Traits>::Idle next;
        {
            // The handler reference of the delivery that this pass ends: dropped after the
            // unlock (declared before the lock, it outlives it), before any idling.
            WeakHandler ended;
            Lock lock(core.queueLock, platform::kSpinFirst);
            core.channels.markAwakeLocked();
            bool arrived = core.states.takeInArrivalsLocked();
            // After the take-in: what the delivery posted of its handler counts before the
            // delivery ends (or the batch it came from), so a drain of that handler does
            // not see it drained between.
            core.states.endBatchLocked();
            core.states.endDeliveryLocked(ended);
            core.channels.tendLocked();  // after the delivery from a ring that it may free
            Node* previous = nullptr;
            uint64_t waitUs = kMaxWaitUs;
            Node* due = firstDueLocked(core, nowUs, previous, waitUs);
            // A ring's due events that outrank every due pending node go straight from
            // the ring, a batch per pass; otherwise the rings are taken into the list.
            const bool batch = core.states.claimBatchLocked(nowUs, due);
            const bool ringsTaken = !batch && core.states.takeInRingsLocked();
            if (arrived || batch || ringsTaken) {
                const uint64_t gapUs = nowUs - loop.lastArrivalUs;
                const bool realtime = batch || ringsTaken;
                loop.dense = gapUs < (realtime ? Loop::kRealtimeDenseGapUs : Loop::kDenseGapUs);
                loop.spinUs = realtime ? Loop::kRealtimeDenseGapUs : Loop::kSpinUs;
                loop.lastArrivalUs = nowUs;
            }
            if (batch) {
                loop.spun = false;
                core.states.beginDeliveryFromBatch(nowUs, delivery);
                delivery.depth = core.states.pendingList().size();
                hooks.takenLocked(delivery);
                return true;
            }
            if (ringsTaken) {
                previous = nullptr;
                waitUs = kMaxWaitUs;
                due = firstDueLocked(core, nowUs, previous, waitUs);
            }
            if (due != nullptr) {
                loop.spun = false;
                core.states.beginDeliveryLocked(previous, due, nowUs, delivery);
                hooks.takenLocked(delivery);
                return true;
            }
            next = LoopIdle<Traits>::prepareIdleLocked(core, loop, waitUs);
        }
        LoopIdle<Traits>::idle(core, loop, next, hooks);
        return false;
    }

  private:
    // The first due node at `nowUs` (read again when the front is not due by then),
    // behind `previous`; null when none is, with `waitUs` until the first due time.
    static Node* firstDueLocked(CoreWords<Traits>& core, uint64_t& nowUs, Node*& previous,
                                uint64_t& waitUs) REQUIRES(core.queueLock) {
        const typename Traits::List& pending = core.states.pendingList();
        if (pending.empty()) {
            return nullptr;
        }
        if (Traits::dueTimeUs(*pending.front()) > nowUs) {
            nowUs = Traits::nowUs();
        }
        for (Node* node = pending.front(); node != nullptr; node = Traits::next(node)) {
            const uint64_t dueTimeUs = Traits::dueTimeUs(*node);
            if (dueTimeUs <= nowUs) {
                return node;
            }
            waitUs = std::min(waitUs, dueTimeUs - nowUs);
            previous = node;
        }
        return nullptr;
    }
};

}  // namespace zoraudio::event
