// Events and the handlers that post and receive them. A handler is attached to
// one EventQueue, posts events to itself through it, and receives each of them
// on the queue's thread through onEvent().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zoraudio/ZORTypes.h"

namespace zoraudio {

class EventQueue;
class EventHandler;
class RealtimePoster;

// The unit of work. Components create and fill events (deriving from Event to
// carry a payload) and share them through shared pointers. The library reads
// id, priority, done and unique, and writes only done.
//
// Delivery order, the same on every queue: of the events pending on a queue that are
// due, its thread takes the one of highest `priority` first, and among equal
// priorities the one posted first (even when a later post of that priority fell due
// earlier). An event that is not due yet (posted with a delay) waits for its due time
// and holds nothing back: due events of lower priority are delivered meanwhile.
// Posting order is the order in which the posts reached the queue; a thread's own
// posts keep the order of its calls. `priority` is read when the event is posted:
// changing it afterwards does not move the pending event. Events are delivered one
// at a time, so a post of higher priority waits for the delivery in progress.
struct Event {
    // Compared for equality when duplicates are dropped and events removed; must not
    // change while the event is pending.
    uint32_t id = 0;
    int32_t priority = 0;  // higher first: see the delivery order above
    // Set when a synchronous post of the event was handled (by postSyncAndWait also
    // when its handler was gone and nothing ran); never cleared by the library.
    bool done = false;
    bool unique = false;  // drop an asynchronous post while an event with this id is pending
};

// A synchronous post's answer, deferred by the handler past the return of onEvent()
// (EventHandler::deferReply()): the poster keeps waiting until the reply is answered or
// dropped. Movable, not copyable; whoever holds it owns the answer, and it may outlive
// the handler and the queue (its answer then reaches nobody). It keeps a reference to
// the event, let go once the reply is answered or dropped, its poster has returned and
// onEvent() has returned (on whichever of those threads comes last). A dropped reply (destroyed
// or moved over unanswered) answers `ZOR_CANCELED` (125), so that no poster waits for
// ever; its `done` stays false. Memory ordering: everything the answering thread wrote
// before answer() happens-before the poster's return with that answer.
class ZOR_EXPORT SyncReply {
  public:
    // An empty reply: answers nobody.
    // Any thread; never blocks.
    SyncReply() noexcept = default;
    // Answers `ZOR_CANCELED` (125) when not answered yet.
    // Any thread but a real-time one; blocks only on the reply's lock, briefly.
    ~SyncReply();
    // Takes `other`'s reply, which is left empty.
    // Any thread; never blocks.
    SyncReply(SyncReply&& other) noexcept;
    // Answers the reply held so far with `ZOR_CANCELED` (125) when not answered yet, then
    // takes `other`'s, which is left empty.
    // Any thread but a real-time one; blocks only on the reply's lock, briefly.
    SyncReply& operator=(SyncReply&& other) noexcept;
    SyncReply(const SyncReply&) = delete;
    SyncReply& operator=(const SyncReply&) = delete;

    // Answers the waiting poster with `status`, once: its postSyncAndWait(),
    // postSyncAndWaitFor() or post() with `sync` returns `status`, and the event's `done`
    // is set then (not before). Returns `ZOR_OK` (0) when it answered; `ZOR_CANNOT_DO`
    // (95) when the reply is empty, already answered, or the poster no longer waits (a
    // timed poster that gave up, or a queue destroyed meanwhile); nothing changes then.
    // Any thread but a real-time one (it may free memory); never blocks but on the
    // reply's lock, which is held only briefly.
    ZORStatus answer(ZORStatus status);

    // Whether a poster still waits for this answer. A snapshot.
    // Any thread but a real-time one; blocks only on the reply's lock, briefly.
    bool waiting() const;

  private:
    friend class EventHandler;
    explicit SyncReply(void* record) noexcept : mRecord(record) {}

