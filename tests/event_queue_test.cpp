// The event queue and its handlers: ordering, delays, duplicates, synchronous
// posts, the lifecycle, handlers and queues that go away, statistics and logging.
#include <android/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "zoraudio/OS.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

constexpr const char* kTag = "ZOREventQ";

// The fixture leaves the queue unset until a test asks for it through startQueue() or builds its
// own, so tests of unstarted or specially named queues share the same log capture. Most timing is
// controlled by holding the loop inside the blocker: posts made meanwhile stay pending together,
// and release() lets them through in the queue's order. Handlers hold the queue, while the queue
// only refers to them, which decides what the lifecycle tests must reset.
class EventQueueTest : public ::testing::Test {
  protected:
    // The log level is a global shared by the whole process. It is cleared before and after each
    // test, so a level set by one test, even one that fails halfway, cannot add debug lines to
    // another's capture.
    void SetUp() override { gC2LogLevel = 0; }
    void TearDown() override { gC2LogLevel = 0; }

    // A started queue with one recording and one blocking handler attached.
    void startQueue(const std::string& name = "TestQueue") {
        queue = std::make_shared<EventQueue>(name);
        recorder = std::make_shared<RecordingHandler>();
        blocker = std::make_shared<BlockingHandler>();
        // Both handlers are attached before the start. An ASSERT that fails in this helper leaves
        // only the helper, not the calling test.
        ASSERT_EQ(ZOR_OK, recorder->attach(queue));
        ASSERT_EQ(ZOR_OK, blocker->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
    }

    // Members are destroyed in reverse order, so the capture outlives the handlers and the queue.
    // Declared later, it would be gone before a queue that is still running logs its forced stop.
    LogCapture log;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<RecordingHandler> recorder;
    std::shared_ptr<BlockingHandler> blocker;
};

// Whether the thread with this kernel id still exists in this process.
bool threadAlive(pid_t tid) {
    // The kernel lists each live thread of the process as a directory under /proc/self/task, so a
    // successful stat means the thread has not yet exited. An id can be reused, so a result of
    // true says only that some thread has it now.
    struct stat info {};
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// ---- handler contract -------------------------------------------------------

TEST_F(EventQueueTest, AttachAndPostReportTheirErrors) {
    auto q = std::make_shared<EventQueue>("AttachQueue");
    auto handler = std::make_shared<RecordingHandler>();

    EXPECT_EQ(ZOR_BAD_VALUE, handler->postAsync(nullptr));  // null event checked first
    EXPECT_EQ(ZOR_CANNOT_DO, handler->postAsync(makeEvent(1)));
    EXPECT_EQ(ZOR_BAD_VALUE, handler->attach(nullptr));
    EXPECT_EQ(ZOR_OK, handler->attach(q));
    // A handler keeps its first queue for good: attaching the same queue again is refused just
    // like attaching a different one, and attachedQueue() still returns the first.
    EXPECT_EQ(ZOR_REFUSED, handler->attach(q));
    EXPECT_EQ(ZOR_REFUSED, handler->attach(std::make_shared<EventQueue>("Other")));
    EXPECT_EQ(q, handler->attachedQueue());
    EXPECT_EQ(ZOR_BAD_VALUE, handler->postSyncAndWait(nullptr));  // no wait on a null event

    // The counts add up the calls above: one post before attaching, two null events (one
    // asynchronous, one synchronous), one null queue and two repeated attaches. None of these got
    // as far as the queue, so its post counter is still 0.
    EXPECT_EQ(1u, log.count(kTag, "post: handler not associated with an EventQueue!"));
    EXPECT_EQ(2u, log.count(kTag, "post: invalid event posted!"));
    EXPECT_EQ(1u, log.count(kTag, "setEventQueue: Attempt to set invalid EventQueue!"));
    EXPECT_EQ(2u, log.count(kTag, "setEventQueue: Attempt to update EventQueue!"));
    EXPECT_EQ(0u, q->getStats().eventsPosted);
}

TEST_F(EventQueueTest, HandlerNotOwnedBySharedPointerCannotPost) {
    auto q = std::make_shared<EventQueue>("StackQueue");
    // Attaching works for an object on the stack, but posting needs a shared pointer to the
    // handler, because the queue keeps a reference that can expire rather than a plain pointer.
    RecordingHandler onStack;
    ASSERT_EQ(ZOR_OK, onStack.attach(q));
    EXPECT_EQ(ZOR_CANNOT_DO, onStack.postAsync(makeEvent(1)));
    EXPECT_EQ(0u, q->getStats().eventsPosted);  // never reached the queue
    EXPECT_EQ(1u, log.count(kTag, "post: handler is not owned by a shared pointer!"));
}

// A handler's events are delivered on its own queue's thread only: a post of it through
// another queue is refused in either form, logged with both names, and queues nothing
// there. A handler attached to no queue is delivered by the queue posted through.
TEST_F(EventQueueTest, PostThroughAnotherQueueThanTheHandlersIsRefused) {
    startQueue("QueueA");
    auto queueB = std::make_shared<EventQueue>("QueueB");
    std::atomic<pid_t> deliveredOn{0};
    auto handlerOfB =
        std::make_shared<RecordingHandler>([&](auto&, auto&) { deliveredOn = gettid(); });
    ASSERT_EQ(ZOR_OK, handlerOfB->attach(queueB));
    ASSERT_EQ(ZOR_OK, queueB->start());

    EXPECT_EQ(ZOR_CANNOT_DO, queue->postEvent(makeEvent(1), handlerOfB, false, 0));
    EXPECT_EQ(ZOR_CANNOT_DO, queue->postEvent(makeEvent(2), handlerOfB, true, 0));  // no wait
    EXPECT_EQ(2u, log.count(kTag, "postEvent: handler of QueueB posted through QueueA refused!"));
    EXPECT_EQ(0u, queue->getStats().eventsPosted);  // never reached the queue

    ASSERT_EQ(ZOR_OK, queueB->postEvent(makeEvent(3), handlerOfB, true, 0));
    EXPECT_EQ(queueB->getThreadId(), deliveredOn.load());
    auto loose = std::make_shared<RecordingHandler>([&](auto&, auto&) { deliveredOn = gettid(); });
    ASSERT_EQ(ZOR_OK, queue->postEvent(makeEvent(4), loose, true, 0));
    EXPECT_EQ(queue->getThreadId(), deliveredOn.load());
    EXPECT_EQ((std::vector<uint32_t>{3}), handlerOfB->ids());
    EXPECT_EQ((std::vector<uint32_t>{4}), loose->ids());
    ASSERT_EQ(ZOR_OK, queueB->stop());
}

// ---- ordering and delays ----------------------------------------------------

TEST_F(EventQueueTest, HigherPriorityFirstAndPostingOrderAmongEquals) {
    startQueue();
    ASSERT_TRUE(blocker->block());
    // Only the first element names std::pair; the others take their type from it. With the loop
    // held, all six are pending before the first is chosen. Otherwise an early low priority event
    // could be delivered before a higher one is posted.
    for (auto [id, priority] : {std::pair{1, 5}, {2, 5}, {3, 9}, {4, -1}, {5, 0}, {6, 9}}) {
        ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(id, priority)));
    }
    blocker->release();
    ASSERT_TRUE(recorder->waitForCount(6));
    // Priority 9 gives 3 then 6, priority 5 gives 1 then 2, then come 5 with priority 0 and 4 with
    // priority -1. Within one priority the posting order holds.
    EXPECT_EQ((std::vector<uint32_t>{3, 6, 1, 2, 5, 4}), recorder->ids());
}

