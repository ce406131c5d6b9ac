// Synchronous posts between queues: one that would close a cycle of queue threads
// waiting on each other is refused at once, logged with both names, and queues
// nothing; chains of waits that do not loop, and posts from threads that are no
// queue's, are admitted as before.
//
// A regression here would deadlock the queues' threads. Every test waits for its
// handlers with a generous guard time-out, and when it runs out takes the pending events
// out of every queue (which releases their stuck posters), so that it fails instead of
// hanging.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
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
constexpr const char* kCyclePrefix = "postEvent: synchronous post from ";
constexpr auto kGuard = 20s;

std::string refusal(const std::string& from, const std::string& to,
                    const std::string& through = "") {
    return kCyclePrefix + from + " to " + to + " refused: " + to + " waits on " + from + through;
}

// The forms of a synchronous post, to a handler `to` on its queue.
enum class SyncForm { kPostSyncAndWait, kPostSyncAndWaitFor, kPostWithSync, kQueuePostEvent };

const char* formName(SyncForm form) {
    switch (form) {
        case SyncForm::kPostSyncAndWait:
            return "postSyncAndWait";
        case SyncForm::kPostSyncAndWaitFor:
            return "postSyncAndWaitFor";
        case SyncForm::kPostWithSync:
            return "post(sync)";
        case SyncForm::kQueuePostEvent:
            return "EventQueue::postEvent(sync)";
    }
    return "?";
}

// Posts event `id` (with `done` already set when `done`).
ZORStatus postSync(SyncForm form, const std::shared_ptr<RecordingHandler>& to, uint32_t id,
                   bool done = false) {
    auto event = makeEvent(id);
    event->done = done;
    switch (form) {
        case SyncForm::kPostSyncAndWait:
            return to->postSyncAndWait(event);
        case SyncForm::kPostSyncAndWaitFor:
            // Far longer than the guard: a refusal must not be a time-out.
            return to->postSyncAndWaitFor(event, 600000);
        case SyncForm::kPostWithSync:
            return to->post(event, true, 0);
        case SyncForm::kQueuePostEvent:
            return to->attachedQueue()->postEvent(event, to, true, 0);
    }
    return ZOR_BAD_VALUE;
}

// Queues "<prefix>0".."<prefix>n-1", each with one recording handler whose hook the test
// sets before anything is posted: hooks[i] runs inside handler i's onEvent.
class CycleTest : public ::testing::Test {
  protected:
    using Hook = std::function<void(uint32_t id)>;

    void makeQueues(size_t n, const std::string& prefix = "Q") {
        hooks.resize(n);
        for (size_t i = 0; i < n; ++i) {
            auto queue = std::make_shared<EventQueue>(prefix + std::to_string(i));
            auto handler = std::make_shared<RecordingHandler>(
                [this, i](RecordingHandler&, const std::shared_ptr<Event>& event) {
                    if (hooks[i]) {
                        hooks[i](event->id);
                    }
                });
            ASSERT_EQ(ZOR_OK, handler->attach(queue));
            ASSERT_EQ(ZOR_OK, queue->start());
            queues.push_back(queue);
            handlers.push_back(handler);
        }
    }

    // Waits until `condition` holds. If it does not within the guard time, takes every
    // pending event out of every queue, which releases a deadlocked synchronous poster
    // with ZOR_CANCELED, then stops the queues, so that no hook runs on once the test has
    // returned, and answers false.
    bool settles(const std::function<bool()>& condition) {
        if (waitUntil(condition, kGuard)) {
            return true;
        }
        for (int round = 0; round < 100; ++round) {
            for (auto& handler : handlers) {
                handler->removeAllEvents();
            }
            if (waitUntil(condition, 100ms)) {
                break;
            }
        }
        for (auto& queue : queues) {
            queue->stop();
        }
        return false;
    }

    // Stops the queues, then lets them and their handlers go.
    void clearQueues() {
        for (auto& queue : queues) {
            queue->stop();
        }
        handlers.clear();
        queues.clear();
        hooks.clear();
    }

    // The hooks refer to the test's own state: the queues stop before it goes.
    void TearDown() override { clearQueues(); }

    LogCapture log;
    std::vector<Hook> hooks;
    std::vector<std::shared_ptr<EventQueue>> queues;
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
};

// ---- cycles -----------------------------------------------------------------

