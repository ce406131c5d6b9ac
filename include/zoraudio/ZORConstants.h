// Codec vocabulary shared by the components of the family: printable names of
// component kinds and buffer flags, the mapping between PCM encodings and bits per
// sample, and the memory-usage masks.
#pragma once

#include <cstdint>
#include <string>

#include "zoraudio/ZORTypes.h"

// C2Config::pcm_encoding_t is the Codec2 platform's enumeration of PCM encodings.
// Builds that have the platform header use it. Elsewhere (host builds) the same
// enumeration is declared here, in the global namespace like the platform's, so
// that the lookups below keep the same signatures and symbol names in both kinds
// of build. Exactly one of the two is ever seen: the declaration below exists only
// when the platform header cannot be found.
#if __has_include(<C2Config.h>)
#include <C2Config.h>
#else
struct C2Config {
    enum pcm_encoding_t : uint32_t {
        PCM_16 = 0,
        PCM_8 = 1,
        PCM_24 = 3,
        PCM_32 = 4,
    };
};
#endif

namespace zoraudio {

// The kind of a codec component, a 32-bit code. Only the four enumerators have
// printed names; any other value prints as "?".
enum class ComponentKind : uint32_t {
    OTHER = 0,
    DECODER = 1,
    ENCODER = 2,
    FILTER = 7,
};

// Returns "OTHER", "DECODER", "ENCODER" or "FILTER"; "?" for any other value. The text
// is constant and lives as long as the library; never null. Any thread; never blocks.
ZOR_EXPORT const char* Str(ComponentKind kind);

// The flags of a buffer are the bits of an unsigned 64-bit word. Bits without a
// constant here (3, 4, 9 and 11 to 63) have no name and print as "?".
namespace BufFlag {

inline constexpr unsigned long CSD = 0x1;             // bit 0, "CSD"
inline constexpr unsigned long EOS = 0x2;             // bit 1, "EOS"
inline constexpr unsigned long I = 0x4;               // bit 2, "I"
inline constexpr unsigned long CORRUPT = 0x20;        // bit 5, "CORRUPT"
inline constexpr unsigned long INPUT_PENDING = 0x40;  // bit 6, "INPUT_PENDING"
inline constexpr unsigned long EMPTY = 0x80;          // bit 7, "EMPTY"
inline constexpr unsigned long REFD = 0x100;          // bit 8, "REFD"
inline constexpr unsigned long DISCARD = 0x400;       // bit 10, "DISCARD"

// Returns, as a new string, the names of the bits set in `flags`, in ascending bit
// order, each preceded by '|' (0x82 gives "|EOS|EMPTY"); the empty string for 0. The
// text is cut at 127 characters, so the last name may be cut short and higher bits
// left out. Any thread; never blocks.
ZOR_EXPORT std::string Str(unsigned long flags);

}  // namespace BufFlag

// Translation between PCM encodings and bits per sample. The two tables behind it
// are built while the library loads and only read afterwards, so any number of
// threads may call both lookups at once; neither logs nor fails.
class FormatMapper final {
  public:
    FormatMapper() = delete;

    // Returns 8, 16, 24 or 32 for PCM_8, PCM_16, PCM_24, PCM_32; 0 for any other
    // encoding.
    // Any thread; never blocks.
    ZOR_EXPORT static unsigned int mapPcmEncodingToBitsPerSample(C2Config::pcm_encoding_t encoding);

    // Returns PCM_8, PCM_16, PCM_24 or PCM_32 for 8, 16, 24 or 32; the encoding value 0
    // (PCM_16) for any other number, so an unsupported depth reads like 16 bits.
    // Any thread; never blocks.
    // The name stays exactly as it is (lower-case "to" included): callers and tools rely on it.
    ZOR_EXPORT static C2Config::pcm_encoding_t mapBitsPerSampletoPcmEncoding(
        unsigned int bitsPerSample);
};

// Memory-usage masks of the family. Each is an exported 8-byte object in read-only
// memory with weak binding, so a component may use its value or take its address.
// The values are the family's own, irregular as they look: CPU_WRITE is 0x4,
// HW_PROTECTED is 0x2, HW_CODEC_WRITE is HW_CODEC_READ plus bit 29 and
// HW_CODEC_WRITE_CACHED is HW_CODEC_READ | CPU_READ.
namespace MemoryUsage {

extern ZOR_EXPORT const uint64_t CPU_READ;               // 0x1
extern ZOR_EXPORT const uint64_t CPU_WRITE;              // 0x4
extern ZOR_EXPORT const uint64_t HW_CODEC_READ;          // 0x10000
extern ZOR_EXPORT const uint64_t HW_CODEC_WRITE;         // 0x20010000
extern ZOR_EXPORT const uint64_t HW_CODEC_WRITE_CACHED;  // 0x10001
extern ZOR_EXPORT const uint64_t HW_PROTECTED;           // 0x2

}  // namespace MemoryUsage
}  // namespace zoraudio
