// The interposed syscall(): counts the calling thread's futex wakes when it asked for
// that, and forwards every call to the C library's syscall(), found once at load.
#include "FutexCount.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace zoraudio::bench {
namespace {

using RealSyscall = long (*)(long, ...);

// Per thread, touched by that thread only.
thread_local bool tCounting = false;
thread_local uint64_t tWakes = 0;

RealSyscall findRealSyscall() {
    return reinterpret_cast<RealSyscall>(dlsym(RTLD_NEXT, "syscall"));
}

// Found at load, before any thread of the benchmark runs; a call that comes even
// earlier looks it up itself. Relaxed: every writer stores the same value.
std::atomic<RealSyscall> sRealSyscall{findRealSyscall()};

bool isWake(long op) {
    const long command = op & FUTEX_CMD_MASK;
    return command == FUTEX_WAKE || command == FUTEX_WAKE_OP || command == FUTEX_WAKE_BITSET;
}

}  // namespace

void countOwnFutexWakes(bool enabled) {
    tCounting = enabled;
    tWakes = 0;
}

uint64_t ownFutexWakes() {
    return tWakes;
}

}  // namespace zoraudio::bench

// Six arguments are the most any system call takes; forwarding them all, whatever
// the caller passed, is what the C library's own syscall() does with its registers.
extern "C" long syscall(long number, ...) noexcept {
    using namespace zoraudio::bench;
    va_list list;
    va_start(list, number);
    long args[6];
    for (long& arg : args) {
        arg = va_arg(list, long);
    }
    va_end(list);
    if (number == SYS_futex && tCounting && isWake(args[1])) {
        ++tWakes;
    }
    RealSyscall real = sRealSyscall.load(std::memory_order_relaxed);
    if (real == nullptr) {
        real = findRealSyscall();
        sRealSyscall.store(real, std::memory_order_relaxed);
    }
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
