// Control of pending work: removing pending events, a handler's count and look-up of
// its own pending events, synchronous posts with a time limit, posters released by a
// queue that is destroyed, and stop() calls that return only once the queue's thread
// has ended.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "zoraudio/OS.h"
#include "zoraudio/RealtimePoster.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

constexpr const char* kTag = "ZOREventQ";

class EventControlTest : public ::testing::Test {
  protected:
    // A started queue with a blocking handler and two recording handlers.
    void SetUp() override {
        queue = std::make_shared<EventQueue>("ControlQueue");
        blocker = std::make_shared<BlockingHandler>();
        mine = std::make_shared<RecordingHandler>();
        other = std::make_shared<RecordingHandler>();
        ASSERT_EQ(ZOR_OK, blocker->attach(queue));
        ASSERT_EQ(ZOR_OK, mine->attach(queue));
        ASSERT_EQ(ZOR_OK, other->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
    }
    void TearDown() override {
        blocker->release();
        queue->stop();
    }
    // Delivers everything due: a synchronous post of the lowest priority comes last.
    void drain() { ASSERT_EQ(ZOR_OK, other->postSyncAndWait(makeEvent(0xD7A1, INT32_MIN))); }

    LogCapture log;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<BlockingHandler> blocker;
    std::shared_ptr<RecordingHandler> mine;
    std::shared_ptr<RecordingHandler> other;
};

// ---- removal ------------------------------------------------------------------

TEST_F(EventControlTest, RemovalTakesExactlyThisHandlersPendingEventsWithTheId) {
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(1)));
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(2)));
    ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(makeEvent(1, 5), 60000));  // delayed: pending too
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(1, -3)));
    ASSERT_EQ(ZOR_OK, other->postAsync(makeEvent(1)));  // same id, another handler
    EXPECT_EQ(5u, queue->getPendingCount());

    EXPECT_EQ(3u, mine->removeEvents(1));
    EXPECT_EQ(0u, mine->removeEvents(1));
    EXPECT_EQ(0u, mine->removeEvents(99));
    EXPECT_EQ(2u, queue->getPendingCount());
    blocker->release();
    drain();
    EXPECT_EQ((std::vector<uint32_t>{2}), mine->ids());
    EXPECT_EQ((std::vector<uint32_t>{1, 0xD7A1}), other->ids());
    // Removed events were posted and never taken: no response time for them.
    EXPECT_EQ(7u, queue->getStats().eventsPosted);
}

TEST_F(EventControlTest, RemoveAllTakesEveryPendingEventOfThisHandlerOnly) {
    ASSERT_TRUE(blocker->block());
    for (uint32_t id = 1; id <= 4; ++id) {
        ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(makeEvent(id, static_cast<int32_t>(id)), id));
    }
    ASSERT_EQ(ZOR_OK, other->postAsync(makeEvent(9)));
    EXPECT_EQ(4u, mine->removeAllEvents());
    EXPECT_EQ(1u, queue->getPendingCount());
    blocker->release();
    drain();
    EXPECT_TRUE(mine->ids().empty());
    EXPECT_EQ((std::vector<uint32_t>{9, 0xD7A1}), other->ids());
}

TEST_F(EventControlTest, EventInDeliveryIsNotRemovedAndRemovalWorksInsideOnEvent) {
    Gate entered, release;
    std::atomic<size_t> removedInside{0};
    auto handler = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
        if (event->id == 5) {
            entered.open();
            release.wait();
            removedInside = h.removeEvents(6);  // on the queue's own thread
        }
    });
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(5)));
    ASSERT_TRUE(entered.wait());
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(6)));
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(7)));
    EXPECT_EQ(0u, handler->removeEvents(5));  // taken out for delivery: stays
    release.open();
    ASSERT_TRUE(handler->waitForCount(2));
    EXPECT_EQ(1u, removedInside.load());
    EXPECT_EQ((std::vector<uint32_t>{5, 7}), handler->ids());
}

TEST_F(EventControlTest, RemovalWithoutAQueueOrOwnerRemovesNothing) {
    auto loose = std::make_shared<RecordingHandler>();
    EXPECT_EQ(0u, loose->removeEvents(1));
    EXPECT_EQ(0u, loose->removeAllEvents());
    RecordingHandler onStack;
    ASSERT_EQ(ZOR_OK, onStack.attach(queue));
    EXPECT_EQ(0u, onStack.removeAllEvents());
}