TEST_F(EventQueueTest, DelayedHighPriorityDoesNotHoldBackDueEvents) {
    startQueue();
    auto delayed = makeEvent(9, 9);
    // A minute is far longer than the test runs. If the loop slept for the event of highest
    // priority instead of looking for one that is due, event 1 would wait behind it and
    // waitForCount would fail.
    ASSERT_EQ(ZOR_OK, recorder->postAsyncDelayed(delayed, 60000));
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(1, 1)));
    ASSERT_TRUE(recorder->waitForCount(1));
    EXPECT_EQ((std::vector<uint32_t>{1}), recorder->ids());
    EXPECT_FALSE(delayed->done);
}

TEST_F(EventQueueTest, DelayedEventIsNotDeliveredBeforeItsDelay) {
    startQueue();
    std::atomic<int64_t> deliveredAfterUs{-1};
    // Taken before the post, so the measured time can only be longer than the real delay and the
    // 50000 us bound needs no tolerance. Reading the result after waitForCount relies on the
    // handler running its callback before it counts the event.
    const auto postedAt = std::chrono::steady_clock::now();
    auto timer = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        deliveredAfterUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - postedAt)
                               .count();
    });
    ASSERT_EQ(ZOR_OK, timer->attach(queue));
    ASSERT_EQ(ZOR_OK, timer->postAsyncDelayed(makeEvent(1), 50));
    ASSERT_TRUE(timer->waitForCount(1));
    EXPECT_GE(deliveredAfterUs.load(), 50000);

    // A delay of 0 is no delay, and a delay of 2^32-1 ms stays far away.
    ASSERT_EQ(ZOR_OK, recorder->postAsyncDelayed(makeEvent(2), UINT32_MAX));
    // The other delay is about 49.7 days. If that deadline wrapped round, event 2 would be due at
    // once and appear in the list before 3.
    ASSERT_EQ(ZOR_OK, recorder->postAsyncDelayed(makeEvent(3), 0));
    ASSERT_TRUE(recorder->waitForCount(1));
    EXPECT_EQ((std::vector<uint32_t>{3}), recorder->ids());
}