// A ring: handler i, on event 1, posts event 1 synchronously to handler i + 1 with
// `opening` (the first link) or postSyncAndWait; the last one closes the ring with
// `closing`, posting event 2 to handler 0.
struct RingCase {
    size_t size;
    SyncForm opening;
    SyncForm closing;
    std::string through;  // the queues between, as the refusal names them
};

TEST_F(CycleTest, RingOfSynchronousPostsIsRefusedWhereItWouldClose) {
    const RingCase cases[] = {
        {2, SyncForm::kPostSyncAndWait, SyncForm::kPostSyncAndWait, ""},
        {2, SyncForm::kPostSyncAndWait, SyncForm::kPostSyncAndWaitFor, ""},
        {2, SyncForm::kPostSyncAndWaitFor, SyncForm::kPostWithSync, ""},
        {2, SyncForm::kPostSyncAndWaitFor, SyncForm::kQueuePostEvent, ""},
        {3, SyncForm::kPostSyncAndWait, SyncForm::kPostSyncAndWait, " through R1"},
        {3, SyncForm::kPostSyncAndWaitFor, SyncForm::kPostSyncAndWaitFor, " through R1"},
        {4, SyncForm::kPostSyncAndWait, SyncForm::kQueuePostEvent, " through R1, R2"},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " queues, opened with " + formName(c.opening) +
                     ", closed with " + formName(c.closing));
        clearQueues();
        log.clear();
        makeQueues(c.size, "R");
        const size_t last = c.size - 1;
        std::vector<std::atomic<ZORStatus>> results(c.size);
        for (auto& result : results) {
            result = ZOR_BAD_VALUE;
        }
        std::atomic<size_t> pendingOnFirstAfterRefusal{SIZE_MAX};
        std::atomic<ZORStatus> reverseLater{ZOR_BAD_VALUE};
        for (size_t i = 0; i < c.size; ++i) {
            hooks[i] = [&, i](uint32_t id) {
                if (id == 1 && i < last) {
                    results[i] = postSync(i == 0 ? c.opening : SyncForm::kPostSyncAndWait,
                                          handlers[i + 1], 1);
                } else if (id == 1) {
                    results[i] = postSync(c.closing, handlers[0], 2);
                    pendingOnFirstAfterRefusal = queues[0]->getPendingCount();
                } else if (id == 3) {
                    // Once the ring has unwound, the closing direction is free again:
                    // no wait, admitted, completed or refused, left its record behind.
                    reverseLater = handlers[0]->postSyncAndWait(makeEvent(4));
                }
            };
        }
        ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(1)));
        ASSERT_TRUE(settles([&] { return handlers[0]->count() == 1; }));

        EXPECT_EQ(ZOR_FAILURE, results[last].load());
        for (size_t i = 0; i < last; ++i) {
            EXPECT_EQ(ZOR_OK, results[i].load()) << "link " << i;
        }
        // Refused before anything was queued: queue 0's thread, still waiting, would
        // have the event pending.
        EXPECT_EQ(0u, pendingOnFirstAfterRefusal.load());
        const std::string first = "R0";
        const std::string closer = "R" + std::to_string(last);
        EXPECT_EQ(1u, log.count(kTag, refusal(closer, first, c.through)));
        EXPECT_EQ(1u, log.countPrefix(kTag, kCyclePrefix));
        for (size_t i = 0; i < c.size; ++i) {
            EXPECT_EQ((std::vector<uint32_t>{1}), handlers[i]->ids()) << "handler " << i;
        }

        ASSERT_EQ(ZOR_OK, handlers[last]->postAsync(makeEvent(3)));
        ASSERT_TRUE(settles([&] { return handlers[last]->count() == 2; }));
        EXPECT_EQ(ZOR_OK, reverseLater.load());
        EXPECT_EQ((std::vector<uint32_t>{1, 4}), handlers[0]->ids());
    }
}

