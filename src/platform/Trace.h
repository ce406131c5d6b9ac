// The platform's trace calls (cutils/trace.h) under the audio tag: named sections
// and integer counters that a system trace shows. When the audio tag is not traced,
// a caller pays for one traceEnabled() check and nothing else.
#pragma once

#include <cutils/trace.h>

#include <cstdint>

// The bodies behind the header's inline calls; cutils/trace.h declares them only
// inside those calls, which test the enabled tags again on every call.
extern "C" {
void atrace_begin_body(const char* name);
void atrace_end_body();
void atrace_int_body(const char* name, int32_t value);
}

namespace zoraudio::platform {

// Whether the audio tag is traced now: the header's own fast path, one call into
// libcutils that reads the enabled tags (on a device it first compares the tags'
// property serial; on a host it returns a constant). Any thread; never blocks.
inline bool traceEnabled() {
    return atrace_is_tag_enabled(ATRACE_TAG_AUDIO) != 0;
}

// Call these only after traceEnabled() said yes, and pair every traceBegin() with a
// traceEnd() on the same thread whatever traceEnabled() says in between: a section
// then stays balanced when tracing is switched on or off inside it.
// Any thread; never blocks (the trace buffer takes the text or drops it).
inline void traceBegin(const char* name) {
    atrace_begin_body(name);
}
inline void traceEnd() {
    atrace_end_body();
}
inline void traceCounter(const char* name, int32_t value) {
    atrace_int_body(name, value);
}

}  // namespace zoraudio::platform
