// The event-loop benchmark: the same eight workloads on the library's EventQueue
// and on the loops a component would otherwise use, and a ninth, unique posts into
// a deep queue, on the library alone; then the real-time workloads
// (RealtimeWorkloads.h): pacing by absolute due times, posts from a SCHED_FIFO
// thread under contention, throughput through the real-time poster (the library
// and the minimal loop in one run) and round trips from a FIFO thread against
// spinning threads; then the uncontended cost of one post and one delivery
// (UncontendedWorkload.h). Before and after the workloads, the time one cache line
// takes between two processors (LineTransfer.h), the machine's figure beside them.
//
//   zoraudio_bench --system NAME [--workload NAME]... [--scale F] [--drift-periods N]
//                  [--line-cpus A,B]
//       runs the workloads (all by default) on one system and prints one line per
//       figure: "<system>\t<metric>\t<value>". The drift workload runs N periods
//       of 1333 us (default 10,000 times the scale); the line transfer is measured
//       between processors A and B (default: every pair among the first 16 this
//       process may use).
//   zoraudio_bench --report RESULTS [--chart-data FILE]
//       reads lines "<repetition>\t<system>\t<metric>\t<value>", prints the table of
//       medians with the library's ratio to the best peer, and writes the medians
//       for the chart.
//
// Every workload gets fresh systems and receivers.
#include <dirent.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AsioSystem.h"
#include "GlibSystem.h"
#include "Harness.h"
#include "LineTransfer.h"
#include "LooperSystem.h"
#include "MinimalSystem.h"
#include "RealtimeWorkloads.h"
#include "Report.h"
#include "UncontendedWorkload.h"
#include "ZorSystem.h"

namespace zoraudio::bench {
namespace {

struct Counts {
    size_t throughputEvents = 200000;
    size_t syncCalls = 20000;
    size_t delayedEvents = 200;
    size_t memoryEvents = 200000;
    int idleMs = 3000;
    size_t cadenceEvents = 500;  // per queue, one per 2 ms
    size_t uniqueDepth = 100000;
    size_t uniquePosts = 20000;
    size_t driftPeriods = 10000;  // of 1333 us
    size_t rtPosts = 20000;       // one every 20 us from the FIFO thread
    int rtContenders = 8;
    size_t rtContenderPosts = 50000;  // per contender
    size_t rtThroughputEvents = 200000;
    size_t rtSyncCalls = 2000;
    int rtSyncBoundMs = 10000;
    size_t uncontendedEvents = 200000;  // in batches of kUncontendedBatch
    int lineCpuA = -1;                  // the line transfer's pair; -1: every pair
    int lineCpuB = -1;
};

template <typename S, typename = void>
struct MemoryDepthOf {
    static constexpr size_t value = SIZE_MAX;
};
template <typename S>
struct MemoryDepthOf<S, std::void_t<decltype(S::kMemoryDepth)>> {
    static constexpr size_t value = S::kMemoryDepth;
};

template <typename S, typename = void>
struct HasUniquePosts : std::false_type {};
template <typename S>
struct HasUniquePosts<S, std::void_t<decltype(&S::postUnique)>> : std::true_type {};

// The thread of this process named exactly `name`, or -1.
long findThread(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    long found = -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            char comm[64] = {};
            if (std::fgets(comm, sizeof(comm), file) != nullptr) {
                comm[std::strcspn(comm, "\n")] = '\0';
                if (name == comm) {
                    found = std::strtol(entry->d_name, nullptr, 10);
                }
            }
            std::fclose(file);
        }
    }
    closedir(dir);
    return found;
}

// Voluntary plus involuntary context switches of thread `tid`: every time it went
// to sleep or was put off the processor.
long long contextSwitches(long tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return -1;
    }
    long long total = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        long long value = 0;
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &value) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &value) == 1) {
            total += value;
        }
    }
    std::fclose(file);
    return total;
}

// The same count for the calling thread, read with one system call, cheap enough to
// be taken inside a timed stretch.
long long ownContextSwitches() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return -1;
    }
    return static_cast<long long>(usage.ru_nvcsw) + usage.ru_nivcsw;
}