// ---- duplicates -------------------------------------------------------------

TEST_F(EventQueueTest, UniqueAsyncPostIsDroppedWhileSameIdIsPending) {
    startQueue();
    auto other = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, other->attach(queue));
    ASSERT_TRUE(blocker->block());

    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(7, 0)));        // pending, not unique
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(7, 0, true)));  // dropped
    ASSERT_EQ(ZOR_OK, other->postAsync(makeEvent(7, 3, true)));     // other handler: dropped too
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(7, 0)));        // without the flag: queued
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(8, 0, true)));  // other id: queued
    std::thread syncPoster([&] { recorder->postSyncAndWait(makeEvent(7, 0, true)); });
    // One post by the blocker, five asynchronous ones and the synchronous one make 7. Waiting for
    // that count before the release ensures that the synchronous event is queued behind the
    // others, which fixes the order checked below.
    ASSERT_TRUE(waitUntil([&] { return queue->getStats().eventsPosted == 7; }));

    blocker->release();
    syncPoster.join();  // a synchronous post is never dropped
    ASSERT_TRUE(recorder->waitForCount(4));
    // All survivors have priority 0, so they come in posting order: the first 7, the 7 without the
    // flag, the 8 and the synchronous 7. The other handler's event had priority 3 and would have
    // come first had it been queued.
    EXPECT_EQ((std::vector<uint32_t>{7, 7, 8, 7}), recorder->ids());
    EXPECT_EQ(0u, other->count());
    EXPECT_EQ(7u, queue->getStats().eventsPosted);  // dropped posts count as posts
}

TEST_F(EventQueueTest, UniquePostIsQueuedOnceTheFirstWasTakenForDelivery) {
    Gate entered, release;
    startQueue();
    auto holder = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        entered.open();
        release.wait();
    });
    ASSERT_EQ(ZOR_OK, holder->attach(queue));
    ASSERT_EQ(ZOR_OK, holder->postAsync(makeEvent(7, 0, true)));
    ASSERT_TRUE(entered.wait());  // taken out of the list: no longer pending
    // The first 7 is still being handled here. Being pending ends when the loop takes an event
    // out, not when onEvent returns, so a handler can be sent the same id again while it works on
    // it.
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(7, 0, true)));
    release.open();
    ASSERT_TRUE(recorder->waitForCount(1));
}

// The duplicate check counts the pending events by id from the first unique post
// on: that count follows every later post, delivery and removal.
TEST_F(EventQueueTest, UniqueCheckFollowsPostsDeliveriesAndRemovals) {
    startQueue();
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(7, 0, true)));  // counting starts
    ASSERT_EQ(ZOR_OK, recorder->postAsyncDelayed(makeEvent(8, 5), 60000));
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(8, 0, true)));  // a delayed 8 is pending
    EXPECT_EQ(2u, queue->getPendingCount());
    // Exactly one is removed, the delayed 8, since the unique 8 posted after it was dropped. The
    // count for id 8 must fall to zero here, or the next unique 8 would be dropped as well.
    ASSERT_EQ(1u, recorder->removeEvents(8));
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(8, 0, true)));  // no 8 left: queued
    // Three posts were accepted (7, the delayed 8 and the second unique 8) and one was removed.
    // The blocker's own event is already with the loop and is not counted as pending.
    EXPECT_EQ(3u - 1u, queue->getPendingCount());
    blocker->release();
    ASSERT_TRUE(recorder->waitForCount(2));
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(7, 0, true)));  // delivered: queued again
    ASSERT_TRUE(recorder->waitForCount(3));
    EXPECT_EQ((std::vector<uint32_t>{7, 8, 7}), recorder->ids());
}

// Posts of a priority above the tail's are merged without walking the list for each:
// a loose bound on one merge of many, which a walk per post takes seconds for.
TEST_F(EventQueueTest, PostsAboveTheTailsPriorityMergeInTimeLinearInTheirNumber) {
    constexpr uint32_t kPosts = 40000;
    startQueue();
    ASSERT_TRUE(blocker->block());
    // This priority 0 event becomes the tail, so each later post of priority 1 belongs in front of
    // it but behind its equals. Walking past those equals for each post would take about 40000 *
    // 40000 / 2, or 800 million, steps.
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(0, 0)));
    for (uint32_t i = 1; i <= kPosts; ++i) {
        ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(i, 1)));
    }
    const auto started = std::chrono::steady_clock::now();
    // The loop is held, so the merge happens on this thread, inside the timed call. The posts
    // themselves are made before the clock is read and do not count against the bound.
    EXPECT_EQ(kPosts + 1, queue->getPendingCount());  // merges the whole inbox
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    blocker->release();
    ASSERT_TRUE(recorder->waitForCount(kPosts + 1));
    const std::vector<uint32_t> ids = recorder->ids();
    EXPECT_EQ(1u, ids.front());
    EXPECT_EQ(0u, ids.back());
}

