// RealtimePoster: what a post through it returns, that every accepted event is delivered
// once and in the poster's order, that refused ones never are, how its events meet
// ordinary posts (priority, removal, the pending count, dump()), due times, and the
// lifetimes: a poster that outlives its handler or its queue, a poster destroyed with
// events in flight, a queue destroyed while a poster posts. The loop is held on a gate
// where posts must pile up in the ring.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "zoraudio/OS.h"
#include "zoraudio/RealtimePoster.h"

namespace zoraudio::test {
namespace {

constexpr const char* kTag = "ZOREventQ";

// A running queue with a recording handler and a blocking one on it.
class RealtimePosterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        queue = std::make_shared<EventQueue>("Realtime");
        handler = std::make_shared<RecordingHandler>();
        blocker = std::make_shared<BlockingHandler>();
        ASSERT_EQ(ZOR_OK, handler->attach(queue));
        ASSERT_EQ(ZOR_OK, blocker->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
    }
    void TearDown() override {
        if (blocker) {
            blocker->release();
        }
    }

    LogCapture log;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<RecordingHandler> handler;
    std::shared_ptr<BlockingHandler> blocker;
};

TEST_F(RealtimePosterTest, MakeRefusesCapacitiesOutsideTheRangeAndHandlersThatCannotPost) {
    struct Case {
        size_t capacity;
        bool made;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false}}) {
        SCOPED_TRACE(c.capacity);
        log.clear();
        std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(c.capacity);
        EXPECT_EQ(c.made, poster != nullptr);
        EXPECT_EQ(c.made ? 0u : 1u, log.countPrefix(kTag, "makeRealtimePoster: capacity"));
        if (poster) {
            EXPECT_EQ(c.capacity, poster->capacity());
            EXPECT_EQ(0u, poster->refusedCount());
        }
    }

    log.clear();
    auto unattached = std::make_shared<RecordingHandler>();
    EXPECT_EQ(nullptr, unattached->makeRealtimePoster(4));
    EXPECT_EQ(1u, log.countPrefix(kTag, "makeRealtimePoster: handler not associated"));

    // Attached, but no shared pointer owns it: the queue could never reach it.
    RecordingHandler unowned;
    ASSERT_EQ(ZOR_OK, unowned.attach(queue));
    EXPECT_EQ(nullptr, unowned.makeRealtimePoster(4));
    EXPECT_EQ(1u, log.countPrefix(kTag, "makeRealtimePoster: handler is not owned"));
}

TEST_F(RealtimePosterTest, PostRefusesNullAndUniqueEventsAndQueuesNothing) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    ASSERT_NE(nullptr, poster);
    auto unique = makeEvent(7, 0, true);
    EXPECT_EQ(ZOR_BAD_VALUE, poster->post(nullptr));
    EXPECT_EQ(ZOR_BAD_VALUE, poster->postAt(nullptr, OS::MonotonicTimeUs()));
    EXPECT_EQ(ZOR_BAD_VALUE, poster->post(unique));
    EXPECT_EQ(ZOR_BAD_VALUE, poster->postAt(unique, OS::MonotonicTimeUs()));
    EXPECT_EQ(1, unique.use_count());  // no copy kept
    EXPECT_EQ(0u, queue->getPendingCount());
    EXPECT_EQ(0u, poster->refusedCount());
}