    // The queue's shared record of this answer (event/core/DeferredReply.h), counted; null
    // when empty or answered.
    void* mRecord = nullptr;
};

// Base class of every handler. Derived classes supply onEvent(). A handler must
// be owned by a std::shared_ptr to post; it keeps its queue alive, while the
// queue refers to it only weakly: a handler destroyed with events pending never
// sees them.
//
// Memory ordering, for data handed over with events:
// - Post to onEvent: everything the poster wrote before a post happens-before the
//   onEvent() of that event: the post publishes the event with a release (a lock-free
//   compare-and-swap, or the unlock of the queue's lock for a unique asynchronous
//   post) and the queue's thread takes it with an acquire. What the poster writes
//   after the post is not ordered with onEvent().
// - onEvent to a synchronous poster: everything onEvent() wrote happens-before the
//   return of postSyncAndWait() (or post() with `sync`) and of postSyncAndWaitFor()
//   with `ZOR_OK` (0) for that event, `done` included: once onEvent() has returned,
//   the queue's thread releases the poster through the poster's own waiter, a mutex.
//   A `ZOR_OK` (0) of postSyncAndWait() without a run orders no onEvent(): the one
//   that comes at once for an event whose `done` was already set, and the one after a
//   delivery that found the handler gone.
// - Removal: once removeEvents() or removeAllEvents() has returned, the events it
//   removed are never delivered and their synchronous posters have been released with
//   `ZOR_CANCELED` (125). An event that the queue's thread had already taken out for
//   delivery is not removed: its onEvent() may run concurrently with the call or
//   after it. A removal inside onEvent() cannot meet a delivery in progress on that
//   same queue, which delivers one event at a time: only the current event runs (and,
//   taken already, it stays).
// - The timed form: postSyncAndWaitFor() returning `ZOR_TIMED_OUT` (110) means that
//   onEvent() never ran for that post and never will; `ZOR_CANCELED` (125) means the
//   same, unless onEvent() deferred the answer (deferReply()) and the reply was then
//   dropped or its queue destroyed; `ZOR_OK` (0) means that it ran and returned, and
//   what it wrote is visible to the poster as above; `ZOR_IN_PROGRESS` (115) that it
//   ran, deferred the answer, and the time ran out before the answer came.
// - A deferred answer (SyncReply): everything the answering thread wrote before
//   SyncReply::answer() happens-before the poster's return with that answer, `done`
//   included (the answer settles the poster's waiter under its mutex); what onEvent()
//   wrote before it returned, too.
// - Taking back: takeEvents() and takeAllEvents() are removals that hand the events
//   back, with the same guarantees.
// - Drain: once drain() has returned `ZOR_OK` (0), every onEvent() of this handler that
//   had begun has returned and the queue's thread has let go of its event; what it
//   wrote happens-before that return (the queue's thread ends a delivery under the
//   queue's lock, which drain() takes).
class ZOR_EXPORT EventHandler : public std::enable_shared_from_this<EventHandler> {
  public:
    virtual ~EventHandler();

    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // Attaches this handler to `queue`, once; a handler is never moved or detached.
    // Returns `ZOR_OK` (0) when attached; `ZOR_REFUSED` (13) when already attached (the
    // first queue stays); `ZOR_BAD_VALUE` (22) when `queue` is null.
    // Any thread, once, before the handler is used from other threads; never blocks.
    ZORStatus attach(std::shared_ptr<EventQueue> queue);

    // Hands `event` to the queue for this handler, due `delayMs` milliseconds from
    // now, in the delivery order that Event states. With `sync` the call returns only
    // once the queue's thread has finished with the event (after a delayed delivery
    // too), unless the event's `done` is already set: it then returns at once, and the
    // event is still delivered. Returns `ZOR_OK` (0) when the event was handed over
    // (also when the queue drops it as a duplicate; with `sync`, once the queue's thread
    // has finished with it, `done` then set even when the handler was gone and nothing
    // ran); `ZOR_BAD_VALUE` (22) when `event` is null; `ZOR_CANNOT_DO` (95) when the
    // handler is not attached or not owned by a shared pointer; `ZOR_FAILURE` (-1) for a
    // synchronous post that would wait on this queue's own thread, which could never
    // complete and is refused, and for one that would close a cycle of queue threads
    // waiting on each other (see EventQueue::postEvent()); `ZOR_NO_MEMORY` (12) when the
    // queue cannot get memory for the event's node (nothing is queued and the call does
    // not wait; logged at most once a second); `ZOR_CANCELED` (125) when the event of a
    // synchronous post was removed, or its queue destroyed, before it was delivered, or
    // when onEvent deferred the answer (deferReply()) and the reply was dropped
    // unanswered or its queue destroyed (`done` stays false); with `sync` and a deferred
    // answer, whatever status the reply answers (`done` then set).
    // Any thread; blocks only when `sync` is true (for a deferred answer, until it comes).
    ZORStatus post(std::shared_ptr<Event> event, bool sync, uint32_t delayMs);

    // Posts `event` without waiting, due at `dueUs` microseconds on the clock of
    // OS::MonotonicTimeUs(), to the microsecond; a time already past is due at once (its
    // response then counts from the post). Delivered in the delivery order that Event
    // states, and dropped as a duplicate while one with its id is pending when `unique`
    // is set, as postAsync() does. Posting to `t0 + n * period` paces a component without
    // drift. Returns the results of post() for an asynchronous post.
    // Any thread; never blocks.
    ZORStatus postAt(std::shared_ptr<Event> event, uint64_t dueUs);

