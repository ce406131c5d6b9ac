// The workloads of a component on a real-time schedule: a handler paced by absolute
// due times, posts from a SCHED_FIFO thread while other threads flood the same loop,
// throughput through the library's real-time poster against the minimal loop, and
// synchronous round trips from a SCHED_FIFO thread while normal threads spin on
// every processor. Where the library gives no real-time poster, the rows that need
// one say so ("rt_poster_unavailable") instead of a figure.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "FutexCount.h"
#include "Harness.h"
#include "MinimalSystem.h"
#include "zoraudio/OS.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::bench {

// Whether a system posts through a real-time poster (openRealtimePoster and
// postRealtime); the others post from the real-time thread through their ordinary API.
template <typename S, typename = void>
struct HasRealtimePoster : std::false_type {};
template <typename S>
struct HasRealtimePoster<S, std::void_t<decltype(&S::openRealtimePoster)>> : std::true_type {};

// The SCHED_FIFO priority of the real-time threads: that of an audio callback.
inline constexpr int kFifoPriority = 2;

// Makes the calling thread SCHED_FIFO at kFifoPriority; when the process may not,
// leaves it as it is, with no timer slack (as a FIFO thread has none), and returns false.
inline bool enterFifo() {
    sched_param param{};
    param.sched_priority = kFifoPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
        return true;
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return false;
}

// The processors this process may run on.
inline int availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    return std::max(1, CPU_COUNT(&set));
}

inline void reportPosterUnavailable(const char* system, const char* workload) {
    std::fprintf(stderr,
                 "%s: no real-time poster (makeRealtimePoster returned null): %s "
                 "unavailable\n",
                 system, workload);
    emit(system, "rt_poster_unavailable", 1.0);
}

// Drift: a handler paced to startUs + n * 1333 us for `periods` periods, each event
// posted by the delivery of the one before it through the system's absolute timer
// (postAt). The error of each delivery against its grid time, read in the handler
// on OS::MonotonicTimeUs(): its median, p99 and worst, the least-squares slope of the
// error over n (us per 1000 periods) and the p99 of the first and of the last tenth,
// which a drifting timer would pull apart.
template <typename S>
void drift(size_t periods) {
    constexpr uint64_t kPeriodUs = 1333;
    Receiver receiver;
    Pacing pacing;
    pacing.periodUs = kPeriodUs;
    pacing.periods = periods;
    pacing.errorUs.assign(periods, 0);
    receiver.pacing = &pacing;
    receiver.target = periods;
    S system(receiver);
    pacing.post = [&system](uint32_t n, uint64_t dueUs) { system.postAt(n, dueUs); };
    system.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Written before the first post, which hands it to the loop thread.
    pacing.startUs = OS::MonotonicTimeUs() + 10000;
    system.postAt(0, pacing.startUs);
    receiver.done.waitFor(1);
    system.stop();

    std::vector<double> us(pacing.errorUs.begin(), pacing.errorUs.end());
    const double n = static_cast<double>(periods);
    const double meanX = (n - 1.0) / 2.0;
    double meanY = 0.0;
    for (double e : us) {
        meanY += e / n;
    }
    double sxy = 0.0;
    double sxx = 0.0;
    for (size_t i = 0; i < periods; ++i) {
        const double dx = static_cast<double>(i) - meanX;
        sxy += dx * (us[i] - meanY);
        sxx += dx * dx;
    }
    const size_t tenth = std::max<size_t>(1, periods / 10);
    const std::vector<double> first(us.begin(), us.begin() + static_cast<long>(tenth));
    const std::vector<double> last(us.end() - static_cast<long>(tenth), us.end());
    emit(S::kName, "drift_p50_us", quantile(us, 0.5));
    emit(S::kName, "drift_p99_us", quantile(us, 0.99));
    emit(S::kName, "drift_max_us", quantile(us, 1.0));
    emit(S::kName, "drift_min_us", quantile(us, 0.0));  // below 0: delivered early
    emit(S::kName, "drift_trend_us_per_kperiod", sxx > 0.0 ? sxy / sxx * 1000.0 : 0.0);
    emit(S::kName, "drift_first_p99_us", quantile(first, 0.99));
    emit(S::kName, "drift_last_p99_us", quantile(last, 0.99));
}