// The record of a timed wait stands for the whole wait, also once its time has run out
// while its event is being delivered, and goes when the poster returns, also when it
// timed out: the other direction is refused meanwhile and admitted afterwards.
TEST_F(CycleTest, TimedWaitIsRecordedUntilItReturns) {
    makeQueues(2);
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, blocker->attach(queues[1]));
    std::array<std::atomic<ZORStatus>, 6> results{};
    for (auto& result : results) {
        result = ZOR_BAD_VALUE;
    }
    std::atomic<uint64_t> timedPostUs{0};
    hooks[0] = [&](uint32_t id) {
        if (id == 1) {
            // Q1's thread is held: the event stays pending until the time runs out.
            results[0] = handlers[1]->postSyncAndWaitFor(makeEvent(10), 100);
        } else if (id == 3) {
            timedPostUs = OS::MonotonicTimeUs();
            results[2] = handlers[1]->postSyncAndWaitFor(makeEvent(13), 100);
        }
    };
    hooks[1] = [&](uint32_t id) {
        if (id == 12) {
            results[1] = handlers[0]->postSyncAndWait(makeEvent(2));
        } else if (id == 13) {
            // Q0's time runs out while this delivery runs: Q0 still waits for it.
            waitUntil([&] { return OS::MonotonicTimeUs() > timedPostUs.load() + 300000; });
            results[3] = handlers[0]->postSyncAndWait(makeEvent(4));
        } else if (id == 14) {
            results[4] = handlers[0]->postSyncAndWait(makeEvent(5));
        }
    };

    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(1)));
    ASSERT_TRUE(settles([&] { return handlers[0]->count() == 1; }));
    blocker->release();
    EXPECT_EQ(ZOR_TIMED_OUT, results[0].load());

    ASSERT_EQ(ZOR_OK, handlers[1]->postAsync(makeEvent(12)));
    ASSERT_TRUE(settles([&] { return handlers[1]->count() == 1; }));
    EXPECT_EQ(ZOR_OK, results[1].load()) << "after a timed-out wait";

    ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(3)));
    ASSERT_TRUE(settles([&] { return handlers[0]->count() == 3; }));
    EXPECT_EQ(ZOR_OK, results[2].load());  // its delivery had begun
    EXPECT_EQ(ZOR_FAILURE, results[3].load()) << "while Q0 waits past its time";
    EXPECT_EQ(1u, log.count(kTag, refusal("Q1", "Q0")));

    ASSERT_EQ(ZOR_OK, handlers[1]->postAsync(makeEvent(14)));
    ASSERT_TRUE(settles([&] { return handlers[1]->count() == 3; }));
    EXPECT_EQ(ZOR_OK, results[4].load()) << "after a completed timed wait";
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 5}), handlers[0]->ids());
    EXPECT_EQ(1u, log.countPrefix(kTag, kCyclePrefix));
}

// Two queues' handlers, released together from a gate, each post synchronously to the
// other: a cycle started from both ends at once. At least one is refused, and every
// admitted one completes; many rounds, so that both orders, and the closest races,
// come up.
TEST_F(CycleTest, CycleStartedFromBothEndsAtOnceRefusesAtLeastOne) {
    constexpr uint32_t kRounds = 64;
    constexpr uint32_t kCrossId = 1000;
    makeQueues(2);
    std::array<Gate, kRounds> gates;
    std::array<std::array<std::atomic<ZORStatus>, 2>, kRounds> results{};
    std::atomic<uint32_t> entered{0};
    std::atomic<uint32_t> finished{0};
    for (size_t i = 0; i < 2; ++i) {
        hooks[i] = [&, i](uint32_t round) {
            if (round >= kCrossId) {
                return;  // the other's synchronous post
            }
            entered.fetch_add(1);
            gates[round].wait(kGuard);
            results[round][i] = handlers[1 - i]->postSyncAndWait(makeEvent(kCrossId + round));
            finished.fetch_add(1);
        };
    }

    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        results[round][0] = ZOR_BAD_VALUE;
        results[round][1] = ZOR_BAD_VALUE;
        ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(round)));
        ASSERT_EQ(ZOR_OK, handlers[1]->postAsync(makeEvent(round)));
        ASSERT_TRUE(waitUntil([&] { return entered.load() == 2 * (round + 1); }));
        gates[round].open();
        ASSERT_TRUE(settles([&] { return finished.load() == 2 * (round + 1); }));
    }
    // Both handlers have returned from every round; what was admitted has run.
    ASSERT_TRUE(
        settles([&] { return queues[0]->getPendingCount() + queues[1]->getPendingCount() == 0; }));
    size_t refused = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int refusedThisRound = 0;
        for (size_t i = 0; i < 2; ++i) {
            const ZORStatus status = results[round][i].load();
            if (status == ZOR_FAILURE) {
                ++refusedThisRound;
                continue;
            }
            EXPECT_EQ(ZOR_OK, status) << "queue " << i;
            const std::vector<uint32_t> ids = handlers[1 - i]->ids();
            EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), kCrossId + round))
                << "the admitted post of queue " << i << " ran";
        }
        EXPECT_GE(refusedThisRound, 1);
        refused += refusedThisRound;
    }
    EXPECT_EQ(refused, log.countPrefix(kTag, kCyclePrefix));
}