TEST_F(EventControlTest, RemovedSyncEventReleasesItsPosterWithCanceled) {
    ASSERT_TRUE(blocker->block());
    auto event = makeEvent(3);
    std::atomic<ZORStatus> result{ZOR_OK};
    std::thread poster([&] { result = mine->postSyncAndWait(event); });
    ASSERT_TRUE(waitUntil([&] { return queue->getPendingCount() == 1; }));
    EXPECT_EQ(1u, mine->removeEvents(3));
    poster.join();
    EXPECT_EQ(ZOR_CANCELED, result.load());
    EXPECT_FALSE(event->done);
    blocker->release();
    drain();
    EXPECT_TRUE(mine->ids().empty());
}

// ---- a handler's own pending events -------------------------------------------------

// A queue held on a gate with two recording handlers: what they post piles up.
struct HeldQueue {
    HeldQueue() {
        EXPECT_EQ(ZOR_OK, blocker->attach(queue));
        EXPECT_EQ(ZOR_OK, mine->attach(queue));
        EXPECT_EQ(ZOR_OK, other->attach(queue));
        EXPECT_EQ(ZOR_OK, queue->start());
        poster = mine->makeRealtimePoster(8);
        EXPECT_NE(nullptr, poster);
        EXPECT_TRUE(blocker->block());
    }
    ~HeldQueue() {
        blocker->release();
        queue->stop();
    }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;

    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>("HeldQueue");
    std::shared_ptr<BlockingHandler> blocker = std::make_shared<BlockingHandler>();
    std::shared_ptr<RecordingHandler> mine = std::make_shared<RecordingHandler>();
    std::shared_ptr<RecordingHandler> other = std::make_shared<RecordingHandler>();
    std::unique_ptr<RealtimePoster> poster;
};

