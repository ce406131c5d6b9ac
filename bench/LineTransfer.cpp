// A cache-line ping-pong between two pinned threads, over pairs of processors.
#include "LineTransfer.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Harness.h"

namespace zoraudio::bench {
namespace {

constexpr int kRoundTripsPerSample = 500;
constexpr int kSamples = 21;
constexpr size_t kMaxProcessors = 16;

// The line that moves, alone on its line so that nothing else rides along.
struct alignas(64) Line {
    std::atomic<uint64_t> value{0};
};

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// One pair: the calling thread asks from `cpuA` (its affinity is changed; the caller
// restores it), a thread of its own answers from `cpuB`. Nanoseconds per transfer,
// or -1 when either could not be pinned.
double measurePair(int cpuA, int cpuB) {
    Line line;
    // Relaxed throughout: the value is all that is handed over, and each side only
    // waits to see the other's latest value; no other memory is published with it.
    std::atomic<bool> answering{false};
    std::atomic<bool> failed{false};
    constexpr uint64_t kLast = 2ULL * kRoundTripsPerSample * kSamples;
    std::thread answerer([&] {
        if (!pinTo(cpuB)) {
            failed.store(true, std::memory_order_relaxed);
        }
        answering.store(true, std::memory_order_relaxed);
        // Answers every odd value with the next even one.
        for (uint64_t expected = 1; expected < kLast; expected += 2) {
            while (line.value.load(std::memory_order_relaxed) != expected) {
                if (failed.load(std::memory_order_relaxed)) {
                    return;
                }
            }
            line.value.store(expected + 1, std::memory_order_relaxed);
        }
    });
    if (!pinTo(cpuA)) {
        failed.store(true, std::memory_order_relaxed);
    }
    while (!answering.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
    }
    std::vector<double> samples;
    if (!failed.load(std::memory_order_relaxed)) {
        samples.reserve(kSamples);
        uint64_t value = 0;
        for (int s = 0; s < kSamples; ++s) {
            const int64_t startNs = nowNs();
            for (int i = 0; i < kRoundTripsPerSample; ++i) {
                line.value.store(++value, std::memory_order_relaxed);
                ++value;
                while (line.value.load(std::memory_order_relaxed) != value) {
                }
            }
            samples.push_back(static_cast<double>(nowNs() - startNs) /
                              (2.0 * kRoundTripsPerSample));
        }
    }
    answerer.join();
    return samples.empty() ? -1.0 : quantile(samples, 0.5);
}

}  // namespace

LineTransfer measureLineTransfer(int cpuA, int cpuB) {
    std::vector<std::pair<int, int>> pairs;
    if (cpuA >= 0 && cpuB >= 0) {
        if (cpuA != cpuB) {
            pairs.emplace_back(cpuA, cpuB);
        }
    } else {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            std::vector<int> cpus;
            for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < kMaxProcessors; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    cpus.push_back(cpu);
                }
            }
            for (size_t a = 0; a < cpus.size(); ++a) {
                for (size_t b = a + 1; b < cpus.size(); ++b) {
                    pairs.emplace_back(cpus[a], cpus[b]);
                }
            }
        }
    }
    cpu_set_t before;
    CPU_ZERO(&before);
    const bool restorable = pthread_getaffinity_np(pthread_self(), sizeof(before), &before) == 0;
    std::vector<double> figures;
    for (const auto& [a, b] : pairs) {
        const double ns = measurePair(a, b);
        if (ns >= 0.0) {
            figures.push_back(ns);
        }
    }
    if (restorable) {
        pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
    }
    LineTransfer result;
    if (figures.empty()) {
        return result;
    }
    result.medianNs = quantile(figures, 0.5);
    result.fastestNs = *std::min_element(figures.begin(), figures.end());
    result.slowestNs = *std::max_element(figures.begin(), figures.end());
    result.pairs = static_cast<int>(figures.size());
    return result;
}

}  // namespace zoraudio::bench
