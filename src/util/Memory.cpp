// memcpy_s: a memory copy that checks its arguments and logs a refusal.

#include <cstring>

#include "platform/Log.h"
#include "zoraudio/Utils.h"

namespace zoraudio {

namespace {
constexpr const char* kTag = "ZOR";
}  // namespace

size_t memcpy_s(void* dst, size_t dstSize, const void* src, size_t count) {
    if (dst == nullptr) {
        ZOR_LOGE(kTag, "memcpy_s: invalid dst addr");
        return 0;
    }
    if (src == nullptr) {
        ZOR_LOGE(kTag, "memcpy_s: invalid src addr");
        return 0;
    }
    if (dstSize < count) {
        ZOR_LOGE(kTag, "memcpy_s: dst-size (%zu bytes) is shorter than copy-size (%zu bytes)",
                 dstSize, count);
        return 0;
    }
    std::memcpy(dst, src, count);
    return count;
}

}  // namespace zoraudio
