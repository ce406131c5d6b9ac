// The table of a benchmark run: medians over the repetitions, per system and
// figure, with the library's standing against the best peer.
#pragma once

#include <string>

namespace zoraudio::bench {

// Reads `resultsPath` (lines "<repetition>\t<system>\t<metric>\t<value>"), prints
// the table as Markdown to stdout and, when `chartDataPath` is not empty, writes
// the medians there for gnuplot: one line per system, one column per figure.
// Returns 0, or 1 when the results cannot be read.
int printReport(const std::string& resultsPath, const std::string& chartDataPath);

}  // namespace zoraudio::bench
