// Blocking on a 32-bit atomic word through the kernel's futex: the dispatch loop
// sleeps on one, and a poster wakes it only when it sleeps. Callers order their
// words with atomics and use the futex only to block; what they rely on is the
// kernel's promise that futexWait() checks the word and blocks in one step, ordered
// with a futexWakeOne() that follows a change of the word.
#pragma once

#include <atomic>
#include <cstdint>

namespace zoraudio::platform {

// Blocks while `word` holds `expected`, for at most `timeoutUs` on the monotonic
// clock; returns at once when it holds another value, and may return spuriously.
// Any thread; blocks.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutUs);

// Wakes one thread blocked in futexWait() on `word`. Any thread; never blocks.
void futexWakeOne(std::atomic<uint32_t>& word);

}  // namespace zoraudio::platform
