// The one-line summary of a queue's statistics, written into the caller's buffer, so
// that the queue can log it without allocating; Stats::summary() returns the same
// line as a std::string.
#pragma once

#include <cstddef>

#include "zoraudio/EventQueue.h"

namespace zoraudio::event {

// Room for any summary line, its terminating NUL included.
inline constexpr size_t kStatsSummaryBytes = 512;

// Writes the summary of `stats` into `text` (`size` bytes; cut short to fit) at the
// wall-clock time of the call. Any thread; never blocks, never allocates.
void formatStatsSummary(const EventQueue::Stats& stats, char* text, size_t size);

}  // namespace zoraudio::event
