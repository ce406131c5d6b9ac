// A queue whose thread the system refuses to create stays stopped, and starts
// normally once the system allows it again. pthread_create() of this test binary
// is interposed so that it can be made to fail on demand.
#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#define ZORAUDIO_TEST_REFUSABLE_THREADS
#include "support/ThreadInterpose.h"

namespace zoraudio::test {
namespace {

TEST(EventQueueThreadFailureTest, RefusedThreadLeavesTheQueueStopped) {
    LogCapture log;
    auto queue = std::make_shared<EventQueue>("NoThread");
    auto recorder = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, recorder->attach(queue));
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(1)));

    gRefuseThreads = true;
    EXPECT_EQ(ZOR_FAILURE, queue->start());
    gRefuseThreads = false;
    EXPECT_EQ(1u,
              log.count("ZOREventQ", "start: cannot create the thread for NoThread (error 11)"));
    EXPECT_EQ(EventQueue::STOPPED, queue->getState());
    EXPECT_EQ(ZOR_OK, queue->stop());  // nothing to stop

    ASSERT_EQ(ZOR_OK, queue->start());  // the lock was released and nothing was left set
    ASSERT_TRUE(recorder->waitForCount(1));
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(2)));
    EXPECT_EQ(ZOR_OK, queue->stop());
}

}  // namespace
}  // namespace zoraudio::test