// ---- synchronous posts ------------------------------------------------------

TEST_F(EventQueueTest, SyncPostReturnsOnlyAfterOnEventReturned) {
    Gate entered, release;
    std::atomic<bool> onEventReturned{false};
    startQueue();
    auto slow = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        entered.open();
        release.wait();
        onEventReturned = true;
    });
    ASSERT_EQ(ZOR_OK, slow->attach(queue));
    auto event = makeEvent(1);
    std::atomic<bool> posterReturned{false};
    std::atomic<bool> handledWhenReturned{false};
    std::thread poster([&] {
        EXPECT_EQ(ZOR_OK, slow->postSyncAndWait(event));
        // Read straight after the post returns, so the flag shows the state at that moment.
        // Reading it after the join could hide a poster that was released too early.
        handledWhenReturned = onEventReturned.load();
        posterReturned = true;
    });
    ASSERT_TRUE(entered.wait());
    EXPECT_FALSE(posterReturned.load());
    release.open();
    poster.join();
    EXPECT_TRUE(handledWhenReturned.load());
    EXPECT_TRUE(event->done);
}

TEST_F(EventQueueTest, ConcurrentSyncPostersEachWaitForTheirOwnEvent) {
    startQueue();
    ASSERT_TRUE(blocker->block());
    constexpr int kPosters = 8;
    std::vector<std::shared_ptr<Event>> events;
    std::vector<std::thread> posters;
    std::atomic<int> returned{0};
    for (int i = 0; i < kPosters; ++i) {
        // The events are created before any thread starts, so the vector no longer changes or
        // reallocates while the posters read it.
        events.push_back(makeEvent(static_cast<uint32_t>(i + 1)));
    }
    for (int i = 0; i < kPosters; ++i) {
        // The index is captured by value because the loop goes on changing its own copy;
        // everything else is shared by reference and outlives the joins below.
        posters.emplace_back([&, i] {
            EXPECT_EQ(ZOR_OK, recorder->postSyncAndWait(events[i]));
            EXPECT_TRUE(events[i]->done);  // set before this poster was released
            ++returned;
        });
    }
    // The blocker's post plus eight posters gives 9. Once all are counted, none may have returned,
    // because the loop is still held and has delivered none of their events.
    ASSERT_TRUE(waitUntil([&] { return queue->getStats().eventsPosted == kPosters + 1; }));
    EXPECT_EQ(0, returned.load());
    blocker->release();
    for (auto& t : posters) {
        t.join();
    }
    EXPECT_EQ(static_cast<size_t>(kPosters), recorder->count());
}

TEST_F(EventQueueTest, SyncPostWithDelayWaitsForTheDelayedDelivery) {
    startQueue();
    auto event = makeEvent(1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZOR_OK, recorder->post(event, true, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_TRUE(event->done);
    EXPECT_EQ(1u, recorder->count());
}

TEST_F(EventQueueTest, SyncPostOfAnEventAlreadyDoneDoesNotWait) {
    queue = std::make_shared<EventQueue>("NeverStarted");
    recorder = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, recorder->attach(queue));
    auto event = makeEvent(1);
    event->done = true;
    // The queue has no thread yet, so a wait for delivery would never end here. A done flag
    // already set skips the wait but not the queueing, as the delivery after the start shows.
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(event));  // returns at once: nothing runs
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(recorder->waitForCount(1));  // ...and is still delivered
}

// On the queue's own thread a synchronous post of an event already done waits for
// nothing, so it is no wait on itself: queued as an asynchronous post and delivered
// after the current one, in every form but the timed one, which refuses a done event.
TEST_F(EventQueueTest, SyncPostOfAnEventAlreadyDoneIsQueuedOnTheOwnThread) {
    struct Case {
        const char* form;
        std::function<ZORStatus(RecordingHandler&, std::shared_ptr<Event>)> post;
        ZORStatus expected;
    };
    const Case cases[] = {
        {"post(sync)", [](RecordingHandler& h, auto event) { return h.post(event, true, 0); },
         ZOR_OK},
        {"postSyncAndWait",
         [](RecordingHandler& h, auto event) { return h.postSyncAndWait(event); }, ZOR_OK},
        {"EventQueue::postEvent(sync)",
         [](RecordingHandler& h, auto event) {
             return h.attachedQueue()->postEvent(event, h.shared_from_this(), true, 0);
         },
         ZOR_OK},
        {"postSyncAndWaitFor",
         [](RecordingHandler& h, auto event) { return h.postSyncAndWaitFor(event, 600000); },
         ZOR_BAD_VALUE},
    };
    startQueue("SelfQueue");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        std::atomic<ZORStatus> inner{ZOR_WRONG_STATE};
        auto self = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
            if (event->id == 1) {
                auto handled = makeEvent(2);
                handled->done = true;
                inner = c.post(h, handled);
            }
        });
        ASSERT_EQ(ZOR_OK, self->attach(queue));
        ASSERT_EQ(ZOR_OK, self->postAsync(makeEvent(1)));
        ASSERT_TRUE(self->waitForCount(1));
        // Anything queued by the first delivery comes before this one.
        ASSERT_EQ(ZOR_OK, self->postSyncAndWait(makeEvent(3)));
        EXPECT_EQ(c.expected, inner.load());
        const std::vector<uint32_t> delivered =
            c.expected == ZOR_OK ? std::vector<uint32_t>{1, 2, 3} : std::vector<uint32_t>{1, 3};
        EXPECT_EQ(delivered, self->ids());
    }
    EXPECT_EQ(0u, log.countPrefix(kTag, "postEvent: synchronous post on the own thread"));
}

