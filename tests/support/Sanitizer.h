// ZOR_UNDER_SANITIZER: defined when the test is built under AddressSanitizer or
// ThreadSanitizer, whichever compiler (GCC's macros, clang's __has_feature), for the
// tests that interpose what a sanitizer's runtime keeps to itself.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZOR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZOR_UNDER_SANITIZER 1
#endif
#endif