// The processor thread `tid` last ran on (field 39 of its stat), or -1.
int lastCpu(long tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return -1;
    }
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    // The name (field 2) may hold spaces; the fields after it are plain numbers.
    const char* field = read ? std::strrchr(line, ')') : nullptr;
    if (field == nullptr) {
        return -1;
    }
    for (int n = 2; n < 39 && field != nullptr; ++n) {
        field = std::strchr(field + 1, ' ');
    }
    return field == nullptr ? -1 : static_cast<int>(std::strtol(field + 1, nullptr, 10));
}

// Nanoseconds thread `tid` has run on a processor (the first field of schedstat), or -1.
double threadCpuNs(long tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return -1.0;
    }
    unsigned long long ns = 0;
    const bool read = std::fscanf(file, "%llu", &ns) == 1;
    std::fclose(file);
    return read ? static_cast<double>(ns) : -1.0;
}

// Workloads 1 and 2: `events` empty events from `producers` threads, timed from
// the moment the producers are released until the last event has been handled.
// When `switchesMetric` is given, also the context switches per event of the loop
// thread over that time and of the producers while they post, and, with one
// producer, the line transfer between the processors it and the loop ended on.
// With `kept`, the events are made before the clock starts and the poster keeps them:
// no post allocates, no delivery frees (for the peers, whose events are the posted
// callbacks or messages themselves, nothing changes).
template <typename S>
void throughput(size_t events, int producers, const char* metric,
                const char* switchesMetric = nullptr, bool kept = false) {
    constexpr size_t kWarmup = 2000;
    Receiver receiver;
    Window window(WindowOf<S>::value);
    if (WindowOf<S>::value > 0) {
        receiver.window = &window;
    }
    S system(receiver);
    system.start();

    receiver.target = kWarmup;
    for (size_t i = 0; i < kWarmup; ++i) {
        if (receiver.window != nullptr) {
            window.acquire();
        }
        system.postAsync(static_cast<uint32_t>(i));
    }
    receiver.done.waitFor(1);
    if (kept) {
        system.reservePrepared(events);
        system.prepareEvents(events);
    }
    receiver.target = kWarmup + events;  // read by the loop only after the next post
    const bool countSwitches = switchesMetric != nullptr;
    const long loopTid = countSwitches ? findThread(kLoopThreadName) : -1;

    std::atomic<bool> go{false};
    // Relaxed: the producers add to it before they end, and it is read after the joins.
    std::atomic<long long> producerSwitches{0};
    std::atomic<int> producerCpu{-1};  // relaxed, as producerSwitches
    std::vector<std::thread> threads;
    const size_t perProducer = events / static_cast<size_t>(producers);
    for (int p = 0; p < producers; ++p) {
        const size_t count =
            p + 1 == producers ? events - perProducer * (producers - 1) : perProducer;
        const size_t first = perProducer * static_cast<size_t>(p);
        threads.emplace_back([&, count, first] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            // Counted from the release, so that the yields while waiting for it are not.
            const long long switchesBefore = countSwitches ? ownContextSwitches() : 0;
            for (size_t i = 0; i < count; ++i) {
                if (receiver.window != nullptr) {
                    window.acquire();
                }
                if (kept) {
                    system.postKept(first + i);
                } else {
                    system.postAsync(static_cast<uint32_t>(i));
                }
            }
            if (countSwitches) {
                producerSwitches.fetch_add(ownContextSwitches() - switchesBefore,
                                           std::memory_order_relaxed);
                producerCpu.store(sched_getcpu(), std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read before the clock starts: /proc costs tens of microseconds.
    const long long loopSwitchesBefore = countSwitches ? contextSwitches(loopTid) : 0;
    const int64_t startNs = nowNs();
    go.store(true, std::memory_order_release);
    for (auto& thread : threads) {
        thread.join();
    }
    const int64_t postedNs = nowNs();
    receiver.done.waitFor(2);
    const int64_t endNs = nowNs();
    const long long loopSwitchesAfter = countSwitches ? contextSwitches(loopTid) : 0;
    const int loopCpu = countSwitches && loopTid >= 0 ? lastCpu(loopTid) : -1;
    system.stop();
    emit(S::kName, metric,
         static_cast<double>(events) * 1e3 / static_cast<double>(endNs - startNs));
    // Not in the table: how fast the producers handed their events over, which
    // tells whether the producers or the loop set the pace.
    emit(S::kName, (std::string(metric) + "_posting").c_str(),
         static_cast<double>(events) * 1e3 / static_cast<double>(postedNs - startNs));
    if (countSwitches) {
        const long long switches = loopSwitchesAfter - loopSwitchesBefore +
                                   producerSwitches.load(std::memory_order_relaxed);
        emit(S::kName, switchesMetric,
             loopTid < 0 ? -1.0 : static_cast<double>(switches) / static_cast<double>(events));
    }
    if (countSwitches && producers == 1) {
        // Measured after the run, on the pair it ended on (0: one processor; -1: unknown).
        const int cpu = producerCpu.load(std::memory_order_relaxed);
        double ns = -1.0;
        if (cpu >= 0 && loopCpu >= 0) {
            ns = cpu == loopCpu ? 0.0 : measureLineTransfer(cpu, loopCpu).medianNs;
        }
        emit(S::kName, (std::string(metric) + "_pair_linexfer_ns").c_str(), ns);
    }
}

// Workload 3: blocking posts from one thread, each timed on its own.
template <typename S>
void syncRoundTrip(size_t calls) {
    Receiver receiver;
    S system(receiver);
    system.start();
    for (int i = 0; i < 200; ++i) {
        system.postSync();
    }
    std::vector<double> us(calls);
    for (size_t i = 0; i < calls; ++i) {
        const int64_t startNs = nowNs();
        system.postSync();
        us[i] = static_cast<double>(nowNs() - startNs) / 1e3;
    }
    system.stop();
    emit(S::kName, "sync_med_us", quantile(us, 0.5));
    emit(S::kName, "sync_p99_us", quantile(us, 0.99));
}

// Workload 4: delayed events with random delays of 1 to 20 ms from a fixed seed,
// all posted at once; lateness is delivery minus due time.
template <typename S>
void lateness(size_t events) {
    std::mt19937 random(20261222u);
    std::uniform_int_distribution<uint32_t> delayMs(1, 20);
    std::vector<uint32_t> delays(events);
    for (auto& delay : delays) {
        delay = delayMs(random);
    }
    std::vector<int64_t> dueNs(events);
    std::vector<int64_t> latenessNs(events, 0);
    Receiver receiver;
    receiver.target = events;
    receiver.dueNs = dueNs.data();
    receiver.latenessNs = latenessNs.data();
    S system(receiver);
    system.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t i = 0; i < events; ++i) {
        dueNs[i] = nowNs() + int64_t{delays[i]} * 1000000;
        system.postDelayed(static_cast<uint32_t>(i), delays[i]);
    }
    receiver.done.waitFor(1);
    system.stop();
    std::vector<double> us;
    us.reserve(events);
    for (int64_t late : latenessNs) {
        us.push_back(static_cast<double>(late) / 1e3);
    }
    emit(S::kName, "late_med_us", quantile(us, 0.5));
    emit(S::kName, "late_p99_us", quantile(us, 0.99));
    emit(S::kName, "late_max_us", quantile(us, 1.0));
}

// Workload 5: events posted to a system that is not running. The event objects
// (where the system has any apart from its queue) are made first and counted apart.
template <typename S>
void memory(size_t events) {
    const size_t depth = std::min(events, MemoryDepthOf<S>::value);
    Receiver receiver;
    S system(receiver);
    system.reservePrepared(depth);
    const uint64_t before = heapInUseBytes();
    system.prepareEvents(depth);
    const uint64_t made = heapInUseBytes();
    for (size_t i = 0; i < depth; ++i) {
        system.postPrepared(i);
    }
    const uint64_t posted = heapInUseBytes();
    const double n = static_cast<double>(depth);
    emit(S::kName, "mem_depth", n);
    emit(S::kName, "mem_event_B", static_cast<double>(made - before) / n);
    emit(S::kName, "mem_queue_B", static_cast<double>(posted - made) / n);
    emit(S::kName, "mem_total_B", static_cast<double>(posted - before) / n);
}

// Workload 6: a running, empty system while this thread sleeps; the CPU time and
// the context switches of its loop thread.
template <typename S>
void idle(int idleMs) {
    Receiver receiver;
    S system(receiver);
    system.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long tid = findThread(kLoopThreadName);
    const long long switchesBefore = contextSwitches(tid);
    const long long queueWakeupsBefore = system.queueWakeups();
    const double cpuBefore = threadCpuNs(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    const double cpuAfter = threadCpuNs(tid);
    const long long switchesAfter = contextSwitches(tid);
    const long long queueWakeupsAfter = system.queueWakeups();
    system.stop();
    const double seconds = idleMs / 1000.0;
    emit(S::kName, "idle_cpu_us_per_s", tid < 0 ? -1.0 : (cpuAfter - cpuBefore) / 1e3 / seconds);
    emit(S::kName, "idle_wakeups_per_s",
         tid < 0 ? -1.0 : static_cast<double>(switchesAfter - switchesBefore) / seconds);
    if (queueWakeupsBefore >= 0) {
        emit(S::kName, "idle_stats_wakeups_per_s",
             static_cast<double>(queueWakeupsAfter - queueWakeupsBefore) / seconds);
    }
}

// Workloads 7 and 8: `queues` systems at once, each sent one empty event every
// 2 ms for `events` periods, as a component that is fed one buffer per period is.
// One poster thread serves all of them: it sleeps to absolute deadlines, and the
// deadlines of queue q lie q/queues of a period after those of queue 0, so that the
// posts are spread evenly over the period instead of arriving as one burst. The
// figure is the CPU time of all the loop threads together per event, from before
// the first post until at least one period after the last.
template <typename S>
void cadence(size_t queues, size_t events, const std::string& workload) {
    constexpr int64_t kPeriodNs = 2000000;
    constexpr size_t kWarmup = 10;
    // The receivers outlive the systems that deliver to them.
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<std::unique_ptr<S>> systems;
    std::vector<std::string> names;
    for (size_t q = 0; q < queues; ++q) {
        names.push_back(queues == 1 ? std::string(kLoopThreadName)
                                    : kLoopThreadName + std::to_string(q));
        receivers.push_back(std::make_unique<Receiver>());
        systems.push_back(std::make_unique<S>(*receivers.back(), names.back()));
        systems.back()->start();
    }
    // A few events each first, so that what a system makes on its first posts is
    // made; then the loops settle (the library's loop watches briefly for more).
    for (size_t q = 0; q < queues; ++q) {
        receivers[q]->target = kWarmup;
        for (size_t i = 0; i < kWarmup; ++i) {
            systems[q]->postAsync(static_cast<uint32_t>(i));
        }
    }
    for (size_t q = 0; q < queues; ++q) {
        receivers[q]->done.waitFor(1);
        receivers[q]->target = kWarmup + events;  // read by the loop only after the next post
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<long> tids;
    for (const auto& name : names) {
        tids.push_back(findThread(name));
    }
    const bool found = std::find(tids.begin(), tids.end(), -1L) == tids.end();
    auto totalCpuNs = [&] {
        double ns = 0.0;
        for (long tid : tids) {
            ns += threadCpuNs(tid);
        }
        return ns;
    };

    const int64_t startNs = nowNs() + 10 * 1000000;  // the poster's first deadline
    const double cpuBefore = totalCpuNs();
    std::vector<double> postLateUs;
    postLateUs.reserve(queues * events);
    std::thread poster([&] {
        // No timer slack, so that the poster keeps the spread schedule: with the
        // default 50 us its wake-ups would bunch the posts of neighbouring queues.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        const auto count = static_cast<int64_t>(queues);
        for (size_t k = 0; k < events; ++k) {
            for (size_t q = 0; q < queues; ++q) {
                const int64_t dueNs = startNs + static_cast<int64_t>(k) * kPeriodNs +
                                      static_cast<int64_t>(q) * kPeriodNs / count;
                sleepUntilNs(dueNs);
                postLateUs.push_back(static_cast<double>(nowNs() - dueNs) / 1e3);
                systems[q]->postAsync(static_cast<uint32_t>(k));
            }
        }
    });
    for (const auto& receiver : receivers) {
        receiver->done.waitFor(2);
    }
    poster.join();
    sleepUntilNs(startNs + static_cast<int64_t>(events + 1) * kPeriodNs);
    const double cpuAfter = totalCpuNs();
    for (const auto& system : systems) {
        system->stop();
    }
    const double delivered = static_cast<double>(queues * events);
    emit(S::kName, (workload + "_cpu_us_per_event").c_str(),
         found ? (cpuAfter - cpuBefore) / 1e3 / delivered : -1.0);
    // Not in the table: how late the poster was for its deadlines, which tells
    // whether the machine kept the schedule (late posts arrive bunched).
    emit(S::kName, (workload + "_post_late_p99_us").c_str(), quantile(postLateUs, 0.99));
}

// Workload 9, for a system with de-duplicated posts only: unique posts into a queue
// `depth` events deep (not running, so nothing leaves it), half of them duplicates of
// pending events (dropped), half new (queued). One unique post comes first, untimed,
// so that a one-off set-up of the duplicate check is not counted.
template <typename S>
void uniqueDeep(size_t depth, size_t posts) {
    if constexpr (HasUniquePosts<S>::value) {
        Receiver receiver;
        S system(receiver);
        for (size_t i = 0; i < depth; ++i) {
            system.postAsync(static_cast<uint32_t>(i));
        }
        system.postUnique(0);
        const int64_t startNs = nowNs();
        for (size_t i = 0; i < posts; ++i) {
            system.postUnique(static_cast<uint32_t>(i % 2 == 0 ? i : depth + i));
        }
        const double perPostUs =
            static_cast<double>(nowNs() - startNs) / 1e3 / static_cast<double>(posts);
        emit(S::kName, "unique_deep_us_per_post", perPostUs);
    }
}

// The machine's figure beside a run: one cache line's transfer between two processors
// (ns), over pairs of them: the median pair, the fastest and the slowest.
void lineTransfer(const char* system, const Counts& counts) {
    const LineTransfer transfer = measureLineTransfer(counts.lineCpuA, counts.lineCpuB);
    emit(system, "linexfer_ns", transfer.medianNs);
    emit(system, "linexfer_fastest_ns", transfer.fastestNs);
    emit(system, "linexfer_slowest_ns", transfer.slowestNs);
    emit(system, "linexfer_pairs", transfer.pairs);
}

template <typename S>
int runSystem(const std::vector<std::string>& workloads, const Counts& counts) {
    auto wanted = [&](const char* name) {
        if (workloads.empty()) {
            return true;
        }
        for (const auto& workload : workloads) {
            if (workload == name) {
                return true;
            }
        }
        return false;
    };
    if (WindowOf<S>::value > 0) {
        emit(S::kName, "tput_window", static_cast<double>(WindowOf<S>::value));
    }
    lineTransfer(S::kName, counts);
    if (wanted("tput1")) {
        throughput<S>(counts.throughputEvents, 1, "tput1_Meps", "tput1_cs_per_event");
    }
    if (wanted("tput1_kept")) {
        throughput<S>(counts.throughputEvents, 1, "tput1_kept_Meps", nullptr, true);
    }
    if (wanted("tput4")) {
        throughput<S>(counts.throughputEvents, 4, "tput4_Meps");
    }
    if (wanted("sync")) {
        syncRoundTrip<S>(counts.syncCalls);
    }
    if (wanted("late")) {
        lateness<S>(counts.delayedEvents);
    }
    if (wanted("mem")) {
        memory<S>(counts.memoryEvents);
    }
    if (wanted("idle")) {
        idle<S>(counts.idleMs);
    }
    if (wanted("cadence_1q")) {
        cadence<S>(1, counts.cadenceEvents, "cadence_1q");
    }
    if (wanted("cadence_32q")) {
        cadence<S>(32, counts.cadenceEvents, "cadence_32q");
    }
    if (wanted("unique")) {
        uniqueDeep<S>(counts.uniqueDepth, counts.uniquePosts);
    }
    if (wanted("drift")) {
        drift<S>(counts.driftPeriods);
    }
    if (wanted("rt_post")) {
        realtimePostUnderContention<S>(counts.rtPosts, counts.rtContenders,
                                       counts.rtContenderPosts);
    }
    if (wanted("rt_tput")) {
        realtimeThroughput<S>(counts.rtThroughputEvents);
    }
    if (wanted("rt_sync")) {
        realtimeSyncAgainstSpinners<S>(counts.rtSyncCalls, counts.rtSyncBoundMs);
    }
    if (wanted("uncontended")) {
        uncontended<S>(counts.uncontendedEvents);
    }
    lineTransfer(S::kName, counts);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zoraudio_bench --system zoraudio|looper|asio|glib|minimal\n"
                 "           [--workload "
                 "tput1|tput1_kept|tput4|sync|late|mem|idle|cadence_1q|cadence_32q|unique|\n"
                 "                       drift|rt_post|rt_tput|rt_sync|uncontended]...\n"
                 "           [--scale F] [--drift-periods N] [--line-cpus A,B]\n"
                 "       zoraudio_bench --report RESULTS [--chart-data FILE]\n");
    return 2;
}

}  // namespace
}  // namespace zoraudio::bench

int main(int argc, char** argv) {
    using namespace zoraudio::bench;
    std::string system;
    std::string report;
    std::string chartData;
    std::vector<std::string> workloads;
    double scale = 1.0;
    size_t driftPeriods = 0;  // 0: the default, scaled
    int lineCpuA = -1;
    int lineCpuB = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--system" && hasValue) {
            system = argv[++i];
        } else if (arg == "--workload" && hasValue) {
            workloads.emplace_back(argv[++i]);
        } else if (arg == "--scale" && hasValue) {
            scale = std::strtod(argv[++i], nullptr);
        } else if (arg == "--drift-periods" && hasValue) {
            driftPeriods = std::strtoul(argv[++i], nullptr, 10);
            if (driftPeriods == 0) {
                return usage();
            }
        } else if (arg == "--line-cpus" && hasValue) {
            if (std::sscanf(argv[++i], "%d,%d", &lineCpuA, &lineCpuB) != 2 || lineCpuA < 0 ||
                lineCpuB < 0 || lineCpuA == lineCpuB) {
                return usage();
            }
        } else if (arg == "--report" && hasValue) {
            report = argv[++i];
        } else if (arg == "--chart-data" && hasValue) {
            chartData = argv[++i];
        } else {
            return usage();
        }
    }
    if (!report.empty()) {
        return printReport(report, chartData);
    }
    if (!(scale > 0.0 && scale <= 1.0)) {
        return usage();
    }
    Counts counts;
    auto scaled = [scale](size_t n) {
        return std::max<size_t>(8,
                                static_cast<size_t>(std::llround(static_cast<double>(n) * scale)));
    };
    counts.throughputEvents = scaled(counts.throughputEvents);
    counts.syncCalls = scaled(counts.syncCalls);
    counts.delayedEvents = scaled(counts.delayedEvents);
    counts.memoryEvents = scaled(counts.memoryEvents);
    counts.idleMs = static_cast<int>(std::max(100.0, counts.idleMs * scale));
    counts.cadenceEvents = std::max<size_t>(50, scaled(counts.cadenceEvents));
    counts.uniquePosts = std::max<size_t>(100, scaled(counts.uniquePosts));
    counts.driftPeriods =
        driftPeriods != 0 ? driftPeriods : std::max<size_t>(100, scaled(counts.driftPeriods));
    counts.rtPosts = std::max<size_t>(1000, scaled(counts.rtPosts));
    counts.rtContenderPosts = scaled(counts.rtContenderPosts);
    counts.rtThroughputEvents = scaled(counts.rtThroughputEvents);
    counts.rtSyncCalls = std::max<size_t>(100, scaled(counts.rtSyncCalls));
    counts.uncontendedEvents = scaled(counts.uncontendedEvents);
    counts.lineCpuA = lineCpuA;
    counts.lineCpuB = lineCpuB;

    if (system == ZorSystem::kName) {
        return runSystem<ZorSystem>(workloads, counts);
    }
    if (system == LooperSystem::kName) {
        return runSystem<LooperSystem>(workloads, counts);
    }
    if (system == AsioSystem::kName) {
        return runSystem<AsioSystem>(workloads, counts);
    }
    if (system == GlibSystem::kName) {
        return runSystem<GlibSystem>(workloads, counts);
    }
    if (system == MinimalSystem::kName) {
        return runSystem<MinimalSystem>(workloads, counts);
    }
    return usage();
}
