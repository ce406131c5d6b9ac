// Clang thread-safety annotations (checked with -Wthread-safety); empty elsewhere.
#pragma once

#if defined(__clang__)
// Clang sees the annotation as an attribute, while another compiler sees nothing, so annotated
// code builds on both. The macros below pass through this one, which keeps that choice in one
// place.
#define ZOR_TSA(x) __attribute__((x))
#else
#define ZOR_TSA(x)
#endif

#define CAPABILITY(x) ZOR_TSA(capability(x))
#define SCOPED_CAPABILITY ZOR_TSA(scoped_lockable)
#define GUARDED_BY(x) ZOR_TSA(guarded_by(x))
#define REQUIRES(...) ZOR_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZOR_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZOR_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ZOR_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZOR_TSA(no_thread_safety_analysis)