TEST_F(EventQueueTest, SyncPostOnTheQueuesOwnThreadIsRefused) {
    std::atomic<ZORStatus> inner{ZOR_OK};
    startQueue("SelfQueue");
    auto self = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
        // The test on the id keeps the handler from posting again if event 2 were ever delivered.
        // The outer synchronous post returns only after this callback has finished, so the inner
        // status can be read without another wait.
        if (event->id == 1) {
            inner = h.postSyncAndWait(makeEvent(2));
        }
    });
    ASSERT_EQ(ZOR_OK, self->attach(queue));
    ASSERT_EQ(ZOR_OK, self->postSyncAndWait(makeEvent(1)));
    // Waiting here would block the one thread that could deliver the event. The refusal comes
    // before queueing, so the caller's event is not left behind.
    EXPECT_EQ(ZOR_FAILURE, inner.load());
    EXPECT_EQ(1u, log.count(kTag,
                            "postEvent: synchronous post on the own thread of SelfQueue "
                            "refused!"));
    EXPECT_EQ((std::vector<uint32_t>{1}), self->ids());  // nothing was queued
}

TEST_F(EventQueueTest, SyncPostWithNoHandlerIsReleasedWithAWarning) {
    startQueue();
    auto event = makeEvent(1);
    // A null handler is treated like one that has expired: the event is discarded with the
    // warning, yet it is marked done and the poster is released with ZOR_OK. ZOR_OK therefore does
    // not prove that a handler saw the event.
    ASSERT_EQ(ZOR_OK, queue->postEvent(event, nullptr, true, 0));
    EXPECT_TRUE(event->done);
    EXPECT_EQ(1u, log.count(kTag, "Handler has expired !"));
}

TEST_F(EventQueueTest, NullEventPostedDirectlyIsReportedAndNotDelivered) {
    startQueue();
    ASSERT_EQ(ZOR_OK, queue->postEvent(nullptr, recorder, false, 0));
    ASSERT_EQ(ZOR_OK, queue->postEvent(nullptr, recorder, true, 0));  // nothing to wait for
    // The lowest possible priority, posted last, puts this event behind both null ones. When the
    // call returns, the loop has already dealt with them, so their log lines can be counted.
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(1, INT32_MIN)));
    EXPECT_EQ(2u, log.count(kTag, "invalid event !"));
    EXPECT_EQ((std::vector<uint32_t>{1}), recorder->ids());
}

// ---- lifecycle --------------------------------------------------------------

TEST_F(EventQueueTest, StartAndStopReportTheirState) {
    queue = std::make_shared<EventQueue>("StateQueue");
    // Stopping a stopped queue succeeds and changes nothing, whether it never ran or was already
    // stopped. Starting a running one is refused and leaves it running.
    EXPECT_EQ(ZOR_OK, queue->stop());  // never started
    EXPECT_EQ(EventQueue::STOPPED, queue->getState());
    EXPECT_EQ(ZOR_OK, queue->start());
    EXPECT_EQ(EventQueue::RUNNING, queue->getState());
    EXPECT_EQ(ZOR_WRONG_STATE, queue->start());
    EXPECT_EQ(1u, log.count(kTag, "start: Thread seems to be already started"));
    EXPECT_EQ(ZOR_OK, queue->stop());
    EXPECT_EQ(EventQueue::STOPPED, queue->getState());
    EXPECT_EQ(ZOR_OK, queue->stop());
    EXPECT_EQ(ZOR_OK, queue->start());  // a queue can be started again
    EXPECT_EQ(ZOR_OK, queue->stop());
}