    // Posts `event` due now, without waiting: post(event, false, 0), with its results
    // (`ZOR_NO_MEMORY` (12) included).
    // Any thread; never blocks.
    ZORStatus postAsync(std::shared_ptr<Event> event);
    // Posts `event` due `delayMs` ms from now, without waiting: post(event, false,
    // delayMs), with its results (`ZOR_NO_MEMORY` (12) included).
    // Any thread; never blocks.
    ZORStatus postAsyncDelayed(std::shared_ptr<Event> event, uint32_t delayMs);
    // Posts `event` due now and waits until it is handled (not at all when its `done`
    // is already set): post(event, true, 0), with its results; `ZOR_NO_MEMORY` (12)
    // returns at once.
    // Not on the queue's own thread; blocks until handled.
    ZORStatus postSyncAndWait(std::shared_ptr<Event> event);
    // Posts `event` due now and waits at most `timeoutMs` for it; the answer is always
    // the truth. Returns `ZOR_OK` (0) when onEvent ran and returned (`done` set): if
    // delivery has begun when the time runs out, the call waits for it and returns 0 too;
    // `ZOR_TIMED_OUT` (110) when the time ran out first, and the event was taken out of
    // the queue: it never runs; `ZOR_CANCELED` (125) when the event was removed or its
    // queue destroyed before delivery, as for post(), and also when this handler was
    // gone by the time the queue reached the event (nothing ran; `done` stays false), or
    // when onEvent deferred the answer and the reply was dropped or its queue destroyed
    // (onEvent ran; `done` stays false). A deferred answer (deferReply()): the reply's
    // status when it comes in time (`done` set); `ZOR_IN_PROGRESS` (115) when the time
    // runs out after onEvent returned deferred (also when it ran out while onEvent still
    // ran): the work began and was not answered, `done` stays false, and the late
    // answer returns `ZOR_CANNOT_DO` (95) and changes nothing;
    // `ZOR_BAD_VALUE` (22) also for a time-out of 0 and for an event whose `done` is
    // already set (clear it to post it again; nothing is queued); otherwise the results
    // of post(), `ZOR_NO_MEMORY` (12) included, which returns at once.
    // Not on the queue's own thread; blocks at most `timeoutMs`, or until the
    // delivery that has begun ends (its onEvent returns, deferred or not).
    ZORStatus postSyncAndWaitFor(std::shared_ptr<Event> event, uint32_t timeoutMs);

    // Takes this handler's pending events with `id` out of its queue, due or not; they
    // are never delivered, and their synchronous posters return `ZOR_CANCELED` (125).
    // Events of other handlers, and an event already taken out for delivery, stay (see
    // the memory ordering above). Returns how many were removed; 0 when not attached,
    // when no shared pointer owns this handler (it cannot have posted), or when the
    // memory to hold what it removes cannot be had (logged; nothing is removed).
    // Any thread, also inside onEvent; blocks only on the queue's lock.
    size_t removeEvents(uint32_t id);
    // Takes every pending event of this handler out of its queue, as removeEvents()
    // does, with the same results.
    // Any thread, also inside onEvent; blocks only on the queue's lock.
    size_t removeAllEvents();

    // As removeEvents(id), but hands the events back: appends them to `out` in the order
    // of the pending list (higher priority first, posting order among equals, due or
    // not), and their synchronous posters return `ZOR_CANCELED` (125). Returns how many
    // were appended; 0 as for removeEvents(), and when `out` cannot grow to hold them
    // (logged; nothing is taken and `out` is unchanged).
    // Any thread, also inside onEvent; blocks only on the queue's lock.
    size_t takeEvents(uint32_t id, std::vector<std::shared_ptr<Event>>& out);
    // The same for every pending event of this handler.
    // Any thread, also inside onEvent; blocks only on the queue's lock.
    size_t takeAllEvents(std::vector<std::shared_ptr<Event>>& out);

