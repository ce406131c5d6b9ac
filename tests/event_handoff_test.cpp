// The hand-off between posting threads and the dispatch loop: posts merged in
// posting order while the loop runs, unique posts that see events not yet merged,
// stops racing posts, and stops that end promptly whenever they come.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

// An event that says which poster sent it and which of its posts it was.
struct TaggedEvent : Event {
    uint32_t poster = 0;
    uint32_t sequence = 0;
};

class TaggedRecorder : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        auto* tagged = static_cast<TaggedEvent*>(event.get());
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.emplace_back(tagged->poster, tagged->sequence);
        return ZOR_OK;
    }
    std::vector<std::pair<uint32_t, uint32_t>> seen() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen.size();
    }

  private:
    mutable std::mutex mMutex;
    std::vector<std::pair<uint32_t, uint32_t>> mSeen;
};

std::shared_ptr<TaggedEvent> tagged(uint32_t poster, uint32_t sequence, uint32_t id = 0) {
    auto event = std::make_shared<TaggedEvent>();
    event->id = id;
    event->poster = poster;
    event->sequence = sequence;
    return event;
}

// Each poster's events arrive at most once and in its posting order, and poster p's
// count is expectedPerPoster[p].
void expectPostingOrder(const std::vector<std::pair<uint32_t, uint32_t>>& seen, uint32_t posters,
                        const std::vector<uint32_t>& expectedPerPoster) {
    std::vector<int64_t> last(posters, -1);
    std::vector<uint32_t> count(posters, 0);
    for (const auto& [poster, sequence] : seen) {
        ASSERT_LT(poster, posters);
        ASSERT_GT(static_cast<int64_t>(sequence), last[poster]) << "poster " << poster;
        last[poster] = sequence;
        ++count[poster];
    }
    EXPECT_EQ(expectedPerPoster, count);
}

TEST(EventHandoffTest, ConcurrentPostersAreDeliveredInTheirPostingOrderWhileTheLoopRuns) {
    constexpr uint32_t kPosters = 4;
    constexpr uint32_t kPerPoster = 5000;
    auto queue = std::make_shared<EventQueue>("Handoff");
    auto recorder = std::make_shared<TaggedRecorder>();
    ASSERT_EQ(ZOR_OK, recorder->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());

    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (uint32_t p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (uint32_t i = 0; i < kPerPoster; ++i) {
                // Now and then a synchronous post, which waits for all before it.
                const bool sync = i % 1000 == 999;
                ASSERT_EQ(ZOR_OK, recorder->post(tagged(p, i), sync, 0));
            }
        });
    }
    go = true;
    for (auto& t : posters) {
        t.join();
    }
    ASSERT_TRUE(waitUntil([&] { return recorder->count() == kPosters * kPerPoster; }));
    expectPostingOrder(recorder->seen(), kPosters, std::vector<uint32_t>(kPosters, kPerPoster));
    EXPECT_EQ(uint64_t{kPosters} * kPerPoster, queue->getStats().eventsPosted);
    EXPECT_EQ(ZOR_OK, queue->stop());
}

// A unique post must see plain posts of the same id that still wait to be merged.
// With the loop held on a gate, every plain post stays pending, so at most the
// unique posts made before the first plain one get through: exactly one if the
// unique poster came first, none otherwise.
TEST(EventHandoffTest, UniquePostsRacingPlainPostsOfTheSameIdAreDroppedWhileOneIsPending) {
    constexpr uint32_t kPlain = 2000;
    constexpr uint32_t kUnique = 2000;
    for (int round = 0; round < 5; ++round) {
        auto queue = std::make_shared<EventQueue>("UniqueRace");
        auto blocker = std::make_shared<BlockingHandler>();
        auto recorder = std::make_shared<TaggedRecorder>();
        ASSERT_EQ(ZOR_OK, blocker->attach(queue));
        ASSERT_EQ(ZOR_OK, recorder->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
        ASSERT_TRUE(blocker->block());

        std::atomic<bool> go{false};
        std::thread plain([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (uint32_t i = 0; i < kPlain; ++i) {
                ASSERT_EQ(ZOR_OK, recorder->postAsync(tagged(0, i, 7)));
            }
        });
        std::thread unique([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (uint32_t i = 0; i < kUnique; ++i) {
                auto event = tagged(1, i, 7);
                event->unique = true;
                ASSERT_EQ(ZOR_OK, recorder->postAsync(event));
            }
        });
        go = true;
        plain.join();
        unique.join();
        EXPECT_EQ(uint64_t{kPlain + kUnique + 1}, queue->getStats().eventsPosted);  // and the block
        blocker->release();
        ASSERT_TRUE(waitUntil([&] { return recorder->count() >= kPlain; }));
        ASSERT_EQ(ZOR_OK, queue->stop());  // whatever was queued has been delivered by now

        const auto seen = recorder->seen();
        const auto uniques =
            std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == 1; });
        ASSERT_LE(uniques, 1) << "a unique post was queued while its id was pending";
        if (uniques == 1) {
            EXPECT_EQ(1u, seen.front().first) << "the unique post that got through came first";
        }
        expectPostingOrder(seen, 2, {kPlain, static_cast<uint32_t>(uniques)});
    }
}