// pendingCount() and hasPending() count this handler's pending events only, whatever
// their kind, as a removal would find them; the blocker's event, being delivered, is
// nobody's pending one, so the two handlers' counts make up the queue's.
TEST(EventPendingQueryTest, CountsExactlyThisHandlersPendingEventsOfEveryKind) {
    struct Case {
        const char* what;
        std::function<void(HeldQueue&)> post;
        size_t mineCount;
        std::vector<uint32_t> minePending;
        std::vector<uint32_t> mineNotPending;
        size_t otherCount;
    };
    const std::vector<Case> cases = {
        {"two handlers, same ids",
         [](HeldQueue& q) {
             ASSERT_EQ(ZOR_OK, q.mine->postAsync(makeEvent(1)));
             ASSERT_EQ(ZOR_OK, q.mine->postAsync(makeEvent(2, 7)));
             ASSERT_EQ(ZOR_OK, q.mine->postAsync(makeEvent(2, -7)));
             ASSERT_EQ(ZOR_OK, q.other->postAsync(makeEvent(1)));
             ASSERT_EQ(ZOR_OK, q.other->postAsync(makeEvent(3)));
         },
         3,
         {1, 2},
         {3, 0xB10C},
         2},
        {"delayed, and due later with postAt",
         [](HeldQueue& q) {
             ASSERT_EQ(ZOR_OK, q.mine->postAsyncDelayed(makeEvent(4), 60000));
             ASSERT_EQ(ZOR_OK, q.mine->postAt(makeEvent(5), OS::MonotonicTimeUs() + 60000000));
             ASSERT_EQ(ZOR_OK, q.other->postAsyncDelayed(makeEvent(6), 60000));
         },
         2,
         {4, 5},
         {6},
         1},
        {"still in a real-time poster's ring",
         [](HeldQueue& q) {
             ASSERT_EQ(ZOR_OK, q.poster->post(makeEvent(7)));
             ASSERT_EQ(ZOR_OK, q.poster->post(makeEvent(8)));
             ASSERT_EQ(ZOR_OK, q.mine->postAsync(makeEvent(9)));
         },
         3,
         {7, 8, 9},
         {},
         0},
        {"a unique duplicate dropped, also of another handler's id",
         [](HeldQueue& q) {
             ASSERT_EQ(ZOR_OK, q.mine->postAsync(makeEvent(10, 0, true)));
             ASSERT_EQ(ZOR_OK, q.mine->postAsync(makeEvent(10, 0, true)));
             ASSERT_EQ(ZOR_OK, q.other->postAsync(makeEvent(11)));
             ASSERT_EQ(ZOR_OK, q.mine->postAsync(makeEvent(11, 0, true)));
         },
         1,
         {10},
         {11},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldQueue q;
        c.post(q);
        EXPECT_EQ(c.mineCount, q.mine->pendingCount());
        EXPECT_EQ(c.otherCount, q.other->pendingCount());
        EXPECT_EQ(0u, q.blocker->pendingCount());
        EXPECT_EQ(q.queue->getPendingCount(), c.mineCount + c.otherCount);
        for (const uint32_t id : c.minePending) {
            EXPECT_TRUE(q.mine->hasPending(id)) << id;
        }
        for (const uint32_t id : c.mineNotPending) {
            EXPECT_FALSE(q.mine->hasPending(id)) << id;
        }
        // What the count saw is what a removal finds.
        EXPECT_EQ(c.mineCount, q.mine->removeAllEvents());
        EXPECT_EQ(0u, q.mine->pendingCount());
        EXPECT_EQ(c.otherCount, q.other->pendingCount());
    }
}

// A handler held in one delivery, with posts piled up behind it: the counts follow each
// removal, take and delivery, from outside and inside onEvent, and the event in delivery
// never counts.
TEST_F(EventControlTest, PendingQueriesFollowRemovalsTakesAndDeliveries) {
    std::array<Gate, 8> gates;
    std::atomic<uint32_t> delivering{0};
    std::vector<size_t> countsInside;  // the loop's; read after drain()
    auto held = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
        countsInside.push_back(h.pendingCount());
        delivering = event->id;
        EXPECT_TRUE(gates.at(event->id).wait());
    });
    ASSERT_EQ(ZOR_OK, held->attach(queue));
    ASSERT_EQ(ZOR_OK, held->postAsync(makeEvent(1)));
    ASSERT_TRUE(waitUntil([&] { return delivering == 1; }));
    EXPECT_EQ(0u, held->pendingCount());
    EXPECT_FALSE(held->hasPending(1));

    for (const uint32_t id : {2u, 3u, 4u, 2u}) {
        ASSERT_EQ(ZOR_OK, held->postAsync(makeEvent(id)));
    }
    std::atomic<ZORStatus> syncResult{ZOR_FAILURE};
    std::thread syncPoster([&] { syncResult = held->postSyncAndWait(makeEvent(6)); });
    ASSERT_TRUE(waitUntil([&] { return held->hasPending(6); }));
    EXPECT_EQ(5u, held->pendingCount());
    EXPECT_EQ(0u, mine->pendingCount());

    EXPECT_EQ(1u, held->removeEvents(3));
    EXPECT_EQ(4u, held->pendingCount());
    EXPECT_FALSE(held->hasPending(3));
    std::vector<std::shared_ptr<Event>> taken;
    EXPECT_EQ(1u, held->takeEvents(4, taken));
    EXPECT_EQ(3u, held->pendingCount());
    EXPECT_FALSE(held->hasPending(4));

    gates[1].open();  // 2 is delivered next; the second 2 and 6 wait
    ASSERT_TRUE(waitUntil([&] { return delivering == 2; }));
    EXPECT_EQ(2u, held->pendingCount());
    EXPECT_TRUE(held->hasPending(2));
    EXPECT_FALSE(held->hasPending(1));
    gates[2].open();  // both 2s run; 6 is held
    ASSERT_TRUE(waitUntil([&] { return delivering == 6; }));
    EXPECT_EQ(0u, held->pendingCount());
    EXPECT_FALSE(held->hasPending(2));
    EXPECT_FALSE(held->hasPending(6));
    gates[6].open();
    syncPoster.join();
    EXPECT_EQ(ZOR_OK, syncResult.load());
    ASSERT_EQ(ZOR_OK, held->drain(10000));
    EXPECT_EQ((std::vector<size_t>{0, 2, 1, 0}), countsInside);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 2, 6}), held->ids());
}

