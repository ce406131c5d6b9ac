// Shared bits of the fuzz targets: reading the input, checking, and silencing the log.
#pragma once

#include <android/log.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zoraudio::fuzz {

// Reads the input front to back; past its end every read gives zeros.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool empty() const { return mSize == 0; }
    template <typename T>
    T take() {
        T value{};
        const size_t n = mSize < sizeof(T) ? mSize : sizeof(T);
        memcpy(&value, mData, n);
        mData += n;
        mSize -= n;
        return value;
    }
    // Up to `max` bytes as a text that stops at the first NUL.
    size_t text(char* out, size_t max) {
        size_t n = 0;
        while (n < max && mSize > 0) {
            const char c = static_cast<char>(*mData++);
            --mSize;
            if (c == '\0') {
                break;
            }
            out[n++] = c;
        }
        out[n] = '\0';
        return n;
    }

  private:
    const uint8_t* mData;
    size_t mSize;
};

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

}  // namespace zoraudio::fuzz

// Every target includes this header once: libFuzzer calls this before the first
// input. Refusals are expected here and would flood the output, so the log is dropped.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    return 0;
}
