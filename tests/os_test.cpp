// The OS helpers and the log switch words: property reads, base-16 parsing of
// the switch properties, and how the switches gate every module's debug lines,
// from a property text through updateLogLevel() to what reaches the log.
#include <android-base/properties.h>
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/OS.h"
#include "zoraudio/ZORThread.h"

namespace zoraudio {
namespace {

using test::LogCapture;
using test::LogLine;

constexpr const char* kMsgProperty = "vendor.zoraudio.log.msg";

// Property names and the word each one fills, in updateLogLevel()'s order.
struct SwitchProperty {
    const char* key;
    std::atomic<uint32_t>* word;
};
const std::vector<SwitchProperty>& switchProperties() {
    static const std::vector<SwitchProperty> properties = {
        {"vendor.zoraudio.log.msg", &gC2LogLevel},
        {"vendor.zoraudio.log.buffers", &gC2LogBuffers},
        {"vendor.zoraudio.log.trace", &gC2TraceLevel},
        {"vendor.zoraudio.log.diag", &gC2FileLogLevel},
        {"vendor.zoraudio.profile.bypass", &gC2ProfileBypass},
    };
    return properties;
}

void setProperty(const std::string& key, const std::string& value) {
    ASSERT_TRUE(android::base::SetProperty(key, value)) << key << "=" << value;
}

// Leaves every switch property empty (as good as unset) and every word zero.
class SwitchTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const SwitchProperty& property : switchProperties()) {
            setProperty(property.key, "");
        }
        updateLogLevel();
    }
};

// ---------------------------------------------------------------------------
// Reading properties

TEST(SystemPropertyTest, GetUInt32ParsesTextsInTheGivenBase) {
    struct Case {
        const char* text;  // null: the property is never set
        int base;
        uint32_t expected;
    };
    const uint32_t kDefault = 0xD0D0;
    const Case cases[] = {
        {"ff", 16, 0xff},
        {"0xff", 16, 0xff},
        {"0XFF", 16, 0xff},
        {"  1f", 16, 0x1f},             // leading white space
        {"3 word", 16, 0x3},            // the number ends at the first non-digit
        {"123456789", 16, 0x23456789},  // nine digits: the low 32 bits
        {"fedcba9876543210", 16, 0x76543210},
        {"010", 10, 10},
        {"010", 0, 8},            // base 0: the prefix decides
        {"", 16, kDefault},       // empty
        {nullptr, 16, kDefault},  // unset
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string key = "test.zoraudio.uint32." + std::to_string(index++);
        if (c.text != nullptr) {
            setProperty(key, c.text);
        }
        EXPECT_EQ(OS::SystemProperty::GetUInt32(key.c_str(), kDefault, c.base), c.expected)
            << "text \"" << (c.text != nullptr ? c.text : "(unset)") << "\" base " << c.base;
    }
}

TEST(SystemPropertyTest, GetUInt32WithANullKeyGivesTheDefault) {
    EXPECT_EQ(OS::SystemProperty::GetUInt32(nullptr, 7, 16), 7u);
}

TEST(SystemPropertyTest, GetGivesTheTextOrTheDefault) {
    setProperty("test.zoraudio.get.set", "hello world");
    EXPECT_EQ(OS::SystemProperty::Get("test.zoraudio.get.set", "fallback"), "hello world");
    EXPECT_EQ(OS::SystemProperty::Get("test.zoraudio.get.unset", "fallback"), "fallback");
    EXPECT_EQ(OS::SystemProperty::Get("test.zoraudio.get.unset", nullptr), "");
    setProperty("test.zoraudio.get.empty", "");
    EXPECT_EQ(OS::SystemProperty::Get("test.zoraudio.get.empty", "fallback"), "fallback");
    EXPECT_EQ(OS::SystemProperty::Get(nullptr, "fallback"), "");

    // The longest value a property holds (91 characters) comes back whole.
    const std::string longest(91, 'x');
    setProperty("test.zoraudio.get.longest", longest);
    EXPECT_EQ(OS::SystemProperty::Get("test.zoraudio.get.longest", nullptr), longest);
}

// ---------------------------------------------------------------------------
// The switch words

TEST_F(SwitchTest, UpdateLogLevelFillsEachWordFromItsProperty) {
    const char* const texts[] = {"3", "0x20", "beef", "123456789", "7 and more"};
    const uint32_t expected[] = {0x3, 0x20, 0xbeef, 0x23456789, 0x7};
    for (size_t i = 0; i < switchProperties().size(); ++i) {
        setProperty(switchProperties()[i].key, texts[i]);
    }
    updateLogLevel();
    for (size_t i = 0; i < switchProperties().size(); ++i) {
        EXPECT_EQ(switchProperties()[i].word->load(), expected[i]) << switchProperties()[i].key;
    }

    // Empty (as unset) properties clear the words again.
    for (const SwitchProperty& property : switchProperties()) {
        setProperty(property.key, "");
    }
    updateLogLevel();
    for (const SwitchProperty& property : switchProperties()) {
        EXPECT_EQ(property.word->load(), 0u) << property.key;
    }
}

// Components built against the header use the words as plain 32-bit values.
TEST_F(SwitchTest, WordsReadAndWriteAsPlainIntegers) {
    gC2LogBuffers = 0x1234u;
    const uint32_t value = gC2LogBuffers;
    EXPECT_EQ(value, 0x1234u);
    gC2LogBuffers |= 0x1u;
    EXPECT_EQ(static_cast<uint32_t>(gC2LogBuffers), 0x1235u);
}