// A batch that the queue's thread claimed straight from a ring is being delivered, not
// pending: neither its event that runs nor the rest of it counts (a removal no longer
// finds them either); a ring post made meanwhile does.
TEST_F(EventControlTest, PendingQueriesSeeARingBatchClaimedForDeliveryAsNotPending) {
    Gate entered, release;
    auto held = std::make_shared<RecordingHandler>([&](RecordingHandler&, auto& event) {
        if (event->id == 20) {
            entered.open();
            EXPECT_TRUE(release.wait());
        }
    });
    ASSERT_EQ(ZOR_OK, held->attach(queue));
    std::unique_ptr<RealtimePoster> poster = held->makeRealtimePoster(8);
    ASSERT_NE(nullptr, poster);
    ASSERT_TRUE(blocker->block());
    for (uint32_t id = 20; id < 24; ++id) {
        ASSERT_EQ(ZOR_OK, poster->post(makeEvent(id)));  // nothing counts: claimed whole
    }
    blocker->release();
    ASSERT_TRUE(entered.wait());
    EXPECT_EQ(0u, held->pendingCount());
    EXPECT_FALSE(held->hasPending(23));
    EXPECT_EQ(0u, held->removeEvents(23));
    EXPECT_EQ(0u, queue->getPendingCount());
    ASSERT_EQ(ZOR_OK, poster->post(makeEvent(24)));
    EXPECT_EQ(1u, held->pendingCount());
    EXPECT_TRUE(held->hasPending(24));
    release.open();
    ASSERT_TRUE(held->waitForCount(5));
    EXPECT_EQ((std::vector<uint32_t>{20, 21, 22, 23, 24}), held->ids());
    EXPECT_EQ(0u, held->pendingCount());
}

// Without a queue, or without a shared pointer owning it, a handler has nothing pending;
// a stopped queue keeps what is pending, and it counts until delivered after a start.
TEST_F(EventControlTest, PendingQueriesWithoutAQueueOrOwnerAndOnAStoppedQueue) {
    auto loose = std::make_shared<RecordingHandler>();
    EXPECT_EQ(0u, loose->pendingCount());
    EXPECT_FALSE(loose->hasPending(0));
    RecordingHandler onStack;
    ASSERT_EQ(ZOR_OK, onStack.attach(queue));
    EXPECT_EQ(0u, onStack.pendingCount());
    EXPECT_FALSE(onStack.hasPending(0));

    ASSERT_EQ(ZOR_OK, queue->stop());
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(1)));
    ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(makeEvent(2), 60000));
    EXPECT_EQ(2u, mine->pendingCount());
    EXPECT_TRUE(mine->hasPending(1));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(mine->waitForCount(1));
    EXPECT_EQ(1u, mine->pendingCount());
    EXPECT_FALSE(mine->hasPending(1));
    EXPECT_TRUE(mine->hasPending(2));
}

// ---- timed synchronous posts ----------------------------------------------------

TEST_F(EventControlTest, TimedPostThatTimesOutIsNeverDeliveredLater) {
    ASSERT_TRUE(blocker->block());
    auto event = makeEvent(4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZOR_TIMED_OUT, mine->postSyncAndWaitFor(event, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_FALSE(event->done);
    EXPECT_EQ(0u, queue->getPendingCount());
    blocker->release();
    drain();
    EXPECT_TRUE(mine->ids().empty());
}

TEST_F(EventControlTest, TimedPostWhoseDeliveryBeganWaitsForOnEventAndReturnsZero) {
    std::atomic<bool> onEventReturned{false};
    auto slow = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        std::this_thread::sleep_for(80ms);  // a handler that outlasts the time limit
        onEventReturned = true;
    });
    ASSERT_EQ(ZOR_OK, slow->attach(queue));
    auto event = makeEvent(8);
    EXPECT_EQ(ZOR_OK, slow->postSyncAndWaitFor(event, 20));
    EXPECT_TRUE(onEventReturned.load());
    EXPECT_TRUE(event->done);
}