// The own-thread refusal is checked first and keeps its own message, also while the
// queue is waited on by another.
TEST_F(CycleTest, OwnThreadRefusalComesFirstWithItsOwnMessage) {
    makeQueues(2);
    std::atomic<ZORStatus> own{ZOR_BAD_VALUE};
    hooks[1] = [&](uint32_t id) {
        if (id == 1) {
            handlers[0]->postSyncAndWait(makeEvent(2));  // Q1 waits on Q0
        }
    };
    hooks[0] = [&](uint32_t id) {
        if (id == 2) {
            own = handlers[0]->postSyncAndWait(makeEvent(3));
        }
    };
    ASSERT_EQ(ZOR_OK, handlers[1]->postAsync(makeEvent(1)));
    ASSERT_TRUE(settles([&] { return handlers[1]->count() == 1; }));
    EXPECT_EQ(ZOR_FAILURE, own.load());
    EXPECT_EQ(1u, log.count(kTag, "postEvent: synchronous post on the own thread of Q0 refused!"));
    EXPECT_EQ(0u, log.countPrefix(kTag, kCyclePrefix));
    EXPECT_EQ((std::vector<uint32_t>{2}), handlers[0]->ids());
}

// A drain made on a queue's thread is a wait on the drained handler's queue: it closes
// a cycle as a synchronous post would, and is refused at once instead of waiting out its
// time; a drain that closes none waits and succeeds.
TEST_F(CycleTest, DrainOnAQueueThreadCountsAsAWait) {
    makeQueues(3);
    std::atomic<ZORStatus> closing{ZOR_BAD_VALUE};
    std::atomic<ZORStatus> open{ZOR_BAD_VALUE};
    hooks[0] = [&](uint32_t id) {
        if (id == 1) {
            handlers[1]->postSyncAndWait(makeEvent(2));  // Q0 waits on Q1
        }
    };
    hooks[1] = [&](uint32_t id) {
        if (id == 2) {
            // Handler 0's delivery is under way, so the drain would wait for Q0, which
            // waits for this very delivery.
            closing = handlers[0]->drain(600000);
            // Q2 waits on nobody: admitted, and drained once its delayed event has run.
            open = handlers[2]->drain(600000);
        }
    };
    ASSERT_EQ(ZOR_OK, handlers[2]->postAsyncDelayed(makeEvent(3), 20));
    ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(1)));
    ASSERT_TRUE(settles([&] { return handlers[0]->count() == 1 && handlers[1]->count() == 1; }));
    EXPECT_EQ(ZOR_FAILURE, closing.load());
    EXPECT_EQ(1u, log.count(kTag, "drain: wait from Q1 to Q0 refused: Q0 waits on Q1"));
    EXPECT_EQ(ZOR_OK, open.load());
    EXPECT_EQ((std::vector<uint32_t>{3}), handlers[2]->ids());
}

// ---- joins: stop() and destruction on another queue's thread ------------------

