// Counts the futex wakes a thread makes through syscall(), which is how the library
// wakes a sleeping loop: the benchmark binary defines syscall() itself, counts
// FUTEX_WAKE on the threads that asked for it, and hands every call on to the C
// library's. Wakes that the C library makes inside its own functions (a mutex, a
// condition variable) do not pass through syscall() and are not counted.
#pragma once

#include <cstdint>

namespace zoraudio::bench {

// Calling thread: starts counting its own futex wakes from 0, or stops. Never blocks.
void countOwnFutexWakes(bool enabled);
// Calling thread: the futex wakes it made through syscall() since counting started.
// Never blocks.
uint64_t ownFutexWakes();

}  // namespace zoraudio::bench