TEST_F(EventControlTest, TimedPostArgumentsAndTheOwnThreadAreRefused) {
    EXPECT_EQ(ZOR_BAD_VALUE, mine->postSyncAndWaitFor(makeEvent(1), 0));
    EXPECT_EQ(1u, log.count(kTag,
                            "postSyncAndWaitFor: a time-out of 0 ms is refused; post "
                            "asynchronously!"));
    EXPECT_EQ(ZOR_BAD_VALUE, mine->postSyncAndWaitFor(nullptr, 10));
    auto loose = std::make_shared<RecordingHandler>();
    EXPECT_EQ(ZOR_CANNOT_DO, loose->postSyncAndWaitFor(makeEvent(1), 10));

    // Handled before: its answer could not tell whether it ran again, so it is refused.
    auto handled = makeEvent(3);
    handled->done = true;
    EXPECT_EQ(ZOR_BAD_VALUE, mine->postSyncAndWaitFor(handled, 10000));
    EXPECT_EQ(1u, log.count(kTag,
                            "postSyncAndWaitFor: event already handled; clear done to post it "
                            "again"));
    EXPECT_EQ(0u, queue->getPendingCount());

    std::atomic<ZORStatus> inner{ZOR_OK};
    auto self = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
        if (event->id == 1) {
            inner = h.postSyncAndWaitFor(makeEvent(2), 1000);
        }
    });
    ASSERT_EQ(ZOR_OK, self->attach(queue));
    ASSERT_EQ(ZOR_OK, self->postSyncAndWaitFor(makeEvent(1), 10000));
    EXPECT_EQ(ZOR_FAILURE, inner.load());
    drain();
    EXPECT_TRUE(mine->ids().empty());
}

// The handler was destroyed before the loop reached its event: nothing ran, and the
// timed form says so (an untimed post keeps answering 0, as callers rely on).
TEST_F(EventControlTest, TimedPostWhoseHandlerWentBeforeDeliveryIsCanceled) {
    auto gone = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, gone->attach(queue));
    ASSERT_TRUE(blocker->block());
    auto timed = makeEvent(1);
    auto untimed = makeEvent(2);
    std::atomic<ZORStatus> timedResult{ZOR_FAILURE};
    std::atomic<ZORStatus> untimedResult{ZOR_FAILURE};
    RecordingHandler* const raw = gone.get();  // the posters keep no reference to it
    std::thread timedPoster([&] { timedResult = raw->postSyncAndWaitFor(timed, 10000); });
    std::thread untimedPoster([&] { untimedResult = raw->postSyncAndWait(untimed); });
    ASSERT_TRUE(waitUntil([&] { return queue->getPendingCount() == 2; }));
    gone.reset();
    blocker->release();
    timedPoster.join();
    untimedPoster.join();
    EXPECT_EQ(ZOR_CANCELED, timedResult.load());
    EXPECT_FALSE(timed->done);
    EXPECT_EQ(ZOR_OK, untimedResult.load());
    EXPECT_TRUE(untimed->done);
    EXPECT_EQ(2u, log.count(kTag, "Handler has expired !"));
}

// ---- posters of a queue that goes away -------------------------------------------

// A queue owned through `owner` only, and a handler attached to it whose reference
// does not keep it alive: resetting `*owner` destroys the queue under a poster that
// waits in it, with no write to anything that poster reads.
struct Doomed {
    std::shared_ptr<std::shared_ptr<EventQueue>> owner;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    EventQueue* queue = nullptr;

    explicit Doomed(const char* name)
        : owner(std::make_shared<std::shared_ptr<EventQueue>>(std::make_shared<EventQueue>(name))),
          queue(owner->get()) {
        EXPECT_EQ(ZOR_OK, handler->attach(std::shared_ptr<EventQueue>(owner, queue)));
    }
};

// The poster waits inside EventQueue::postEvent (directly, and through a timed post)
// on a queue that never started; the last reference to the queue goes on this
// thread. The poster is released with 125 and touches nothing of the freed queue
// (AddressSanitizer would say so).
TEST(EventQueueDestroyTest, DestroyedQueueReleasesItsWaitingSyncPostersWithCanceled) {
    LogCapture log;
    for (const uint32_t timeoutMs : {0u, 60000u}) {
        Doomed doomed("Doomed");
        auto event = makeEvent(1);
        std::atomic<ZORStatus> result{ZOR_OK};
        std::thread poster([&] {
            result = timeoutMs == 0 ? doomed.queue->postEvent(event, doomed.handler, true, 0)
                                    : doomed.handler->postSyncAndWaitFor(event, timeoutMs);
        });
        ASSERT_TRUE(waitUntil([&] { return doomed.queue->getPendingCount() == 1; }));
        doomed.owner->reset();  // the last reference
        poster.join();
        EXPECT_EQ(ZOR_CANCELED, result.load()) << "time limit " << timeoutMs;
        EXPECT_FALSE(event->done);
        EXPECT_TRUE(doomed.handler->ids().empty());
    }
}

