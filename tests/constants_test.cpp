// Names of component kinds and buffer flags, the PCM lookups and the usage masks.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "zoraudio/ZORConstants.h"

namespace zoraudio {
namespace {

// Checks the constants and lookups of ZORConstants.h against values written out by hand, so that a
// changed number or name fails here even if the library stays consistent with itself. Names are
// tested with known and unknown inputs, and long flag texts, built with repeat(), up to their cut.
// The PCM lookups run first on one thread and then on several at once, through a helper that
// counts misses. The usage masks are compared by value, by the bits they share and by address.
std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

TEST(ComponentKindNames, NamedValuesAndEverythingElseIsQuestionMark) {
    // The raw numbers are cast to the enum to reach values without an enumerator: 3 and 6 are the
    // ends of the gap between 2 and 7, 8 lies just above the last name, and 0xFFFFFFFF has every
    // bit set.
    const struct {
        uint32_t value;
        const char* name;
    } cases[] = {
        {0, "OTHER"}, {1, "DECODER"}, {2, "ENCODER"}, {7, "FILTER"},
        {3, "?"},     {6, "?"},       {8, "?"},       {0xFFFFFFFFu, "?"},
    };
    for (const auto& c : cases) {
        const char* name = Str(static_cast<ComponentKind>(c.value));
        ASSERT_NE(name, nullptr) << c.value;
        EXPECT_STREQ(name, c.name) << c.value;
    }
}

TEST(BufFlagNames, EachNamedConstantHasItsBitAndName) {
    // `flag` is the constant and `value` its expected bit, so renumbering a constant fails even if
    // its name still prints. The bar belongs to each name, also when a single flag is printed.
    const struct {
        unsigned long flag;
        unsigned long value;
        const char* text;
    } cases[] = {
        {BufFlag::CSD, 0x1, "|CSD"},
        {BufFlag::EOS, 0x2, "|EOS"},
        {BufFlag::I, 0x4, "|I"},
        {BufFlag::CORRUPT, 0x20, "|CORRUPT"},
        {BufFlag::INPUT_PENDING, 0x40, "|INPUT_PENDING"},
        {BufFlag::EMPTY, 0x80, "|EMPTY"},
        {BufFlag::REFD, 0x100, "|REFD"},
        {BufFlag::DISCARD, 0x400, "|DISCARD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.flag, c.value);
        EXPECT_EQ(BufFlag::Str(c.flag), c.text) << std::hex << c.value;
    }
}

TEST(BufFlagNames, SetsPrintInAscendingOrderAndCutAt127Characters) {
    const std::string allNamedBits = "|CSD|EOS|I|CORRUPT|INPUT_PENDING|EMPTY|REFD|DISCARD";
    const std::string bits0To10 = "|CSD|EOS|I|?|?|CORRUPT|INPUT_PENDING|EMPTY|REFD|?|DISCARD";
    const std::string bits0To10ButRefd = "|CSD|EOS|I|?|?|CORRUPT|INPUT_PENDING|EMPTY|?|DISCARD";
    // The cut cases below rest on these lengths. With all bits set, 57 characters plus 35 times
    // "|?" make exactly 127. Without REFD the start is 52 long, 37 times "|?" bring it to 126, and
    // only the bar of bit 48 still fits.
    ASSERT_EQ(allNamedBits.size(), 51u);
    ASSERT_EQ(bits0To10.size(), 57u);

    // Each unnamed bit prints its own "|?" in its place by bit order. 0x5E7 is the sum of the
    // eight named bits; bits 3, 4 and 9 are the unnamed ones among bits 0 to 10.
    const struct {
        unsigned long flags;
        std::string text;
    } cases[] = {
        {0x0, ""},
        {0x5, "|CSD|I"},
        {0x82, "|EOS|EMPTY"},
        {0x8, "|?"},
        {0x10, "|?"},
        {0x200, "|?"},
        {1UL << 40, "|?"},
        {1UL << 63, "|?"},
        {0x5E7, allNamedBits},
        {0x1UL | (1UL << 40), "|CSD|?"},
        // Bits 0-10, then bits 11-45 as "|?"; bits 46-63 no longer fit.
        {~0UL, bits0To10 + repeat("|?", 35)},
        // Without "|REFD" five characters shorter before bit 11: the last "|?" loses its "?".
        {~0UL & ~BufFlag::REFD, bits0To10ButRefd + repeat("|?", 37) + "|"},
    };
    for (const auto& c : cases) {
        const std::string text = BufFlag::Str(c.flags);
        EXPECT_EQ(text, c.text) << std::hex << c.flags;
        EXPECT_LE(text.size(), 127u) << std::hex << c.flags;
    }
    EXPECT_EQ(BufFlag::Str(~0UL).size(), 127u);
    EXPECT_EQ(BufFlag::Str(~0UL & ~BufFlag::REFD).size(), 127u);
}

// Holds the encoding as a plain integer, so the tests cast it back to the enum type before a
// lookup.
struct EncodingCase {
    uint32_t encoding;
    unsigned int bitsPerSample;
};

// The four pairs of the tables, and keys that are in neither.
const EncodingCase kPairs[] = {
    {C2Config::PCM_8, 8}, {C2Config::PCM_16, 16}, {C2Config::PCM_24, 24}, {C2Config::PCM_32, 32}};
// 2 is the gap between the encodings 1 and 3, and 5 lies just above the highest one, 4.
const uint32_t kAbsentEncodings[] = {2, 5, 0xFFFFFFFFu};
const unsigned int kAbsentBitDepths[] = {0, 12, 20, 64};

TEST(FormatMapperLookups, EncodingValuesAreThePlatforms) {
    EXPECT_EQ(static_cast<uint32_t>(C2Config::PCM_16), 0u);
    EXPECT_EQ(static_cast<uint32_t>(C2Config::PCM_8), 1u);
    EXPECT_EQ(static_cast<uint32_t>(C2Config::PCM_24), 3u);
    EXPECT_EQ(static_cast<uint32_t>(C2Config::PCM_32), 4u);
    // Together with the numbers above, this fixes the enum's width at 32 bits.
    EXPECT_EQ(sizeof(C2Config::pcm_encoding_t), 4u);
}

// Checks every pair both ways and every absent key; returns the number of misses.
int countWrongLookups() {
    // Each comparison adds 0 or 1. A pass makes 15 of them: four pairs both ways, three absent
    // encodings and four absent depths. Counting instead of using EXPECT lets several threads add
    // up their results.
    int wrong = 0;
    for (const EncodingCase& c : kPairs) {
        const auto encoding = static_cast<C2Config::pcm_encoding_t>(c.encoding);
        wrong += FormatMapper::mapPcmEncodingToBitsPerSample(encoding) != c.bitsPerSample;
        wrong += FormatMapper::mapBitsPerSampletoPcmEncoding(c.bitsPerSample) != encoding;
    }
    for (uint32_t encoding : kAbsentEncodings) {
        wrong += FormatMapper::mapPcmEncodingToBitsPerSample(
                     static_cast<C2Config::pcm_encoding_t>(encoding)) != 0;
    }
    for (unsigned int bits : kAbsentBitDepths) {
        // A missing depth gives PCM_16 because that encoding has the value 0, the result for an
        // absent key.
        wrong += FormatMapper::mapBitsPerSampletoPcmEncoding(bits) != C2Config::PCM_16;
    }
    return wrong;
}

TEST(FormatMapperLookups, PairsMapBothWaysAndAbsentKeysGiveZero) {
    for (const EncodingCase& c : kPairs) {
        const auto encoding = static_cast<C2Config::pcm_encoding_t>(c.encoding);
        EXPECT_EQ(FormatMapper::mapPcmEncodingToBitsPerSample(encoding), c.bitsPerSample);
        EXPECT_EQ(FormatMapper::mapBitsPerSampletoPcmEncoding(c.bitsPerSample), encoding);
        // Round trips.
        EXPECT_EQ(FormatMapper::mapBitsPerSampletoPcmEncoding(
                      FormatMapper::mapPcmEncodingToBitsPerSample(encoding)),
                  encoding);
        EXPECT_EQ(FormatMapper::mapPcmEncodingToBitsPerSample(
                      FormatMapper::mapBitsPerSampletoPcmEncoding(c.bitsPerSample)),
                  c.bitsPerSample);
    }
    for (uint32_t encoding : kAbsentEncodings) {
        EXPECT_EQ(FormatMapper::mapPcmEncodingToBitsPerSample(
                      static_cast<C2Config::pcm_encoding_t>(encoding)),
                  0u)
            << encoding;
    }
    // An unsupported depth reads as encoding 0, the same as 16 bits.
    for (unsigned int bits : kAbsentBitDepths) {
        // The result alone cannot tell a caller that a depth is unsupported: 20 gives PCM_16,
        // which maps back to 16.
        EXPECT_EQ(static_cast<uint32_t>(FormatMapper::mapBitsPerSampletoPcmEncoding(bits)), 0u)
            << bits;
    }
    // Looking the absent keys up added nothing.
    EXPECT_EQ(countWrongLookups(), 0);
}

TEST(FormatMapperLookups, ConcurrentLookupsLeaveTablesUnchanged) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // The threads wait at the gate until all eight exist, so that their lookups overlap instead of
    // running one after another.
    test::Gate start;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // A failed ASSERT returns from this lambda only; the other threads go on and are still
            // joined.
            ASSERT_TRUE(start.wait());
            for (int round = 0; round < kRounds; ++round) {
                // Relaxed order is enough, because the total is read only after join(), which
                // makes each thread's additions visible.
                wrong.fetch_add(countWrongLookups(), std::memory_order_relaxed);
            }
        });
    }
    start.open();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(countWrongLookups(), 0);
}

