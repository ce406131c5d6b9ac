// A queue whose thread the system refuses to create stays stopped, and starts
// normally once the system allows it again. pthread_create() of this test binary
// is interposed so that it can be made to fail on demand.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"

namespace {

std::atomic<bool> gRefuseThreads{false};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Under a sanitizer its own pthread_create wrapper must still see every thread.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

CreateFn realCreate() {
    static const CreateFn fn = __interceptor_pthread_create != nullptr
                                   ? &__interceptor_pthread_create
                                   : reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    return fn;
}

}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
    if (gRefuseThreads.load()) {
        return EAGAIN;
    }
    return realCreate()(thread, attr, start, arg);
}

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