// Real-time post call time under contention: one SCHED_FIFO thread posts `rtPosts`
// events, one every 20 us on absolute deadlines, while `contenders` normal threads
// post `perContender` each as fast as they can through the ordinary API. The library
// posts from the FIFO thread through a real-time poster (its events made beforehand),
// the peers through their ordinary API. Each post call is timed on its own; for the
// library also the posts that made a futex wake and those refused with a full ring.
template <typename S>
void realtimePostUnderContention(size_t rtPosts, int contenders, size_t perContender) {
    constexpr int64_t kRtPeriodNs = 20000;
    constexpr size_t kCapacity = 4096;
    constexpr size_t kWarmup = 2000;
    Receiver receiver;
    Window window(WindowOf<S>::value);
    if (WindowOf<S>::value > 0) {
        receiver.window = &window;
    }
    S system(receiver);
    if constexpr (HasRealtimePoster<S>::value) {
        if (!system.openRealtimePoster(kCapacity, rtPosts)) {
            reportPosterUnavailable(S::kName, "rt_post");
            return;
        }
    }
    system.start();
    receiver.target = kWarmup;
    for (size_t i = 0; i < kWarmup; ++i) {
        if (receiver.window != nullptr) {
            window.acquire();
        }
        system.postAsync(static_cast<uint32_t>(i));
    }
    receiver.done.waitFor(1);
    const size_t total = rtPosts + static_cast<size_t>(contenders) * perContender;
    receiver.target = kWarmup + total;  // read by the loop only after the next post

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // Relaxed: a count of the contenders still posting, read only to tell contended
    // posts from the others; nothing is handed over with it.
    std::atomic<int> posting{contenders};
    std::vector<std::thread> threads;
    for (int c = 0; c < contenders; ++c) {
        threads.emplace_back([&] {
            started.wait();
            for (size_t i = 0; i < perContender; ++i) {
                if (receiver.window != nullptr) {
                    window.acquire();
                }
                system.postAsync(static_cast<uint32_t>(i));
            }
            posting.fetch_sub(1, std::memory_order_relaxed);
        });
    }
    std::vector<double> callNs(rtPosts, 0.0);
    bool fifo = false;
    size_t wakePosts = 0;
    size_t contended = 0;
    size_t refused = 0;
    size_t failed = 0;
    threads.emplace_back([&] {
        fifo = enterFifo();
        countOwnFutexWakes(true);
        started.wait();
        const int64_t startNs = nowNs() + 1000000;
        for (size_t i = 0; i < rtPosts; ++i) {
            sleepUntilNs(startNs + static_cast<int64_t>(i) * kRtPeriodNs);
            if (posting.load(std::memory_order_relaxed) > 0) {
                ++contended;
            }
            if (receiver.window != nullptr) {
                window.enter();
            }
            const uint64_t wakesBefore = ownFutexWakes();
            ZORStatus status = ZOR_OK;
            const int64_t beforeNs = nowNs();
            if constexpr (HasRealtimePoster<S>::value) {
                status = system.postRealtime(i);
            } else {
                system.postAsync(static_cast<uint32_t>(i));
            }
            callNs[i] = static_cast<double>(nowNs() - beforeNs);
            wakePosts += ownFutexWakes() != wakesBefore ? 1 : 0;
            // A post not handed over is made up for below, so that the count completes
            // (and a window entered for it is left by the delivery of the make-up).
            if (status == ZOR_WOULD_BLOCK) {
                ++refused;
            } else if (status != ZOR_OK) {
                ++failed;
            }
        }
        countOwnFutexWakes(false);
    });
    go.set_value();
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < refused + failed; ++i) {
        system.postAsync(static_cast<uint32_t>(i));
    }
    receiver.done.waitFor(2);
    system.stop();
    if (failed != 0) {
        std::fprintf(stderr, "%s: %zu real-time posts failed\n", S::kName, failed);
    }
    emit(S::kName, "rt_post_fifo", fifo ? 1.0 : 0.0);
    emit(S::kName, "rt_post_p99_ns", quantile(callNs, 0.99));
    emit(S::kName, "rt_post_p999_ns", quantile(callNs, 0.999));
    emit(S::kName, "rt_post_max_ns", quantile(callNs, 1.0));
    emit(S::kName, "rt_post_contended_share",
         static_cast<double>(contended) / static_cast<double>(rtPosts));
    if constexpr (HasRealtimePoster<S>::value) {
        emit(S::kName, "rt_post_futex_wake_posts", static_cast<double>(wakePosts));
        emit(S::kName, "rt_post_refused", static_cast<double>(refused));
    }
}