// With the loop held, a ring of 8 takes 8 posts and refuses the rest: those return 11,
// are counted, never delivered, and the event stays the caller's alone. The loop warns
// once for the poster, and dump() shows its capacity and refusals.
TEST_F(RealtimePosterTest, FullRingRefusesWithWouldBlockAndDeliversTheAcceptedInOrder) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(8);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    std::vector<uint32_t> accepted;
    std::vector<std::shared_ptr<Event>> refused;
    for (uint32_t id = 1; id <= 20; ++id) {
        auto event = makeEvent(id);
        const ZORStatus status = poster->post(event);
        if (status == ZOR_OK) {
            accepted.push_back(id);
        } else {
            EXPECT_EQ(ZOR_WOULD_BLOCK, status);
            refused.push_back(event);
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}), accepted);
    EXPECT_EQ(12u, poster->refusedCount());
    for (const auto& event : refused) {
        EXPECT_EQ(1, event.use_count());
    }
    // The ring's events count as pending, and the count takes them in: room again.
    EXPECT_EQ(8u, queue->getPendingCount());
    auto later = makeEvent(21);
    EXPECT_EQ(ZOR_OK, poster->post(later));
    accepted.push_back(21);

    const std::string dump = queue->dump();
    EXPECT_NE(std::string::npos, dump.find("realtime posters: 1\n")) << dump;
    EXPECT_NE(std::string::npos, dump.find("  capacity=8 refused=12\n")) << dump;

    blocker->release();
    ASSERT_TRUE(handler->waitForCount(accepted.size()));
    EXPECT_EQ(accepted, handler->ids());
    EXPECT_EQ(1u, log.countPrefix(kTag, "realtime poster (capacity 8) refused 12 post(s)"));
    // More refusals later: still the one warning for this poster.
    auto secondBlocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, secondBlocker->attach(queue));
    ASSERT_TRUE(secondBlocker->block());
    for (uint32_t id = 100; id < 120; ++id) {
        (void)poster->post(makeEvent(id));
    }
    EXPECT_EQ(24u, poster->refusedCount());
    EXPECT_EQ(8u, queue->getPendingCount());
    secondBlocker->release();
    ASSERT_TRUE(handler->waitForCount(accepted.size() + 8));
    EXPECT_EQ(1u, log.countPrefix(kTag, "realtime poster ("));
}

// The warning of a full ring comes from the queue's thread, even when another thread
// (here a count) takes the ring in first.
TEST_F(RealtimePosterTest, RingFullWarningIsLoggedByTheQueuesThread) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(2);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    for (uint32_t id = 1; id <= 3; ++id) {
        (void)poster->post(makeEvent(id));
    }
    EXPECT_EQ(2u, queue->getPendingCount());
    blocker->release();
    ASSERT_TRUE(handler->waitForCount(2));
    const std::string warning = "realtime poster (capacity 2) refused 1 post(s)";
    ASSERT_TRUE(waitUntil([&] { return log.countPrefix(kTag, warning) == 1; }));
    for (const LogLine& line : log.lines()) {
        if (line.message.rfind(warning, 0) == 0) {
            EXPECT_EQ(queue->getThreadId(), line.tid);
        }
    }
}

// While an event taken straight from a ring runs, its slot is the poster's again: one
// more post fits (and then the ring is full), whether the batch it came in was one
// event, a whole ring or the first part of a larger one; dump() shows the delivery.
TEST_F(RealtimePosterTest, RingEventBeingDeliveredHoldsNoRoomAndShowsInDump) {
    constexpr uint32_t kHeldId = 1000;
    for (const uint32_t capacity : {1u, 4u, 32u, 40u}) {
        SCOPED_TRACE(capacity);
        Gate entered;
        Gate release;
        auto gated = std::make_shared<RecordingHandler>(
            [&](RecordingHandler&, const std::shared_ptr<Event>& event) {
                if (event->id == kHeldId) {
                    entered.open();
                    EXPECT_TRUE(release.wait());
                }
            });
        auto holder = std::make_shared<BlockingHandler>();
        ASSERT_EQ(ZOR_OK, gated->attach(queue));
        ASSERT_EQ(ZOR_OK, holder->attach(queue));
        std::unique_ptr<RealtimePoster> poster = gated->makeRealtimePoster(capacity);
        ASSERT_NE(nullptr, poster);
        ASSERT_TRUE(holder->block());
        for (uint32_t i = 0; i < capacity; ++i) {
            ASSERT_EQ(ZOR_OK, poster->post(makeEvent(kHeldId + i, 3)));
        }
        holder->release();
        ASSERT_TRUE(entered.wait());
        EXPECT_EQ(ZOR_OK, poster->post(makeEvent(kHeldId + capacity, 3)));
        EXPECT_EQ(ZOR_WOULD_BLOCK, poster->post(makeEvent(kHeldId + capacity + 1, 3)));
        const std::string dump = queue->dump();
        EXPECT_NE(std::string::npos, dump.find("delivering id=1000 priority=3 for ")) << dump;
        release.open();
        ASSERT_TRUE(gated->waitForCount(capacity + 1));
    }
}

