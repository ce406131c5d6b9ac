// The event queue under load: many posting threads mixing asynchronous, delayed,
// unique and synchronous posts at random priorities over several queues, while
// handlers die with events pending, pending events are removed, timed synchronous
// posts run out of time, synchronous posts have their answers deferred and answered or
// dropped by another thread at random times, queues are stopped and restarted, and
// queues lose their last reference on their own thread. It checks invariants, not
// timings.
// ZORAUDIO_STRESS_SECONDS sets the length of a run (default 2 s), made of rounds of
// at most 2 s on fresh queues.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

std::chrono::milliseconds runLength() {
    const char* text = getenv("ZORAUDIO_STRESS_SECONDS");
    const double seconds = text != nullptr ? atof(text) : 2.0;
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

enum class Kind { Async, Delayed, Unique, Sync, TimedSync, Removable, Deferred, TimedDeferred };

// The status that the answerer gives the deferred answer of event `id`.
ZORStatus answerFor(uint32_t id) {
    return static_cast<ZORStatus>(1000 + id % 7);
}

// Ids from here on are the ones the remover takes back.
constexpr uint32_t kRemovableIds = 0x70000000;

struct StressEvent : Event {
    Kind kind = Kind::Async;
    ZORStatus result = ZOR_OK;  // of a synchronous post
    std::atomic<int> deliveries{0};
    std::atomic<bool> handlerGone{false};  // its handler died before the end of the run
    // A deferred answer: ZOR_OK when answer() answered, 95 when it found nobody waiting;
    // `dropped` when the answerer dropped the reply instead.
    std::atomic<ZORStatus> answerResult{ZOR_FAILURE};
    std::atomic<bool> dropped{false};
};

// The deferred replies that handlers made, for the answerer to answer or drop.
struct ReplyPool {
    std::mutex mutex;
    std::vector<std::pair<SyncReply, std::shared_ptr<StressEvent>>> replies;  // by mutex

    void add(SyncReply reply, std::shared_ptr<StressEvent> event) {
        std::lock_guard<std::mutex> lock(mutex);
        replies.emplace_back(std::move(reply), std::move(event));
    }
    // Answers (or, one in four, drops) a random one; false when there is none.
    bool settleOne(std::mt19937& rng) {
        std::pair<SyncReply, std::shared_ptr<StressEvent>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (replies.empty()) {
                return false;
            }
            const size_t i = rng() % replies.size();
            taken = std::move(replies[i]);
            replies[i] = std::move(replies.back());
            replies.pop_back();
        }
        StressEvent& event = *taken.second;
        if (rng() % 4 == 0) {
            event.dropped = true;
            taken.first = SyncReply();
        } else {
            event.answerResult = taken.first.answer(answerFor(event.id));
        }
        return true;
    }
};
ReplyPool gReplies;

class CountingHandler : public EventHandler {
  public:
    ~CountingHandler() override {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& event : mPosted) {
            if (event->deliveries.load() == 0) {
                event->handlerGone = true;
            }
        }
    }
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        auto* e = static_cast<StressEvent*>(event.get());
        const int previous = e->deliveries.fetch_add(1);
        EXPECT_EQ(0, previous) << "event " << e->id << " delivered twice";
        if (e->kind == Kind::Deferred || e->kind == Kind::TimedDeferred) {
            SyncReply reply = deferReply(event);
            EXPECT_TRUE(reply.waiting());
            gReplies.add(std::move(reply), std::static_pointer_cast<StressEvent>(event));
        }
        return ZOR_OK;
    }
    // Remembered so that the handler can mark what it never received.
    void remember(const std::shared_ptr<StressEvent>& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPosted.push_back(event);
    }

  private:
    std::mutex mMutex;
    std::vector<std::shared_ptr<StressEvent>> mPosted;
};

struct QueueSlot {
    std::shared_ptr<EventQueue> queue;
    std::mutex handlersMutex;
    std::vector<std::shared_ptr<CountingHandler>> handlers;  // guarded by handlersMutex
    std::atomic<uint64_t> posts{0};                          // post() calls that reached it

    std::shared_ptr<CountingHandler> pick(std::mt19937& rng) {
        std::lock_guard<std::mutex> lock(handlersMutex);
        return handlers[rng() % handlers.size()];
    }
    void replace(size_t index) {
        auto fresh = std::make_shared<CountingHandler>();
        EXPECT_EQ(ZOR_OK, fresh->attach(queue));
        std::shared_ptr<CountingHandler> old;
        {
            std::lock_guard<std::mutex> lock(handlersMutex);
            old = std::exchange(handlers[index], fresh);
        }
        // `old` dies here or when its last poster lets go, events possibly pending.
    }
};

