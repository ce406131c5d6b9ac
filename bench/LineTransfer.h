// The machine's own cost of moving one cache line between two processors, measured
// beside every run so that a reader can tell a design's cost from the machine's:
// on a virtual machine it changes as the host moves the virtual processors.
#pragma once

namespace zoraudio::bench {

struct LineTransfer {
    double medianNs = -1.0;  // per one-way transfer: the median of the samples
    double minNs = -1.0;     // the fastest sample
    int cpuA = -1;           // the two processors the threads were pinned to
    int cpuB = -1;
};

// Two threads, pinned to processors `cpuA` and `cpuB` (when either is negative, the
// first two this process may use), hand one cache line back and forth: each waits
// for the other's write and answers with its own. The time of a round trip, halved,
// is one transfer; samples of 2,000 round trips each, 101 of them. A pinned
// processor that is busy with other work shows in a few slow samples, not in the
// median. On a machine with one processor, or when pinning fails, all fields are -1.
LineTransfer measureLineTransfer(int cpuA, int cpuB);

}  // namespace zoraudio::bench