// A ring of one whose event runs: a post fits, a count takes it in, and the ring has
// room again at once, before the running event returns.
TEST_F(RealtimePosterTest, RingOfOneTakenInByACountWhileItsEventRunsHasRoomAgain) {
    Gate entered;
    Gate release;
    auto gated = std::make_shared<RecordingHandler>(
        [&](RecordingHandler&, const std::shared_ptr<Event>& event) {
            if (event->id == 1) {
                entered.open();
                EXPECT_TRUE(release.wait());
            }
        });
    ASSERT_EQ(ZOR_OK, gated->attach(queue));
    std::unique_ptr<RealtimePoster> poster = gated->makeRealtimePoster(1);
    ASSERT_NE(nullptr, poster);
    ASSERT_EQ(ZOR_OK, poster->post(makeEvent(1)));
    ASSERT_TRUE(entered.wait());
    EXPECT_EQ(ZOR_OK, poster->post(makeEvent(2)));
    EXPECT_EQ(1u, queue->getPendingCount());
    EXPECT_EQ(ZOR_OK, poster->post(makeEvent(3)));
    EXPECT_EQ(ZOR_WOULD_BLOCK, poster->post(makeEvent(4)));
    release.open();
    ASSERT_TRUE(gated->waitForCount(3));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), gated->ids());
}

// A timed-out synchronous post that leaves counts off its event for a drain of its
// handler only after taking in what the rings hold: a ring event of that handler posted
// meanwhile keeps the drain waiting until it has been delivered.
TEST_F(RealtimePosterTest, DrainWaitsForARingEventWhenATimedOutSyncPostLeaves) {
    auto other = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, other->attach(queue));
    // A ring of one, full: its room comes back when someone takes the rings in.
    std::unique_ptr<RealtimePoster> signal = other->makeRealtimePoster(1);
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    ASSERT_NE(nullptr, signal);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());

    std::atomic<bool> syncReturned{false};
    ZORStatus syncResult = ZOR_OK;
    std::thread syncPoster([&] {
        syncResult = handler->postSyncAndWaitFor(makeEvent(1), 2000);
        syncReturned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return queue->getPendingCount() == 1; }));
    EXPECT_EQ(ZOR_OK, signal->post(makeEvent(50)));

    ZORStatus drainResult = ZOR_OK;
    size_t deliveredAtDrain = 0;
    std::thread drainer([&] {
        drainResult = handler->drain(30000);
        deliveredAtDrain = handler->count();
    });
    // The drain has counted the handler's events (taking the rings in) once the signal's
    // room is back; the ring event is posted after that.
    EXPECT_TRUE(waitUntil([&] { return signal->post(makeEvent(51)) == ZOR_OK; }));
    EXPECT_EQ(ZOR_OK, poster->post(makeEvent(2)));
    EXPECT_FALSE(syncReturned.load()) << "the synchronous post gave up before the ring post";
    syncPoster.join();
    EXPECT_EQ(ZOR_TIMED_OUT, syncResult);
    blocker->release();
    drainer.join();
    EXPECT_EQ(ZOR_OK, drainResult);
    EXPECT_EQ(1u, deliveredAtDrain);  // event 2, before the drain answered
    EXPECT_EQ(std::vector<uint32_t>{2}, handler->ids());
}

