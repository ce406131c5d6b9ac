// EventQueue: a named event loop that owns one thread. Pending events may wait out a
// delay and may be dropped as duplicates; they are delivered one at a time on the
// queue's thread, in the delivery order that the comment of Event states
// (zoraudio/EventHandler.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zoraudio/EventHandler.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio {

// Ownership: components own queues through shared pointers, and every attached
// handler keeps its queue alive. The queue keeps pending events alive and refers
// to handlers weakly. A running queue stops (and joins) its thread when destroyed;
// pending events are then dropped undelivered. Destroying the queue while another
// thread still uses it is not allowed, with one exception: synchronous posters that
// wait for events still pending, or for answers deferred by their handlers
// (EventHandler::deferReply()), are released with `ZOR_CANCELED` (125) and touch the
// queue no more; a deferred reply outlives the queue safely (its answer reaches nobody).
class ZOR_EXPORT EventQueue {
  public:
    enum State : uint32_t { STOPPED = 0, RUNNING = 1, STOPPING = 2 };

    // What the queue counted. The counters run on across stops and restarts;
    // startTimeUs (wall clock) moves with every start().
    struct ZOR_EXPORT Stats {
        uint64_t startTimeUs = 0;      // wall-clock microseconds of the latest start()
        uint64_t eventsPosted = 0;     // every postEvent() call, dropped duplicates included,
                                       // and every RealtimePoster event once taken in
        uint64_t wakeups = 0;          // every timed wait of the dispatch loop
        uint64_t responseSumMs = 0;    // sum of the response times of taken events, each in
                                       // whole milliseconds rounded down
        uint64_t worstResponseMs = 0;  // largest response time of a taken event

        // Returns one line: totals, rate since startTimeUs, wake-ups, average and worst
        // response, or "No events posted". Tools parse the line, so its text stays
        // exactly as it is. Allocates its text, so, like dump(), may throw
        // std::bad_alloc. Any thread; never blocks.
        std::string summary() const;
    };

    // Latency of the delivered events in microseconds on the monotonic clock: the
    // summary of a fixed-size histogram. A percentile (nearest rank) never understates
    // the truth and overstates it by under 3.2% (values up to 33.5 s; beyond, the
    // maximum stands for them); maxUs is exact. All zero when nothing was counted.
    struct LatencySummary {
        uint64_t count = 0;
        uint64_t p50Us = 0;
        uint64_t p90Us = 0;
        uint64_t p99Us = 0;
        uint64_t p999Us = 0;
        uint64_t maxUs = 0;
    };
    // Counted since the queue was made or since resetLatency().
    struct Latency {
        LatencySummary response;  // due time -> taken out for delivery (every taken event)
        LatencySummary run;       // taken -> onEvent returned, event let go (handler ran)
        uint64_t overruns = 0;    // events that ran and whose response + run exceeded the budget
    };

    // Makes a stopped queue named `name` (the thread's name and in messages). Creates
    // no thread. Allocates its state and copies of the name: a constructor has no
    // result, so it throws std::bad_alloc when the memory cannot be had.
    // Any thread; never blocks.
    explicit EventQueue(const std::string& name);
    // Stops a running queue first, then drops pending events undelivered; their
    // synchronous posters return `ZOR_CANCELED` (125), and so do those waiting for a
    // deferred answer. Runs where the last reference
    // goes, also on the queue's own thread (the thread is then let go and ends by
    // itself); never while another thread still uses the queue, but for waiting
    // synchronous posters. On another queue's thread the join counts as a wait on this
    // queue, as stop()'s does; there it must not run while this queue's thread waits on
    // that queue (the refusal is logged, and the join still waits for the thread).
    // Blocks until the queue's thread has ended, unless it runs on that thread.
    ~EventQueue();

    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Creates the queue's thread. Returns `ZOR_OK` (0) when it was created;
    // `ZOR_WRONG_STATE` (1) when the queue is not stopped (running, or STOPPING);
    // `ZOR_FAILURE` (-1) when the system refused to create the thread, or memory for it
    // could not be had (logged; the queue stays stopped). Any thread; never blocks.
    ZORStatus start();

    // Stops the thread after its current pass and joins it. Pending events stay
    // and are delivered after the next start(). Returns `ZOR_OK` (0) once the thread
    // has ended: stopped here, by a stop under way on another thread (waited for), or
    // nothing to stop; `ZOR_FAILURE` (-1) when called on the queue's own thread, and
    // when called on another queue's thread while this queue's thread waits, directly
    // or through further queues, on that queue (synchronously, in
    // EventHandler::drain(), or joining it): a join that could never end, refused at
    // once and logged with both names. Either way the thread then ends after its pass
    // and the queue stays STOPPING until a stop() on another thread (or the
    // destructor) joins it. While a queue's thread joins here, it counts as waiting on
    // this queue: a synchronous post or a drain of this queue's thread that would close
    // a cycle with it is refused (see postEvent()).
    // Any thread but this queue's own; blocks until the thread has ended, unless refused.
    ZORStatus stop();

