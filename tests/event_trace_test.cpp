// Every delivery of an event queue is a trace section named after the queue and the
// event, with the pending depth as a counter. This binary replaces libcutils' trace
// calls by its own (the library reaches them through the dynamic linker), enables the
// audio tag, and records every call with the thread that made it.
#include <cutils/trace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"

namespace {

struct TraceCall {
    enum Kind { kBegin, kEnd, kCounter } kind;
    std::string name;  // empty for kEnd
    int32_t value;     // kCounter only
    pid_t tid;
};

std::atomic<uint64_t> gEnabledTags{ATRACE_TAG_AUDIO};
std::mutex gCallsMutex;
std::vector<TraceCall> gCalls;

void recordCall(TraceCall::Kind kind, const char* name, int32_t value) {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::lock_guard<std::mutex> lock(gCallsMutex);
    gCalls.push_back({kind, name != nullptr ? name : "", value, tid});
}

}  // namespace

extern "C" uint64_t atrace_get_enabled_tags() {
    return gEnabledTags.load();
}
extern "C" void atrace_begin_body(const char* name) {
    recordCall(TraceCall::kBegin, name, 0);
}
extern "C" void atrace_end_body() {
    recordCall(TraceCall::kEnd, nullptr, 0);
}
extern "C" void atrace_int_body(const char* name, int32_t value) {
    recordCall(TraceCall::kCounter, name, value);
}

namespace zoraudio::test {
namespace {

std::vector<TraceCall> takeCalls() {
    std::lock_guard<std::mutex> lock(gCallsMutex);
    std::vector<TraceCall> calls;
    calls.swap(gCalls);
    return calls;
}

// The sections of each thread in order, after checking that every thread's
// begins and ends alternate (no section left open, none nested) and that every
// section is named "<one of queueNames>:<id>".
std::map<pid_t, std::vector<std::string>> balancedSections(
    const std::vector<TraceCall>& calls, const std::vector<std::string>& queueNames) {
    std::map<pid_t, std::vector<std::string>> sections;
    std::map<pid_t, bool> open;
    for (const TraceCall& call : calls) {
        if (call.kind == TraceCall::kBegin) {
            EXPECT_FALSE(open[call.tid]) << "nested section " << call.name;
            open[call.tid] = true;
            sections[call.tid].push_back(call.name);
            bool named = false;
            for (const std::string& queueName : queueNames) {
                named = named || std::regex_match(call.name, std::regex(queueName + ":\\d+"));
            }
            EXPECT_TRUE(named) << call.name;
        } else if (call.kind == TraceCall::kEnd) {
            EXPECT_TRUE(open[call.tid]) << "end without a begin";
            open[call.tid] = false;
        }
    }
    for (const auto& [tid, isOpen] : open) {
        EXPECT_FALSE(isOpen) << "section left open on thread " << tid;
    }
    return sections;
}

class EventTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gEnabledTags = ATRACE_TAG_AUDIO;
        queue = std::make_shared<EventQueue>("TraceQueue");
        recorder = std::make_shared<RecordingHandler>();
        blocker = std::make_shared<BlockingHandler>();
        ASSERT_EQ(ZOR_OK, recorder->attach(queue));
        ASSERT_EQ(ZOR_OK, blocker->attach(queue));
        takeCalls();
    }
    void TearDown() override {
        queue->stop();
        gEnabledTags = ATRACE_TAG_AUDIO;
    }

    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<RecordingHandler> recorder;
    std::shared_ptr<BlockingHandler> blocker;
};

TEST_F(EventTraceTest, EveryDeliveryIsANamedSectionAfterTheDepthCounter) {
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(blocker->block());
    for (uint32_t id : {1u, 2u, 3u}) {
        ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(id)));
    }
    blocker->release();
    ASSERT_TRUE(recorder->waitForCount(3));
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(4)));
    ASSERT_EQ(ZOR_OK, queue->stop());

    const std::vector<TraceCall> calls = takeCalls();
    const auto sections = balancedSections(calls, {"TraceQueue"});
    ASSERT_EQ(1u, sections.size());  // all on the loop thread
    EXPECT_EQ((std::vector<std::string>{"TraceQueue:45324", "TraceQueue:1", "TraceQueue:2",
                                        "TraceQueue:3", "TraceQueue:4"}),
              sections.begin()->second);
    // Each section is preceded by the depth left once its event was taken.
    std::vector<int32_t> depths;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        if (calls[i].kind == TraceCall::kCounter) {
            EXPECT_EQ("TraceQueue pending", calls[i].name);
            EXPECT_EQ(TraceCall::kBegin, calls[i + 1].kind);
            depths.push_back(calls[i].value);
        }
    }
    EXPECT_EQ((std::vector<int32_t>{0, 2, 1, 0, 0}), depths);
}

