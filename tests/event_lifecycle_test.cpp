// Flushing a handler and watching the queue work: takeEvents() and takeAllEvents()
// hand pending events back in list order, drain() waits until none of a handler's
// events is pending or being delivered (and refuses to wait on its own thread), dump()
// names the delivery in progress, and postAt() is due to the microsecond.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "zoraudio/OS.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

constexpr const char* kTag = "ZOREventQ";
constexpr const char* kQueueName = "LifecycleQueue";
// The dump prints ids in decimal, so its test turns this into "45324" with std::to_string before
// matching the delivering line.
constexpr uint32_t kBlockerId = 0xB10C;

using Events = std::vector<std::shared_ptr<Event>>;

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
}

// Tests that need a fixed set of pending events first call blocker->block(), which holds the
// loop's thread inside an onEvent. What is posted after that stays in the list until release(), so
// pending counts and orders can be compared exactly. `mine` is the handler under test; `other`
// shows that calls on `mine` leave another handler's events alone.
class EventLifecycleTest : public ::testing::Test {
  protected:
    // A started queue with a blocking handler and two recording handlers.
    void SetUp() override {
        ASSERT_EQ(ZOR_OK, blocker->attach(queue));
        ASSERT_EQ(ZOR_OK, mine->attach(queue));
        ASSERT_EQ(ZOR_OK, other->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
    }
    void TearDown() override {
        // An ASSERT that fails returns from the test at once, perhaps with the blocker still held,
        // so it is let go before the stop. In tests that release or stop for themselves both calls
        // come a second time, and must stand that.
        blocker->release();
        queue->stop();
    }

    // Declared first, so it is constructed before the queue and destroyed after the fixture has
    // dropped its handlers and queue.
    LogCapture log;
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(kQueueName);
    // The handlers live in shared pointers because the queue's calls need an owner: one on the
    // stack can attach, but drain() and postAt() then answer ZOR_CANNOT_DO.
    std::shared_ptr<BlockingHandler> blocker = std::make_shared<BlockingHandler>();
    std::shared_ptr<RecordingHandler> mine = std::make_shared<RecordingHandler>();
    std::shared_ptr<RecordingHandler> other = std::make_shared<RecordingHandler>();
};

// ---- taking events back -------------------------------------------------------------

TEST_F(EventLifecycleTest, TakeEventsHandsBackThisHandlersEventsWithTheIdInListOrder) {
    ASSERT_TRUE(blocker->block());
    const auto first = makeEvent(1);
    const auto second = makeEvent(1);
    const auto low = makeEvent(1, -3);
    const auto delayedHigh = makeEvent(1, 5);
    const auto sync = makeEvent(1, 2);
    const auto timedSync = makeEvent(1, 2);
    ASSERT_EQ(ZOR_OK, mine->postAsync(first));
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(2)));
    ASSERT_EQ(ZOR_OK, mine->postAsync(low));
    ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(delayedHigh, 60000));  // not due: taken too
    ASSERT_EQ(ZOR_OK, mine->postAsync(second));
    ASSERT_EQ(ZOR_OK, other->postAsync(makeEvent(1)));  // the same id, another handler
    std::atomic<ZORStatus> syncResult{ZOR_OK};
    std::atomic<ZORStatus> timedResult{ZOR_OK};
    std::thread syncPoster([&] { syncResult = mine->postSyncAndWait(sync); });
    // Seven are the five asynchronous events of `mine`, the one of `other` and the synchronous
    // one; the blocker's event is being delivered and is not counted. Waiting here puts `sync` in
    // the list before the second poster starts, which settles the order of the two events of
    // priority 2.
    ASSERT_TRUE(waitUntil([&] { return queue->getPendingCount() == 7; }));
    std::thread timedPoster([&] { timedResult = mine->postSyncAndWaitFor(timedSync, 60000); });
    ASSERT_TRUE(waitUntil([&] { return queue->getPendingCount() == 8; }));

    const auto kept = makeEvent(77);
    Events out{kept};  // appended to, never cleared
    // Six of the eight pending events match: the one with id 2 and the one of `other` stay.
    EXPECT_EQ(6u, mine->takeEvents(1, out));
    // Both joins rely on the take to wake the posters. The loop is still held, so no delivery
    // could end their waits, and without the take the timed one would last a minute.
    syncPoster.join();
    timedPoster.join();
    // Higher priority first, posting order among equals, due or not.
    EXPECT_EQ((Events{kept, delayedHigh, sync, timedSync, first, second, low}), out);
    EXPECT_EQ(ZOR_CANCELED, syncResult.load());
    EXPECT_EQ(ZOR_CANCELED, timedResult.load());
    // The posters were released by the cancellation and not by a delivery, so `done` must still be
    // false.
    EXPECT_FALSE(sync->done);
    EXPECT_FALSE(timedSync->done);
    EXPECT_EQ(2u, queue->getPendingCount());
    EXPECT_EQ(0u, mine->takeEvents(1, out));
    // The event that was there before plus the six taken; the second take found nothing and added
    // nothing.
    EXPECT_EQ(7u, out.size());

    blocker->release();
    ASSERT_EQ(ZOR_OK, mine->drain(10000));
    ASSERT_EQ(ZOR_OK, other->drain(10000));
    // What was taken must not be delivered as well, so after the release each handler sees just
    // the event that was left to it.
    EXPECT_EQ((std::vector<uint32_t>{2}), mine->ids());
    EXPECT_EQ((std::vector<uint32_t>{1}), other->ids());
}

