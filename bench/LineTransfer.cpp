// A cache-line ping-pong between two pinned threads.
#include "LineTransfer.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Harness.h"

namespace zoraudio::bench {
namespace {

constexpr int kRoundTripsPerSample = 2000;
constexpr int kSamples = 101;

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

}  // namespace

LineTransfer measureLineTransfer(int cpuA, int cpuB) {
    LineTransfer result;
    if (cpuA < 0 || cpuB < 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
            return result;
        }
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus.push_back(cpu);
            }
        }
        if (cpus.size() < 2) {
            return result;
        }
        cpuA = cpus[0];
        cpuB = cpus[1];
    }
    if (cpuA == cpuB) {
        return result;
    }
    Line line;
    // Relaxed throughout: the value is all that is handed over, and each side only
    // waits to see the other's latest value; no other memory is published with it.
    std::atomic<int> pinned{0};
    std::atomic<bool> failed{false};
    constexpr uint64_t kLast = 2ULL * kRoundTripsPerSample * kSamples;
    std::thread answerer([&] {
        if (!pinTo(cpuB)) {
            failed.store(true, std::memory_order_relaxed);
        }
        pinned.fetch_add(1, std::memory_order_relaxed);
        if (failed.load(std::memory_order_relaxed)) {
            return;
        }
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
    // This thread asks: it is pinned for the measurement and let loose afterwards.
    cpu_set_t before;
    CPU_ZERO(&before);
    const bool restorable = pthread_getaffinity_np(pthread_self(), sizeof(before), &before) == 0;
    if (!pinTo(cpuA)) {
        failed.store(true, std::memory_order_relaxed);
    }
    while (pinned.load(std::memory_order_relaxed) == 0) {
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
    if (restorable) {
        pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
    }
    if (samples.empty()) {
        return result;
    }
    result.medianNs = quantile(samples, 0.5);
    result.minNs = quantile(samples, 0.0);
    result.cpuA = cpuA;
    result.cpuB = cpuB;
    return result;
}

}  // namespace zoraudio::bench
