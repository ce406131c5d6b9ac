// memcpy_s: its checks, their order and messages; VersionInfo's texts.

#include <android/log.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/LogCapture.h"
#include "zoraudio/Utils.h"

namespace zoraudio {
namespace {

// The fixture's source bytes run from 1 to 16, so this value can't come from a copy, and a
// destination byte that still holds it was not written.
constexpr uint8_t kUntouched = 0xAB;

struct CopyFixture : ::testing::Test {
    CopyFixture() {
        dst.fill(kUntouched);
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = static_cast<uint8_t>(i + 1);
        }
    }
    // With `first` equal to 16 the loop has nothing to check and the result is true, which is what
    // a copy that fills the whole array needs.
    bool dstUntouchedFrom(size_t first) const {
        for (size_t i = first; i < dst.size(); ++i) {
            if (dst[i] != kUntouched) {
                return false;
            }
        }
        return true;
    }
    test::LogCapture log;
    std::array<uint8_t, 16> dst{};
    std::array<uint8_t, 16> src{};
};

TEST_F(CopyFixture, RefusalsLogTheFirstFailedCheckOnlyAndLeaveDestinationUntouched) {
    // Rows break several checks at once to pin their order: the first has two null pointers and 8
    // bytes for a size of 4, yet only the destination message may appear. The second shows that a
    // null destination is refused even for a count of 0.
    const struct {
        bool nullDst;
        bool nullSrc;
        size_t dstSize;
        size_t count;
        const char* message;
    } cases[] = {
        {true, true, 4, 8, "memcpy_s: invalid dst addr"},
        {true, false, 8, 0, "memcpy_s: invalid dst addr"},
        {false, true, 4, 8, "memcpy_s: invalid src addr"},
        {false, false, 8, 9, "memcpy_s: dst-size (8 bytes) is shorter than copy-size (9 bytes)"},
        {false, false, 0, 16, "memcpy_s: dst-size (0 bytes) is shorter than copy-size (16 bytes)"},
    };
    for (const auto& c : cases) {
        // Without this, lines from earlier rows would add up and the count of one would fail from
        // the second row on.
        log.clear();
        void* to = c.nullDst ? nullptr : dst.data();
        const void* from = c.nullSrc ? nullptr : src.data();
        EXPECT_EQ(memcpy_s(to, c.dstSize, from, c.count), 0u) << c.message;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(lines[0].tag, "ZOR");
        EXPECT_EQ(lines[0].message, c.message);
        EXPECT_TRUE(dstUntouchedFrom(0)) << c.message;
    }
}

TEST_F(CopyFixture, CopiesExactlyCountBytesWithoutLogging) {
    const struct {
        size_t dstSize;
        size_t count;
    } cases[] = {{16, 16}, {16, 5}, {4, 0}};
    // For {4, 0} a successful copy returns 0, just as a refusal does; the empty log checked after
    // the loop tells them apart.
    for (const auto& c : cases) {
        // The {16, 16} row overwrites the whole array, so the marker must be restored before the
        // next row.
        dst.fill(kUntouched);
        EXPECT_EQ(memcpy_s(dst.data(), c.dstSize, src.data(), c.count), c.count);
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), c.count), 0) << c.count;
        EXPECT_TRUE(dstUntouchedFrom(c.count)) << c.count;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(VersionInfoTexts, DateCommitsBaselineEmptyHostNamesMachineAndDirectory) {
    for (const char* text :
         {VersionInfo::date(), VersionInfo::commits(), VersionInfo::baseline()}) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
    ASSERT_NE(VersionInfo::host(), nullptr);
    const std::string host = VersionInfo::host();
    const size_t separator = host.find(" : ");
    ASSERT_NE(separator, std::string::npos) << host;
    EXPECT_GT(separator, 0u) << host;
    // Text must follow the three-character separator: "a : b" has it at 1 and size 5, which
    // exceeds 4.
    EXPECT_GT(host.size(), separator + 3) << host;
    // This compares pointers, not characters, so repeated calls must return the same address.
    EXPECT_EQ(VersionInfo::host(), VersionInfo::host());
}

}  // namespace
}  // namespace zoraudio