// Priority decides across the ring and the inbox; each source keeps its own order.
TEST_F(RealtimePosterTest, PriorityOrdersRingEventsAmongOrdinaryPosts) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(16);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    EXPECT_EQ(ZOR_OK, poster->post(makeEvent(1, 0)));
    EXPECT_EQ(ZOR_OK, poster->post(makeEvent(2, 5)));
    EXPECT_EQ(ZOR_OK, handler->postAsync(makeEvent(10, 3)));
    EXPECT_EQ(ZOR_OK, poster->post(makeEvent(3, 0)));
    EXPECT_EQ(ZOR_OK, poster->post(makeEvent(4, 5)));
    EXPECT_EQ(ZOR_OK, handler->postAsync(makeEvent(11, 3)));
    EXPECT_EQ(ZOR_OK, handler->postAsync(makeEvent(12, 6)));
    blocker->release();
    ASSERT_TRUE(handler->waitForCount(7));
    EXPECT_EQ((std::vector<uint32_t>{12, 2, 4, 10, 11, 1, 3}), handler->ids());
}

// The statistics count a ring's events as posts, each once, as the loop claims them
// straight from the ring or the pending count takes them into the list; a refused post
// never reached the queue and is not counted. So the summary's average divides the
// responses that it sums by posts that include theirs.
TEST_F(RealtimePosterTest, RingPostsCountInEventsPostedOnceEachWhenTakenIn) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    ASSERT_NE(nullptr, poster);
    const uint64_t before = queue->getStats().eventsPosted;

    // The loop idles: its next pass claims the event as a batch.
    ASSERT_EQ(ZOR_OK, poster->post(makeEvent(1)));
    ASSERT_TRUE(handler->waitForCount(1));
    EXPECT_EQ(before + 1, queue->getStats().eventsPosted);

    // Held: the ring fills (the fifth post is refused), and the pending count takes the
    // four into the list.
    ASSERT_TRUE(blocker->block());
    for (uint32_t id = 2; id <= 6; ++id) {
        (void)poster->post(makeEvent(id, static_cast<int32_t>(id % 2)));
    }
    ASSERT_EQ(1u, poster->refusedCount());
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(10)));
    EXPECT_EQ(before + 2 + 1, queue->getStats().eventsPosted);  // the block and the post
    EXPECT_EQ(5u, queue->getPendingCount());
    EXPECT_EQ(before + 2 + 1 + 4, queue->getStats().eventsPosted);
    blocker->release();
    ASSERT_TRUE(handler->waitForCount(6));
    EXPECT_EQ(before + 2 + 1 + 4, queue->getStats().eventsPosted);
}

// A removal sees the ring's events and lets them go on its own thread, before it returns.
TEST_F(RealtimePosterTest, RemovalTakesEventsStillInTheRing) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(16);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    auto first = makeEvent(1);
    auto second = makeEvent(2);
    ASSERT_EQ(ZOR_OK, poster->post(first));
    ASSERT_EQ(ZOR_OK, poster->post(second));
    ASSERT_EQ(ZOR_OK, poster->post(first));
    EXPECT_EQ(3, first.use_count());
    EXPECT_EQ(2u, handler->removeEvents(1));
    EXPECT_EQ(1, first.use_count());
    // A unique ordinary post sees the ring's event with its id as pending too.
    ASSERT_EQ(ZOR_OK, poster->post(makeEvent(3)));
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(3, 0, true)));
    EXPECT_EQ(2u, queue->getPendingCount());
    blocker->release();
    ASSERT_TRUE(handler->waitForCount(2));
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), handler->ids());
    EXPECT_EQ(1, second.use_count());
}

// A flush sees what is still in a ring: takeAllEvents() hands it back in the poster's
// order, and none of it is delivered afterwards.
TEST_F(RealtimePosterTest, TakeAllEventsHandsBackWhatIsStillInTheRing) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(16);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    for (uint32_t id = 1; id <= 5; ++id) {
        ASSERT_EQ(ZOR_OK, poster->post(makeEvent(id)));
    }
    std::vector<std::shared_ptr<Event>> taken;
    EXPECT_EQ(5u, handler->takeAllEvents(taken));
    std::vector<uint32_t> ids;
    for (const auto& event : taken) {
        ids.push_back(event->id);
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), ids);
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(6)));
    blocker->release();
    ASSERT_TRUE(handler->waitForCount(1));
    EXPECT_EQ(ZOR_OK, handler->drain(10000));
    EXPECT_EQ((std::vector<uint32_t>{6}), handler->ids());
}