TEST_F(EventLifecycleTest, TakeAllEventsHandsBackEveryEventOfThisHandlerOnly) {
    ASSERT_TRUE(blocker->block());
    Events posted;
    for (uint32_t id = 1; id <= 6; ++id) {  // more than a take keeps in place
        // Ids 1, 3 and 5 get priority 1 and ids 2, 4 and 6 priority 0, while ids 3 and 6 are
        // delayed by a minute. The expected order is therefore 1, 3, 5, 2, 4, 6: the delay of 3
        // does not move it behind 5.
        posted.push_back(makeEvent(id, static_cast<int32_t>(id % 2)));
        ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(posted.back(), id % 3 == 0 ? 60000 : 0));
    }
    ASSERT_EQ(ZOR_OK, other->postAsync(makeEvent(9)));

    Events out;
    EXPECT_EQ(6u, mine->takeAllEvents(out));
    EXPECT_EQ((Events{posted[0], posted[2], posted[4], posted[1], posted[3], posted[5]}), out);
    EXPECT_EQ(1u, queue->getPendingCount());
    blocker->release();
    ASSERT_EQ(ZOR_OK, other->drain(10000));
    EXPECT_TRUE(mine->ids().empty());
    EXPECT_EQ((std::vector<uint32_t>{9}), other->ids());
}

// Two gates fix the sequence: `entered` proves that event 5 has left the list, and `release` opens
// only after event 6 was posted. The take from outside then finds no event 5, and the take inside
// onEvent finds just event 6, never the event whose delivery it runs in.
TEST_F(EventLifecycleTest, TakeInsideOnEventLeavesTheDeliveryInProgress) {
    Gate entered, release;
    Events takenInside;
    std::atomic<size_t> countInside{0};
    auto handler = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
        if (event->id == 5) {
            entered.open();
            release.wait();
            countInside = h.takeAllEvents(takenInside);  // on the queue's own thread
        }
    });
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(5)));
    ASSERT_TRUE(entered.wait());
    const auto six = makeEvent(6);
    ASSERT_EQ(ZOR_OK, handler->postAsync(six));
    Events out;
    EXPECT_EQ(0u, handler->takeEvents(5, out));  // taken out for delivery: stays
    release.open();
    // `takenInside` is a plain vector written on the queue's thread. It may be read here because
    // drain() returns only after that onEvent has ended.
    ASSERT_EQ(ZOR_OK, handler->drain(10000));
    EXPECT_EQ(1u, countInside.load());
    EXPECT_EQ(Events{six}, takenInside);
    EXPECT_EQ((std::vector<uint32_t>{5}), handler->ids());
}

