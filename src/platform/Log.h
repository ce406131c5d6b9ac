// The library's logging: every line goes to the Android log through
// __android_log_print. Errors and warnings always print; a debug line prints only
// when gC2LogLevel has its level bit set and selects its module, and its arguments
// are not even evaluated otherwise.
#pragma once

#include <android/log.h>

#include <atomic>
#include <cstdint>

#include "zoraudio/OS.h"

namespace zoraudio::platform {

// Level bits of gC2LogLevel.
inline constexpr uint32_t kLogLifecycle = 0x1;
inline constexpr uint32_t kLogDetail = 0x2;

// Module bits of gC2LogLevel's top byte; a top byte of 0 selects every module.
inline constexpr uint32_t kModuleThread = 0x1000000;
inline constexpr uint32_t kModuleEventQueue = 0x2000000;
inline constexpr uint32_t kModuleMask = 0xFF000000;

// Any thread; never blocks. One relaxed load: the word is a switch, not a fence.
inline bool debugEnabled(uint32_t module, uint32_t levelBit) {
    const uint32_t word = gC2LogLevel.load(std::memory_order_relaxed);
    if ((word & levelBit) == 0) {
        return false;
    }
    const uint32_t modules = word & kModuleMask;
    return modules == 0 || (modules & module) != 0;
}

}  // namespace zoraudio::platform

#define ZOR_LOGE(tag, ...) __android_log_print(ANDROID_LOG_ERROR, tag, __VA_ARGS__)
#define ZOR_LOGW(tag, ...) __android_log_print(ANDROID_LOG_WARN, tag, __VA_ARGS__)
#define ZOR_LOGD(module, levelBit, tag, ...)                          \
    do {                                                              \
        if (::zoraudio::platform::debugEnabled(module, levelBit)) {   \
            __android_log_print(ANDROID_LOG_DEBUG, tag, __VA_ARGS__); \
        }                                                             \
    } while (0)