// Timed posters whose time runs out just as the queue is destroyed: each returns
// the truth (110 or 125, never delivered) and the queue is freed only once they
// have let go of it.
TEST(EventQueueDestroyTest, TimeOutsRacingTheDestructorEachGetOneAnswer) {
    LogCapture log;
    constexpr int kRounds = 200;
    int timedOut = 0, canceled = 0;
    for (int round = 0; round < kRounds; ++round) {
        Doomed doomed("Racing");
        auto event = makeEvent(1);
        std::atomic<ZORStatus> result{ZOR_OK};
        std::atomic<bool> returned{false};
        std::thread poster([&] {
            result = doomed.handler->postSyncAndWaitFor(event, 1);
            returned = true;
        });
        // Destroyed only once the event is in (or the poster is done with the queue).
        ASSERT_TRUE(
            waitUntil([&] { return returned.load() || doomed.queue->getPendingCount() == 1; }));
        std::this_thread::sleep_for(std::chrono::microseconds(round * 5));  // spread the race
        doomed.owner->reset();
        poster.join();
        const ZORStatus r = result.load();
        ASSERT_TRUE(r == ZOR_TIMED_OUT || r == ZOR_CANCELED) << r;
        (r == ZOR_TIMED_OUT ? timedOut : canceled)++;
        EXPECT_FALSE(event->done);
    }
    printf("time-outs racing the destructor: %d timed out, %d canceled\n", timedOut, canceled);
}

// ---- concurrent posters and removers ----------------------------------------------

struct CountedEvent : Event {
    std::atomic<int> deliveries{0};
    bool sync = false;
    ZORStatus syncResult = ZOR_OK;
};

class CountingHandler : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        static_cast<CountedEvent*>(event.get())->deliveries.fetch_add(1);
        return ZOR_OK;
    }
};