// A drain waits for the events of a ring, also those that the loop delivers straight
// from it in a batch: it answers only once every one of them has run and returned. The
// events pile up in the ring behind a held delivery, so that the loop delivers them in
// batches, and the drain comes while the last one runs.
TEST_F(RealtimePosterTest, DrainWaitsForEveryRingEventToHaveRun) {
    constexpr uint32_t kEvents = 40;
    Gate entered;
    Gate release;
    std::atomic<int> inside{0};
    auto held = std::make_shared<RecordingHandler>(
        [&](RecordingHandler&, const std::shared_ptr<Event>& event) {
            inside.fetch_add(1);
            if (event->id == kEvents) {
                entered.open();
                release.wait(std::chrono::seconds(30));
            }
            inside.fetch_sub(1);
        });
    ASSERT_EQ(ZOR_OK, held->attach(queue));
    std::unique_ptr<RealtimePoster> poster = held->makeRealtimePoster(kEvents);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    for (uint32_t id = 1; id <= kEvents; ++id) {
        ASSERT_EQ(ZOR_OK, poster->post(makeEvent(id)));
    }
    blocker->release();
    ASSERT_TRUE(entered.wait());
    std::atomic<bool> returned{false};
    std::atomic<size_t> countAtReturn{0};
    std::atomic<int> insideAtReturn{-1};
    std::atomic<ZORStatus> result{ZOR_BAD_VALUE};
    std::thread drainer([&] {
        result = held->drain(20000);
        countAtReturn = held->count();
        insideAtReturn = inside.load();
        returned = true;
    });
    // The last event is held: the drain must still wait (a short look, bounded loosely).
    EXPECT_FALSE(waitUntil([&] { return returned.load(); }, std::chrono::milliseconds(100)));
    release.open();
    drainer.join();
    EXPECT_EQ(ZOR_OK, result.load());
    EXPECT_EQ(kEvents, countAtReturn.load());
    EXPECT_EQ(0, insideAtReturn.load());
}

TEST_F(RealtimePosterTest, PostAtIsDueAtItsTimeAndATimePastIsDueAtOnce) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    ASSERT_NE(nullptr, poster);
    std::vector<uint64_t> deliveredUs;
    auto timed =
        std::make_shared<RecordingHandler>([&](RecordingHandler&, const std::shared_ptr<Event>&) {
            deliveredUs.push_back(OS::MonotonicTimeUs());
        });
    ASSERT_EQ(ZOR_OK, timed->attach(queue));
    std::unique_ptr<RealtimePoster> timedPoster = timed->makeRealtimePoster(4);
    ASSERT_NE(nullptr, timedPoster);
    const uint64_t nowUs = OS::MonotonicTimeUs();
    const uint64_t dueUs = nowUs + 30000;
    ASSERT_EQ(ZOR_OK, timedPoster->postAt(makeEvent(1), dueUs));
    ASSERT_EQ(ZOR_OK, timedPoster->postAt(makeEvent(2), nowUs > 5000 ? nowUs - 5000 : 0));
    ASSERT_EQ(ZOR_OK, timedPoster->post(makeEvent(3)));
    ASSERT_TRUE(timed->waitForCount(3));
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 1}), timed->ids());
    ASSERT_EQ(3u, deliveredUs.size());
    EXPECT_GE(deliveredUs[2], dueUs);
    EXPECT_LT(deliveredUs[1], dueUs);
    // Past due counts its response from the post, not from the time given.
    EXPECT_LT(queue->getLatency().response.maxUs, 1000000u);
}

TEST_F(RealtimePosterTest, HandlerGoneMakesPostsCannotDo) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    ASSERT_NE(nullptr, poster);
    handler.reset();
    auto event = makeEvent(1);
    EXPECT_EQ(ZOR_CANNOT_DO, poster->post(event));
    EXPECT_EQ(ZOR_CANNOT_DO, poster->postAt(event, OS::MonotonicTimeUs()));
    EXPECT_EQ(1, event.use_count());
}