TEST_F(EventQueueTest, EventsWaitForAStartAndSurviveAStop) {
    queue = std::make_shared<EventQueue>("LateQueue");
    recorder = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, recorder->attach(queue));
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(1)));
    auto syncEvent = makeEvent(2);
    std::atomic<bool> posterReturned{false};
    std::thread poster([&] {
        recorder->postSyncAndWait(syncEvent);
        posterReturned = true;
    });
    // Both posts must be in before the start, or event 2 could arrive after the loop began and the
    // check that its poster is still waiting would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return queue->getStats().eventsPosted == 2; }));
    EXPECT_FALSE(posterReturned.load());  // nothing runs before start()
    ASSERT_EQ(ZOR_OK, queue->start());
    poster.join();
    ASSERT_TRUE(recorder->waitForCount(2));

    // Stopped with an event still pending: it comes after the next start.
    ASSERT_EQ(ZOR_OK, recorder->postAsyncDelayed(makeEvent(3), 20));
    // stop() neither delivers nor discards what is pending: event 3 stays in the queue with its
    // delay, so the count is still 2 until the queue runs again.
    ASSERT_EQ(ZOR_OK, queue->stop());
    EXPECT_EQ(2u, recorder->count());
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(recorder->waitForCount(3));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), recorder->ids());
}

TEST_F(EventQueueTest, StopOnTheQueuesOwnThreadIsRefused) {
    std::atomic<ZORStatus> inner{ZOR_OK};
    startQueue("Stopper");
    auto stopper = std::make_shared<RecordingHandler>(
        [&](RecordingHandler& h, auto&) { inner = h.attachedQueue()->stop(); });
    ASSERT_EQ(ZOR_OK, stopper->attach(queue));
    ASSERT_EQ(ZOR_OK, stopper->postAsync(makeEvent(1)));
    ASSERT_TRUE(stopper->waitForCount(1));
    EXPECT_EQ(ZOR_FAILURE, inner.load());
    EXPECT_EQ(1u, log.count(kTag, "BUG: thread Stopper is attempting to join itself !!"));
    // A thread cannot join itself, so the stop is requested but not completed. The state stays at
    // STOPPING and start() is refused, since the old thread has not been joined.
    EXPECT_EQ(EventQueue::STOPPING, queue->getState());
    EXPECT_EQ(ZOR_WRONG_STATE, queue->start());
    // Destroying the queue afterwards joins the thread that was left behind.
    stopper.reset();
    // Each handler holds the queue, so resetting the queue pointer alone would not destroy it. The
    // destructor can run only after all three handlers have let go.
    recorder.reset();
    blocker.reset();
    queue.reset();
}

TEST_F(EventQueueTest, DestroyingARunningQueueStopsItAndDropsPendingEvents) {
    startQueue();
    auto pending = makeEvent(1);
    ASSERT_EQ(ZOR_OK, recorder->postAsyncDelayed(pending, 60000));
    // One reference is this test's and one is the queue's. The count falling back to 1 below shows
    // that destruction released the pending event instead of leaking it.
    EXPECT_EQ(2, pending.use_count());
    std::weak_ptr<EventQueue> weakQueue = queue;
    recorder.reset();  // handlers hold the queue; the queue only refers to them
    blocker.reset();
    queue.reset();
    EXPECT_TRUE(weakQueue.expired());
    EXPECT_EQ(1u, log.count(kTag, "Event-thread found running. Force stopping it now.."));
    EXPECT_EQ(1, pending.use_count());  // dropped without delivery
    EXPECT_FALSE(pending->done);
}

TEST_F(EventQueueTest, HandlerDestroyedWhileItsEventIsPendingNeverSeesIt) {
    startQueue();
    ASSERT_TRUE(blocker->block());
    auto doomed = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, doomed->attach(queue));
    ASSERT_EQ(ZOR_OK, doomed->postAsync(makeEvent(1)));
    // Priority -1 puts this event behind the doomed handler's. Once it has been delivered, the
    // loop has already reached the expired one and logged it, so the count below needs no further
    // wait.
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(2, -1)));
    doomed.reset();
    blocker->release();
    ASSERT_TRUE(recorder->waitForCount(1));
    EXPECT_EQ(1u, log.count(kTag, "Handler has expired !"));
}