    // Queues `event` for `handler`, due `delayMs` ms from now, in the delivery order
    // that Event states; with `sync`, waits until the queue's thread has finished with
    // it (not at all when its `done` is already set). An asynchronous post of an event
    // with `unique` set is dropped while an event with the same id is pending. Returns
    // `ZOR_OK` (0) when queued or dropped as a duplicate (with `sync`, once the queue's
    // thread has finished with it); `ZOR_FAILURE` (-1) for a synchronous post that would
    // wait on this queue's own thread (refused), and for one made on another queue's
    // thread while this queue's thread waits, directly or through further queues,
    // synchronously (or in EventHandler::drain(), or joining it in stop() or the
    // destructor) on that queue: a cycle that could never complete, refused at once,
    // logged with both names, nothing queued (a synchronous post of an event whose `done`
    // is set waits for nothing, so neither refusal applies: it is queued as an
    // asynchronous post is); `ZOR_CANNOT_DO` (95) when `handler` is attached to another
    // queue, whose thread alone delivers its events (refused, logged with both names,
    // nothing queued; a handler attached to no queue is delivered on this one);
    // `ZOR_NO_MEMORY` (12) when the queue cannot get memory for the event's node (nothing
    // is queued, and a synchronous post does not wait); `ZOR_CANCELED` (125) when a
    // synchronous post was removed or the queue destroyed before delivery. While a
    // synchronous poster waits, its scheduling is lent to the queue's thread (see
    // setThreadPriority()).
    // Normally reached through EventHandler::post.
    // Any thread; blocks only when `sync` is true.
    ZORStatus postEvent(std::shared_ptr<Event> event, const std::shared_ptr<EventHandler>& handler,
                        bool sync, uint32_t delayMs);

    // threadLoop() and threadWrapper() stay public and exported: they are part of the
    // library's API. Only start() runs them, on the queue's own thread; calling either
    // from anywhere else breaks the queue (a second loop would deliver beside the
    // queue's own, and a loop on a stopped queue is one that neither stop() nor the
    // destructor ends).
    //
    // Runs the dispatch loop; returns `ZOR_OK` (0) when it ends.
    // The queue's own thread only (start() runs it there); blocks until stopped.
    ZORStatus threadLoop();
    // Enters the queue's thread: runs queue.threadLoop() and returns `ZOR_OK` (0).
    // The queue's own thread only; blocks until stopped.
    static ZORStatus threadWrapper(EventQueue& queue);

    // Returns a snapshot of the counters; the values need not agree with one another.
    // Any thread; never blocks (takes no lock).
    Stats getStats() const;
    // Returns the queue's state.
    // Any thread; takes the queue lock briefly.
    State getState() const;
    // Returns the queue's name.
    // Any thread; never blocks.
    const std::string& getName() const;
    // Returns how many events are pending, due or not, those still in real-time posters'
    // rings included (taken in by the count); the one being delivered is not, nor the
    // rest of a batch claimed straight from a ring (see zoraudio/RealtimePoster.h). A
    // snapshot.
    // Any thread; takes the queue lock briefly.
    size_t getPendingCount() const;

    // Sets the nice value (-20..19) of the queue's thread: remembered and applied by
    // every start() before the first pass, and at once to a running thread (through its
    // kernel id, so also while it is busy in onEvent). A thread under real-time
    // scheduling keeps it; the value counts after setRealtimePriority(0). Returns
    // `ZOR_OK` (0) when done; `ZOR_BAD_VALUE` (22) when `nice` is outside -20..19
    // (nothing changes); `ZOR_REFUSED` (13) when the system refused it (logged with the
    // queue's name and the system's reason; the thread keeps what it had). A refused
    // value is not remembered: the previous setting stays in force and remembered. A
    // remembered setting that the system refuses when a new thread starts is logged and
    // leaves that thread at its default; start() still succeeds, and the setting is
    // tried again at the next start. Without it, the thread has the priority of the
    // thread that called start(); called on another queue's thread (or a managed
    // thread), that thread's own setting, never what a waiting poster lends it.
    // Every synchronous poster is recorded with its scheduling from the post until it
    // returns, and the thread runs at the highest of its own setting and the waiting
    // posters' (SCHED_FIFO above its own, or a lower nice value while both are normal; a
    // real-time one as SCHED_FIFO at its priority). Its own setting is what it has had
    // since it started plus what these calls changed; it returns to it as soon as no
    // waiting poster is above it. A setting made meanwhile is remembered as its own: in
    // force at once when above every waiting poster, else once they have returned; one
    // that goes below a waiting poster gives way to that poster's at once. A poster that
    // waits while the queue is stopped, or before a just-started thread has begun
    // running, lends to that thread from its start-up on. A loan reaches further down a
    // chain of waits: while this queue's thread waits synchronously on another queue (in
    // onEvent), that queue's thread runs at least at what this one has, its own setting
    // or a loan, and goes back as that ends. A loan that the system refuses changes
    // nothing; the first of them is logged as a warning, once per queue.
    // Any thread; blocks only while another call sets this queue's priority or a
    // poster's loan is made or ended (each with its system call under one lock).
    ZORStatus setThreadPriority(int32_t nice);