// Events per second from one producer thread, from its release until the last event
// has been delivered, after 2,000 of warm-up; `post(i)` makes the i-th post.
template <typename S, typename Post>
double oneProducerRate(S& system, Receiver& receiver, size_t events, Post post) {
    constexpr size_t kWarmup = 2000;
    system.start();
    receiver.target = kWarmup;
    bool posted = true;
    for (size_t i = 0; i < kWarmup && posted; ++i) {
        posted = post(i);
    }
    if (!posted) {
        system.stop();
        return -1.0;
    }
    receiver.done.waitFor(1);
    receiver.target = kWarmup + events;  // read by the loop only after the next post
    std::promise<void> go;
    std::thread producer([&, started = go.get_future()] {
        started.wait();
        for (size_t i = 0; i < events && posted; ++i) {
            posted = post(kWarmup + i);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t startNs = nowNs();
    go.set_value();
    producer.join();
    if (!posted) {
        system.stop();
        return -1.0;
    }
    receiver.done.waitFor(2);
    const int64_t endNs = nowNs();
    system.stop();
    return static_cast<double>(events) * 1e3 / static_cast<double>(endNs - startNs);
}

// The library's side of the real-time throughput: posts through a real-time poster
// that reuse a fixed set of events, each posted again once it has been delivered
// (waited for, yielding); a full ring is retried. Returns M events/s, -1 when there
// is no poster or a post fails otherwise.
template <typename S>
double realtimePosterRate(size_t events, uint64_t& fullRetries) {
    constexpr size_t kCapacity = 1024;
    constexpr size_t kSlots = 4096;
    constexpr int64_t kStuckNs = 60LL * 1000000000;
    auto released = std::make_unique<std::atomic<bool>[]>(kSlots);
    for (size_t s = 0; s < kSlots; ++s) {
        released[s].store(true, std::memory_order_relaxed);
    }
    Receiver receiver;
    receiver.released = released.get();
    S system(receiver);
    if (!system.openRealtimePoster(kCapacity, kSlots)) {
        return -1.0;
    }
    uint64_t retries = 0;  // the producer's, read after it is joined
    const double rate = oneProducerRate(system, receiver, events, [&](size_t i) {
        const size_t slot = i % kSlots;
        // Acquire: pairs with the delivery's release (Receiver::released).
        if (!released[slot].load(std::memory_order_acquire)) {
            const int64_t giveUpNs = nowNs() + kStuckNs;
            while (!released[slot].load(std::memory_order_acquire)) {
                std::this_thread::yield();
                if (nowNs() > giveUpNs) {
                    std::fprintf(stderr, "%s: event %zu never came back\n", S::kName, slot);
                    return false;
                }
            }
        }
        released[slot].store(false, std::memory_order_relaxed);  // published by the post
        ZORStatus status;
        while ((status = system.postRealtime(slot)) == ZOR_WOULD_BLOCK) {
            ++retries;
            std::this_thread::yield();
        }
        if (status != ZOR_OK) {
            std::fprintf(stderr, "%s: real-time post returned %d\n", S::kName, status);
            return false;
        }
        return true;
    });
    fullRetries = retries;
    return rate;
}

// Throughput, one producer, through the library's real-time poster reusing its
// events, and the minimal locked loop's ordinary posts in the same run, in the order
// library, minimal, minimal, library, so that a drift of the machine falls on both.
template <typename S>
void realtimeThroughput(size_t events) {
    if constexpr (HasRealtimePoster<S>::value) {
        auto minimalRate = [events] {
            Receiver receiver;
            MinimalSystem system(receiver);
            return oneProducerRate(system, receiver, events, [&system](size_t i) {
                system.postAsync(static_cast<uint32_t>(i));
                return true;
            });
        };
        uint64_t retriesFirst = 0;
        uint64_t retriesLast = 0;
        const double libraryFirst = realtimePosterRate<S>(events, retriesFirst);
        if (libraryFirst < 0.0) {
            reportPosterUnavailable(S::kName, "rt_tput");
            return;
        }
        const double minimal = (minimalRate() + minimalRate()) / 2.0;
        const double libraryLast = realtimePosterRate<S>(events, retriesLast);
        if (libraryLast < 0.0) {
            reportPosterUnavailable(S::kName, "rt_tput");
            return;
        }
        emit(S::kName, "rt_tput_Meps", (libraryFirst + libraryLast) / 2.0);
        emit(MinimalSystem::kName, "rt_tput_Meps", minimal);
        // Not in the table: how often the producer found the ring full.
        emit(S::kName, "rt_tput_full_retries_per_event",
             static_cast<double>(retriesFirst + retriesLast) / (2.0 * static_cast<double>(events)));
    }
}

// Synchronous round trips from a SCHED_FIFO thread to a normal-priority loop thread
// while 2 x (processors available) normal threads spin: each call timed, at most
// `calls` of them and no more than `boundMs` of calls; the spinners stop whatever
// happens.
template <typename S>
void realtimeSyncAgainstSpinners(size_t calls, int boundMs) {
    Receiver receiver;
    S system(receiver);
    system.start();
    for (int i = 0; i < 200; ++i) {
        system.postSync();
    }
    const int spinnerCount = 2 * availableCpus();
    // Relaxed: a stop signal and a count of who runs; nothing is handed over with them.
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0};
    struct Spinners {
        std::atomic<bool>& stop;
        std::vector<std::thread> threads;
        ~Spinners() {
            stop.store(true, std::memory_order_relaxed);
            for (auto& thread : threads) {
                thread.join();
            }
        }
    } spinners{stop, {}};
    for (int s = 0; s < spinnerCount; ++s) {
        spinners.threads.emplace_back([&] {
            spinning.fetch_add(1, std::memory_order_relaxed);
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    const int64_t spinnersDueNs = nowNs() + 5LL * 1000000000;
    while (spinning.load(std::memory_order_relaxed) < spinnerCount && nowNs() < spinnersDueNs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> us;
    us.reserve(calls);
    bool fifo = false;
    std::thread poster([&] {
        fifo = enterFifo();
        const int64_t endNs = nowNs() + static_cast<int64_t>(boundMs) * 1000000;
        for (size_t i = 0; i < calls && nowNs() < endNs; ++i) {
            const int64_t startNs = nowNs();
            system.postSync();
            us.push_back(static_cast<double>(nowNs() - startNs) / 1e3);
        }
    });
    poster.join();
    stop.store(true, std::memory_order_relaxed);
    system.stop();
    emit(S::kName, "rt_sync_fifo", fifo ? 1.0 : 0.0);
    emit(S::kName, "rt_sync_spinners", static_cast<double>(spinnerCount));
    emit(S::kName, "rt_sync_calls", static_cast<double>(us.size()));
    emit(S::kName, "rt_sync_cut_short", us.size() < calls ? 1.0 : 0.0);
    emit(S::kName, "rt_sync_med_us", quantile(us, 0.5));
    emit(S::kName, "rt_sync_p99_us", quantile(us, 0.99));
}

}  // namespace zoraudio::bench
