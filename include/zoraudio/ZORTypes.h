// Types shared by every area of libzoraudio_base: the status code returned by
// its operations and the macro that marks what the shared library exports.
#pragma once

#include <cstdint>

#if defined(ZORAUDIO_BUILDING_LIBRARY)
#define ZOR_EXPORT __attribute__((visibility("default")))
#else
#define ZOR_EXPORT
#endif

namespace zoraudio {

// Result of the library's operations. A plain signed 32-bit integer, so results
// compare with integer literals; the named values are the only ones returned.
using ZORStatus = int32_t;

inline constexpr ZORStatus ZOR_OK = 0;            // success
inline constexpr ZORStatus ZOR_WRONG_STATE = 1;   // not allowed in the current state
inline constexpr ZORStatus ZOR_WOULD_BLOCK = 11;  // no room now (e.g. a full poster)
inline constexpr ZORStatus ZOR_NO_MEMORY = 12;    // out of memory (e.g. no node for a post)
inline constexpr ZORStatus ZOR_REFUSED = 13;      // refused (e.g. already attached)
inline constexpr ZORStatus ZOR_BAD_VALUE = 22;    // an argument is null or invalid
inline constexpr ZORStatus ZOR_CANNOT_DO = 95;    // the object cannot do it (e.g. not attached)
inline constexpr ZORStatus ZOR_TIMED_OUT = 110;   // the time ran out before the work began
// The time ran out after the work began, before its answer came (a deferred reply).
inline constexpr ZORStatus ZOR_IN_PROGRESS = 115;
// The work was taken back before it began, or its deferred answer was dropped.
inline constexpr ZORStatus ZOR_CANCELED = 125;
inline constexpr ZORStatus ZOR_FAILURE = -1;  // the operation failed

}  // namespace zoraudio
