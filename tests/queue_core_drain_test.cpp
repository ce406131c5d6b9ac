// The queue's core (event/core/QueueCore.h) keeping a drain's count exact: a drainer counts
// its handler's pending events and the delivery in progress, and every step that links
// one or ends one (the merge, a unique post, the loop's next pass or its leaving, a
// removal, a take, a timed withdrawal) moves the count, so that the drainer is woken at
// the first moment it reaches zero. The loop pays nothing for it while nobody drains,
// and one check per event and drainer while someone does, however deep the queue. A
// take grows the caller's storage without the lock, again when more came meanwhile.
//
// The core runs on the test's thread, one pass at a time, with a futex that returns at
// once (an idle pass does not block); the checks read the core under its lock.
#include "event/core/QueueCore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event/core/SystemQueueTraits.h"
#include "support/EventTestUtil.h"

namespace zoraudio::event {
namespace {

// Every comparison of a node's or a delivery's handler with a drainer's.
std::atomic<uint64_t> gHandlerChecks{0};

struct DrainTraits : SystemQueueTraits {
    static void futexWait(std::atomic<uint32_t>& /*word*/, uint32_t /*expected*/,
                          uint64_t /*timeoutUs*/) {}
    static void futexWake(std::atomic<uint32_t>& /*word*/) {}
    static LoopFrame*& loopFrame() {
        thread_local LoopFrame* frame = nullptr;
        return frame;
    }
    static bool sameHandler(const WeakHandler& a, const WeakHandler& b) {
        gHandlerChecks.fetch_add(1, std::memory_order_relaxed);
        return SystemQueueTraits::sameHandler(a, b);
    }
    static bool ofHandler(const Node& node, const WeakHandler& handler) {
        gHandlerChecks.fetch_add(1, std::memory_order_relaxed);
        return SystemQueueTraits::sameHandler(node.handler, handler);
    }
};
using Core = QueueCore<DrainTraits>;
using Drainer = Core::Drainer;

struct NoHooks {
    void passBegins(uint64_t /*nowUs*/) {}
    void takenLocked(const Core::Delivery& /*delivery*/) {}
    bool spinForPost(uint64_t /*waitUs*/) { return false; }
    void wokeUp() {}
    void beginRun(const Core::Delivery& /*delivery*/, const Event* /*event*/) {}
    void handlerReturned() {}
    void countRun(const Core::Delivery& /*delivery*/, bool /*ran*/) {}
};

constexpr uint64_t kNeverUs = UINT64_MAX / 2;  // a due time that no pass reaches

// A core, its loop's state on this thread and two handlers, a and b.
struct Rig {
    Rig() = default;
    ~Rig() { core.shutDown(&core); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // A post of `id` to `handler`, as EventQueue's: due at `dueTimeUs` (0: at once).
    void post(const std::shared_ptr<EventHandler>& handler, uint32_t id, uint64_t dueTimeUs = 0,
              bool unique = false, SyncWaiter* waiter = nullptr) {
        Node* const node = core.pool.allocate();
        ASSERT_NE(nullptr, node);
        node->dueTimeUs = dueTimeUs;
        node->unique = unique;
        node->sync = waiter != nullptr;
        node->waiter = waiter;
        core.publish(node, {test::makeEvent(id, 0, unique), handler});
    }
    // One pass of the loop, as runLoop() makes it: true when it took and delivered a node.
    bool pass() {
        Core::Delivery delivery;
        if (!core.takeDueNode(loop, delivery, hooks)) {
            return false;
        }
        core.deliver(loop, delivery, hooks);
        delivery.handler.reset();
        DrainTraits::drop(delivery.payload);
        return true;
    }
    size_t left(const Drainer& drainer) {
        platform::MutexLock lock(core.queueLock);
        return drainer.left;
    }
    bool drained(const Drainer& drainer) {
        platform::MutexLock lock(core.queueLock);
        return drainer.drained;
    }
    bool begin(Drainer& drainer) {
        platform::MutexLock lock(core.queueLock);
        return core.states.beginDrainLocked(drainer);
    }
    bool anyDrainer() {
        platform::MutexLock lock(core.queueLock);
        return core.states.firstDrainer() != nullptr;
    }
    // Removes the pending events of `handler` with `id`.
    size_t remove(const std::weak_ptr<EventHandler>& handler, uint32_t id) {
        return core.removePending(
            [&](const Node& node) {
                return SystemQueueTraits::sameHandler(node.handler, handler) &&
                       node.event->id == id;
            },
            [] { FAIL() << "out of memory"; });
    }

    Core core;
    Core::LoopState loop{&core};
    NoHooks hooks;
    std::shared_ptr<test::RecordingHandler> a = std::make_shared<test::RecordingHandler>();
    std::shared_ptr<test::RecordingHandler> b = std::make_shared<test::RecordingHandler>();
    std::weak_ptr<EventHandler> weakA = a;
    std::weak_ptr<EventHandler> weakB = b;
};

TEST(CoreDrainTest, EveryWayAnEventEndsCountsDownTheDrainerOfItsHandlerOnly) {
    enum class Way { kDelivered, kRemoved, kTaken, kWithdrawn };
    const struct {
        const char* name;
        Way way;
    } cases[] = {{"delivered", Way::kDelivered},
                 {"removed", Way::kRemoved},
                 {"taken", Way::kTaken},
                 {"withdrawn by its timed-out poster", Way::kWithdrawn}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        SyncWaiter waiter(true);
        rig.post(rig.a, 1, 0, false, c.way == Way::kWithdrawn ? &waiter : nullptr);
        rig.post(rig.a, 2, kNeverUs);
        rig.post(rig.b, 3);
        Drainer drainerA(rig.weakA);
        Drainer drainerB(rig.weakB);
        ASSERT_FALSE(rig.begin(drainerA));
        ASSERT_FALSE(rig.begin(drainerB));
        EXPECT_EQ(2u, rig.left(drainerA));
        EXPECT_EQ(1u, rig.left(drainerB));

        switch (c.way) {
            case Way::kDelivered:
                ASSERT_TRUE(rig.pass());  // takes and delivers 1: still in delivery
                EXPECT_EQ(2u, rig.left(drainerA));
                ASSERT_TRUE(rig.pass());  // ends it, takes 3
                break;
            case Way::kRemoved:
                EXPECT_EQ(1u, rig.remove(rig.weakA, 1));
                break;
            case Way::kTaken: {
                std::vector<uint32_t> ids;
                EXPECT_EQ(1u, rig.core.takePending(
                                  [&](const Node& node) { return node.event->id == 1; },
                                  [](size_t) { return true; },
                                  [&](DrainTraits::Payload& p) { ids.push_back(p.event->id); },
                                  [] { FAIL() << "out of memory"; }));
                EXPECT_EQ(std::vector<uint32_t>{1}, ids);
                break;
            }
            case Way::kWithdrawn:
                EXPECT_EQ(ZOR_TIMED_OUT, rig.core.withdrawTimedOut(waiter));
                break;
        }
        EXPECT_EQ(1u, rig.left(drainerA));
        EXPECT_FALSE(rig.drained(drainerA));
        EXPECT_EQ(1u, rig.left(drainerB));  // b's event: pending, or being delivered

        // The last of a's: drained, and unlinked; b's drainer still waits.
        EXPECT_EQ(1u, rig.remove(rig.weakA, 2));
        EXPECT_EQ(0u, rig.left(drainerA));
        EXPECT_TRUE(rig.drained(drainerA));
        EXPECT_FALSE(rig.drained(drainerB));
        {
            platform::MutexLock lock(rig.core.queueLock);
            EXPECT_EQ(&drainerB, rig.core.states.firstDrainer());
            EXPECT_EQ(nullptr, rig.core.states.firstDrainer()->next);
            EXPECT_TRUE(rig.core.states.endDrainLocked(drainerA));
            EXPECT_FALSE(rig.core.states.endDrainLocked(drainerB));
            EXPECT_EQ(nullptr, rig.core.states.firstDrainer());
        }
    }
}

TEST(CoreDrainTest, ArrivalsCountWhenMergedOrLinkedByAUniquePost) {
    Rig rig;
    rig.post(rig.a, 1, kNeverUs);
    Drainer drainer(rig.weakA);
    ASSERT_FALSE(rig.begin(drainer));
    EXPECT_EQ(1u, rig.left(drainer));

    rig.post(rig.a, 2, kNeverUs);  // in the inbox: counted when merged
    EXPECT_EQ(1u, rig.left(drainer));
    {
        platform::MutexLock lock(rig.core.queueLock);
        EXPECT_TRUE(rig.core.states.mergeInboxLocked());
    }
    EXPECT_EQ(2u, rig.left(drainer));
    rig.post(rig.a, 3, kNeverUs, true);  // linked by the post itself
    EXPECT_EQ(3u, rig.left(drainer));
    rig.post(rig.a, 3, kNeverUs, true);  // a duplicate, dropped
    rig.post(rig.b, 4, kNeverUs);
    {
        platform::MutexLock lock(rig.core.queueLock);
        rig.core.states.mergeInboxLocked();
    }
    EXPECT_EQ(3u, rig.left(drainer));
}

TEST(CoreDrainTest, DeliveryInProgressCountsUntilTheNextPassWhichMergesFirst) {
    Rig rig;
    rig.post(rig.a, 7);
    Core::Delivery delivery;
    ASSERT_TRUE(rig.core.takeDueNode(rig.loop, delivery, rig.hooks));
    {
        platform::MutexLock lock(rig.core.queueLock);
        EXPECT_TRUE(rig.core.states.inDeliveryLocked().active);
        EXPECT_TRUE(rig.core.states.inDeliveryLocked().hasEvent);
        EXPECT_EQ(7u, rig.core.states.inDeliveryLocked().eventId);
        EXPECT_EQ(delivery.takenUs, rig.core.states.inDeliveryLocked().takenUs);
    }
    // Registered while it is delivered: nothing of a is pending, yet it counts.
    Drainer drainer(rig.weakA);
    ASSERT_FALSE(rig.begin(drainer));
    EXPECT_EQ(1u, rig.left(drainer));
    Drainer drainerB(rig.weakB);
    EXPECT_TRUE(rig.begin(drainerB));  // the delivery is not b's

    rig.core.deliver(rig.loop, delivery, rig.hooks);
    delivery.handler.reset();
    DrainTraits::drop(delivery.payload);
    EXPECT_EQ(1u, rig.left(drainer));  // onEvent returned; the pass has not come yet

    // What the delivery posted to its handler is merged before the delivery ends: the
    // count never passes through zero.
    rig.post(rig.a, 8);
    ASSERT_TRUE(rig.pass());
    EXPECT_FALSE(rig.drained(drainer));
    EXPECT_EQ(1u, rig.left(drainer));
    EXPECT_FALSE(rig.pass());  // ends 8's delivery, and idles
    EXPECT_TRUE(rig.drained(drainer));
    EXPECT_FALSE(rig.anyDrainer());
    {
        platform::MutexLock lock(rig.core.queueLock);
        EXPECT_FALSE(rig.core.states.inDeliveryLocked().active);
    }
    EXPECT_EQ((std::vector<uint32_t>{7, 8}), rig.a->ids());
}

TEST(CoreDrainTest, LeavingTheLoopEndsTheDeliveryInProgress) {
    Rig rig;
    Core& core = rig.core;
    auto stopper = std::make_shared<test::RecordingHandler>([&](auto&, auto&) {
        platform::MutexLock lock(core.queueLock);
        core.stopRequested.store(true, std::memory_order_release);
    });
    const std::weak_ptr<EventHandler> weakStopper = stopper;
    rig.post(stopper, 1);
    Drainer drainer(weakStopper);
    ASSERT_FALSE(rig.begin(drainer));
    core.runLoop(rig.loop, rig.hooks);  // one delivery, then the stop
    EXPECT_EQ(1u, stopper->count());
    EXPECT_TRUE(rig.drained(drainer));
    platform::MutexLock lock(core.queueLock);
    EXPECT_FALSE(core.states.inDeliveryLocked().active);
}

TEST(CoreDrainTest, WaitingDrainIsWokenByTheStepThatEndsTheLastEvent) {
    enum class Way { kDelivered, kRemoved, kTaken };
    for (const Way way : {Way::kDelivered, Way::kRemoved, Way::kTaken}) {
        SCOPED_TRACE(static_cast<int>(way));
        Rig rig;
        rig.post(rig.a, 1);
        std::atomic<int> result{-1};
        std::thread waiting([&] { result = rig.core.waitDrained(rig.weakA, 30000000) ? 1 : 0; });
        ASSERT_TRUE(test::waitUntil([&] { return rig.anyDrainer(); }));
        EXPECT_EQ(-1, result.load());
        switch (way) {
            case Way::kDelivered:
                ASSERT_TRUE(rig.pass());
                EXPECT_FALSE(rig.pass());  // the next pass ends the delivery
                break;
            case Way::kRemoved:
                EXPECT_EQ(1u, rig.remove(rig.weakA, 1));
                break;
            case Way::kTaken:
                EXPECT_EQ(1u, rig.core.takePending([](const Node&) { return true; },
                                                   [](size_t) { return true; },
                                                   [](DrainTraits::Payload&) {}, [] {}));
                break;
        }
        waiting.join();
        EXPECT_EQ(1, result.load());
        EXPECT_FALSE(rig.anyDrainer());
    }
}

TEST(CoreDrainTest, DrainWhoseTimeRunsOutUnlinksItself) {
    Rig rig;
    rig.post(rig.a, 1, kNeverUs);
    rig.post(rig.b, 2, kNeverUs);
    Drainer drainerB(rig.weakB);
    ASSERT_FALSE(rig.begin(drainerB));
    EXPECT_FALSE(rig.core.waitDrained(rig.weakA, 1000));
    {
        platform::MutexLock lock(rig.core.queueLock);
        EXPECT_EQ(&drainerB, rig.core.states.firstDrainer());
        EXPECT_EQ(nullptr, drainerB.next);
    }
    // Counting goes on for the one left.
    EXPECT_EQ(1u, rig.remove(rig.weakB, 2));
    EXPECT_TRUE(rig.drained(drainerB));
    EXPECT_FALSE(rig.anyDrainer());
}

TEST(CoreDrainTest, LoopPaysNothingWithoutADrainerAndOneCheckPerEventWithOne) {
    constexpr uint32_t kDepth = 10000;
    for (const bool draining : {false, true}) {
        SCOPED_TRACE(draining ? "a drainer" : "no drainer");
        Rig rig;
        for (uint32_t i = 0; i < kDepth; ++i) {
            rig.post(rig.a, i);
        }
        Drainer drainer(rig.weakA);
        if (draining) {
            ASSERT_FALSE(rig.begin(drainer));  // walks the list once
            EXPECT_EQ(kDepth, rig.left(drainer));
        }
        gHandlerChecks = 0;
        // Posted while the drainer waits: one check each as they are merged.
        for (uint32_t i = 0; i < kDepth; ++i) {
            rig.post(rig.a, kDepth + i);
        }
        uint32_t delivered = 0;
        while (rig.pass()) {
            ++delivered;
        }
        EXPECT_EQ(2 * kDepth, delivered);
        // One check per arrival and one per delivery's end; a walk of the list per
        // delivery would make some 10^8.
        if (draining) {
            EXPECT_LE(gHandlerChecks.load(), 3u * kDepth);
        } else {
            EXPECT_EQ(0u, gHandlerChecks.load());
        }
        EXPECT_EQ(draining, rig.drained(drainer));
    }
}

// ---- take: room made without the lock --------------------------------------------

TEST(CoreTakeTest, TakeMakesRoomAgainWhenMoreCameMeanwhile) {
    Rig rig;
    rig.post(rig.a, 1);
    rig.post(rig.b, 2);
    rig.post(rig.a, 3, kNeverUs);
    std::vector<size_t> asked;
    std::vector<uint32_t> ids;
    const size_t taken = rig.core.takePending(
        [&](const Node& node) { return SystemQueueTraits::sameHandler(node.handler, rig.weakA); },
        [&](size_t count) {
            asked.push_back(count);
            if (asked.size() == 1) {
                // While the lock is free, more of a's arrive: more than the room made.
                for (uint32_t id = 4; id <= 7; ++id) {
                    rig.post(rig.a, id);
                }
            }
            return true;
        },
        [&](DrainTraits::Payload& payload) { ids.push_back(payload.event->id); },
        [] { FAIL() << "out of memory"; });
    EXPECT_EQ(6u, taken);
    EXPECT_EQ((std::vector<size_t>{2, 6}), asked);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 4, 5, 6, 7}), ids);
    platform::MutexLock lock(rig.core.queueLock);
    EXPECT_EQ(1u, rig.core.states.pendingList().size());  // b's
}

