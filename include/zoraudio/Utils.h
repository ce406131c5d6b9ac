// Small services: a memory copy that checks its arguments, and the library's build
// information.
#pragma once

#include <cstddef>

#include "zoraudio/ZORTypes.h"

namespace zoraudio {

// Copies `count` bytes from `src` to `dst` (a plain memcpy: the ranges must not
// overlap) and returns `count`. Refuses, copies nothing and returns 0 when, checked
// in this order, `dst` is null, `src` is null or `dstSize` is less than `count`;
// each refusal logs one error line with the tag "ZOR" and leaves `dst` untouched.
// The result is a byte count, not a status: a count of 0 also returns 0. `dstSize`
// is trusted, not compared with the real size of `dst`. Any thread; never blocks.
ZOR_EXPORT size_t memcpy_s(void* dst, size_t dstSize, const void* src, size_t count);

// Build information: constant NUL-terminated texts that live as long as the
// library is loaded; the caller does not free them. Any thread; never blocks.
namespace VersionInfo {

// Returns an empty text.
ZOR_EXPORT const char* date();
// Returns an empty text.
ZOR_EXPORT const char* commits();
// Returns an empty text.
ZOR_EXPORT const char* baseline();
// Returns "<build machine's host name> : <absolute build directory>", fixed when the
// library was configured (a build may set the whole text instead).
ZOR_EXPORT const char* host();

}  // namespace VersionInfo
}  // namespace zoraudio