// One handler has no queue, the other has a queue but no shared pointer owning it. Both takes
// answer 0 and leave the caller's vector as it was.
TEST_F(EventLifecycleTest, TakeWithoutAQueueOrOwnerTakesNothing) {
    const auto kept = makeEvent(3);
    Events out{kept};
    auto loose = std::make_shared<RecordingHandler>();
    EXPECT_EQ(0u, loose->takeEvents(1, out));
    EXPECT_EQ(0u, loose->takeAllEvents(out));
    RecordingHandler onStack;
    ASSERT_EQ(ZOR_OK, onStack.attach(queue));
    EXPECT_EQ(0u, onStack.takeAllEvents(out));
    EXPECT_EQ(Events{kept}, out);
}

// ---- drain ---------------------------------------------------------------------------

TEST_F(EventLifecycleTest, DrainWaitsUntilDelayedEventsAreDelivered) {
    // Read before the posts, so the 150 ms of the later event are fully inside the measured span.
    // The two events have equal priority and come out by due time, the second post first.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(makeEvent(1), 150));
    ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(makeEvent(2), 50));
    ASSERT_EQ(ZOR_OK, mine->drain(10000));
    EXPECT_GE(since(start), 150ms);
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), mine->ids());
}

// An event that says when the queue has let go of it.
struct WatchedEvent : Event {
    // Keeps a reference to the flag, so the flag must outlive every holder of the event.
    explicit WatchedEvent(std::atomic<bool>& released) : mReleased(released) {}
    ~WatchedEvent() { mReleased = true; }

  private:
    std::atomic<bool>& mReleased;
};

TEST_F(EventLifecycleTest, DrainWaitsForTheDeliveryInProgressUntilTheLoopLetsGoOfIt) {
    Gate entered, release;
    std::atomic<bool> onEventReturned{false};
    auto held = std::make_shared<RecordingHandler>([&](auto&, auto&) {
        entered.open();
        release.wait(30s);
        onEventReturned = true;
    });
    ASSERT_EQ(ZOR_OK, held->attach(queue));
    std::atomic<bool> eventReleased{false};
    // The test keeps no pointer to this event. Its destructor, and with it the flag, therefore
    // waits for the last reference that the delivery holds.
    ASSERT_EQ(ZOR_OK, held->postAsync(std::make_shared<WatchedEvent>(eventReleased)));
    ASSERT_TRUE(entered.wait());

    // Nothing is pending, but the delivery is in progress.
    EXPECT_EQ(0u, queue->getPendingCount());
    EXPECT_EQ(ZOR_TIMED_OUT, held->drain(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZOR_TIMED_OUT, held->drain(50));
    EXPECT_GE(since(start), 50ms);

    // Starts as a failure, so that ZOR_OK can only have come from drain().
    std::atomic<ZORStatus> result{ZOR_FAILURE};
    std::thread drainer([&] {
        // The checks run on this thread straight after drain(). Made after the join instead, they
        // would give the loop time to catch up and could hide a drain that returned too early.
        result = held->drain(30000);
        // On ZOR_OK, onEvent has returned and the queue holds nothing of its delivery.
        EXPECT_TRUE(onEventReturned.load());
        EXPECT_TRUE(eventReleased.load());
    });
    // It does not matter whether the drainer is already waiting: a drain that starts after the
    // delivery has ended must give the same answer.
    release.open();
    drainer.join();
    EXPECT_EQ(ZOR_OK, result.load());
}

TEST_F(EventLifecycleTest, DrainCountsEventsPostedWhileItWaits) {
    // Every delivery posts the next event, so the handler always has one pending or being
    // delivered until the last.
    constexpr uint32_t kChain = 200;
    // The next event is posted from inside onEvent, before the current delivery ends, so there is
    // no gap in which the handler has nothing. A drain that waited only for the events present
    // when it was called would return before the count reaches 200.
    auto chained = std::make_shared<RecordingHandler>([&](RecordingHandler& h, auto& event) {
        if (event->id < kChain) {
            ASSERT_EQ(ZOR_OK, h.postAsync(makeEvent(event->id + 1)));
        }
    });
    ASSERT_EQ(ZOR_OK, chained->attach(queue));
    ASSERT_EQ(ZOR_OK, chained->postAsync(makeEvent(1)));
    ASSERT_EQ(ZOR_OK, chained->drain(30000));
    EXPECT_EQ(kChain, chained->count());
}

TEST_F(EventLifecycleTest, DrainsOfOneHandlerAreNotHeldByAnotherHandlersEvents) {
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(1)));
    EXPECT_EQ(ZOR_OK, other->drain(10000));        // nothing of its own is queued
    EXPECT_EQ(ZOR_TIMED_OUT, blocker->drain(20));  // its delivery is in progress
    std::atomic<int> drained{0};
    std::vector<std::thread> drainers;
    for (int i = 0; i < 3; ++i) {
        drainers.emplace_back([&] {
            EXPECT_EQ(ZOR_OK, mine->drain(30000));
            EXPECT_EQ(1u, mine->count());
            ++drained;
        });
    }
    // Holds however far the three threads have come: the event of `mine` cannot be delivered while
    // the blocker holds the loop, so none of the drains can have returned.
    EXPECT_EQ(0, drained.load());
    blocker->release();
    for (std::thread& drainer : drainers) {
        drainer.join();
    }
    EXPECT_EQ(3, drained.load());
}