    // Sets the scheduling of the queue's thread: 1..99 real-time scheduling
    // (SCHED_FIFO) at that priority; 0 back to normal scheduling at the nice value of
    // setThreadPriority() (0 when none was set). Remembered and applied as
    // setThreadPriority(), with the same results (`ZOR_OK` (0) when done, `ZOR_REFUSED`
    // (13) when the system refused it), and `ZOR_BAD_VALUE` (22) above 99.
    // Any thread; blocks only as setThreadPriority() does.
    ZORStatus setRealtimePriority(uint32_t fifoPriority);

    // Returns the kernel id (tid) of the queue's running thread, as ps -T and /proc
    // show it; 0 when there is none, or while a just-started thread has not begun
    // running.
    // Any thread; never blocks.
    pid_t getThreadId() const;

    // Returns a snapshot of the latency counted so far. An event's samples are counted
    // before its synchronous poster is released.
    // Any thread; never blocks (takes no lock).
    Latency getLatency() const;
    // Reports the overruns that the warning's rate still holds back, then forgets the
    // latency and overruns counted so far and lets the next overrun warning through at
    // once. Any thread; never blocks.
    void resetLatency();
    // Switches the counting of latency and overruns on (the default) or off; what was
    // counted stays. Counting costs the loop two histogram updates per delivery, some
    // 10 ns: a queue that delivers millions of tiny events a second may do without.
    // Any thread; never blocks; takes effect from the next delivery.
    void setLatencyRecording(bool enabled);
    // The budget of one event, response plus run, in microseconds; 0 (the default) for
    // none. An event over it counts as an overrun and is reported as a warning: the
    // first at once, then at most one line a second with the count since the last.
    // Those still held back are reported by stop() once the thread has ended, by
    // resetLatency() and by the destructor. Any thread; never blocks.
    void setBudgetUs(uint32_t budgetUs);
    // Reports a delivery that has run `timeoutMs` without returning while it still runs:
    // one warning naming the queue, the event's id and priority and how long it has run,
    // between `timeoutMs` and twice `timeoutMs` plus 100 ms after the delivery began;
    // and when that delivery returns, one more warning with its whole run time. 0 (the
    // default) switches it off. One watchdog thread serves every queue of the process; it
    // wakes only while some watched queue delivers, never for an idle one. A delivery
    // begins when the queue's thread takes its event (the run of Latency) and ends when
    // onEvent returns, also one that deferred its answer (EventHandler::deferReply()).
    // A new timeout counts from the watchdog's next check, also for the delivery under
    // way, unless that one began while the queue had none: it stays unwatched. A delivery
    // whose handler destroys the queue gets no second warning; one that returns just as
    // it is reported gets neither. The first call with a non-zero timeout in the process
    // makes the watchdog's thread; when the system refuses it, the error is logged and
    // the queue stays unwatched (the next such call tries again).
    // Any thread; never blocks (takes the watchdog's lock briefly).
    void setStallTimeoutMs(uint32_t timeoutMs);

    // Returns several lines of text: the name and state, the thread, the pending count
    // and the first 16 pending events in list order (priority, then posting order, due
    // or not), the delivery in progress ("delivering id=<id> priority=<p> for <N> us",
    // or that none is), the statistics and the latency. Its size does not grow with the depth
    // of the queue. Allocates its text, so it may throw std::bad_alloc: besides the
    // constructor and Stats::summary(), the one call of the queue that may (the queue
    // is then unchanged, and no lock of it is held).
    // Any thread; takes the queue lock briefly, which no handler holds while it runs.
    std::string dump() const;

  private:
    friend class EventHandler;
    struct Impl;

    // postEvent() with the handler's weak reference already made, due at `dueTimeUs` on
    // the monotonic clock (a time past is due at once); a synchronous post waits at
    // most `timeoutMs` (0: without limit).
    ZORStatus enqueue(std::shared_ptr<Event> event, std::weak_ptr<EventHandler> handler, bool sync,
                      uint64_t dueTimeUs, uint32_t timeoutMs);
    // Removes the pending events of `handler`, those with `id` only unless `anyId`.
    size_t removePending(const std::weak_ptr<EventHandler>& handler, bool anyId, uint32_t id);

    const std::string name;
    const std::unique_ptr<Impl> impl;
};

}  // namespace zoraudio