// The queue goes with events still in the ring (stopped: never taken in): its destructor
// lets them go on its own thread; the poster then answers 95 and touches nothing freed.
TEST_F(RealtimePosterTest, QueueDestroyedLetsGoOfTheRingAndLaterPostsAreCannotDo) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(4);
    ASSERT_NE(nullptr, poster);
    ASSERT_EQ(ZOR_OK, queue->stop());
    auto event = makeEvent(1);
    ASSERT_EQ(ZOR_OK, poster->post(event));
    ASSERT_EQ(ZOR_OK, poster->post(event));
    EXPECT_EQ(3, event.use_count());
    std::weak_ptr<EventQueue> weakQueue = queue;
    handler->dropQueue();
    blocker.reset();
    queue.reset();
    ASSERT_TRUE(weakQueue.expired());
    EXPECT_EQ(1, event.use_count());
    EXPECT_EQ(ZOR_CANNOT_DO, poster->post(event));
    EXPECT_EQ(1, event.use_count());
    EXPECT_EQ(0u, handler->count());
}

TEST_F(RealtimePosterTest, PosterDestroyedWithEventsInFlightStillDeliversThem) {
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(8);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    for (uint32_t id = 1; id <= 5; ++id) {
        ASSERT_EQ(ZOR_OK, poster->post(makeEvent(id)));
    }
    poster.reset();
    EXPECT_NE(std::string::npos, queue->dump().find("realtime posters: 1\n"));
    blocker->release();
    ASSERT_TRUE(handler->waitForCount(5));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), handler->ids());
    // Emptied and let go, the channel goes at the loop's next idle pass.
    EXPECT_TRUE(
        waitUntil([&] { return queue->dump().find("realtime posters") == std::string::npos; }));
}

// The handler drops the last reference to the queue while the loop delivers a batch
// straight from the ring: the rest of the batch and of the ring is let go there, and the
// loop touches the freed queue no more.
TEST(RealtimePosterLifetimeTest, QueueDestroyedByItsHandlerAmidARingBatch) {
    LogCapture log;
    auto queue = std::make_shared<EventQueue>("RealtimeSelfDestroy");
    auto handler = std::make_shared<RecordingHandler>([](RecordingHandler& h, auto& event) {
        if (event->id == 3) {
            h.dropQueue();
        }
    });
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    ASSERT_EQ(ZOR_OK, blocker->attach(queue));
    std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(16);
    ASSERT_NE(nullptr, poster);
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(blocker->block());
    std::vector<std::shared_ptr<Event>> events;
    for (uint32_t id = 1; id <= 10; ++id) {
        events.push_back(makeEvent(id));
        ASSERT_EQ(ZOR_OK, poster->post(events.back()));
    }
    std::weak_ptr<EventQueue> weakQueue = queue;
    queue.reset();
    // The handler's is to be the last reference to the queue before the loop reaches
    // event 3: the blocker goes with its delivery, which holds it until it is released.
    BlockingHandler* const held = blocker.get();
    blocker.reset();
    held->release();
    ASSERT_TRUE(waitUntil([&] { return weakQueue.expired(); })) << "never destroyed";
    // The handler records event 3 once its hook, which destroyed the queue, has returned;
    // the queue's thread lets go of that event as it leaves.
    ASSERT_TRUE(handler->waitForCount(3));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), handler->ids());
    for (const auto& event : events) {
        EXPECT_TRUE(waitUntil([&] { return event.use_count() == 1; })) << event->id;
    }
    EXPECT_EQ(ZOR_CANNOT_DO, poster->post(events[0]));
}

