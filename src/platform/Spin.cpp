// Back-off of a spinning wait.
#include "platform/Spin.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace zoraudio::platform {

void backOff() {
    thread_local uint32_t calls = 0;
    if (++calls % 8 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    } else {
        std::this_thread::yield();
    }
}

}  // namespace zoraudio::platform
