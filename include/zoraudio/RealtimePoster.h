// RealtimePoster: posting to an event queue from a real-time thread (an audio or DSP
// callback) without a lock, an allocation, a free, a log or a blocking call. Made by
// EventHandler::makeRealtimePoster() for one attached handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zoraudio/EventHandler.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio {

// A single-producer channel into one handler's queue: one thread at a time posts
// through it; the queue's loop takes what it was handed in at each pass into its
// pending list, where the events wait and are delivered like any other (see Event for
// the delivery order). Order is kept among one poster's events; a post through a
// poster and an ordinary post made by the same thread may be delivered in either
// order. For speed the loop may take up to 32 of one poster's due events at once straight
// from its ring (only when nothing pending outranks them): those count as being
// delivered, so a removal no longer finds them and a post of higher priority waits for
// them. A poster whose posts were refused is warned of once in the log, by the queue's
// thread; EventQueue::dump() lists each poster's capacity and refusals.
//
// What post() and postAt() do on the calling thread, and nothing else: a few loads and
// stores on memory that the poster reserved when it was made, a read of the monotonic
// clock for post(), and at most one futex wake, only when the queue's loop sleeps. No
// lock, allocation, free, log or wait; a bounded number of steps whatever other
// threads do; no reference count changes on the handler; the queue's reference to an
// event is dropped on the queue's side (its loop, a removal or its destructor), never
// on the posting thread, and a refused event stays the caller's.
//
// Memory ordering: everything the posting thread wrote before a post happens-before
// the onEvent() of that event: the post fills its slot, then publishes it with a
// release store of the ring's tail, which the queue's side reads with an acquire. The
// queue's side moves the event out of a slot before it gives the slot back (a release
// store of the ring's head, read with an acquire by a post that finds the ring full).
// The wake-up: after publishing, the post issues a sequentially consistent fence and
// reads whether the loop has announced a sleep; the loop announces it, issues the same
// fence and looks at every ring before it sleeps, so one of the two sees the other:
// no post is left asleep in a ring. Removal, takeEvents(), drain(), getPendingCount(),
// pendingCount(), hasPending() and dump() see a ring's events as pending, like any other.
//
// What the caller must still do: make and fill its events on another thread and reuse
// them (an event is posted again once delivered), and make and destroy the poster on
// a thread that may allocate.
class ZOR_EXPORT RealtimePoster {
  public:
    // Events already posted are still delivered. Not on a real-time thread (it may
    // free); never blocks.
    ~RealtimePoster();

    RealtimePoster(const RealtimePoster&) = delete;
    RealtimePoster& operator=(const RealtimePoster&) = delete;

    // Posts `event` due now, as EventHandler::postAsync() would. Returns `ZOR_OK` (0)
    // when handed over; `ZOR_WOULD_BLOCK` (11) when `capacity()` events of this poster
    // are still waiting to be taken in by the loop, or for their delivery to begin (while
    // the loop delivers up to 32 of them straight from the ring, those that a count, a
    // drain or a removal took in before the last of the 32 began count until it has
    // run) (counted, not logged); `ZOR_BAD_VALUE`
    // (22) for a null event or one with `unique` set; `ZOR_CANNOT_DO` (95) when the
    // handler or its queue is gone.
    // One thread at a time, a real-time one included; never blocks.
    ZORStatus post(const std::shared_ptr<Event>& event);
    // The same, due at `dueUs` on the clock of OS::MonotonicTimeUs() (a time past is due
    // at once).
    // One thread at a time, a real-time one included; never blocks.
    ZORStatus postAt(const std::shared_ptr<Event>& event, uint64_t dueUs);

    // How many events may wait to be taken in: the capacity it was made with.
    // Any thread; never blocks.
    size_t capacity() const;
    // How many posts returned `ZOR_WOULD_BLOCK` since the poster was made.
    // Any thread; never blocks.
    uint64_t refusedCount() const;

  private:
    friend class EventHandler;
    struct Channel;  // shared with the queue; see event/realtime/RealtimeChannel.h

    explicit RealtimePoster(Channel* channel);

    Channel* const mChannel;
};

}  // namespace zoraudio