// On the loop's thread a wait could never end, since that same thread would have to make the
// delivery. drain() therefore answers ZOR_OK if there is nothing to wait for, ZOR_FAILURE with a
// log line if it would have to wait, and ZOR_TIMED_OUT without the log line if the timeout is 0,
// as it then only looks.
TEST_F(EventLifecycleTest, DrainOnTheQueuesOwnThreadAnswersAtOnce) {
    struct Case {
        const char* name;
        bool fromMine;     // the handler drains itself in its onEvent, else mine
        bool minePending;  // mine has a delayed event pending
        uint32_t timeoutMs;
        ZORStatus expected;
    };
    const Case cases[] = {
        {"own delivery in progress", true, false, 10000, ZOR_FAILURE},
        {"another's delivery, nothing of mine", false, false, 10000, ZOR_OK},
        {"another's delivery, mine pending", false, true, 10000, ZOR_FAILURE},
        {"another's delivery, mine pending, looking once", false, true, 0, ZOR_TIMED_OUT},
    };
    const std::string refusal = std::string("drain: refused on the own thread of ") + kQueueName +
                                ": it would wait on itself!";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusals are counted per case, so those of the case before must go.
        log.clear();
        std::atomic<ZORStatus> result{ZOR_OK};
        // A handler that drains itself in its onEvent, and one that drains mine in its own.
        auto drainsItself = std::make_shared<RecordingHandler>(
            [&](RecordingHandler& h, auto&) { result = h.drain(c.timeoutMs); });
        auto drainsMine = std::make_shared<RecordingHandler>(
            [&](RecordingHandler&, auto&) { result = mine->drain(c.timeoutMs); });
        ASSERT_EQ(ZOR_OK, drainsItself->attach(queue));
        ASSERT_EQ(ZOR_OK, drainsMine->attach(queue));
        if (c.minePending) {
            ASSERT_EQ(ZOR_OK, mine->postAsyncDelayed(makeEvent(8), 60000));
        }
        const auto start = std::chrono::steady_clock::now();
        auto& drainer = c.fromMine ? drainsItself : drainsMine;
        // The synchronous post returns once onEvent is through, so `result` is set by then and the
        // lambdas are done with this round's locals.
        ASSERT_EQ(ZOR_OK, drainer->postSyncAndWait(makeEvent(1)));
        // Five seconds lie well below the 10000 ms timeout of the cases that could wait, and well
        // above what an immediate answer takes.
        EXPECT_LT(since(start), 5s) << "it waited";
        EXPECT_EQ(c.expected, result.load());
        EXPECT_EQ(c.expected == ZOR_FAILURE ? 1u : 0u, log.count(kTag, refusal));
        // Shows that the refused drain dropped nothing, and also clears up: an event left here
        // would be due in a minute and would still be pending in the next case.
        EXPECT_EQ(c.minePending ? 1u : 0u, mine->removeAllEvents());
    }
}

TEST_F(EventLifecycleTest, DrainOnAStoppedQueueWaitsOutItsTimeout) {
    // A stopped queue still accepts posts but delivers nothing, so an event posted now keeps
    // drain() waiting for its whole timeout and is delivered only after the next start.
    ASSERT_EQ(ZOR_OK, queue->stop());
    EXPECT_EQ(ZOR_OK, mine->drain(10000));  // nothing pending: at once
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(1)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZOR_TIMED_OUT, mine->drain(100));
    const auto waited = since(start);
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(1u, queue->getPendingCount());  // nothing dropped

    ASSERT_EQ(ZOR_OK, queue->start());
    EXPECT_EQ(ZOR_OK, mine->drain(10000));
    EXPECT_EQ((std::vector<uint32_t>{1}), mine->ids());
}

