// BufFlag::Str over any 64-bit word, checked against a straightforward model.
#include <cstdio>
#include <string>

#include "FuzzUtil.h"
#include "zoraudio/ZORConstants.h"

namespace {

// Spells one input word out a second time, bit by bit from the lowest, and aborts unless the
// library's text is identical. For example, 0x21 must give "|CSD|CORRUPT".
const char* nameOf(int bit) {
    switch (bit) {
        case 0:
            return "CSD";
        case 1:
            return "EOS";
        case 2:
            return "I";
        case 5:
            return "CORRUPT";
        case 6:
            return "INPUT_PENDING";
        case 7:
            return "EMPTY";
        case 8:
            return "REFD";
        case 10:
            return "DISCARD";
        default:
            return "?";
    }
}

std::string model(unsigned long flags) {
    std::string text;
    for (int bit = 0; bit < 64; ++bit) {
        if ((flags >> bit) & 1ul) {
            text += "|";
            text += nameOf(bit);
        }
    }
    // All 64 bits would need 163 characters: 51 for the eight named bits and 112 for the other 56
    // as "|?". The expected text is therefore cut to its first 127.
    return text.substr(0, 127);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zoraudio::fuzz::Input input(data, size);
    const auto flags = input.take<unsigned long>();
    const std::string text = zoraudio::BufFlag::Str(flags);
    FUZZ_CHECK(text.size() <= 127);
    FUZZ_CHECK(text == model(flags));
    return 0;
}