// A reader sees the old or the new word while updateLogLevel() and a component
// rewrite it (and ThreadSanitizer sees no race).
TEST_F(SwitchTest, WordsAreReadAndWrittenWholeAcrossThreads) {
    setProperty(kMsgProperty, "ffff0000");
    std::atomic<bool> done{false};
    std::thread updater([&] {
        for (int i = 0; i < 2000; ++i) {
            updateLogLevel();
            gC2LogLevel = 0x0000ffffu;
        }
        done = true;
    });
    bool torn = false;
    while (!done) {
        const uint32_t word = gC2LogLevel;
        torn = torn || (word != 0 && word != 0xffff0000u && word != 0x0000ffffu);
    }
    updater.join();
    EXPECT_FALSE(torn);
}

TEST(OsTest, CurrentTimeUsIsTheTimeOfDayInMicroseconds) {
    auto nowUs = [] {
        struct timeval tv {};
        gettimeofday(&tv, nullptr);
        return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    };
    const uint64_t beforeUs = nowUs();
    const uint64_t timeUs = OS::CurrentTimeUs();
    const uint64_t afterUs = nowUs();
    EXPECT_LE(beforeUs, timeUs);
    EXPECT_LE(timeUs, afterUs);
}

TEST(OsTest, SetThreadNameNamesTheCallingThreadAsTheKernelKeepsIt) {
    char kernelName[32] = {};
    std::thread([&] {
        OS::SetThreadName("abcdefghijklmnopqrstuvwxyz");
        prctl(PR_GET_NAME, kernelName, 0, 0, 0);
    }).join();
    EXPECT_STREQ(kernelName, "abcdefghijklmno");
}

// ---------------------------------------------------------------------------
// Gating, end to end

class Worker : public ZORThread {
  public:
    explicit Worker(const std::string& name) : ZORThread(name) {}

  protected:
    void run() override {}
};

constexpr const char* kQueueTag = "ZOREventQ";
constexpr const char* kThreadTag = "Thread";

// The debug lines that starting and stopping a queue named "GateQ" and starting
// and joining a thread named "GateT" can print, by module and level.
const std::vector<std::string> kQueueLifecycle = {"exiting threadLoop..", "[GateQ] Stats : "};
const std::vector<std::string> kQueueDetail = {"start: Creating thread for GateQ",
                                               "entering threadLoop of GateQ",
                                               "Requesting stop and waking up !"};
const std::vector<std::string> kThreadLifecycle = {
    "thread GateT is now running..", "Started thread (GateT)", "thread GateT stopped.."};

size_t countDebug(const std::vector<LogLine>& lines, const std::string& tag) {
    size_t n = 0;
    for (const LogLine& line : lines) {
        n += line.tag == tag && line.priority == ANDROID_LOG_DEBUG ? 1 : 0;
    }
    return n;
}

size_t countDebugPrefix(const std::vector<LogLine>& lines, const std::string& tag,
                        const std::string& prefix) {
    size_t n = 0;
    for (const LogLine& line : lines) {
        n += line.tag == tag && line.priority == ANDROID_LOG_DEBUG &&
                     line.message.rfind(prefix, 0) == 0
                 ? 1
                 : 0;
    }
    return n;
}

TEST_F(SwitchTest, PropertyTextGatesEachModulesDebugLines) {
    struct Case {
        const char* text;
        bool queueLifecycle;
        bool queueDetail;
        bool threadLifecycle;
    };
    const Case cases[] = {
        {"", false, false, false},           // unset: nothing
        {"3", true, true, true},             // both levels, every module
        {"0x1", true, false, true},          // lifecycle only, every module
        {"0x2000001", true, false, false},   // lifecycle of the event queue only
        {"0x2000002", false, true, false},   // detail of the event queue only
        {"0x1000001", false, false, true},   // lifecycle of the thread only
        {"0x1000002", false, false, false},  // the thread has no detail lines
        {"0x3000003", true, true, true},     // both modules named
        {"0x4000003", false, false, false},  // another module only
        {"0x1000001 ignored", false, false, true},
    };
    LogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("property text \"") + c.text + "\"");
        setProperty(kMsgProperty, c.text);
        updateLogLevel();
        capture.clear();

        EventQueue queue("GateQ");
        ASSERT_EQ(queue.start(), 0);
        ASSERT_EQ(queue.stop(), 0);  // joins: every line of the queue's thread is out
        Worker worker("GateT");
        ASSERT_EQ(worker.startThread(), 0);
        ASSERT_EQ(worker.joinThread(), 0);

        const std::vector<LogLine> lines = capture.lines();
        for (const std::string& text : kQueueLifecycle) {
            EXPECT_EQ(countDebugPrefix(lines, kQueueTag, text), c.queueLifecycle ? 1u : 0u) << text;
        }
        for (const std::string& text : kQueueDetail) {
            EXPECT_EQ(countDebugPrefix(lines, kQueueTag, text), c.queueDetail ? 1u : 0u) << text;
        }
        for (const std::string& text : kThreadLifecycle) {
            EXPECT_EQ(countDebugPrefix(lines, kThreadTag, text), c.threadLifecycle ? 1u : 0u)
                << text;
        }
        if (!c.queueLifecycle && !c.queueDetail) {
            EXPECT_EQ(countDebug(lines, kQueueTag), 0u);
        }
        if (!c.threadLifecycle) {
            EXPECT_EQ(countDebug(lines, kThreadTag), 0u);
        }
    }
}

}  // namespace
}  // namespace zoraudio