TEST_F(EventQueueTest, EmptyRunningQueueWakesOnceASecond) {
    const auto start = std::chrono::steady_clock::now();
    queue = std::make_shared<EventQueue>("IdleQueue");
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(waitUntil([&] { return queue->getStats().wakeups >= 1; }, 10s));
    // Each wake-up is due after about a second, and 10 ms is allowed for each: 990 ms for the
    // first and 1980 ms for two. Only the lower bounds are checked, which catches a loop that
    // spins; the 10 s limit leaves room for a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
    ASSERT_TRUE(waitUntil([&] { return queue->getStats().wakeups >= 2; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1980ms);
}

// ---- the last reference to a queue goes on its own thread ----------------------

TEST_F(EventQueueTest, QueueReleasedByTheLoopWithItsLastHandlerEndsCleanly) {
    Gate entered, release;
    std::atomic<pid_t> loopTid{0};
    auto q = std::make_shared<EventQueue>("Orphan");
    auto owner = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        loopTid = gettid();
        entered.open();
        release.wait();
    });
    ASSERT_EQ(ZOR_OK, owner->attach(q));
    ASSERT_EQ(ZOR_OK, q->start());
    ASSERT_EQ(ZOR_OK, owner->postAsync(makeEvent(1)));
    ASSERT_TRUE(entered.wait());
    std::weak_ptr<EventQueue> weakQueue = q;
    // The handler still holds the queue, so nothing is destroyed yet. After the next reset the
    // loop's temporary reference keeps the handler alive, and the handler keeps the queue. When
    // the loop lets go after onEvent, the queue's destructor runs on the very thread it has to
    // stop.
    q.reset();
    owner.reset();  // the loop now holds the only reference to the handler
    release.open();
    ASSERT_TRUE(waitUntil([&] { return weakQueue.expired(); }));
    EXPECT_TRUE(log.waitFor(kTag, "Event-thread found running. Force stopping it now.."));
    // The weak pointer expires before the destructor has finished and before the thread has left,
    // so the log line and the thread's exit are each polled for instead of being checked once.
    EXPECT_TRUE(waitUntil([&] { return !threadAlive(loopTid); }));  // the loop has left
}

TEST_F(EventQueueTest, QueueDroppedInsideOnEventEndsCleanly) {
    std::atomic<pid_t> loopTid{0};
    auto q = std::make_shared<EventQueue>("DropInside");
    auto owner = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto&) {
        // Stored before the queue is dropped, so the test has a valid id to poll once the weak
        // pointer has expired.
        loopTid = gettid();
        h.dropQueue();  // the last reference to the queue goes here
    });
    ASSERT_EQ(ZOR_OK, owner->attach(q));
    ASSERT_EQ(ZOR_OK, q->start());
    std::weak_ptr<EventQueue> weakQueue = q;
    // Given up before the post, so the handler's reference is the last one. Unlike in the previous
    // test, the handler survives and the queue is destroyed while onEvent is still running, so the
    // loop returns from it to a queue that no longer exists.
    q.reset();
    ASSERT_EQ(ZOR_OK, owner->postAsync(makeEvent(1)));
    ASSERT_TRUE(waitUntil([&] { return weakQueue.expired(); }));
    ASSERT_TRUE(owner->waitForCount(1));
    EXPECT_TRUE(log.waitFor(kTag, "Event-thread found running. Force stopping it now.."));
    EXPECT_TRUE(waitUntil([&] { return !threadAlive(loopTid); }));  // the loop has left
}

// ---- statistics -------------------------------------------------------------

TEST(EventQueueStatsTest, SummaryFormatsTheCounters) {
    EventQueue::Stats stats;
    EXPECT_EQ("No events posted", stats.summary());
    // The wake-ups alone do not change the text: without posts there is nothing to average or to
    // divide by time.
    stats.wakeups = 12;
    EXPECT_EQ("No events posted", stats.summary());

    stats.eventsPosted = 10;
    stats.wakeups = 3;
    // 25 ms over 10 events gives the average of 2.500 ms that the pattern expects. The rate
    // depends on the clock, so it is captured and checked as a number.
    stats.responseSumMs = 25;
    stats.worstResponseMs = 7;
    const std::regex line(
        R"(Events\(total=10 Rate=([0-9.]+)/s\) Wakeups\(3\) Response\(Avg=2\.500ms )"
        R"(Worst=7\.000ms\)\))");
    stats.startTimeUs = OS::CurrentTimeUs() - 2000000;
    std::smatch match;
    const std::string text = stats.summary();
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    // At least 2 s have passed: 10 events make at most 5 per second.
    EXPECT_LE(std::stod(match[1]), 5.0);
    // The start was set 2 s back, so the rate starts at 10 / 2 = 5 and falls as time passes.
    // Staying above 4 allows half a second until the summary is made, as 10 / 2.5 = 4.
    EXPECT_GT(std::stod(match[1]), 4.0);

    // This is 2^24 + 1, the first whole number a float cannot hold; it rounds to 16777216.
    stats.worstResponseMs = 16777217;  // shown as single precision holds it
    EXPECT_NE(std::string::npos, stats.summary().find("Worst=16777216.000ms"));

    stats.startTimeUs = OS::CurrentTimeUs() + 3600000000ull;  // the clock was set back
    EXPECT_NE(std::string::npos, stats.summary().find("Rate=inf/s"));
}

TEST_F(EventQueueTest, CountersRunOnAcrossRestarts) {
    startQueue();
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(1, 0, true)));
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(1, 0, true)));  // dropped, still counted
    blocker->release();
    ASSERT_TRUE(recorder->waitForCount(1));
    const EventQueue::Stats first = queue->getStats();
    // The blocker's event, the first post and the dropped duplicate make 3. The synchronous post
    // after the restart makes 4, so start() must not clear the counters.
    EXPECT_EQ(3u, first.eventsPosted);
    ASSERT_EQ(ZOR_OK, queue->stop());

    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(2)));
    const EventQueue::Stats second = queue->getStats();
    EXPECT_EQ(4u, second.eventsPosted);
    EXPECT_GE(second.startTimeUs, first.startTimeUs);
    EXPECT_GE(second.wakeups, first.wakeups);
    EXPECT_GE(second.responseSumMs, first.responseSumMs);
}

