// Printable names of component kinds and buffer flags.

#include <cstddef>
#include <string>

#include "zoraudio/ZORConstants.h"

namespace zoraudio {

static_assert(sizeof(unsigned long) == 8, "buffer flags are a 64-bit word");

const char* Str(ComponentKind kind) {
    switch (kind) {
        case ComponentKind::OTHER:
            return "OTHER";
        case ComponentKind::DECODER:
            return "DECODER";
        case ComponentKind::ENCODER:
            return "ENCODER";
        case ComponentKind::FILTER:
            return "FILTER";
    }
    return "?";
}

namespace BufFlag {

namespace {

// Longest text Str() returns: a 128-byte buffer less its terminating NUL.
constexpr size_t kMaxFlagTextLength = 127;

const char* bitName(unsigned bit) {
    switch (1UL << bit) {
        case CSD:
            return "CSD";
        case EOS:
            return "EOS";
        case I:
            return "I";
        case CORRUPT:
            return "CORRUPT";
        case INPUT_PENDING:
            return "INPUT_PENDING";
        case EMPTY:
            return "EMPTY";
        case REFD:
            return "REFD";
        case DISCARD:
            return "DISCARD";
        default:
            return "?";
    }
}

}  // namespace

std::string Str(unsigned long flags) {
    std::string text;
    text.reserve(kMaxFlagTextLength);
    // Ascending bits, ending once no higher bit is set or the text is full.
    for (unsigned bit = 0; bit < 64 && (flags >> bit) != 0; ++bit) {
        if (text.size() >= kMaxFlagTextLength) {
            break;
        }
        if ((flags & (1UL << bit)) == 0) {
            continue;
        }
        text += '|';
        text += bitName(bit);
        if (text.size() > kMaxFlagTextLength) {
            text.resize(kMaxFlagTextLength);
        }
    }
    return text;
}

}  // namespace BufFlag
}  // namespace zoraudio