TEST_F(EventLifecycleTest, DrainOfZeroLooksOnce) {
    EXPECT_EQ(ZOR_OK, mine->drain(0));
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(1)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZOR_TIMED_OUT, mine->drain(0));
    EXPECT_LT(since(start), 1s);
    // The loop is still held by the blocker, but `other` has nothing pending or in delivery, so a
    // single look is enough.
    EXPECT_EQ(ZOR_OK, other->drain(0));
}

// Both refusals give the same status; only the log messages tell a missing queue from a missing
// owner.
TEST_F(EventLifecycleTest, DrainWithoutAQueueOrOwnerCannotDo) {
    auto loose = std::make_shared<RecordingHandler>();
    EXPECT_EQ(ZOR_CANNOT_DO, loose->drain(100));
    EXPECT_EQ(1u, log.count(kTag, "drain: handler not associated with an EventQueue!"));
    RecordingHandler onStack;
    ASSERT_EQ(ZOR_OK, onStack.attach(queue));
    EXPECT_EQ(ZOR_CANNOT_DO, onStack.drain(100));
    EXPECT_EQ(1u, log.count(kTag, "drain: handler is not owned by a shared pointer!"));
}

// ---- flush under load ------------------------------------------------------------------

constexpr uint64_t kNotRunning = UINT64_MAX;

// Each event carries its own two counters, and at the end of the race they must add up to exactly
// 1.
struct FlushedEvent : Event {
    uint32_t poster = 0;
    uint32_t seq = 0;  // in the poster's posting order
    std::atomic<int> deliveries{0};
    std::atomic<int> handedBack{0};
};

// Counts its deliveries; while onEvent runs, `runningSince` holds the flush sequence
// number that it saw as it began.
class FlushedHandler : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        // The mark is set before anything else and cleared last, so it covers the whole body. The
        // event's own counter is raised before the total `delivered`: once the totals add up,
        // every event's counter is up to date too. The cast needs every event posted to this
        // handler to be a FlushedEvent.
        runningSince.store(flushSeq.load());
        inOnEvent.fetch_add(1);
        static_cast<FlushedEvent*>(event.get())->deliveries.fetch_add(1);
        delivered.fetch_add(1);
        inOnEvent.fetch_sub(1);
        runningSince.store(kNotRunning);
        return ZOR_OK;
    }

    std::atomic<uint64_t> flushSeq{0};  // raised by a flusher before each drain
    std::atomic<uint64_t> runningSince{kNotRunning};
    std::atomic<int> inOnEvent{0};
    std::atomic<uint64_t> delivered{0};
};

// Within one take: list order, that is higher priority first and, among equals, each
// poster's events in its posting order.
void expectListOrder(const Events& taken) {
    // Starts at the second event, so an empty take or one with a single event passes. Events of
    // different posters with equal priority are not compared, because their posts interleave
    // freely.
    for (size_t i = 1; i < taken.size(); ++i) {
        const auto& before = static_cast<const FlushedEvent&>(*taken[i - 1]);
        const auto& after = static_cast<const FlushedEvent&>(*taken[i]);
        ASSERT_GE(before.priority, after.priority) << "at " << i;
        if (before.priority == after.priority && before.poster == after.poster) {
            ASSERT_LT(before.seq, after.seq) << "at " << i;
        }
    }
}