// Several real-time posters and ordinary posters at once, the poster reusing a handful of
// events: every accepted post is delivered exactly once, in each poster's order, and a
// refused one never.
TEST_F(RealtimePosterTest, ConcurrentPostersDeliverEveryAcceptedPostOnceInOrder) {
    constexpr uint32_t kRealtime = 2;
    constexpr uint32_t kOrdinary = 2;
    constexpr uint32_t kPosts = 20000;
    struct Seen {
        std::vector<uint32_t> next = std::vector<uint32_t>(kRealtime + kOrdinary, 0);
        uint64_t outOfOrder = 0;
        uint64_t delivered = 0;
    } seen;  // the loop's thread only, read after the joins
    // id = source << 24 | sequence
    auto checker = std::make_shared<RecordingHandler>(
        [&](RecordingHandler&, const std::shared_ptr<Event>& event) {
            const uint32_t source = event->priority;
            const uint32_t sequence = event->id;
            if (sequence < seen.next[source]) {
                ++seen.outOfOrder;
            }
            seen.next[source] = sequence + 1;
            ++seen.delivered;
        });
    ASSERT_EQ(ZOR_OK, checker->attach(queue));
    std::atomic<uint64_t> accepted{0};
    std::vector<std::thread> threads;
    for (uint32_t source = 0; source < kRealtime; ++source) {
        threads.emplace_back([&, source] {
            std::unique_ptr<RealtimePoster> poster = checker->makeRealtimePoster(64);
            ASSERT_NE(nullptr, poster);
            uint64_t ok = 0;
            for (uint32_t sequence = 0; sequence < kPosts; ++sequence) {
                // A fresh event each time: its id carries the sequence.
                auto event = std::make_shared<Event>();
                event->id = sequence;
                event->priority = static_cast<int32_t>(source);
                const ZORStatus status = poster->post(event);
                ASSERT_TRUE(status == ZOR_OK || status == ZOR_WOULD_BLOCK) << status;
                ok += status == ZOR_OK ? 1 : 0;
            }
            EXPECT_EQ(kPosts - ok, poster->refusedCount());
            accepted += ok;
        });
    }
    for (uint32_t source = kRealtime; source < kRealtime + kOrdinary; ++source) {
        threads.emplace_back([&, source] {
            for (uint32_t sequence = 0; sequence < kPosts; ++sequence) {
                auto event = std::make_shared<Event>();
                event->id = sequence;
                event->priority = static_cast<int32_t>(source);
                ASSERT_EQ(ZOR_OK, checker->postAsync(event));
            }
            accepted += kPosts;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(checker->waitForCount(accepted.load()));
    ASSERT_EQ(ZOR_OK, queue->stop());
    EXPECT_EQ(accepted.load(), seen.delivered);
    EXPECT_EQ(0u, seen.outOfOrder);
    EXPECT_EQ(0u, queue->getPendingCount());
}

// The queue is destroyed while a poster posts as fast as it can (its handler stays):
// the poster's posts turn to 95, and every event it handed over is let go, delivered or
// not. AddressSanitizer and ThreadSanitizer watch the poster's touches of the queue.
TEST(RealtimePosterLifetimeTest, QueueDestroyedWhilePostingEndsInCannotDo) {
    LogCapture log;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto queue = std::make_shared<EventQueue>("RealtimeDestroy");
        auto handler = std::make_shared<RecordingHandler>();
        ASSERT_EQ(ZOR_OK, handler->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
        std::unique_ptr<RealtimePoster> poster = handler->makeRealtimePoster(16);
        ASSERT_NE(nullptr, poster);
        auto event = makeEvent(1);
        std::atomic<uint64_t> posted{0};
        std::thread posting([&] {
            for (;;) {
                const ZORStatus status = poster->post(event);
                if (status == ZOR_CANNOT_DO) {
                    return;
                }
                ASSERT_TRUE(status == ZOR_OK || status == ZOR_WOULD_BLOCK) << status;
                posted += status == ZOR_OK ? 1 : 0;
            }
        });
        ASSERT_TRUE(waitUntil([&] { return posted.load() > 50 + round * 10u; }));
        handler->dropQueue();
        queue.reset();  // the destructor runs here, the poster still posting
        posting.join();
        EXPECT_EQ(ZOR_CANNOT_DO, poster->post(event));
        poster.reset();  // drops what a post that missed the close left in the ring
        EXPECT_EQ(1, event.use_count());
        EXPECT_LE(handler->count(), posted.load());
    }
}

}  // namespace
}  // namespace zoraudio::test