// What a poster of a deferred answer got agrees with what was done with its reply.
void checkDeferred(const StressEvent& event, int deliveries) {
    const ZORStatus result = event.result;
    if (deliveries == 0) {
        // Never delivered: its handler gone (postSyncAndWait: 0 with `done`; the timed
        // form: 125), or taken back by the timed poster.
        if (event.kind == Kind::Deferred) {
            EXPECT_EQ(ZOR_OK, result);
            EXPECT_TRUE(event.done);
            EXPECT_TRUE(event.handlerGone.load());
        } else {
            EXPECT_TRUE(result == ZOR_TIMED_OUT || result == ZOR_CANCELED) << result;
            EXPECT_FALSE(event.done);
        }
        return;
    }
    if (result == answerFor(event.id)) {
        EXPECT_EQ(ZOR_OK, event.answerResult.load());
        EXPECT_TRUE(event.done);
    } else if (result == ZOR_IN_PROGRESS) {
        EXPECT_EQ(Kind::TimedDeferred, event.kind);
        EXPECT_TRUE(event.dropped.load() || event.answerResult.load() == ZOR_CANNOT_DO)
            << event.answerResult.load();
        EXPECT_FALSE(event.done);
    } else {
        EXPECT_EQ(ZOR_CANCELED, result) << "event " << event.id;
        EXPECT_TRUE(event.dropped.load());
        EXPECT_FALSE(event.done);
    }
}