TEST_F(EventTraceTest, HandlerThatPostsKeepsEverySectionBalanced) {
    auto other = std::make_shared<EventQueue>("OtherQueue");
    auto otherRecorder = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, otherRecorder->attach(other));
    ASSERT_EQ(ZOR_OK, other->start());
    // Event 1 posts event 2 to its own queue and waits for event 7 on the other.
    auto poster = std::make_shared<RecordingHandler>([&](RecordingHandler& self, auto& event) {
        if (event->id == 1) {
            self.postAsync(makeEvent(2));
            otherRecorder->postSyncAndWait(makeEvent(7));
        }
    });
    ASSERT_EQ(ZOR_OK, poster->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, poster->postAsync(makeEvent(1)));
    ASSERT_TRUE(poster->waitForCount(2));
    ASSERT_EQ(ZOR_OK, queue->stop());
    ASSERT_EQ(ZOR_OK, other->stop());

    const auto sections = balancedSections(takeCalls(), {"TraceQueue", "OtherQueue"});
    ASSERT_EQ(2u, sections.size());
    std::vector<std::vector<std::string>> perThread;
    for (const auto& [tid, names] : sections) {
        perThread.push_back(names);
    }
    std::sort(perThread.begin(), perThread.end());
    EXPECT_EQ(
        (std::vector<std::vector<std::string>>{{"OtherQueue:7"}, {"TraceQueue:1", "TraceQueue:2"}}),
        perThread);
}

TEST_F(EventTraceTest, QueueStoppedDuringADeliveryEndsItsSection) {
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(5)));
    std::thread stopper([&] { EXPECT_EQ(ZOR_OK, queue->stop()); });
    ASSERT_TRUE(waitUntil([&] { return queue->getState() == EventQueue::STOPPING; }));
    blocker->release();
    stopper.join();

    std::vector<TraceCall> calls = takeCalls();
    auto sections = balancedSections(calls, {"TraceQueue"});
    ASSERT_EQ(1u, sections.size());
    EXPECT_EQ((std::vector<std::string>{"TraceQueue:45324"}), sections.begin()->second);
    EXPECT_EQ(TraceCall::kEnd, calls.back().kind);

    // The event that waited through the stop gets its section after the restart.
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(recorder->waitForCount(1));
    ASSERT_EQ(ZOR_OK, queue->stop());
    sections = balancedSections(takeCalls(), {"TraceQueue"});
    ASSERT_EQ(1u, sections.size());
    EXPECT_EQ((std::vector<std::string>{"TraceQueue:5"}), sections.begin()->second);
}

TEST_F(EventTraceTest, NothingIsTracedWhileTheTagIsOffAndASectionEndsWhenItGoesOff) {
    gEnabledTags = ATRACE_TAG_GRAPHICS;  // another tag: not ours
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(1)));
    EXPECT_TRUE(takeCalls().empty());

    // Switched off inside a delivery that began traced: that section still ends.
    gEnabledTags = ATRACE_TAG_AUDIO;
    auto switcher = std::make_shared<RecordingHandler>([](auto&, auto&) { gEnabledTags = 0; });
    ASSERT_EQ(ZOR_OK, switcher->attach(queue));
    ASSERT_EQ(ZOR_OK, switcher->postSyncAndWait(makeEvent(2)));
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(3)));
    const auto sections = balancedSections(takeCalls(), {"TraceQueue"});
    ASSERT_EQ(1u, sections.size());
    EXPECT_EQ((std::vector<std::string>{"TraceQueue:2"}), sections.begin()->second);
}

}  // namespace
}  // namespace zoraudio::test