    // Returns how many of this handler's events are pending on its queue, a snapshot:
    // due or not (delayed ones included), synchronous or not, and those still in the
    // rings of its real-time posters (the count takes them in, as getPendingCount()
    // does). What is being delivered is not pending, as for EventQueue::getPendingCount():
    // the event that the queue's thread has taken for delivery (its onEvent() runs, or is
    // about to), and every event of a batch that it has claimed straight from a ring (see
    // zoraudio/RealtimePoster.h), which a removal no longer finds either. So it counts
    // exactly what removeAllEvents() would remove at that moment; a dropped duplicate, a
    // removed or taken event and a timed post that gave up are not pending. A stopped
    // queue keeps its pending events, and they count. 0 when not attached, or when no
    // shared pointer owns this handler (it cannot have posted).
    // Any thread but a real-time one (it locks), onEvent too; blocks only on the queue's lock.
    size_t pendingCount() const;
    // Whether an event of this handler with `id` is pending, as pendingCount() counts
    // it: what removeEvents(id) would remove at that moment. Inside onEvent() of an event
    // with `id`, that event is being delivered: false unless another one with `id` is
    // pending. False when not attached or not owned by a shared pointer.
    // Any thread but a real-time one (it locks), onEvent too; blocks only on the queue's lock.
    bool hasPending(uint32_t id) const;

    // Defers the answer of the synchronous post of `event` whose onEvent() runs: the
    // poster keeps waiting after onEvent() returns, until the returned reply is answered
    // (SyncReply::answer(), from any thread, also from a later onEvent()) or dropped
    // (`ZOR_CANCELED` (125)); the caller must see that one of them comes. A deferral
    // answered or dropped before onEvent() returns answers the poster at once. The
    // delivery itself still ends when onEvent() returns: drain(), the stall watchdog and
    // the latency's run see that, not the wait for the answer; the poster's wait stays
    // its own (its priority loan, and the cycle check of waits between queues) until the
    // answer or its give-up. postSyncAndWaitFor() whose time runs out after onEvent()
    // returned deferred returns `ZOR_IN_PROGRESS` (115), and the late answer then returns
    // `ZOR_CANNOT_DO` (95). A queue destroyed while replies are outstanding answers their
    // posters `ZOR_CANCELED` (125). Returns an empty reply, logged, for an asynchronous
    // event (and one whose `done` was set, which nobody waits for), outside onEvent() of
    // `event`, for a second deferral of one delivery, or when memory is short; the
    // delivery is then answered as if not deferred. Works for any handler that a queue
    // delivers to, also one posted to through EventQueue::postEvent() without attach().
    // The queue's thread, inside onEvent() of `event`; blocks only on the reply's lock,
    // briefly (it allocates the reply's record).
    SyncReply deferReply(const std::shared_ptr<Event>& event);

    // Waits until none of this handler's events is pending (delayed ones included) or
    // being delivered; events posted meanwhile count too. takeAllEvents() then drain()
    // is a flush: on `ZOR_OK` nothing of this handler is queued and no onEvent() of it
    // runs. A delivery lasts until the queue's thread has let go of its event, after
    // onEvent() returned. Returns `ZOR_OK` (0) at the first moment it is so, whatever
    // is posted after that moment; `ZOR_TIMED_OUT` (110) when `timeoutMs` passed first
    // (0: looks once and answers at once, also on the queue's own thread; a stopped
    // queue with this handler's events pending waits out the time); `ZOR_CANNOT_DO` (95)
    // when not attached or not owned by a shared pointer (logged); `ZOR_FAILURE` (-1),
    // logged, when it would have to wait on the thread of this handler's queue (inside
    // onEvent, while that delivery or a pending event is left: it would wait on itself),
    // or when the wait would close a cycle of queues waiting on each other (see
    // EventQueue::postEvent()).
    // Any thread; blocks up to `timeoutMs`, but never on the queue's own thread.
    ZORStatus drain(uint32_t timeoutMs);

    // Makes a poster through which one thread at a time, a real-time one included, posts
    // to this handler without a lock, an allocation or a blocking call (see
    // zoraudio/RealtimePoster.h), with room for `capacity` (1..65536) events that the
    // queue's loop has not taken in yet; all its memory is reserved here. Returns null,
    // logged, when the handler is not attached or not owned by a shared pointer, when
    // `capacity` is 0 or above 65536, or when memory is short. The caller owns the
    // poster; it may outlive the handler and the queue (its posts then return
    // `ZOR_CANNOT_DO` (95)).
    // Any thread but a real-time one (it allocates); never blocks.
    std::unique_ptr<RealtimePoster> makeRealtimePoster(size_t capacity);

    // Called on the queue's thread for every event delivered to this handler, one
    // call at a time per queue and with no lock of the queue held, so it may post,
    // attach, and start or stop other queues. The result is ignored.
    virtual ZORStatus onEvent(std::shared_ptr<Event> event) = 0;

  protected:
    EventHandler();

    // The attached queue; null until attach() succeeds. Set once, before the
    // handler is shared with other threads, and read without a lock afterwards.
    std::shared_ptr<EventQueue> queue;

  private:
    // EventQueue::postEvent() reads `queue` to refuse a handler of another queue.
    friend class EventQueue;
};

}  // namespace zoraudio
