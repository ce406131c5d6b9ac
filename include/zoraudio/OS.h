// Platform helpers and the process-wide log switches: thread naming, the
// microsecond wall clock, system properties, and the five switch words that
// updateLogLevel() fills from system properties.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zoraudio/ZORTypes.h"

namespace zoraudio {

// The log switch words, zero at load. Each is one 32-bit word, read and written
// whole by any thread without a lock (relaxed atomics: a reader sees the old or
// the new value; the five words are not updated together). They convert to and
// assign from plain uint32_t.
//
// gC2LogLevel gates every debug line of every module: bit 0 (0x1) lifecycle lines,
// bit 1 (0x2) detail lines; the top byte selects modules, 0 meaning all of them,
// bit 24 (0x1000000) the thread module, bit 25 (0x2000000) the event-queue module.
extern ZOR_EXPORT std::atomic<uint32_t> gC2LogLevel;       // "vendor.zoraudio.log.msg"
extern ZOR_EXPORT std::atomic<uint32_t> gC2LogBuffers;     // "vendor.zoraudio.log.buffers"
extern ZOR_EXPORT std::atomic<uint32_t> gC2TraceLevel;     // "vendor.zoraudio.log.trace"
extern ZOR_EXPORT std::atomic<uint32_t> gC2FileLogLevel;   // "vendor.zoraudio.log.diag"
extern ZOR_EXPORT std::atomic<uint32_t> gC2ProfileBypass;  // "vendor.zoraudio.profile.bypass"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "switch words are 32-bit words");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "switch words are lock-free");

// Reads the five properties above, in that order, and sets each word to the
// property parsed as base-16 text (its low 32 bits), or to 0 when it is unset or
// empty. Any thread; never blocks.
ZOR_EXPORT void updateLogLevel();

namespace OS {

// Names the calling thread (prctl PR_SET_NAME; the kernel keeps 15 characters).
// Any thread, for itself; never blocks.
ZOR_EXPORT void SetThreadName(const std::string& name);

// Returns the microseconds of the time of day: seconds * 1e6 + microseconds of
// gettimeofday, computed in double precision and truncated. Any thread; never blocks.
ZOR_EXPORT uint64_t CurrentTimeUs();

// Returns the microseconds of the monotonic clock (CLOCK_MONOTONIC) since an arbitrary
// origin: the clock on which event queues keep due times (EventHandler::postAt).
// Stepping the time of day does not move it. Any thread; never blocks.
ZOR_EXPORT uint64_t MonotonicTimeUs();

namespace SystemProperty {

// Returns the property's text (at most 91 characters). An unset or empty property
// gives `defaultValue` (empty when it is null); a null key gives an empty string.
// Any thread; never blocks.
ZOR_EXPORT std::string Get(const char* key, const char* defaultValue);

// Returns the property parsed with strtoul in `base`, low 32 bits. A null key, or an
// unset or empty property, gives `defaultValue`. Any thread; never blocks.
ZOR_EXPORT uint32_t GetUInt32(const char* key, uint32_t defaultValue, int base);

}  // namespace SystemProperty
}  // namespace OS
}  // namespace zoraudio