TEST(MemoryUsageMasks, ValuesRelationsAndAddresses) {
    const struct {
        // Pointers rather than values, because the test also requires each mask to be an object
        // with an address of its own.
        const uint64_t* mask;
        uint64_t value;
    } cases[] = {
        {&MemoryUsage::CPU_READ, 0x1},
        {&MemoryUsage::CPU_WRITE, 0x4},
        {&MemoryUsage::HW_CODEC_READ, 0x10000},
        {&MemoryUsage::HW_CODEC_WRITE, 0x20010000},
        {&MemoryUsage::HW_CODEC_WRITE_CACHED, 0x10001},
        {&MemoryUsage::HW_PROTECTED, 0x2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_NE(cases[i].mask, nullptr);
        EXPECT_EQ(*cases[i].mask, cases[i].value) << i;
        // Comparing only with earlier entries checks each pair once, 15 for the six masks.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(cases[i].mask, cases[j].mask) << i << " " << j;
        }
    }
    static_assert(sizeof(MemoryUsage::CPU_READ) == 8, "8-byte masks");
    EXPECT_EQ(MemoryUsage::HW_CODEC_WRITE_CACHED,
              MemoryUsage::HW_CODEC_READ | MemoryUsage::CPU_READ);
    // The write mask contains the read bit: 0x20010000 is 0x20000000, bit 29, plus 0x10000.
    // Testing a usage for HW_CODEC_READ alone therefore also matches one made with HW_CODEC_WRITE;
    // bit 29 tells them apart.
    EXPECT_EQ(MemoryUsage::HW_CODEC_WRITE & MemoryUsage::HW_CODEC_READ, 0x10000u);
    EXPECT_EQ(MemoryUsage::HW_CODEC_WRITE & ~MemoryUsage::HW_CODEC_READ, 1u << 29);
}

}  // namespace
}  // namespace zoraudio
