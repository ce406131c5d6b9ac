// The delivery of one event by the dispatch loop: runs the handler (deliver()) and
// releases the synchronous poster, or hands its waiter to a deferred reply that the
// handler made inside onEvent (defer(), for EventHandler::deferReply()); the queue's
// bookkeeping (the Hooks' countRun()) only while the queue stands, since the handler
// may destroy it. A delivery ends when onEvent returns, deferred or not: the run is
// counted, and a drain and the stall watchdog see it end at the loop's next pass.
//
// Who touches what: the loop's thread alone, without the queue lock (a handler is never
// called under it). The Delivery (event/core/DeliveryInProgress.h) is the loop's, taken
// by the loop's pass (event/core/loop/LoopPass.h); while a synchronous delivery runs,
// the loop's frame points at its Deferral, on the loop's stack; the reply book
// (event/core/DeferredReply.h) is made by the loop inside onEvent and closed only by
// the destructor. The waiter is the poster's: it is released even when the handler
// has just destroyed the queue, and once deferred the loop does not touch it again.
//
// Stateless: every word is the core's (event/core/CoreWords.h) or the loop's
// (LoopState). Traits is the core's.
#pragma once

#include "event/core/CoreWords.h"
#include "event/core/DeferredReply.h"
#include "event/core/LoopFrame.h"
#include "event/core/loop/LoopState.h"

namespace zoraudio::event {

template <typename Traits>
class Deliverer {
  public:
    using WeakHandler = typename Traits::WeakHandler;
    // What one delivery takes out of its node or slot (see DeliveryInProgress).
    using Delivery = typename EventStates<Traits>::Delivery;
    using Reply = BasicReplyRecord<Traits>;
    using ReplyBook = BasicReplyBook<Traits>;

    // A synchronous delivery in progress, on the loop's stack, as the loop's frame
    // points at it while onEvent runs: what a deferral needs, and the reply it made.
    struct Deferral {
        CoreWords<Traits>* core;
        Delivery* delivery;
        Reply* reply;
    };

    // Why defer() made no reply.
    enum class DeferRefusal { kNone, kNoDelivery, kTwice, kNoMemory };

    // EventHandler::deferReply(): defers the answer of the synchronous delivery of
    // `event` in progress on this thread to a new reply, returned counted once for the
    // caller; null, with `refusal` set, outside its onEvent (or for an asynchronous
    // event, which has none), for a second deferral, or when memory is short. The loop's
    // thread, inside onEvent; never blocks beyond the reply book's lock.
    static Reply* defer(const typename Traits::Event* event, DeferRefusal& refusal) {
        LoopFrame* const frame = Traits::loopFrame();
        Deferral* const deferral =
            frame != nullptr ? static_cast<Deferral*>(frame->deferral) : nullptr;
        if (deferral == nullptr || event == nullptr ||
            Traits::event(deferral->delivery->payload) != event) {
            refusal = DeferRefusal::kNoDelivery;
            return nullptr;
        }
        if (deferral->reply != nullptr) {
            refusal = DeferRefusal::kTwice;
            return nullptr;
        }
        // Only the loop makes the book, inside onEvent; only the destructor closes it, on
        // this thread or once the loop has ended: the pointer is this thread's.
        CoreWords<Traits>& core = *deferral->core;
        if (core.replyBook == nullptr) {
            core.replyBook = Traits::template create<ReplyBook>();
        }
        Reply* const reply = core.replyBook == nullptr
                                 ? nullptr
                                 : Reply::make(core.replyBook, deferral->delivery->waiter,
                                               Traits::copyEvent(deferral->delivery->payload));
        if (reply == nullptr) {
            refusal = DeferRefusal::kNoMemory;
            return nullptr;
        }
        deferral->reply = reply;
        refusal = DeferRefusal::kNone;
        return reply;
    }

    // Runs the handler and releases the synchronous poster; the queue's bookkeeping
    // only while the queue stands. A delivery ends when onEvent returns, deferred or not:
    // the run counted, a drain and the stall watchdog see it end here.
    template <typename Hooks>
    static void deliver(CoreWords<Traits>& core, LoopState<Traits>& loop, Delivery& delivery,
                        Hooks& hooks) {
        Deferral deferral{&core, &delivery, nullptr};
        if (delivery.waiter != nullptr) {
            delivery.waiter->markTaken();
            loop.frame.deferral = &deferral;
        }
        // The poster of a synchronous post holds on to the event, and so does the
        // delivery: its done flag can be set after onEvent.
        typename Traits::Event* const delivered = Traits::event(delivery.payload);
        hooks.beginRun(delivery, delivered);
        const WeakHandler& target = *delivery.target;
        const bool ran = Traits::runHandler(delivery.payload, target, delivery.handler,
                                            delivery.waiter != nullptr);
        hooks.handlerReturned();
        // A synchronous poster finds its run counted when it is released; not counted
        // when the handler has just destroyed this queue.
        if (!loop.frame.queueDestroyed) {
            hooks.countRun(delivery, ran);
        }
        // The waiter belongs to the poster, so it is released even when the handler has
        // just destroyed this queue.
        if (delivery.waiter != nullptr) {
            loop.frame.deferral = nullptr;
            if (Reply* const reply = Traits::deferredReply(deferral.reply)) {
                // Deferred: the waiter is the reply's. Answered or dropped inside onEvent
                // (or its queue destroyed there), its poster has returned and the waiter
                // is gone, its stack slot soon another call's: the loop must not touch
                // it, not even to read it. The record touches it only while it still
                // holds it, under the book's lock.
                reply->onEventReturned();
                Reply::release(reply);
            } else {
                delivery.waiter->settleDelivered(ran, delivered);
            }
            // A poster just answered often posts again at once: the loop watches for it
            // before it sleeps, as under a dense stream.
            loop.dense = true;
        }
    }
};

}  // namespace zoraudio::event