// A unique post goes straight into the pending list; it must still wake a loop that
// sleeps, not leave it to its one-second wait.
TEST(EventHandoffTest, UniquePostWakesASleepingLoop) {
    auto queue = std::make_shared<EventQueue>("UniqueWake");
    auto recorder = std::make_shared<RecordingHandler>();
    ASSERT_EQ(ZOR_OK, recorder->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (uint32_t round = 1; round <= 5; ++round) {
        // Idle for a while, so that the loop has gone to sleep (pacing, not a wait).
        std::this_thread::sleep_for(20ms);
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent(round, 0, true)));
        ASSERT_TRUE(recorder->waitForCount(round));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    }
    EXPECT_LT(slowest, 500ms);
    EXPECT_EQ(ZOR_OK, queue->stop());
}

// Posters go on while the queue is stopped and started again and again: no event
// is lost or delivered twice, and each poster's events keep their order.
TEST(EventHandoffTest, StopsAndStartsRacingPostsLoseNothing) {
    constexpr uint32_t kPosters = 3;
    constexpr uint32_t kPerPoster = 4000;
    auto queue = std::make_shared<EventQueue>("StopRace");
    auto recorder = std::make_shared<TaggedRecorder>();
    ASSERT_EQ(ZOR_OK, recorder->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());

    // The posters post half, then wait until the queue has been stopped and started
    // twice since, so that stops and starts race posts whatever the scheduler does.
    std::atomic<uint32_t> finished{0};
    std::atomic<int> cycles{0};
    std::vector<std::thread> posters;
    for (uint32_t p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerPoster; ++i) {
                if (i == kPerPoster / 2) {
                    const int seen = cycles.load();
                    EXPECT_TRUE(waitUntil([&] { return cycles.load() >= seen + 2; }));
                }
                ASSERT_EQ(ZOR_OK, recorder->postAsync(tagged(p, i)));
            }
            finished.fetch_add(1);
        });
    }
    while (finished.load() < kPosters) {
        ASSERT_EQ(ZOR_OK, queue->stop());
        ASSERT_EQ(EventQueue::STOPPED, queue->getState());
        ASSERT_EQ(ZOR_OK, queue->start());
        cycles.fetch_add(1);
    }
    for (auto& t : posters) {
        t.join();
    }
    ASSERT_TRUE(waitUntil([&] { return recorder->count() == kPosters * kPerPoster; }));
    expectPostingOrder(recorder->seen(), kPosters, std::vector<uint32_t>(kPosters, kPerPoster));
    EXPECT_GE(cycles.load(), 2);
    EXPECT_EQ(ZOR_OK, queue->stop());
}

// A stop that lands just as a delivery ends, when the loop is on its way to sleep,
// must not wait out the loop's one-second wait.
TEST(EventHandoffTest, StopRightAfterADeliveryEndsPromptly) {
    constexpr int kCycles = 1000;
    auto queue = std::make_shared<EventQueue>("PromptStop");
    std::atomic<int> delivered{0};
    auto handler =
        std::make_shared<RecordingHandler>([&](auto&, auto&) { delivered.fetch_add(1); });
    ASSERT_EQ(ZOR_OK, handler->attach(queue));
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(ZOR_OK, queue->start());
        ASSERT_EQ(ZOR_OK, handler->postAsync(makeEvent(1)));
        while (delivered.load() <= i) {
            std::this_thread::yield();  // stop as close to the end of onEvent as we can
        }
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(ZOR_OK, queue->stop());
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    }
    EXPECT_LT(slowest, 200ms);
}

}  // namespace
}  // namespace zoraudio::test
