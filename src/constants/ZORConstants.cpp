// The PCM tables behind FormatMapper and the memory-usage masks.

#include "zoraudio/ZORConstants.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace zoraudio {

static_assert(sizeof(C2Config::pcm_encoding_t) == sizeof(uint32_t), "a 32-bit enumeration");

namespace {

// The constant lists the tables are filled from, in this order; a key that came
// earlier would win, but no key repeats.
constexpr std::pair<C2Config::pcm_encoding_t, uint32_t> kEncodingList[] = {
    {C2Config::PCM_8, 8},
    {C2Config::PCM_16, 16},
    {C2Config::PCM_24, 24},
    {C2Config::PCM_32, 32},
};
constexpr std::pair<uint32_t, C2Config::pcm_encoding_t> kBitDepthList[] = {
    {8, C2Config::PCM_8},
    {16, C2Config::PCM_16},
    {24, C2Config::PCM_24},
    {32, C2Config::PCM_32},
};

// Built by static initialisation while the library loads, in this order, and
// destroyed by static destruction when it unloads. Const: after load the tables are
// only read (find, never operator[]), so concurrent lookups need no lock.
const std::unordered_map<C2Config::pcm_encoding_t, uint32_t> gEncodingToBits(
    std::begin(kEncodingList), std::end(kEncodingList));
const std::unordered_map<uint32_t, C2Config::pcm_encoding_t> gBitsToEncoding(
    std::begin(kBitDepthList), std::end(kBitDepthList));

}  // namespace

unsigned int FormatMapper::mapPcmEncodingToBitsPerSample(C2Config::pcm_encoding_t encoding) {
    const auto it = gEncodingToBits.find(encoding);
    return it != gEncodingToBits.end() ? it->second : 0;
}

C2Config::pcm_encoding_t FormatMapper::mapBitsPerSampletoPcmEncoding(unsigned int bitsPerSample) {
    const auto it = gBitsToEncoding.find(bitsPerSample);
    return it != gBitsToEncoding.end() ? it->second : static_cast<C2Config::pcm_encoding_t>(0);
}

namespace MemoryUsage {

// Weak definitions of read-only objects: the values live in the library's read-only
// data and a component may take their addresses.
extern const uint64_t CPU_READ __attribute__((weak)) = 0x1;
extern const uint64_t CPU_WRITE __attribute__((weak)) = 0x4;
extern const uint64_t HW_CODEC_READ __attribute__((weak)) = 0x10000;
extern const uint64_t HW_CODEC_WRITE __attribute__((weak)) = 0x20010000;
extern const uint64_t HW_CODEC_WRITE_CACHED __attribute__((weak)) = 0x10001;
extern const uint64_t HW_PROTECTED __attribute__((weak)) = 0x2;

}  // namespace MemoryUsage
}  // namespace zoraudio
