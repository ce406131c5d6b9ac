// Waiting for another thread by spinning: the processor's pause hint for a tight
// spin, and the back-off for a wait on a step of another thread that may have been
// preempted.
#pragma once

namespace zoraudio::platform {

// Tells the processor that the caller is spinning. Any thread; never blocks.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// For a thread that waits, spinning, for another to finish a step of a few
// instructions that may have been preempted: yields, and every eighth call sleeps
// 20 us instead, because a yield lets only threads of the same priority or higher
// run, and a real-time thread would keep a normal one off its CPU for good.
// The calling thread; blocks at most 20 us.
void backOff();

}  // namespace zoraudio::platform
