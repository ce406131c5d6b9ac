// The uncontended cost of one post and of one delivery: the loop is held inside the
// delivery of one event (Gate) while one thread posts a batch of empty events, timed
// on the posting thread; then the loop is let go and delivers the batch, timed on the
// loop thread from the moment it leaves the gate until it has handled the batch's
// last event. The two sides take turns: neither waits for the other or shares a
// line with it while it is timed. What the other side wrote on its turn (events and
// nodes it gave back, the queue's ends) is still pulled across once where a side
// reuses it, as in any hand-over of a batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Harness.h"
#include "LineTransfer.h"
#include "RealtimeWorkloads.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::bench {

// Events per batch: a depth every system takes in its stride (the Looper's cost
// grows with it, and its throughput window is as deep).
inline constexpr size_t kUncontendedBatch = 1000;

struct UncontendedCosts {
    double postNs = 0.0;      // per post, on the posting thread
    double deliveryNs = 0.0;  // per event, on the loop thread
    // The processors the posting thread ended its posts on and the loop thread began
    // its deliveries on, in most of the timed batches, and the share of the batches.
    int posterCpu = -1;
    int loopCpu = -1;
    double pairShare = 0.0;
};

// `batches` timed batches after one untimed one, each posted by `post(i)` for i in
// 0 .. kUncontendedBatch - 1 (false: the post failed). The system is started here and
// stopped by its owner. Returns false when a post failed.
template <typename S, typename Post>
bool heldBatches(S& system, Receiver& receiver, Gate& gate, size_t batches, Post post,
                 UncontendedCosts& costs) {
    int64_t postingNs = 0;
    int64_t deliveringNs = 0;
    std::map<std::pair<int, int>, size_t> pairs;  // (poster, loop) processors: batches
    system.start();
    for (size_t b = 0; b <= batches; ++b) {
        system.postAsync(kGateTag);
        gate.waitUntilHeld();
        // Read by the loop after it leaves the gate, whose lock orders it.
        receiver.target = (b + 1) * kUncontendedBatch;
        const int64_t startNs = nowNs();
        for (size_t i = 0; i < kUncontendedBatch; ++i) {
            if (!post(i)) {
                gate.open();
                return false;
            }
        }
        const int64_t postedNs = nowNs();
        const int posterCpu = sched_getcpu();
        gate.open();
        receiver.done.waitFor(b + 1);
        if (b > 0) {  // batch 0 warms up the allocator, the queue and the caches
            postingNs += postedNs - startNs;
            deliveringNs += receiver.doneNs - gate.openedNs();
            ++pairs[{posterCpu, gate.openedCpu()}];
        }
    }
    const auto most =
        std::max_element(pairs.begin(), pairs.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most != pairs.end()) {
        costs.posterCpu = most->first.first;
        costs.loopCpu = most->first.second;
        costs.pairShare = static_cast<double>(most->second) / static_cast<double>(batches);
    }
    const double events = static_cast<double>(batches * kUncontendedBatch);
    costs.postNs = static_cast<double>(postingNs) / events;
    costs.deliveryNs = static_cast<double>(deliveringNs) / events;
    return true;
}

// Beside a pass of the workload: the line transfer between the processors its two
// threads ran on in most batches, measured right after it (0: the same processor;
// -1: unknown), and the share of the batches they ran there.
inline void emitPair(const char* system, const std::string& prefix, const UncontendedCosts& costs) {
    double ns = -1.0;
    if (costs.posterCpu >= 0 && costs.loopCpu >= 0) {
        ns = costs.posterCpu == costs.loopCpu
                 ? 0.0
                 : measureLineTransfer(costs.posterCpu, costs.loopCpu).medianNs;
    }
    emit(system, (prefix + "_pair_linexfer_ns").c_str(), ns);
    emit(system, (prefix + "_pair_share").c_str(), costs.pairShare);
}

// The uncontended workload, `events` events in batches: every system through its
// ordinary post (a new event or callback per post, as in the throughput workloads);
// the library also through a real-time poster that reuses one batch of events.
template <typename S>
void uncontended(size_t events) {
    const size_t batches = std::max<size_t>(10, events / kUncontendedBatch);
    {
        Gate gate;
        Receiver receiver;
        receiver.gate = &gate;
        S system(receiver);
        UncontendedCosts costs;
        heldBatches(
            system, receiver, gate, batches,
            [&system](size_t i) {
                system.postAsync(static_cast<uint32_t>(i));
                return true;
            },
            costs);
        system.stop();
        emit(S::kName, "uncont_post_ns", costs.postNs);
        emit(S::kName, "uncont_delivery_ns", costs.deliveryNs);
        emitPair(S::kName, "uncont", costs);
    }
    if constexpr (HasRealtimePoster<S>::value) {
        constexpr size_t kCapacity = 1024;
        static_assert(kCapacity >= kUncontendedBatch, "a held batch fits in the ring");
        Gate gate;
        Receiver receiver;
        receiver.gate = &gate;
        S system(receiver);
        if (!system.openRealtimePoster(kCapacity, kUncontendedBatch)) {
            reportPosterUnavailable(S::kName, "uncontended");
            return;
        }
        UncontendedCosts costs;
        const bool posted = heldBatches(
            system, receiver, gate, batches,
            [&system](size_t i) { return system.postRealtime(i) == ZOR_OK; }, costs);
        system.stop();
        if (!posted) {
            std::fprintf(stderr, "%s: a real-time post was refused\n", S::kName);
            return;
        }
        emit(S::kName, "uncont_rt_post_ns", costs.postNs);
        emit(S::kName, "uncont_rt_delivery_ns", costs.deliveryNs);
        emitPair(S::kName, "uncont_rt", costs);
    }
}

}  // namespace zoraudio::bench