TEST(EventRemovalRaceTest, EachEventIsDeliveredOrRemovedExactlyOnce) {
    LogCapture log;
    constexpr int kPosters = 3;
    constexpr int kPerPoster = 3000;
    auto queue = std::make_shared<EventQueue>("RemoveRace");
    auto target = std::make_shared<CountingHandler>();
    auto bystander = std::make_shared<CountingHandler>();
    ASSERT_EQ(ZOR_OK, target->attach(queue));
    ASSERT_EQ(ZOR_OK, bystander->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());

    std::vector<std::vector<std::shared_ptr<CountedEvent>>> events(kPosters);
    std::vector<std::vector<std::shared_ptr<CountedEvent>>> bystanderEvents(kPosters);
    std::atomic<bool> posting{true};
    std::atomic<uint64_t> removed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p) {
        threads.emplace_back([&, p] {
            std::mt19937 rng(static_cast<unsigned>(p));
            for (int i = 0; i < kPerPoster; ++i) {
                auto event = std::make_shared<CountedEvent>();
                event->id = rng() % 8;
                event->priority = static_cast<int32_t>(rng() % 3);
                const unsigned dice = rng() % 10;
                event->sync = dice <= 1;
                if (dice == 0) {
                    event->syncResult = target->postSyncAndWaitFor(event, 1 + rng() % 3);
                } else if (dice == 1) {
                    event->syncResult = target->postSyncAndWait(event);
                } else {
                    ASSERT_EQ(ZOR_OK, target->postAsyncDelayed(event, rng() % 2));
                }
                events[p].push_back(event);
                auto innocent = std::make_shared<CountedEvent>();
                innocent->id = event->id;
                ASSERT_EQ(ZOR_OK, bystander->postAsync(innocent));
                bystanderEvents[p].push_back(innocent);
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 rng(99);
        while (posting.load()) {
            removed += rng() % 4 == 0 ? target->removeAllEvents() : target->removeEvents(rng() % 8);
            std::this_thread::yield();
        }
    });
    for (int p = 0; p < kPosters; ++p) {
        threads[static_cast<size_t>(p)].join();
    }
    posting = false;
    threads.back().join();
    auto drain = std::make_shared<CountedEvent>();  // due after all, of the lowest priority
    drain->priority = INT32_MIN;
    ASSERT_EQ(ZOR_OK, bystander->post(drain, true, 5));

    uint64_t delivered = 0, timedOut = 0;
    for (const auto& list : events) {
        for (const auto& event : list) {
            const int n = event->deliveries.load();
            ASSERT_LE(n, 1);
            delivered += static_cast<uint64_t>(n);
            timedOut += event->syncResult == ZOR_TIMED_OUT ? 1 : 0;
            if (!event->sync) {
                continue;
            }
            // Every synchronous poster returned with the truth.
            if (event->syncResult == ZOR_OK) {
                EXPECT_EQ(1, n);
                EXPECT_TRUE(event->done);
            } else {
                EXPECT_TRUE(event->syncResult == ZOR_CANCELED || event->syncResult == ZOR_TIMED_OUT)
                    << event->syncResult;
                EXPECT_EQ(0, n);
                EXPECT_FALSE(event->done);
            }
        }
    }
    EXPECT_EQ(uint64_t{kPosters} * kPerPoster, delivered + removed.load() + timedOut);
    for (const auto& list : bystanderEvents) {
        for (const auto& event : list) {
            EXPECT_EQ(1, event->deliveries.load());  // another handler's: never removed
        }
    }
    EXPECT_EQ(ZOR_OK, queue->stop());
}

// ---- stop() tells the truth ---------------------------------------------------------

TEST_F(EventControlTest, SecondStopReturnsOnlyOnceTheThreadHasEnded) {
    std::atomic<bool> onEventReturned{false};
    Gate entered, release;
    auto busy = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        entered.open();
        release.wait();
        onEventReturned = true;
    });
    ASSERT_EQ(ZOR_OK, busy->attach(queue));
    ASSERT_EQ(ZOR_OK, busy->postAsync(makeEvent(1)));
    ASSERT_TRUE(entered.wait());
    std::thread first([&] { EXPECT_EQ(ZOR_OK, queue->stop()); });
    ASSERT_TRUE(waitUntil([&] { return queue->getState() == EventQueue::STOPPING; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);  // let the second stop() wait a while
        release.open();
    });
    EXPECT_EQ(ZOR_OK, queue->stop());
    EXPECT_TRUE(onEventReturned.load()) << "stop() returned under a running onEvent";
    EXPECT_EQ(EventQueue::STOPPED, queue->getState());
    first.join();
    opener.join();
}

TEST_F(EventControlTest, StopAfterARefusedStopOnTheOwnThreadJoinsItAndAllowsAStart) {
    std::atomic<ZORStatus> inner{ZOR_OK};
    std::atomic<ZORStatus> innerAgain{ZOR_OK};
    auto stopper = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto&) {
        inner = h.attachedQueue()->stop();
        innerAgain = h.attachedQueue()->stop();  // a stop is under way: still refused
    });
    ASSERT_EQ(ZOR_OK, stopper->attach(queue));
    ASSERT_EQ(ZOR_OK, stopper->postAsync(makeEvent(1)));
    ASSERT_TRUE(stopper->waitForCount(1));
    EXPECT_EQ(ZOR_FAILURE, inner.load());
    EXPECT_EQ(ZOR_FAILURE, innerAgain.load());
    EXPECT_EQ(2u, log.count(kTag, "BUG: thread ControlQueue is attempting to join itself !!"));
    EXPECT_EQ(EventQueue::STOPPING, queue->getState());
    EXPECT_EQ(ZOR_WRONG_STATE, queue->start());
    // The thread ends after that pass; nobody has joined it yet, and dump() says so.
    EXPECT_TRUE(waitUntil([&] {
        return queue->dump().find("\nthread: ended, not joined yet\n") != std::string::npos;
    })) << queue->dump();

    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(2)));  // pending across the stop
    EXPECT_EQ(ZOR_OK, queue->stop());
    EXPECT_EQ(EventQueue::STOPPED, queue->getState());
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(mine->waitForCount(1));
    EXPECT_EQ((std::vector<uint32_t>{2}), mine->ids());
}

}  // namespace
}  // namespace zoraudio::test