// Four posters feed one handler while two flushers keep taking its events back and draining, so
// each of the 10000 events ends either in onEvent or in a flusher's hands. The flushers stop when
// the posters are done and the two totals add up; after that every event is checked on its own.
TEST(EventFlushRaceTest, EveryEventIsDeliveredOrHandedBackOnceAndDrainWaitsForTheDelivery) {
    LogCapture log;
    constexpr uint32_t kPosters = 4;
    constexpr uint32_t kPerPoster = 2500;
    constexpr uint64_t kTotal = uint64_t{kPosters} * kPerPoster;
    auto queue = std::make_shared<EventQueue>("FlushRace");
    auto handler = std::make_shared<FlushedHandler>();
    auto bystander = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    ASSERT_EQ(ZOR_OK, bystander->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());

    std::vector<std::vector<std::shared_ptr<FlushedEvent>>> events(kPosters);
    for (uint32_t p = 0; p < kPosters; ++p) {
        for (uint32_t i = 0; i < kPerPoster; ++i) {
            auto event = std::make_shared<FlushedEvent>();
            event->id = i % 5;
            // The cast comes before the subtraction, so the priorities are -1, 0 and 1; in
            // unsigned arithmetic 0 - 1 would wrap around.
            event->priority = static_cast<int32_t>(i % 3) - 1;
            event->poster = p;
            event->seq = i;
            events[p].push_back(event);
        }
    }
    std::atomic<uint64_t> handedBack{0};
    std::atomic<uint32_t> postersLeft{kPosters};
    std::atomic<int> drainedOk{0};
    // Each event should add one to just one of the two totals, so the sum reaches 10000 only when
    // none is on its way any more.
    const auto accounted = [&] { return handler->delivered.load() + handedBack.load(); };

    // A lost or doubled event would keep the flushers going: they give up then.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < kPosters; ++p) {
        threads.emplace_back([&, p] {
            for (const auto& event : events[p]) {
                // A few are delayed a little, and pending though not due.
                ASSERT_EQ(ZOR_OK, handler->postAsyncDelayed(event, event->seq % 50 == 0 ? 1 : 0));
            }
            --postersLeft;
        });
    }
    for (int f = 0; f < 2; ++f) {
        threads.emplace_back([&] {
            while (postersLeft.load() != 0 || accounted() != kTotal) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                    << accounted() << " of " << kTotal << " accounted for";
                // fetch_add returns the old value, hence the + 1. If the count was 6, this flusher
                // gets 7, and every onEvent that begins later notes 7 or more. A mark of 6 still
                // standing after the drain belongs to a delivery that began before it. The other
                // flusher may raise the count to 8 meanwhile, which passes the check as well.
                const uint64_t seq = handler->flushSeq.fetch_add(1) + 1;
                Events taken;
                handler->takeAllEvents(taken);
                expectListOrder(taken);
                // The events' own counters go up before the shared total, for the same reason as
                // in onEvent: the loops end on the totals.
                for (const auto& event : taken) {
                    static_cast<FlushedEvent&>(*event).handedBack.fetch_add(1);
                }
                handedBack.fetch_add(taken.size());
                // The posts end soon, and with them any wait for a moment without
                // the handler's events.
                ASSERT_EQ(ZOR_OK, handler->drain(20000));
                // An onEvent that began before this drain and still runs ran throughout
                // it: the drain did not wait for that delivery.
                const uint64_t running = handler->runningSince.load();
                ASSERT_TRUE(running == kNotRunning || running >= seq)
                    << "an onEvent that began before the drain still runs";
                ++drainedOk;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // The flush: nothing is left, and no onEvent of the handler runs.
    Events rest;
    EXPECT_EQ(0u, handler->takeAllEvents(rest));
    ASSERT_EQ(ZOR_OK, handler->drain(10000));
    EXPECT_EQ(0, handler->inOnEvent.load());
    // The totals alone could hide one event lost and another counted twice; the sum for each event
    // cannot.
    for (const auto& list : events) {
        for (const auto& event : list) {
            ASSERT_EQ(1, event->deliveries.load() + event->handedBack.load())
                << "poster " << event->poster << " seq " << event->seq << ": delivered "
                << event->deliveries.load() << ", handed back " << event->handedBack.load();
        }
    }
    // Nothing of it comes later: the queue moves on past a probe of the lowest priority.
    const uint64_t deliveredAfterFlush = handler->delivered.load();
    // The probe sorts behind everything else, so a due event of the flushed handler that was still
    // in the list would be delivered before it and change the count.
    ASSERT_EQ(ZOR_OK, bystander->post(makeEvent(1, INT32_MIN), true, 5));
    EXPECT_EQ(deliveredAfterFlush, handler->delivered.load());
    printf("flush race: %" PRIu64 " delivered, %" PRIu64 " handed back, %d drains\n",
           handler->delivered.load(), handedBack.load(), drainedOk.load());
    EXPECT_EQ(ZOR_OK, queue->stop());
}

// ---- the delivery in progress in dump() ---------------------------------------------

std::string lineStarting(const std::string& text, const std::string& prefix) {
    // The leading newline makes the prefix match only at the start of a line, and so never on the
    // first line of the text. In "a\ndelivering: none\nb" the match is at 1 and the next newline
    // at 18, which gives 18 - 1 - 1 = 16 characters. If the line is the last and has no newline,
    // the length becomes huge and substr() cuts it at the end.
    const size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) {
        return "";
    }
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST_F(EventLifecycleTest, DumpNamesTheDeliveryInProgressAndNoneWhenIdle) {
    EXPECT_EQ("delivering: none", lineStarting(queue->dump(), "delivering"));

    const uint64_t beforeBlockUs = OS::MonotonicTimeUs();
    ASSERT_TRUE(blocker->block());
    const uint64_t enteredUs = OS::MonotonicTimeUs();  // after the take
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(5, 3)));
    const uint64_t beforeDumpUs = OS::MonotonicTimeUs();
    const std::string text = queue->dump();
    const uint64_t afterDumpUs = OS::MonotonicTimeUs();

    const std::string line = lineStarting(text, "delivering");
    std::smatch forUs;
    ASSERT_TRUE(
        std::regex_match(line, forUs,
                         std::regex("delivering id=" + std::to_string(kBlockerId) +
                                    " priority=" + std::to_string(INT32_MAX) + " for (\\d+) us")))
        << text;
    // Taken before enteredUs, by a pass that began about when it was posted; read between
    // the dump's two clock reads.
    const uint64_t reportedUs = std::stoull(forUs[1]);
    // If the blocker had been entered at 500 us and the dump began at 800 us, the delivery must
    // have lasted at least 300 us. The upper bound runs from before the block to after the dump,
    // with a second added because the pass that took the event may have begun slightly earlier
    // than the post.
    EXPECT_GE(reportedUs, beforeDumpUs - enteredUs);
    EXPECT_LE(reportedUs, afterDumpUs - beforeBlockUs + 1000000);
    EXPECT_NE(std::string::npos, text.find("\n  id=5 priority=3 due ")) << text;  // pending

    blocker->release();
    ASSERT_EQ(ZOR_OK, mine->drain(10000));
    // Both handlers are drained, so no delivery of either can still be in progress when the next
    // dump is read.
    ASSERT_EQ(ZOR_OK, blocker->drain(10000));
    EXPECT_EQ("delivering: none", lineStarting(queue->dump(), "delivering"));
    ASSERT_EQ(ZOR_OK, queue->stop());
    EXPECT_EQ("delivering: none", lineStarting(queue->dump(), "delivering"));
}

