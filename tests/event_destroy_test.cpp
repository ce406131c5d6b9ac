// A queue destroyed by one of its own handlers, inside onEvent, while another
// thread is still in a call of that queue: the call lets go of what it took out
// only once it touches the queue no more. And a queue made on that thread after
// the destruction is a queue of its own. The race windows are held open by events
// whose destructors wait until the queue is gone: a call that still touches the
// queue after dropping them is a use after free, which AddressSanitizer reports.
#include <android/log.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

constexpr uint32_t kHold = 1;     // the handler waits on `mayRun`
constexpr uint32_t kDestroy = 7;  // the handler destroys its queue

// An event whose destructor opens a gate, then waits until the queue is gone.
struct LingeringEvent : Event {
    LingeringEvent(uint32_t eventId, Gate& dropped, Gate& destroyed)
        : mDropped(dropped), mDestroyed(destroyed) {
        id = eventId;
    }
    ~LingeringEvent() {
        mDropped.open();
        EXPECT_TRUE(mDestroyed.wait(10s));
    }
    Gate& mDropped;
    Gate& mDestroyed;
};

// A running queue that only its handler owns. The handler holds the loop at kHold
// until `mayRun` opens, and destroys the queue at kDestroy (then opens `destroyed`).
class DestroyedByItsHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        handler = std::make_shared<RecordingHandler>([this](RecordingHandler& h, auto& event) {
            if (event->id == kHold) {
                held.open();
                EXPECT_TRUE(mayRun.wait(10s));
            } else if (event->id == kDestroy) {
                h.dropQueue();
                destroyed.open();
            }
        });
        auto queue = std::make_shared<EventQueue>("DoomedQueue");
        ASSERT_EQ(ZOR_OK, handler->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
        // The loop is held with a destroying event behind it; the queue is the handler's.
        ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(kHold, 10)));
        ASSERT_TRUE(held.wait());
        ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(kDestroy)));
    }
    void TearDown() override {
        mayRun.open();
        EXPECT_TRUE(destroyed.wait(10s));
    }

    LogCapture log;
    Gate held;
    Gate mayRun;
    Gate destroyed;
    std::shared_ptr<RecordingHandler> handler;
};

std::shared_ptr<Event> lingering(uint32_t id, Gate& dropped, Gate& destroyed) {
    return std::make_shared<LingeringEvent>(id, dropped, destroyed);
}

// The poster of a duplicate drops it once the queue's lock is released; meanwhile
// the event it duplicates is delivered and its handler destroys the queue.
TEST_F(DestroyedByItsHandler, DuplicateDroppedAsTheQueueGoesTouchesItNoMore) {
    auto duplicate = lingering(kDestroy, mayRun, destroyed);
    duplicate->unique = true;
    EXPECT_EQ(ZOR_OK, handler->post(std::move(duplicate), false, 0));
    ASSERT_TRUE(destroyed.wait(10s));
    ASSERT_TRUE(handler->waitForCount(2));  // the id is recorded after the hook
    EXPECT_EQ((std::vector<uint32_t>{kHold, kDestroy}), handler->ids());
}

// A removal lets go of the removed event once the lock is released; meanwhile the
// loop delivers another event whose handler destroys the queue.
TEST_F(DestroyedByItsHandler, RemovalLettingGoAsTheQueueGoesTouchesItNoMore) {
    ASSERT_EQ(ZOR_OK, handler->postAsyncDelayed(lingering(9, mayRun, destroyed), 60000));
    EXPECT_EQ(1u, handler->removeEvents(9));
    ASSERT_TRUE(destroyed.wait(10s));
    ASSERT_TRUE(handler->waitForCount(2));  // the id is recorded after the hook
    EXPECT_EQ((std::vector<uint32_t>{kHold, kDestroy}), handler->ids());
}

// A synchronous poster whose time ran out takes its event back and is done with the
// queue before it lets the event go, so a destruction that this lets happen neither
// waits for the poster (a hang) nor is touched by it.
TEST_F(DestroyedByItsHandler, TimedOutPosterLettingGoAsTheQueueGoesTouchesItNoMore) {
    EXPECT_EQ(ZOR_TIMED_OUT,
              handler->postSyncAndWaitFor(lingering(9, mayRun, destroyed), /*timeoutMs=*/20));
    ASSERT_TRUE(destroyed.wait(10s));
    ASSERT_TRUE(handler->waitForCount(2));  // the id is recorded after the hook
    EXPECT_EQ((std::vector<uint32_t>{kHold, kDestroy}), handler->ids());
}

// A handler that destroys its queue and builds another one in the same onEvent: the
// thread is no longer the thread of any queue, so a synchronous post to the new
// queue (often at the freed queue's address) is not refused as if made on its own
// thread. The destruction on the queue's own thread is no error either.
TEST(EventQueueDestroyedOnItsOwnThread, QueueBuiltAfterwardsOnThatThreadAcceptsSyncPosts) {
    LogCapture log;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<ZORStatus> rebuiltResult{ZOR_FAILURE};
        Gate done;
        auto handler = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto&) {
            h.dropQueue();  // the last reference: destroyed here, on its own thread
            auto rebuilt = std::make_shared<EventQueue>("RebuiltQueue");
            auto receiver = std::make_shared<RecordingHandler>();
            EXPECT_EQ(ZOR_OK, receiver->attach(rebuilt));
            EXPECT_EQ(ZOR_OK, rebuilt->start());
            rebuiltResult = receiver->postSyncAndWait(makeEvent(2));
            EXPECT_EQ(ZOR_OK, rebuilt->stop());
            done.open();
        });
        auto queue = std::make_shared<EventQueue>("SelfDestroyingQueue");
        ASSERT_EQ(ZOR_OK, handler->attach(std::move(queue)));
        ASSERT_EQ(ZOR_OK, handler->attachedQueue()->start());
        ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(1)));
        ASSERT_TRUE(done.wait(10s));
        EXPECT_EQ(ZOR_OK, rebuiltResult.load());
        ASSERT_TRUE(handler->waitForCount(1));  // the hook is done with this round's locals
    }
    for (const LogLine& line : log.lines()) {
        EXPECT_NE(ANDROID_LOG_ERROR, line.priority) << line.message;
    }
}

}  // namespace
}  // namespace zoraudio::test
