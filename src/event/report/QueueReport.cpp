// What a queue tells of itself: dump() and the one-line statistics summary.
#include <cinttypes>
#include <cstdio>

#include "event/QueueState.h"
#include "event/report/StatsSummary.h"
#include "platform/Clock.h"

namespace zoraudio {

namespace event {

// Turns a queue's state and statistics into text for logs and people. The one-line summary is
// formatted into a caller's buffer, and the std::string form and the dump both go through that
// same formatter, so their wording cannot drift apart. The dump works in two phases: it copies a
// bounded set of plain values into a Snapshot while holding the queue lock, then releases the lock
// and lets the append helpers build the text from that copy. Statistics and latency are fetched
// separately after the release, so they may be slightly newer than the snapshot.
void formatStatsSummary(const EventQueue::Stats& stats, char* text, size_t size) {
    // Returning here also keeps the average below from dividing by zero.
    if (stats.eventsPosted == 0) {
        snprintf(text, size, "No events posted");
        return;
    }
    // Wall-clock time since the latest start; a clock set back before the start
    // counts as no time at all.
    const uint64_t nowUs = platform::wallClockUs();
    // Both times are unsigned, so the comparison has to come before the subtraction, which would
    // otherwise wrap to a huge span.
    const double elapsedUs =
        nowUs > stats.startTimeUs ? static_cast<double>(nowUs - stats.startTimeUs) : 0.0;
    // The divisor of the average and the numerator of the rate: 500 events in 2,000,000 us give
    // 500 * 1000000 / 2000000 = 250.000/s.
    const double total = static_cast<double>(stats.eventsPosted);
    // Tools parse this line: keep its text exactly, the doubled ')' at the end included.
    snprintf(text, size,
             "Events(total=%.0f Rate=%0.3f/s) Wakeups(%.0f) Response(Avg=%0.3fms Worst=%0.3fms))",
             total, total * 1000000.0 / elapsedUs, static_cast<double>(stats.wakeups),
             static_cast<double>(stats.responseSumMs) / total,
             static_cast<double>(static_cast<float>(stats.worstResponseMs)));
}

}  // namespace event

// Formats on the stack; the only std::string is the one built for the return value, from the text
// up to its NUL.
std::string EventQueue::Stats::summary() const {
    char text[event::kStatsSummaryBytes] = {};
    event::formatStatsSummary(*this, text, sizeof(text));
    return std::string(text);
}

namespace {

// dump() lists at most this many pending events, and this many real-time posters.
constexpr size_t kDumpedEvents = 16;
constexpr size_t kDumpedPosters = 8;

// What dump() copies under the queue lock, to format after it.
struct Snapshot {
    // One pending node, copied by value: nodes may be delivered or freed once the lock is
    // released, so no pointer to one is kept here.
    struct Entry {
        uint32_t id;
        int32_t priority;
        uint64_t dueDistanceUs;  // from now to the due time, or back to it when past
        bool dueAhead;           // the due time is after now
        bool hasEvent;
        bool sync;
        bool unique;
    };
    Entry entries[kDumpedEvents] = {};
    // Entries filled, at most kDumpedEvents; pendingCount holds the full number, and the
    // difference becomes the "... and N more" line.
    size_t listed = 0;
    struct Poster {
        uint32_t capacity;
        uint64_t refused;
    };
    Poster posters[kDumpedPosters] = {};
    size_t postersListed = 0;
    size_t posterCount = 0;
    size_t pendingCount = 0;
    event::SystemQueueCore::InDelivery delivering;
    uint64_t deliveringForUs = 0;  // since it was taken
    EventQueue::State state = EventQueue::STOPPED;
    bool hasThread = false;
    bool loopEnded = false;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// state added later; a value outside the enum yields "?".
const char* stateWord(EventQueue::State state) {
    switch (state) {
        case EventQueue::STOPPED:
            return "STOPPED";
        case EventQueue::RUNNING:
            return "RUNNING";
        case EventQueue::STOPPING:
            return "STOPPING";
    }
    return "?";
}

// The order of the tests matters: `tid` is read after the snapshot, and a zero counts as
// "starting" only when the snapshot holds a thread whose loop has not ended.
void appendThread(std::string& text, const Snapshot& snapshot, pid_t tid) {
    char line[64];
    if (!snapshot.hasThread) {
        snprintf(line, sizeof(line), "thread: none\n");
    } else if (snapshot.loopEnded) {
        snprintf(line, sizeof(line), "thread: ended, not joined yet\n");
    } else if (tid == 0) {
        snprintf(line, sizeof(line), "thread: starting\n");
    } else {
        snprintf(line, sizeof(line), "thread: tid %d\n", static_cast<int>(tid));
    }
    text += line;
}

// With 20 events pending this prints "pending: 20", 16 entry lines and "... and 4 more".
void appendPending(std::string& text, const Snapshot& snapshot) {
    char line[256];
    snprintf(line, sizeof(line), "pending: %zu\n", snapshot.pendingCount);
    text += line;
    for (size_t i = 0; i < snapshot.listed; ++i) {
        const Snapshot::Entry& entry = snapshot.entries[i];
        char id[16];
        if (entry.hasEvent) {
            snprintf(id, sizeof(id), "%" PRIu32, entry.id);
        } else {
            // A dash rather than 0, so that a node without an event is not mistaken for an event
            // whose id is 0.
            snprintf(id, sizeof(id), "-");
        }
        char due[48];
        if (entry.dueAhead) {
            snprintf(due, sizeof(due), "due in %" PRIu64 " us", entry.dueDistanceUs);
        } else {
            snprintf(due, sizeof(due), "due %" PRIu64 " us ago", entry.dueDistanceUs);
        }
        snprintf(line, sizeof(line), "  id=%s priority=%" PRId32 " %s %s%s\n", id, entry.priority,
                 due, entry.sync ? "sync" : "async", entry.unique ? " unique" : "");
        text += line;
    }
    if (snapshot.pendingCount > snapshot.listed) {
        snprintf(line, sizeof(line), "  ... and %zu more\n",
                 snapshot.pendingCount - snapshot.listed);
        text += line;
    }
}

// Prints either "none" or a single line; the running time was worked out in dump() against the
// same clock reading as the due distances.
void appendDelivering(std::string& text, const Snapshot& snapshot) {
    if (!snapshot.delivering.active) {
        text += "delivering: none\n";
        return;
    }
    char id[16];
    if (snapshot.delivering.hasEvent) {
        snprintf(id, sizeof(id), "%" PRIu32, snapshot.delivering.eventId);
    } else {
        snprintf(id, sizeof(id), "-");
    }
    char line[96];
    snprintf(line, sizeof(line), "delivering id=%s priority=%" PRId32 " for %" PRIu64 " us\n", id,
             snapshot.delivering.priority, snapshot.deliveringForUs);
    text += line;
}

// Adds nothing at all for a queue without real-time posters. With 10 of them it lists 8 and then
// "... and 2 more".
void appendPosters(std::string& text, const Snapshot& snapshot) {
    if (snapshot.posterCount == 0) {
        return;
    }
    char line[128];
    snprintf(line, sizeof(line), "realtime posters: %zu\n", snapshot.posterCount);
    text += line;
    for (size_t i = 0; i < snapshot.postersListed; ++i) {
        snprintf(line, sizeof(line), "  capacity=%" PRIu32 " refused=%" PRIu64 "\n",
                 snapshot.posters[i].capacity, snapshot.posters[i].refused);
        text += line;
    }
    if (snapshot.posterCount > snapshot.postersListed) {
        snprintf(line, sizeof(line), "  ... and %zu more\n",
                 snapshot.posterCount - snapshot.postersListed);
        text += line;
    }
}

void appendSummary(std::string& text, const char* label, const EventQueue::LatencySummary& s) {
    char line[256];
    snprintf(line, sizeof(line),
             "%s: count=%" PRIu64 " p50=%" PRIu64 "us p90=%" PRIu64 "us p99=%" PRIu64
             "us p99.9=%" PRIu64 "us max=%" PRIu64 "us\n",
             label, s.count, s.p50Us, s.p90Us, s.p99Us, s.p999Us, s.maxUs);
    text += line;
}

// The overrun count is printed even when the budget is 0, since overruns may have been counted
// under an earlier budget.
void appendLatency(std::string& text, const EventQueue::Latency& latency, uint32_t budgetUs) {
    appendSummary(text, "response", latency.response);
    appendSummary(text, "run", latency.run);
    char line[96];
    if (budgetUs == 0) {
        snprintf(line, sizeof(line), "overruns: %" PRIu64 " (no budget)\n", latency.overruns);
    } else {
        snprintf(line, sizeof(line), "overruns: %" PRIu64 " (budget %" PRIu32 " us)\n",
                 latency.overruns, budgetUs);
    }
    text += line;
}

}  // namespace

std::string EventQueue::dump() const {
    Impl& d = *impl;
    Snapshot snapshot;
    // Read once, before waiting for the lock, so every distance in the dump refers to one instant,
    // and time spent waiting for the lock is not included.
    const uint64_t nowUs = platform::monotonicUs();
    {
        // This scope only fills fixed arrays and scalars of the snapshot; string building stays
        // outside it, so that the queue's other users are not held up by formatting.
        platform::MutexLock lock(d.core.queueLock);
        // Must precede the size and the walk below, so that both describe the list as this call
        // leaves it.
        d.core.states.takeInLocked();
        // Every poster is counted, but only the first kDumpedPosters are stored, which keeps the
        // write inside the array.
        d.core.channels.forEachLocked([&](uint32_t capacity, uint64_t refused) {
            if (snapshot.postersListed < kDumpedPosters) {
                snapshot.posters[snapshot.postersListed++] = {capacity, refused};
            }
            ++snapshot.posterCount;
        });
        snapshot.state = d.state;
        snapshot.hasThread = d.thread != nullptr;
        snapshot.loopEnded = d.loopEnded.load(std::memory_order_relaxed);
        snapshot.pendingCount = d.core.states.pendingList().size();
        // Stops at the end of the list or when the array is full, so the copying under the lock
        // stays bounded however many events are pending.
        for (const event::Node* node = d.core.states.pendingList().front();
             node != nullptr && snapshot.listed < kDumpedEvents; node = node->next) {
            Snapshot::Entry& entry = snapshot.entries[snapshot.listed++];
            entry.hasEvent = node->event != nullptr;
            // The 0 is only a filler: appendPending() checks hasEvent first and prints a dash.
            entry.id = entry.hasEvent ? node->event->id : 0;
            entry.priority = node->priority;
            // Either way unsigned: a due time up to UINT64_MAX lies ahead, never past.
            entry.dueAhead = node->dueTimeUs > nowUs;
            entry.dueDistanceUs =
                entry.dueAhead ? node->dueTimeUs - nowUs : nowUs - node->dueTimeUs;
            entry.sync = node->sync;
            entry.unique = node->unique;
        }
        snapshot.delivering = d.core.states.inDeliveryLocked();
        // Taken after this call read the clock: taken just now.
        snapshot.deliveringForUs =
            nowUs > snapshot.delivering.takenUs ? nowUs - snapshot.delivering.takenUs : 0;
    }
    const pid_t tid = getThreadId();  // its own lock, taken after queueLock was released

    std::string text = "EventQueue " + name + " " + stateWord(snapshot.state) + "\n";
    appendThread(text, snapshot, tid);
    appendPending(text, snapshot);
    appendDelivering(text, snapshot);
    appendPosters(text, snapshot);
    // Called with queueLock released, so an event listed as pending above may already be included
    // in these numbers.
    text += "stats: " + getStats().summary() + "\n";
    appendLatency(text, getLatency(), d.latency.budgetUs());
    return text;
}

}  // namespace zoraudio
