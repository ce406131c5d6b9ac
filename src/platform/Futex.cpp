// futex(2) through syscall(): private futexes, relative time-outs (which the
// kernel measures on CLOCK_MONOTONIC).
#include "platform/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace zoraudio::platform {

// The calls below pass the atomic's address to the kernel as a bare uint32_t pointer.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

void futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutUs) {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutUs / 1000000u);
    // The remainder keeps tv_nsec below one second, as the kernel requires: 1500000 gives 1 s and
    // 500000000 ns.
    timeout.tv_nsec = static_cast<long>((timeoutUs % 1000000u) * 1000u);
    // A wake, a changed word, a signal and a time-out all return alike, so callers must reload the
    // word.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout,
            nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace zoraudio::platform
