// The machine's own cost of moving one cache line between two processors, measured
// beside every run so that a reader can tell a design's cost from the machine's:
// on a virtual machine it differs from one pair of virtual processors to another
// and changes as the host moves them.
#pragma once

namespace zoraudio::bench {

struct LineTransfer {
    double medianNs = -1.0;   // one-way transfer, the median over the pairs measured
    double fastestNs = -1.0;  // the pair with the fastest transfer
    double slowestNs = -1.0;  // and the slowest
    int pairs = 0;            // how many pairs of processors were measured
};

// Two threads, pinned to two processors, hand one cache line back and forth: each
// waits for the other's write and answers with its own. The time of a round trip,
// halved, is one transfer; a pair's figure is the median of 21 samples of 500 round
// trips each, so that a processor busy with other work shows in a few slow samples,
// not in the figure. Measures the pair `cpuA`, `cpuB` when both are given (not
// negative), else every pair among the first 16 processors this process may use
// (a few milliseconds a pair). With fewer than two processors, or when pinning fails
// everywhere, pairs is 0 and the figures -1.
LineTransfer measureLineTransfer(int cpuA, int cpuB);

}  // namespace zoraudio::bench