TEST(CoreTakeTest, TakeWithoutRoomTakesNothing) {
    // Refused at once, or once more came meanwhile.
    for (const size_t refusedAt : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(refusedAt);
        Rig rig;
        SyncWaiter waiter(false);
        rig.post(rig.a, 1, 0, false, &waiter);
        rig.post(rig.a, 2, kNeverUs);
        size_t asked = 0;
        int refusals = 0;
        bool handed = false;
        const size_t taken = rig.core.takePending([](const Node&) { return true; },
                                                  [&](size_t) {
                                                      if (++asked == refusedAt) {
                                                          return false;
                                                      }
                                                      rig.post(rig.a, 3);
                                                      return true;
                                                  },
                                                  [&](DrainTraits::Payload&) { handed = true; },
                                                  [&] { ++refusals; });
        EXPECT_EQ(0u, taken);
        EXPECT_EQ(1, refusals);
        EXPECT_FALSE(handed);
        EXPECT_EQ(SyncWaiter::Phase::kPending, waiter.waitForUs(0));  // not released
        {
            platform::MutexLock lock(rig.core.queueLock);
            rig.core.states.mergeInboxLocked();
            EXPECT_EQ(refusedAt == 1 ? 2u : 3u, rig.core.states.pendingList().size());
        }
        EXPECT_EQ(1u, rig.remove(rig.weakA, 1));
        EXPECT_EQ(ZOR_CANCELED, waiter.wait());
    }
}

}  // namespace
}  // namespace zoraudio::event