// Q0's handler stops Q1 while Q1's thread waits on Q0: the join would never end. The
// stop is refused at once with -1 and only asks Q1 to stop; Q1's wait is answered once
// Q0's handler has returned, Q1's thread ends after that pass, and a later stop() from
// another thread joins it.
TEST_F(CycleTest, StopOfAQueueThatWaitsOnTheStoppingThreadIsRefused) {
    makeQueues(2);
    std::atomic<ZORStatus> stopped{ZOR_BAD_VALUE};
    std::atomic<ZORStatus> posted{ZOR_BAD_VALUE};
    Gate holding;
    Gate release;
    hooks[0] = [&](uint32_t id) {
        if (id == 10) {
            holding.open();
            release.wait(kGuard);
            // Q1's synchronous post waits behind this delivery.
            waitUntil([&] { return queues[0]->getPendingCount() == 1; }, kGuard);
            stopped = queues[1]->stop();
        }
    };
    hooks[1] = [&](uint32_t id) {
        if (id == 1) {
            posted = handlers[0]->postSyncAndWait(makeEvent(2));
        }
    };
    ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(10)));
    ASSERT_TRUE(holding.wait());
    ASSERT_EQ(ZOR_OK, handlers[1]->postAsync(makeEvent(1)));
    release.open();
    ASSERT_TRUE(settles([&] { return handlers[1]->count() == 1; }));
    EXPECT_EQ(ZOR_FAILURE, stopped.load());
    EXPECT_EQ(ZOR_OK, posted.load());
    EXPECT_EQ(1u, log.count(kTag, "stop: join from Q0 to Q1 refused: Q1 waits on Q0"));
    EXPECT_EQ((std::vector<uint32_t>{10, 2}), handlers[0]->ids());
    // Asked to stop: the thread has ended its pass, nobody joined it yet.
    ASSERT_TRUE(waitUntil([&] { return queues[1]->getState() == EventQueue::STOPPING; }));
    EXPECT_EQ(ZOR_OK, handlers[1]->postAsync(makeEvent(3)));
    EXPECT_EQ(ZOR_OK, queues[1]->stop());
    EXPECT_EQ(EventQueue::STOPPED, queues[1]->getState());
    EXPECT_EQ(1u, queues[1]->getPendingCount());  // kept for the next start
}

// Q0's handler stops Q1 while Q1's handler runs; Q1's handler then waits on Q0, which
// joins it: that wait is refused at once, with the message of a cycle, whichever form
// it takes, and the stop completes.
TEST_F(CycleTest, WaitOnAThreadThatJoinsTheWaiterIsRefused) {
    struct Closing {
        const char* what;
        std::function<ZORStatus(const std::shared_ptr<RecordingHandler>& to)> wait;
        const char* refusal;
    };
    const Closing closings[] = {
        {"postSyncAndWait", [](auto& to) { return postSync(SyncForm::kPostSyncAndWait, to, 2); },
         "postEvent: synchronous post from Q1 to Q0 refused: Q0 waits on Q1"},
        {"postSyncAndWaitFor",
         [](auto& to) { return postSync(SyncForm::kPostSyncAndWaitFor, to, 2); },
         "postEvent: synchronous post from Q1 to Q0 refused: Q0 waits on Q1"},
        {"EventQueue::postEvent(sync)",
         [](auto& to) { return postSync(SyncForm::kQueuePostEvent, to, 2); },
         "postEvent: synchronous post from Q1 to Q0 refused: Q0 waits on Q1"},
        // Handler 0's delivery, the one that stops Q1, is under way.
        {"drain", [](auto& to) { return to->drain(600000); },
         "drain: wait from Q1 to Q0 refused: Q0 waits on Q1"},
    };
    for (const Closing& c : closings) {
        SCOPED_TRACE(c.what);
        clearQueues();
        log.clear();
        makeQueues(2);
        std::atomic<ZORStatus> stopped{ZOR_BAD_VALUE};
        std::atomic<ZORStatus> waited{ZOR_BAD_VALUE};
        Gate running;
        Gate mayWait;
        hooks[0] = [&](uint32_t id) {
            if (id == 5) {
                stopped = queues[1]->stop();
            }
        };
        hooks[1] = [&](uint32_t id) {
            if (id == 1) {
                running.open();
                mayWait.wait(kGuard);
                waited = c.wait(handlers[0]);
            }
        };
        ASSERT_EQ(ZOR_OK, handlers[1]->postAsync(makeEvent(1)));
        ASSERT_TRUE(running.wait());
        ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(5)));
        ASSERT_TRUE(waitUntil([&] { return queues[1]->getState() == EventQueue::STOPPING; }));
        mayWait.open();
        ASSERT_TRUE(settles([&] { return handlers[0]->count() == 1; }));
        EXPECT_EQ(ZOR_FAILURE, waited.load());
        EXPECT_EQ(ZOR_OK, stopped.load());
        EXPECT_EQ(1u, log.count(kTag, c.refusal));
        EXPECT_EQ(EventQueue::STOPPED, queues[1]->getState());
        EXPECT_EQ((std::vector<uint32_t>{5}), handlers[0]->ids());
    }
}