// Each response adds to responseSumMs in whole milliseconds rounded down, and the worst
// likewise: they agree with getLatency()'s exact microseconds of the same delivery, one
// delivery counted at a time. The first event waits out more than a millisecond on the
// stopped queue; the second is answered at once. A post that is removed counts in
// eventsPosted, the summary's divisor, with no response.
TEST_F(EventQueueTest, ResponsesAddInWholeMillisecondsRoundedDown) {
    startQueue();
    ASSERT_EQ(ZOR_OK, queue->stop());
    ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(1)));
    const uint64_t postedUs = OS::MonotonicTimeUs();  // the event was due by then
    ASSERT_TRUE(waitUntil([&] { return OS::MonotonicTimeUs() >= postedUs + 1500; }));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(recorder->waitForCount(1));
    const EventQueue::LatencySummary late = queue->getLatency().response;
    ASSERT_EQ(1u, late.count);
    EXPECT_GE(late.maxUs, 1500u);
    const EventQueue::Stats first = queue->getStats();
    EXPECT_EQ(late.maxUs / 1000, first.responseSumMs);
    EXPECT_EQ(late.maxUs / 1000, first.worstResponseMs);

    queue->resetLatency();
    ASSERT_EQ(ZOR_OK, recorder->postSyncAndWait(makeEvent(2)));
    const EventQueue::LatencySummary prompt = queue->getLatency().response;
    ASSERT_EQ(1u, prompt.count);
    const EventQueue::Stats second = queue->getStats();
    EXPECT_EQ(first.responseSumMs + prompt.maxUs / 1000, second.responseSumMs);
    EXPECT_EQ(std::max(first.worstResponseMs, prompt.maxUs / 1000), second.worstResponseMs);

    ASSERT_EQ(ZOR_OK, recorder->postAsyncDelayed(makeEvent(3), 60000));
    EXPECT_EQ(1u, recorder->removeEvents(3));
    const EventQueue::Stats third = queue->getStats();
    EXPECT_EQ(3u, third.eventsPosted);
    EXPECT_EQ(second.responseSumMs, third.responseSumMs);
}

// ---- logging ----------------------------------------------------------------

TEST_F(EventQueueTest, DebugLinesFollowTheLogSwitch) {
    struct Case {
        uint32_t level;
        std::vector<std::string> expected;  // debug lines, in any order
    };
    // Bit 0x1 lets through the exit line and the statistics, and bit 0x2 the other four. The top
    // byte picks modules: zero admits all, 0x2000000 admits the queue, and 0x1000000 alone
    // silences it. So 0x2000001 leaves just the exit line.
    const std::vector<std::string> all = {"start: Creating thread for Gated",
                                          "entering threadLoop of Gated",
                                          "Requesting stop and waking up !", "exiting threadLoop..",
                                          "stop: thread is already being stopped"};
    const std::vector<Case> cases = {
        {0x0, {}},
        {0x3, all},
        {0x2000003, all},
        {0x1000003, {}},  // thread module only
        {0x2000001, {"exiting threadLoop.."}},
        {0x2,
         {"start: Creating thread for Gated", "entering threadLoop of Gated",
          "Requesting stop and waking up !", "stop: thread is already being stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        log.clear();
        gC2LogLevel = c.level;
        auto q = std::make_shared<EventQueue>("Gated");
        ASSERT_EQ(ZOR_OK, q->start());
        ASSERT_EQ(ZOR_OK, q->stop());
        // The second stop is there to produce the line about a thread already being stopped.
        ASSERT_EQ(ZOR_OK, q->stop());
        std::vector<std::string> debug;
        bool stats = false;
        for (const LogLine& line : log.lines()) {
            if (line.priority == ANDROID_LOG_DEBUG && line.tag == kTag) {
                // The statistics text contains times and rates that differ from run to run, so its
                // presence is noted and it is kept out of the exact comparison.
                if (line.message.rfind("[Gated] Stats : ", 0) == 0) {
                    stats = true;
                } else {
                    debug.push_back(line.message);
                }
            }
        }
        EXPECT_EQ((c.level & 0x1) != 0 && (c.level >> 24 == 0 || (c.level & 0x2000000)), stats);
        // The lines come from both the calling thread and the loop's thread, and their order can
        // vary. Sorting both lists compares content and number of repeats without relying on that
        // order.
        std::sort(debug.begin(), debug.end());
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, debug);
    }
}

}  // namespace
}  // namespace zoraudio::test