// ---- postAt ----------------------------------------------------------------------------

// Records the monotonic time at which each event's onEvent began, by id.
class ClockedHandler : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        // Read before taking the lock, so that a wait for the mutex cannot make an early delivery
        // look late enough.
        const uint64_t nowUs = OS::MonotonicTimeUs();
        std::lock_guard<std::mutex> lock(mMutex);
        // Grows only, never shrinks: id 3 in an empty vector gives four slots, of which 0 to 2
        // stay at 0, the value that deliveredUs() also returns for an id it has not seen.
        mDeliveredUs.resize(std::max<size_t>(mDeliveredUs.size(), event->id + 1), 0);
        mDeliveredUs[event->id] = nowUs;
        return ZOR_OK;
    }
    uint64_t deliveredUs(uint32_t id) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return id < mDeliveredUs.size() ? mDeliveredUs[id] : 0;
    }

  private:
    mutable std::mutex mMutex;
    std::vector<uint64_t> mDeliveredUs;
};

TEST_F(EventLifecycleTest, PostAtIsNeverDeliveredBeforeItsDueMicrosecond) {
    auto clocked = std::make_shared<ClockedHandler>();
    ASSERT_EQ(ZOR_OK, clocked->attach(queue));
    // Several of these are not whole milliseconds, so a due time cut down to milliseconds would
    // show: 2500 us would be delivered up to 500 us early.
    const uint64_t offsetsUs[] = {1, 7, 50, 333, 1000, 2500, 10001, 40000};
    for (int round = 0; round < 3; ++round) {
        std::vector<uint64_t> dueUs;
        for (const uint64_t offsetUs : offsetsUs) {
            const auto id = static_cast<uint32_t>(dueUs.size() + 1);
            dueUs.push_back(OS::MonotonicTimeUs() + offsetUs);
            ASSERT_EQ(ZOR_OK, clocked->postAt(makeEvent(id), dueUs.back()));
        }
        ASSERT_EQ(ZOR_OK, clocked->drain(10000));
        for (size_t i = 0; i < dueUs.size(); ++i) {
            const auto id = static_cast<uint32_t>(i + 1);
            SCOPED_TRACE("round " + std::to_string(round) + ", due in " +
                         std::to_string(offsetsUs[i]) + " us");
            ASSERT_NE(0u, clocked->deliveredUs(id));
            // Only the lower bound is checked, since a loaded machine may deliver late. Ids repeat
            // in every round, and a time left over from the round before would lie before the new
            // due time and fail here.
            EXPECT_GE(clocked->deliveredUs(id), dueUs[i]);
        }
    }
}