// Q0's handler lets the last reference to a running queue go while that queue's handler
// runs: the destruction joins its thread, a wait that is recorded as stop()'s is. The
// handler's synchronous post to Q0 is refused, and the destruction completes.
TEST_F(CycleTest, WaitOnAThreadThatDestroysTheWaitersQueueIsRefused) {
    makeQueues(1);
    std::atomic<ZORStatus> posted{ZOR_BAD_VALUE};
    std::atomic<bool> destroyed{false};
    Gate running;
    auto doomed = std::make_shared<RecordingHandler>([&](RecordingHandler&, auto& event) {
        if (event->id == 1) {
            running.open();
            // The destruction on Q0's thread has begun.
            waitUntil(
                [&] {
                    return log.count(kTag, "Event-thread found running. Force stopping it now..") ==
                           1;
                },
                kGuard);
            posted = postSync(SyncForm::kPostSyncAndWait, handlers[0], 2);
        }
    });
    {
        auto queue = std::make_shared<EventQueue>("Doomed");
        ASSERT_EQ(ZOR_OK, doomed->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
    }
    hooks[0] = [&](uint32_t id) {
        if (id == 7) {
            doomed->dropQueue();  // the last reference: destroyed here, on Q0's thread
            destroyed = true;
        }
    };
    ASSERT_EQ(ZOR_OK, doomed->postAsync(makeEvent(1)));
    ASSERT_TRUE(running.wait());
    ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(7)));
    ASSERT_TRUE(settles([&] { return destroyed.load(); }));
    EXPECT_EQ(ZOR_FAILURE, posted.load());
    EXPECT_EQ(1u, log.count(kTag,
                            "postEvent: synchronous post from Doomed to Q0 refused: Q0 waits on "
                            "Doomed"));
    EXPECT_EQ((std::vector<uint32_t>{7}), handlers[0]->ids());
}

// ---- waits that close no cycle ------------------------------------------------

// A synchronous post of an event already done waits for nothing, so it closes no cycle:
// made back to Q0 while Q0 waits on Q1, it is queued and delivered once Q0 is free, with
// nothing logged. The timed form refuses a done event as ever, and queues nothing.
TEST_F(CycleTest, SyncPostOfAnEventAlreadyDoneClosesNoCycle) {
    struct Case {
        SyncForm form;
        ZORStatus expected;
    };
    const Case cases[] = {
        {SyncForm::kPostSyncAndWait, ZOR_OK},
        {SyncForm::kPostWithSync, ZOR_OK},
        {SyncForm::kQueuePostEvent, ZOR_OK},
        {SyncForm::kPostSyncAndWaitFor, ZOR_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(formName(c.form));
        clearQueues();
        log.clear();
        makeQueues(2);
        std::atomic<ZORStatus> back{ZOR_WRONG_STATE};
        std::atomic<ZORStatus> forth{ZOR_WRONG_STATE};
        hooks[0] = [&](uint32_t id) {
            if (id == 1) {
                forth = handlers[1]->postSyncAndWait(makeEvent(10));  // Q0 waits on Q1
            }
        };
        hooks[1] = [&](uint32_t id) {
            if (id == 10) {
                back = postSync(c.form, handlers[0], 2, true);
            }
        };
        ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(1)));
        ASSERT_TRUE(settles([&] { return handlers[1]->count() == 1; }));
        // Whatever the post back queued comes before this.
        ASSERT_EQ(ZOR_OK, handlers[0]->postSyncAndWait(makeEvent(3)));
        EXPECT_EQ(ZOR_OK, forth.load());
        EXPECT_EQ(c.expected, back.load());
        const std::vector<uint32_t> delivered =
            c.expected == ZOR_OK ? std::vector<uint32_t>{1, 2, 3} : std::vector<uint32_t>{1, 3};
        EXPECT_EQ(delivered, handlers[0]->ids());
        EXPECT_EQ(0u, log.countPrefix(kTag, kCyclePrefix));
    }
}

