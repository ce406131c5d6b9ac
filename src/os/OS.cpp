// Thread naming, the wall clock, system properties and the log switch words.
#include "zoraudio/OS.h"

#include <sys/prctl.h>

#include <cstdlib>

#include "platform/Clock.h"
#include "platform/Properties.h"

namespace zoraudio {

std::atomic<uint32_t> gC2LogLevel{0};
std::atomic<uint32_t> gC2LogBuffers{0};
std::atomic<uint32_t> gC2TraceLevel{0};
std::atomic<uint32_t> gC2FileLogLevel{0};
std::atomic<uint32_t> gC2ProfileBypass{0};

namespace {

// A property's text as a base-16 number (low 32 bits), or 0 when unset or empty.
uint32_t hexProperty(const char* key) {
    return OS::SystemProperty::GetUInt32(key, 0, 16);
}

}  // namespace

void updateLogLevel() {
    // Relaxed: each word is an independent switch; nothing is published through it.
    gC2LogLevel.store(hexProperty("vendor.zoraudio.log.msg"), std::memory_order_relaxed);
    gC2LogBuffers.store(hexProperty("vendor.zoraudio.log.buffers"), std::memory_order_relaxed);
    gC2TraceLevel.store(hexProperty("vendor.zoraudio.log.trace"), std::memory_order_relaxed);
    gC2FileLogLevel.store(hexProperty("vendor.zoraudio.log.diag"), std::memory_order_relaxed);
    gC2ProfileBypass.store(hexProperty("vendor.zoraudio.profile.bypass"),
                           std::memory_order_relaxed);
}

namespace OS {

void SetThreadName(const std::string& name) {
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

uint64_t CurrentTimeUs() {
    return platform::wallClockUs();
}

uint64_t MonotonicTimeUs() {
    return platform::monotonicUs();
}

namespace SystemProperty {

std::string Get(const char* key, const char* defaultValue) {
    if (key == nullptr) {
        return std::string();
    }
    char value[platform::kPropertyValueMax] = {};
    platform::propertyGet(key, value, defaultValue);
    return std::string(value);
}

uint32_t GetUInt32(const char* key, uint32_t defaultValue, int base) {
    if (key == nullptr) {
        return defaultValue;
    }
    char value[platform::kPropertyValueMax] = {};
    if (platform::propertyGet(key, value, nullptr) < 1) {
        return defaultValue;
    }
    return static_cast<uint32_t>(strtoul(value, nullptr, base));
}

}  // namespace SystemProperty
}  // namespace OS
}  // namespace zoraudio
