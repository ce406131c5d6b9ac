// memcpy_s with arbitrary sizes against a guarded buffer: it copies exactly
// `count` bytes when allowed, and leaves everything untouched when it refuses.
#include <cstdio>
#include <vector>

#include "FuzzUtil.h"
#include "zoraudio/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kCapacity = 256;
    constexpr size_t kGuard = 32;
    zoraudio::fuzz::Input input(data, size);
    const auto flags = input.take<uint8_t>();
    // Sizes mostly small enough to be real, sometimes anything at all.
    const auto rawDstSize = input.take<uint64_t>();
    const auto rawCount = input.take<uint64_t>();
    const size_t dstSize = (flags & 0x4) != 0 ? rawDstSize : rawDstSize % (kCapacity + 1);
    size_t count = (flags & 0x8) != 0 ? rawCount : rawCount % (kCapacity + 1);

    std::vector<uint8_t> source(kCapacity);
    for (size_t k = 0; k < kCapacity; ++k) {
        source[k] = static_cast<uint8_t>(k * 7 + 1);
    }
    std::vector<uint8_t> buffer(kGuard + kCapacity + kGuard, 0xA5);
    uint8_t* dst = (flags & 0x1) != 0 ? nullptr : buffer.data() + kGuard;
    const uint8_t* src = (flags & 0x2) != 0 ? nullptr : source.data();

    const bool allowed = dst != nullptr && src != nullptr && dstSize >= count;
    if (allowed && count > kCapacity) {
        return 0;  // the caller's promise that dstSize is real would be broken
    }
    const size_t copied = zoraudio::memcpy_s(dst, dstSize, src, count);
    FUZZ_CHECK(copied == (allowed ? count : 0));
    for (size_t k = 0; k < buffer.size(); ++k) {
        const bool inCopy = allowed && k >= kGuard && k < kGuard + count;
        FUZZ_CHECK(buffer[k] == (inCopy ? source[k - kGuard] : 0xA5));
    }
    return 0;
}