// A chain Q0 -> Q1 -> Q2 -> Q3 of synchronous posts, each made while the ones before
// it wait, with a fan-in on the way: Q4 waits on Q1 too while Q1 waits on Q2. And a
// queue may wait on one that itself waits: Q5 posts to Q0 while Q0 waits along the chain.
TEST_F(CycleTest, ChainsOfWaitsThatDoNotLoopAreAdmitted) {
    makeQueues(6);
    std::array<std::atomic<ZORStatus>, 6> results{};
    for (auto& result : results) {
        result = ZOR_BAD_VALUE;
    }
    Gate q1Delivers;
    Gate q3Delivers;
    hooks[0] = [&](uint32_t id) {
        if (id == 1) {
            results[0] = handlers[1]->postSyncAndWait(makeEvent(1));
        }
    };
    hooks[1] = [&](uint32_t id) {
        if (id == 1) {
            q1Delivers.open();
            // Q4's post has come in: Q0 and Q4 both wait on Q1.
            waitUntil([&] { return queues[1]->getPendingCount() == 1; }, kGuard);
            results[1] = handlers[2]->postSyncAndWait(makeEvent(1));
        }
    };
    hooks[2] = [&](uint32_t id) {
        if (id == 1) {
            results[2] = handlers[3]->post(makeEvent(1), true, 0);
        }
    };
    hooks[3] = [&](uint32_t id) {
        if (id == 1) {
            q3Delivers.open();
            // Q5's post has come in while the whole chain waits.
            waitUntil([&] { return queues[0]->getPendingCount() == 1; }, kGuard);
        }
    };
    hooks[4] = [&](uint32_t id) {
        if (id == 1) {
            results[4] = handlers[1]->postSyncAndWaitFor(makeEvent(4), 600000);
        }
    };
    hooks[5] = [&](uint32_t id) {
        if (id == 1) {
            results[5] = handlers[0]->postSyncAndWait(makeEvent(5));
        }
    };

    ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(1)));
    ASSERT_TRUE(q1Delivers.wait());
    ASSERT_EQ(ZOR_OK, handlers[4]->postAsync(makeEvent(1)));
    ASSERT_TRUE(q3Delivers.wait());
    ASSERT_EQ(ZOR_OK, handlers[5]->postAsync(makeEvent(1)));
    ASSERT_TRUE(settles([&] {
        return handlers[0]->count() == 2 && handlers[4]->count() == 1 && handlers[5]->count() == 1;
    }));
    for (size_t i : std::array<size_t, 5>{0, 1, 2, 4, 5}) {
        EXPECT_EQ(ZOR_OK, results[i].load()) << "queue " << i;
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 5}), handlers[0]->ids());
    EXPECT_EQ((std::vector<uint32_t>{1, 4}), handlers[1]->ids());
    EXPECT_EQ(0u, log.countPrefix(kTag, kCyclePrefix));
}

// A thread that is no queue's may wait on any queue, also on one whose thread waits on
// another queue meanwhile: nothing can wait on that thread.
TEST_F(CycleTest, PlainThreadWaitsOnABusyQueue) {
    makeQueues(2);
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, blocker->attach(queues[1]));
    std::atomic<ZORStatus> queueWait{ZOR_BAD_VALUE};
    hooks[0] = [&](uint32_t id) {
        if (id == 1) {
            queueWait = handlers[1]->postSyncAndWait(makeEvent(10));
        }
    };
    ASSERT_TRUE(blocker->block());
    ASSERT_EQ(ZOR_OK, handlers[0]->postAsync(makeEvent(1)));
    ASSERT_TRUE(waitUntil([&] { return queues[1]->getPendingCount() == 1; }));  // Q0 waits

    std::atomic<ZORStatus> plainToQ0{ZOR_BAD_VALUE};
    std::atomic<ZORStatus> plainToQ1{ZOR_BAD_VALUE};
    std::thread plain([&] { plainToQ0 = handlers[0]->postSyncAndWait(makeEvent(2)); });
    std::thread other([&] { plainToQ1 = handlers[1]->postSyncAndWaitFor(makeEvent(11), 600000); });
    ASSERT_TRUE(waitUntil(
        [&] { return queues[0]->getPendingCount() == 1 && queues[1]->getPendingCount() == 2; }));
    blocker->release();
    const bool done = settles([&] { return handlers[0]->count() == 2; });
    plain.join();
    other.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(ZOR_OK, queueWait.load());
    EXPECT_EQ(ZOR_OK, plainToQ0.load());
    EXPECT_EQ(ZOR_OK, plainToQ1.load());
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), handlers[0]->ids());
    EXPECT_EQ(0u, log.countPrefix(kTag, kCyclePrefix));
}

}  // namespace
}  // namespace zoraudio::test