// One round of the mixed load on fresh queues, `length` long, then drained and
// checked. Every event of the round is kept until the check, so a long run is made of
// rounds of a few seconds each.
void stressRound(std::chrono::milliseconds length) {
    constexpr int kQueues = 3;
    constexpr int kHandlersPerQueue = 4;
    constexpr int kPosters = 6;

    std::vector<std::unique_ptr<QueueSlot>> slots;
    for (int q = 0; q < kQueues; ++q) {
        auto slot = std::make_unique<QueueSlot>();
        slot->queue = std::make_shared<EventQueue>("Stress" + std::to_string(q));
        for (int h = 0; h < kHandlersPerQueue; ++h) {
            slot->handlers.push_back(std::make_shared<CountingHandler>());
            ASSERT_EQ(ZOR_OK, slot->handlers.back()->attach(slot->queue));
        }
        ASSERT_EQ(ZOR_OK, slot->queue->start());
        slots.push_back(std::move(slot));
    }

    std::atomic<bool> running{true};
    std::atomic<uint32_t> nextId{1};
    std::atomic<uint64_t> syncPosts{0};
    std::atomic<uint64_t> orphanQueues{0};
    std::mutex allMutex;
    std::vector<std::shared_ptr<StressEvent>> all;

    std::atomic<int> postersLeft{kPosters};

    auto poster = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<std::shared_ptr<StressEvent>> mine;
        while (running.load()) {
            QueueSlot& slot = *slots[rng() % kQueues];
            auto handler = slot.pick(rng);
            auto event = std::make_shared<StressEvent>();
            event->id = nextId.fetch_add(1);
            event->priority = static_cast<int32_t>(rng() % 7) - 3;
            const unsigned dice = rng() % 100;
            event->kind = dice < 46   ? Kind::Async
                          : dice < 61 ? Kind::Delayed
                          : dice < 71 ? Kind::Unique
                          : dice < 78 ? Kind::Sync
                          : dice < 85 ? Kind::TimedSync
                          : dice < 89 ? Kind::Deferred
                          : dice < 93 ? Kind::TimedDeferred
                                      : Kind::Removable;
            handler->remember(event);
            slot.posts.fetch_add(1);
            switch (event->kind) {
                case Kind::Async:
                    ASSERT_EQ(ZOR_OK, handler->postAsync(event));
                    break;
                case Kind::Delayed:
                    ASSERT_EQ(ZOR_OK, handler->postAsyncDelayed(event, rng() % 5));
                    break;
                case Kind::Unique:
                    event->unique = true;
                    event->id = rng() % 16;  // collide on purpose
                    ASSERT_EQ(ZOR_OK, handler->postAsync(event));
                    break;
                case Kind::Sync:
                    ASSERT_EQ(ZOR_OK, handler->postSyncAndWait(event));
                    // Returned only once handled, or once its handler was found gone
                    // (checked at the end, when every dead handler has marked its events).
                    EXPECT_TRUE(event->done);
                    syncPosts.fetch_add(1);
                    break;
                case Kind::TimedSync:
                    // Removable too, so that the remover and the time-out race for it.
                    event->id = kRemovableIds + rng() % 8;
                    event->result = handler->postSyncAndWaitFor(event, 1 + rng() % 3);
                    syncPosts.fetch_add(1);
                    break;
                case Kind::Removable:
                    event->id = kRemovableIds + rng() % 8;
                    ASSERT_EQ(ZOR_OK, handler->postAsyncDelayed(event, rng() % 3));
                    break;
                case Kind::Deferred:
                    event->result = handler->postSyncAndWait(event);
                    syncPosts.fetch_add(1);
                    break;
                case Kind::TimedDeferred:
                    event->result = handler->postSyncAndWaitFor(event, 1 + rng() % 3);
                    syncPosts.fetch_add(1);
                    break;
            }
            mine.push_back(std::move(event));
        }
        postersLeft.fetch_sub(1);
        std::lock_guard<std::mutex> lock(allMutex);
        all.insert(all.end(), mine.begin(), mine.end());
    };

    auto churner = [&] {
        std::mt19937 rng(7);
        while (running.load()) {
            QueueSlot& slot = *slots[rng() % kQueues];
            if (rng() % 3 == 0) {
                ASSERT_EQ(ZOR_OK, slot.queue->stop());
                ASSERT_EQ(ZOR_OK, slot.queue->start());
            } else {
                slot.replace(rng() % kHandlersPerQueue);
            }
            std::this_thread::sleep_for(2ms);  // pacing only; nothing waits on it
        }
    };

    std::atomic<uint64_t> removed{0};
    auto remover = [&] {
        std::mt19937 rng(11);
        while (running.load()) {
            auto handler = slots[rng() % kQueues]->pick(rng);
            removed += rng() % 8 == 0 ? 0 : handler->removeEvents(kRemovableIds + rng() % 8);
            std::this_thread::yield();
        }
    };

    // Answers or drops the deferred replies at random times, until every poster has
    // returned (a poster waits for its deferred answer).
    auto answerer = [&] {
        std::mt19937 rng(13);
        while (postersLeft.load() > 0) {
            if (rng() % 2 == 0 || !gReplies.settleOne(rng)) {
                std::this_thread::yield();
            }
        }
    };

    // Queues owned only by their handler, released by their own loop thread.
    auto orphans = [&] {
        while (running.load()) {
            auto q = std::make_shared<EventQueue>("Orphan");
            auto owner = std::make_shared<CountingHandler>();
            ASSERT_EQ(ZOR_OK, owner->attach(q));
            ASSERT_EQ(ZOR_OK, q->start());
            for (int i = 0; i < 4; ++i) {
                ASSERT_EQ(ZOR_OK, owner->postAsync(std::make_shared<StressEvent>()));
            }
            std::weak_ptr<EventQueue> weak = q;
            q.reset();
            owner.reset();
            ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
            orphanQueues.fetch_add(1);
        }
    };

    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p) {
        threads.emplace_back(poster, 100u + static_cast<unsigned>(p));
    }
    threads.emplace_back(churner);
    threads.emplace_back(orphans);
    threads.emplace_back(remover);
    threads.emplace_back(answerer);
    std::this_thread::sleep_for(length);  // the length of the round, not a synchronisation
    running = false;
    for (auto& t : threads) {
        t.join();
    }

    // Flush: an event due after every delayed one and of the lowest priority comes
    // last, so once it was handled nothing posted before it is still pending.
    std::mt19937 rng(1);
    for (auto& slot : slots) {
        auto flusher = slot->pick(rng);
        auto flush = std::make_shared<StressEvent>();
        flush->priority = INT32_MIN;
        slot->posts.fetch_add(1);
        ASSERT_EQ(ZOR_OK, flusher->post(flush, true, 20));
        EXPECT_EQ(slot->posts.load(), slot->queue->getStats().eventsPosted);
    }

    // Replies that the posters no longer wait for (given up) may be left.
    {
        std::mt19937 last(17);
        while (gReplies.settleOne(last)) {
        }
    }

    uint64_t delivered = 0, gone = 0, unique = 0, timedOut = 0, untaken = 0, deferred = 0;
    for (auto& event : all) {
        const int n = event->deliveries.load();
        ASSERT_LE(n, 1);
        delivered += static_cast<uint64_t>(n);
        switch (event->kind) {
            case Kind::Sync:
                EXPECT_TRUE(event->done);
                break;
            case Kind::TimedSync:
                // Every timed poster returned with the truth.
                if (event->result == ZOR_OK) {
                    EXPECT_TRUE(event->done);
                    EXPECT_TRUE(n == 1 || event->handlerGone.load());
                } else {
                    ASSERT_TRUE(event->result == ZOR_TIMED_OUT || event->result == ZOR_CANCELED)
                        << event->result;
                    EXPECT_FALSE(event->done);
                    EXPECT_EQ(0, n);
                    timedOut += event->result == ZOR_TIMED_OUT ? 1 : 0;
                    untaken += event->result == ZOR_CANCELED ? 1 : 0;
                }
                break;
            case Kind::Deferred:
            case Kind::TimedDeferred:
                ++deferred;
                checkDeferred(*event, n);
                break;
            case Kind::Unique:
                ++unique;
                break;
            case Kind::Removable:
                untaken += n == 0 && !event->handlerGone.load() ? 1 : 0;
                break;
            default:
                if (n == 0) {
                    // Lost only with its handler; the queues are all drained.
                    EXPECT_TRUE(event->handlerGone.load()) << "event " << event->id << " was lost";
                    ++gone;
                }
                break;
        }
    }
    // What was neither delivered nor lost with its handler was removed.
    EXPECT_LE(untaken, removed.load());
    printf(
        "stress: %d queues, %d posters, %zu events (%llu sync, %llu unique), %llu delivered, "
        "%llu with their handler gone, %llu removed, %llu timed out, %llu orphan queues, "
        "%llu deferred\n",
        kQueues, kPosters, all.size(), static_cast<unsigned long long>(syncPosts.load()),
        static_cast<unsigned long long>(unique), static_cast<unsigned long long>(delivered),
        static_cast<unsigned long long>(gone), static_cast<unsigned long long>(removed.load()),
        static_cast<unsigned long long>(timedOut),
        static_cast<unsigned long long>(orphanQueues.load()),
        static_cast<unsigned long long>(deferred));
    EXPECT_GT(syncPosts.load(), 0u);
}

