// What every benchmarked system shares: the receiving end of the empty events,
// the completion a synchronous poster waits on, the window that bounds a peer's
// queue depth, and the clocks and counters the workloads read.
#pragma once

#include <malloc.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "zoraudio/OS.h"

namespace zoraudio::bench {

// The name every system gives its loop thread unless it is given another, so that
// the workloads can find it under /proc/self/task. Where a workload runs several
// systems at once, their threads are named this plus an index ("bench-loop7").
inline constexpr const char* kLoopThreadName = "bench-loop";

// Tag of an event that a synchronous poster waits on; the receiver ignores it.
inline constexpr uint32_t kSyncTag = 0x7fffffffu;
// Tag of the event that holds the loop in a Gate; not counted as delivered.
inline constexpr uint32_t kGateTag = 0x7ffffffeu;

// Nanoseconds of CLOCK_MONOTONIC, the clock every system here times delays on.
inline int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until CLOCK_MONOTONIC reads `dueNs`: an absolute deadline, so that a
// schedule of them does not drift by the time spent between the sleeps.
inline void sleepUntilNs(int64_t dueNs) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(dueNs / 1000000000);
    ts.tv_nsec = static_cast<long>(dueNs % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// One line of the results: "<system>\t<metric>\t<value>".
inline void emit(const char* system, const char* metric, double value) {
    std::printf("%s\t%s\t%.6g\n", system, metric, value);
    std::fflush(stdout);
}

// The steady_clock time of `us` microseconds on OS::MonotonicTimeUs(): libstdc++'s
// steady_clock reads CLOCK_MONOTONIC, so the two share their origin.
inline std::chrono::steady_clock::time_point steadyAtUs(uint64_t us) {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(us));
}

// Bytes the heap has handed out and not taken back, allocator overhead included.
inline uint64_t heapInUseBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Blocks a waiter until the loop thread has signalled it `count` times in all.
class Completion {
  public:
    // Loop thread.
    void signal() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mSignalled;
        mCondition.notify_one();
    }
    // Any thread but the loop's; blocks until `count` signals have been given.
    void waitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [&] { return mSignalled >= count; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    uint64_t mSignalled = 0;
};

// Holds a loop thread inside the delivery of one event (kGateTag) while another
// thread fills its queue, then lets it go: the loop is held, not stopped, so that
// the posts meet a running system that does not touch its queue, and the loop then
// delivers what it finds queued.
class Gate {
  public:
    // Loop thread, from the gate event's delivery: waits until open() and stamps
    // the moment it goes on.
    void hold() {
        std::unique_lock<std::mutex> lock(mMutex);
        mHeld = true;
        mCondition.notify_all();
        mCondition.wait(lock, [&] { return mOpen; });
        mHeld = false;
        mOpen = false;
        mOpenedNs = nowNs();
        mOpenedCpu = sched_getcpu();
    }
    // The posting thread: blocks until the loop is inside hold().
    void waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [&] { return mHeld; });
    }
    // The posting thread: lets the held loop go on.
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCondition.notify_all();
    }
    // When the loop last went on, on CLOCK_MONOTONIC. Read by the posting thread
    // after a later signal of the receiver's `done`, which orders it.
    int64_t openedNs() const { return mOpenedNs; }
    // The processor the loop went on from, read with openedNs().
    int openedCpu() const { return mOpenedCpu; }

  private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mHeld = false;  // guarded by mMutex
    bool mOpen = false;  // guarded by mMutex
    int64_t mOpenedNs = 0;
    int mOpenedCpu = -1;
};

// Keeps at most `limit` events in flight for a system whose cost grows with its
// queue depth: producers back off while the window is full. Lock-free on the
// delivering side so that the window costs the loop one atomic decrement.
class Window {
  public:
    explicit Window(int64_t limit) : mLimit(limit) {}
    // Producers; sleeps briefly while the window is full.
    void acquire() {
        while (mInFlight.fetch_add(1, std::memory_order_acq_rel) >= mLimit) {
            mInFlight.fetch_sub(1, std::memory_order_acq_rel);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // A producer that must not wait (the real-time poster): counts its event in
    // flight without waiting for room, so that its delivery's release balances.
    void enter() { mInFlight.fetch_add(1, std::memory_order_acq_rel); }
    // Loop thread, once per delivered event.
    void release() { mInFlight.fetch_sub(1, std::memory_order_acq_rel); }
    int64_t limit() const { return mLimit; }

  private:
    const int64_t mLimit;
    std::atomic<int64_t> mInFlight{0};
};

// The window of a system whose cost grows with its queue depth (S::kWindow), else 0.
template <typename S, typename = void>
struct WindowOf {
    static constexpr int64_t value = 0;
};
template <typename S>
struct WindowOf<S, std::void_t<decltype(S::kWindow)>> {
    static constexpr int64_t value = S::kWindow;
};

// A handler paced by absolute due times: the event of period n, delivered, posts
// the event of period n + 1 due at startUs + (n + 1) * periodUs, so that a late
// delivery delays only itself. Runs on the loop thread only, like Receiver.
struct Pacing {
    uint64_t startUs = 0;   // due time of period 0, on OS::MonotonicTimeUs()
    uint64_t periodUs = 0;  // the grid's step
    size_t periods = 0;
    std::vector<int64_t> errorUs;                  // per period: delivery minus grid time
    std::function<void(uint32_t, uint64_t)> post;  // posts (period, dueUs) to the system

    uint64_t gridUs(size_t n) const { return startUs + static_cast<uint64_t>(n) * periodUs; }
    // Loop thread: the event of period `n` has been delivered.
    void onDelivery(uint32_t n) {
        errorUs[n] = static_cast<int64_t>(OS::MonotonicTimeUs() - gridUs(n));
        if (n + 1 < periods) {
            post(n + 1, gridUs(n + 1));
        }
    }
};

// The one handler every workload posts to. Runs on the loop thread only; the
// counters are plain because only that thread touches them while a workload runs.
struct Receiver {
    uint64_t delivered = 0;
    uint64_t target = 0;             // signal `done` when this many have arrived
    Completion done;                 // the asynchronous workloads wait on it
    Completion syncDone;             // the synchronous workload waits on it
    const int64_t* dueNs = nullptr;  // per tag, for the lateness workload
    int64_t* latenessNs = nullptr;   // per tag, filled on delivery
    Window* window = nullptr;        // set for a windowed peer
    Pacing* pacing = nullptr;        // set for the paced workload
    Gate* gate = nullptr;            // set for the uncontended workload
    int64_t doneNs = 0;              // with a gate: when `target` was reached
    // Per tag, set on delivery, for a producer that posts its events again once they
    // have been delivered. Release: the producer's acquire of the flag orders the
    // queue's reads of the event before the producer's next post of it.
    std::atomic<bool>* released = nullptr;

    // Loop thread: one empty event with `tag` has been delivered.
    void onEvent(uint32_t tag) {
        if (tag == kSyncTag) {
            return;
        }
        if (tag == kGateTag) {
            gate->hold();
            return;
        }
        if (latenessNs != nullptr) {
            latenessNs[tag] = nowNs() - dueNs[tag];
        }
        if (pacing != nullptr) {
            pacing->onDelivery(tag);
        }
        if (released != nullptr) {
            released[tag].store(true, std::memory_order_release);
        }
        if (window != nullptr) {
            window->release();
        }
        if (++delivered == target) {
            if (gate != nullptr) {
                doneNs = nowNs();
            }
            done.signal();
        }
    }
};

// The value at quantile `q` (0..1) of `values`, nearest rank.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

}  // namespace zoraudio::bench