TEST_F(EventLifecycleTest, PostAtATimePastIsDueAtOnceAndCountsItsResponseFromThePost) {
    queue->resetLatency();
    ASSERT_TRUE(blocker->block());
    const uint64_t postedUs = OS::MonotonicTimeUs();
    ASSERT_EQ(ZOR_OK, mine->postAt(makeEvent(1), postedUs + 3600000000u));  // an hour on
    ASSERT_EQ(ZOR_OK, mine->postAt(makeEvent(2), 1));                       // long past
    ASSERT_EQ(ZOR_OK, mine->postAt(makeEvent(3), postedUs - 1000));
    ASSERT_EQ(ZOR_OK, mine->postAsync(makeEvent(4)));
    blocker->release();
    // Waits for a count and does not drain, because a drain would also wait for the event that is
    // due in an hour.
    ASSERT_TRUE(mine->waitForCount(3));
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 4}), mine->ids());
    EXPECT_EQ(1u, queue->getPendingCount());
    // Counted from the post, a response of the event due "at 1 us" would be the
    // machine's uptime.
    EXPECT_LT(queue->getLatency().response.maxUs, postedUs / 2);
}

TEST_F(EventLifecycleTest, PostAtHonoursUniqueAndChecksItsArguments) {
    ASSERT_TRUE(blocker->block());
    const uint64_t laterUs = OS::MonotonicTimeUs() + 3600000000u;
    const auto first = makeEvent(7, 0, true);
    ASSERT_EQ(ZOR_OK, mine->postAt(first, laterUs));
    // A unique event is dropped if one with its id is already pending, even one due much later,
    // and the poster still gets ZOR_OK. The plain event below has the same id but is not unique,
    // so it is added.
    EXPECT_EQ(ZOR_OK, mine->postAt(makeEvent(7, 0, true), OS::MonotonicTimeUs()));  // dropped
    EXPECT_EQ(ZOR_OK, mine->postAsync(makeEvent(7, 0, true)));                      // dropped
    const auto plain = makeEvent(7);
    EXPECT_EQ(ZOR_OK, mine->postAt(plain, OS::MonotonicTimeUs()));
    EXPECT_EQ(2u, queue->getPendingCount());

    EXPECT_EQ(ZOR_BAD_VALUE, mine->postAt(nullptr, laterUs));
    auto loose = std::make_shared<RecordingHandler>();
    EXPECT_EQ(ZOR_CANNOT_DO, loose->postAt(makeEvent(1), laterUs));
    RecordingHandler onStack;
    ASSERT_EQ(ZOR_OK, onStack.attach(queue));
    EXPECT_EQ(ZOR_CANNOT_DO, onStack.postAt(makeEvent(1), laterUs));

    Events out;
    // The refused posts have left nothing behind, and `first` comes before `plain` by posting
    // order although it is due an hour later.
    EXPECT_EQ(2u, mine->takeAllEvents(out));
    EXPECT_EQ((Events{first, plain}), out);
}

}  // namespace
}  // namespace zoraudio::test