TEST(EventQueueStressTest, InvariantsHoldUnderMixedLoad) {
    LogCapture log;  // keeps the expected warnings out of the test output
    constexpr std::chrono::milliseconds kRoundLength{2000};
    const auto total = runLength();
    for (std::chrono::milliseconds done{0}; done < total && !HasFatalFailure();
         done += kRoundLength) {
        stressRound(std::min(kRoundLength, total - done));
    }
}

// Events that were pending together come out highest priority first, and in
// posting order among equal priorities, also when many threads post at once.
TEST(EventQueueStressTest, EventsPendingTogetherComeOutInPriorityOrder) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 500;
    auto queue = std::make_shared<EventQueue>("Order");
    auto blocker = std::make_shared<BlockingHandler>();
    ASSERT_EQ(ZOR_OK, blocker->attach(queue));

    struct Delivery {
        int32_t priority;
        uint32_t poster;
        uint32_t sequence;
    };
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    auto recorder = std::make_shared<RecordingHandler>([&](auto&, auto& event) {
        std::lock_guard<std::mutex> lock(mutex);
        deliveries.push_back({event->priority, event->id >> 16, event->id & 0xFFFF});
    });
    ASSERT_EQ(ZOR_OK, recorder->attach(queue));
    ASSERT_EQ(ZOR_OK, queue->start());
    ASSERT_TRUE(blocker->block());

    std::vector<std::thread> posters;
    for (uint32_t p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            std::mt19937 rng(p);
            for (uint32_t i = 0; i < kPerPoster; ++i) {
                auto priority = static_cast<int32_t>(rng() % 5) - 2;
                ASSERT_EQ(ZOR_OK, recorder->postAsync(makeEvent((p << 16) | i, priority)));
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    blocker->release();
    ASSERT_TRUE(recorder->waitForCount(kPosters * kPerPoster));

    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int64_t> lastSequence(kPosters * 5, -1);  // per poster and priority
    for (size_t i = 0; i < deliveries.size(); ++i) {
        const Delivery& d = deliveries[i];
        if (i > 0) {
            ASSERT_GE(deliveries[i - 1].priority, d.priority) << "at " << i;
        }
        int64_t& last = lastSequence[d.poster * 5 + static_cast<uint32_t>(d.priority + 2)];
        ASSERT_GT(static_cast<int64_t>(d.sequence), last) << "posting order broken at " << i;
        last = d.sequence;
    }
    queue->stop();
}

}  // namespace
}  // namespace zoraudio::test
