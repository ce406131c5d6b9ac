// Deferred answers of synchronous posts (EventHandler::deferReply, SyncReply): the poster
// waits past onEvent's return until the reply is answered (from any thread, a later
// onEvent too) or dropped (125); a reply answered inside onEvent answers at once; the
// refused deferrals are empty and logged; the timed form gives up with ZOR_IN_PROGRESS
// once onEvent returned, and an answer racing that give-up has one winner that both sides
// agree on; the delivery ends when onEvent returns; a queue destroyed with replies
// outstanding answers them 125, and the replies outlive it safely; a cycle of waits
// through a deferred answer is refused.
//
// Every wait is on a condition or a gate with a generous time-out; a poster stuck on a
// reply that the test failed to answer is released by dropping the reply.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/OS.h"

using namespace std::chrono_literals;

namespace zoraudio::test {
namespace {

constexpr const char* kTag = "ZOREventQ";
constexpr const char* kRefusedPrefix = "deferReply: ";
constexpr ZORStatus kAnswer = 42;
constexpr uint32_t kSyncId = 1;
constexpr uint32_t kLaterId = 2;

// The synchronous forms, posting `event` to `handler` on `queue`.
enum class Form { kWait, kWaitFor, kPostSync, kPostEvent };

const char* formName(Form form) {
    switch (form) {
        case Form::kWait:
            return "postSyncAndWait";
        case Form::kWaitFor:
            return "postSyncAndWaitFor";
        case Form::kPostSync:
            return "post(sync)";
        case Form::kPostEvent:
            return "EventQueue::postEvent(sync)";
    }
    return "?";
}

constexpr Form kForms[] = {Form::kWait, Form::kWaitFor, Form::kPostSync, Form::kPostEvent};

ZORStatus postSync(Form form, EventQueue& queue, const std::shared_ptr<RecordingHandler>& handler,
                   const std::shared_ptr<Event>& event, uint32_t timeoutMs = 600000) {
    switch (form) {
        case Form::kWait:
            return handler->postSyncAndWait(event);
        case Form::kWaitFor:
            return handler->postSyncAndWaitFor(event, timeoutMs);
        case Form::kPostSync:
            return handler->post(event, true, 0);
        case Form::kPostEvent:
            return queue.postEvent(event, handler, true, 0);
    }
    return ZOR_BAD_VALUE;
}

// A synchronous post on a thread of its own; its result and the event's done flag once
// it has returned.
class Poster {
  public:
    explicit Poster(std::function<ZORStatus()> post)
        : mThread([this, post = std::move(post)] {
              const ZORStatus status = post();
              std::lock_guard<std::mutex> lock(mMutex);
              mStatus = status;
              mReturned = true;
          }) {}
    ~Poster() { mThread.join(); }
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    bool returned() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReturned;
    }
    bool waitReturned(std::chrono::milliseconds timeout = 10s) const {
        return waitUntil([&] { return returned(); }, timeout);
    }
    ZORStatus status() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStatus;
    }

  private:
    mutable std::mutex mMutex;
    ZORStatus mStatus = ZOR_BAD_VALUE;
    bool mReturned = false;
    std::thread mThread;  // last: it starts once the rest is made
};

// A running queue and a recording handler whose hook the test sets; the replies that the
// hook keeps go in `kept`, guarded by `mutex`.
class SyncReplyTest : public ::testing::Test {
  public:
    void SetUp() override {
        queue = std::make_shared<EventQueue>("ReplyQ");
        handler = std::make_shared<RecordingHandler>(
            [this](RecordingHandler& self, const std::shared_ptr<Event>& event) {
                if (hook) {
                    hook(self, event);
                }
            });
        ASSERT_EQ(ZOR_OK, handler->attach(queue));
        ASSERT_EQ(ZOR_OK, queue->start());
    }
    void TearDown() override {
        // Whatever the test left unanswered is dropped before the queue stops.
        {
            std::lock_guard<std::mutex> lock(mutex);
            kept.clear();
        }
        queue->stop();
    }

    void keep(SyncReply reply) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(std::move(reply));
    }
    // Takes the kept reply `i` once the hook has kept it.
    SyncReply takeKept(size_t i = 0) {
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return kept.size() > i;
        }));
        std::lock_guard<std::mutex> lock(mutex);
        return kept.size() > i ? std::move(kept[i]) : SyncReply();
    }

    LogCapture log;
    std::function<void(RecordingHandler&, const std::shared_ptr<Event>&)> hook;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<RecordingHandler> handler;
    std::mutex mutex;
    std::vector<SyncReply> kept;
};

// ---- inside onEvent -----------------------------------------------------------------

// Answered or dropped inside onEvent: the poster has that answer before onEvent returns
// (the hook waits for the poster to return), and a post right after it, whose waiter
// takes the same stack slot, is answered as usual.
TEST_F(SyncReplyTest, AnsweredOrDroppedInsideOnEventAnswersThePosterAtOnce) {
    struct Case {
        const char* what;
        bool answers;  // else drops
        ZORStatus expected;
        bool done;
    };
    const Case cases[] = {
        {"answered", true, kAnswer, true},
        {"answered OK", true, ZOR_OK, true},
        {"dropped", false, ZOR_CANCELED, false},
    };
    for (const Case& c : cases) {
        for (const Form form : kForms) {
            SCOPED_TRACE(std::string(c.what) + ", " + formName(form));
            std::atomic<const Poster*> poster{nullptr};
            std::atomic<bool> returnedBeforeOnEventReturned{false};
            std::atomic<ZORStatus> answerResult{ZOR_BAD_VALUE};
            hook = [&](RecordingHandler& self, const std::shared_ptr<Event>& event) {
                if (event->id != kSyncId) {
                    return;
                }
                SyncReply reply = self.deferReply(event);
                EXPECT_TRUE(reply.waiting());
                if (c.answers) {
                    answerResult = reply.answer(c.expected);
                } else {
                    reply = SyncReply();  // dropped by the move over it
                }
                EXPECT_FALSE(reply.waiting());
                ASSERT_TRUE(waitUntil([&] { return poster.load() != nullptr; }));
                returnedBeforeOnEventReturned = poster.load()->waitReturned();
            };
            const size_t before = handler->count();
            auto event = makeEvent(kSyncId);
            Poster p([&] { return postSync(form, *queue, handler, event); });
            poster = &p;
            ASSERT_TRUE(p.waitReturned());
            EXPECT_TRUE(handler->waitForCount(before + 1));
            EXPECT_TRUE(returnedBeforeOnEventReturned.load());
            EXPECT_EQ(c.expected, p.status());
            EXPECT_EQ(c.done, event->done);
            if (c.answers) {
                EXPECT_EQ(ZOR_OK, answerResult.load());
            }
            // The next synchronous post, whose waiter may take the same stack slot, is
            // answered as before.
            hook = nullptr;
            EXPECT_EQ(ZOR_OK, postSync(form, *queue, handler, makeEvent(kLaterId)));
            EXPECT_TRUE(handler->waitForCount(before + 2));
        }
    }
    EXPECT_EQ(0u, log.countPrefix(kTag, kRefusedPrefix));
}

// Each refused deferral gives an empty reply (95 to answer, not waiting), is logged once,
// and the delivery answers as if nothing was deferred.
TEST_F(SyncReplyTest, RefusedDeferralIsEmptyLoggedAndTheDeliveryAnswersAsBefore) {
    struct Case {
        const char* what;
        bool sync;
        bool doneBefore;
        // Inside onEvent of `event`: makes the refused deferral (after a first one, for
        // the second deferral) and keeps any reply that it had to make first.
        std::function<SyncReply(SyncReplyTest&, RecordingHandler&, const std::shared_ptr<Event>&)>
            refused;
        ZORStatus posterGets;
    };
    const Case cases[] = {
        {"asynchronous event", false, false,
         [](SyncReplyTest&, RecordingHandler& h, const std::shared_ptr<Event>& e) {
             return h.deferReply(e);
         },
         ZOR_OK},
        {"synchronous post of an event already done (nobody waits)", true, true,
         [](SyncReplyTest&, RecordingHandler& h, const std::shared_ptr<Event>& e) {
             return h.deferReply(e);
         },
         ZOR_OK},
        {"another event than the one delivered", true, false,
         [](SyncReplyTest&, RecordingHandler& h, const std::shared_ptr<Event>&) {
             return h.deferReply(makeEvent(kSyncId));
         },
         ZOR_OK},
        {"a null event", true, false,
         [](SyncReplyTest&, RecordingHandler& h, const std::shared_ptr<Event>&) {
             return h.deferReply(nullptr);
         },
         ZOR_OK},
        {"a second deferral of one delivery (the first answers)", true, false,
         [](SyncReplyTest& t, RecordingHandler& h, const std::shared_ptr<Event>& e) {
             SyncReply first = h.deferReply(e);
             SyncReply second = h.deferReply(e);
             EXPECT_TRUE(first.waiting());
             t.keep(std::move(first));
             return second;
         },
         kAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::atomic<bool> wasWaiting{true};
        std::atomic<ZORStatus> answered{ZOR_OK};
        hook = [&](RecordingHandler& self, const std::shared_ptr<Event>& event) {
            SyncReply reply = c.refused(*this, self, event);
            wasWaiting = reply.waiting();
            answered = reply.answer(kAnswer);
        };
        auto event = makeEvent(kSyncId);
        event->done = c.doneBefore;
        const size_t before = handler->count();
        if (c.sync) {
            Poster p([&] { return handler->postSyncAndWait(event); });
            if (c.posterGets == kAnswer) {
                EXPECT_EQ(ZOR_OK, takeKept().answer(kAnswer));
            }
            ASSERT_TRUE(p.waitReturned());
            EXPECT_EQ(c.posterGets, p.status());
        } else {
            ASSERT_EQ(ZOR_OK, handler->postAsync(event));
        }
        ASSERT_TRUE(handler->waitForCount(before + 1));
        EXPECT_FALSE(wasWaiting.load());
        EXPECT_EQ(ZOR_CANNOT_DO, answered.load());
        EXPECT_EQ(1u, log.countPrefix(kTag, kRefusedPrefix));
        std::lock_guard<std::mutex> lock(mutex);
        kept.clear();
    }
    // Outside any onEvent, on a thread that runs no queue.
    log.clear();
    SyncReply outside = handler->deferReply(makeEvent(kSyncId));
    EXPECT_FALSE(outside.waiting());
    EXPECT_EQ(ZOR_CANNOT_DO, outside.answer(ZOR_OK));
    EXPECT_EQ(1u, log.countPrefix(kTag, kRefusedPrefix));
    // An empty reply answers nobody, also when moved or dropped.
    SyncReply empty;
    SyncReply moved(std::move(empty));
    EXPECT_FALSE(moved.waiting());
    EXPECT_EQ(ZOR_CANNOT_DO, moved.answer(ZOR_OK));
}

// ---- after onEvent ------------------------------------------------------------------

// The poster waits past onEvent's return, the delivery has ended (a drain sees it), and
// the poster gets what the reply's holder does with it, whoever and wherever that is.
TEST_F(SyncReplyTest, PosterWaitsPastOnEventForWhatTheReplyHolderDoes) {
    struct Case {
        const char* what;
        // With the kept reply, once the delivery has ended: what the poster then gets.
        std::function<void(SyncReplyTest&, SyncReply)> settle;
        ZORStatus expected;
        bool done;
    };
    const Case cases[] = {
        {"answered from another thread",
         [](SyncReplyTest&, SyncReply reply) {
             std::thread([r = std::move(reply)]() mutable {
                 EXPECT_EQ(ZOR_OK, r.answer(kAnswer));
             }).join();
         },
         kAnswer, true},
        {"answered from a later onEvent",
         [](SyncReplyTest& t, SyncReply reply) {
             auto shared = std::make_shared<SyncReply>(std::move(reply));
             std::atomic<ZORStatus> result{ZOR_BAD_VALUE};
             t.hook = [&, shared](RecordingHandler&, const std::shared_ptr<Event>& event) {
                 if (event->id == kLaterId) {
                     result = shared->answer(kAnswer);
                 }
             };
             const size_t before = t.handler->count();
             ASSERT_EQ(ZOR_OK, t.handler->postAsync(makeEvent(kLaterId)));
             ASSERT_TRUE(t.handler->waitForCount(before + 1));
             EXPECT_EQ(ZOR_OK, result.load());
         },
         kAnswer, true},
        {"moved, then answered",
         [](SyncReplyTest&, SyncReply reply) {
             SyncReply moved(std::move(reply));
             EXPECT_FALSE(reply.waiting());  // NOLINT(bugprone-use-after-move): it is empty
             SyncReply assigned;
             assigned = std::move(moved);
             EXPECT_TRUE(assigned.waiting());
             EXPECT_EQ(ZOR_OK, assigned.answer(ZOR_WRONG_STATE));
         },
         ZOR_WRONG_STATE, true},
        {"answered twice",
         [](SyncReplyTest&, SyncReply reply) {
             EXPECT_EQ(ZOR_OK, reply.answer(kAnswer));
             EXPECT_FALSE(reply.waiting());
             EXPECT_EQ(ZOR_CANNOT_DO, reply.answer(ZOR_OK));
         },
         kAnswer, true},
        {"dropped unanswered", [](SyncReplyTest&, SyncReply reply) { (void)reply; }, ZOR_CANCELED,
         false},
        {"moved over unanswered",
         [](SyncReplyTest&, SyncReply reply) {
             reply = SyncReply();
             EXPECT_FALSE(reply.waiting());
         },
         ZOR_CANCELED, false},
    };
    for (const Case& c : cases) {
        for (const Form form : kForms) {
            SCOPED_TRACE(std::string(c.what) + ", " + formName(form));
            hook = [this](RecordingHandler& self, const std::shared_ptr<Event>& event) {
                if (event->id == kSyncId) {
                    keep(self.deferReply(event));
                }
            };
            const size_t before = handler->count();
            auto event = makeEvent(kSyncId);
            Poster p([&] { return postSync(form, *queue, handler, event); });
            SyncReply reply = takeKept();
            ASSERT_TRUE(handler->waitForCount(before + 1));
            // The delivery has ended although the poster still waits.
            EXPECT_EQ(ZOR_OK, handler->drain(10000));
            EXPECT_TRUE(reply.waiting());
            EXPECT_FALSE(p.returned());
            EXPECT_FALSE(event->done);
            c.settle(*this, std::move(reply));
            ASSERT_TRUE(p.waitReturned());
            EXPECT_EQ(c.expected, p.status());
            EXPECT_EQ(c.done, event->done);
            std::lock_guard<std::mutex> lock(mutex);
            kept.clear();
        }
    }
    EXPECT_EQ(0u, log.countPrefix(kTag, kRefusedPrefix));
}

// ---- the timed form -----------------------------------------------------------------

// postSyncAndWaitFor of a deferred event: the answer when it comes in time; when the
// time runs out after onEvent returned (also while onEvent still ran, then deferred),
// ZOR_IN_PROGRESS, `done` false, and the late answer's 95.
TEST_F(SyncReplyTest, TimedFormAnswersInTimeOrGivesUpOnceOnEventReturned) {
    constexpr uint32_t kShortMs = 30;
    struct Case {
        const char* what;
        uint32_t timeoutMs;
        bool outlastInsideOnEvent;  // onEvent returns only once the time has run out
        bool answerInsideOnEvent;   // ... and answers before it returns
        ZORStatus expected;
    };
    const Case cases[] = {
        {"answered in time", 600000, false, false, kAnswer},
        {"given up after onEvent returned", kShortMs, false, false, ZOR_IN_PROGRESS},
        {"time ran out while onEvent ran, then deferred", kShortMs, true, false, ZOR_IN_PROGRESS},
        {"time ran out while onEvent ran, then answered inside it", kShortMs, true, true, kAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<uint64_t> postedUs{0};
        hook = [&](RecordingHandler& self, const std::shared_ptr<Event>& event) {
            SyncReply reply = self.deferReply(event);
            if (c.outlastInsideOnEvent) {
                // A condition on the clock: the poster's time has run out, twice over.
                EXPECT_TRUE(waitUntil([&] {
                    return OS::MonotonicTimeUs() >= postedUs.load() + 2000u * c.timeoutMs;
                }));
            }
            if (c.answerInsideOnEvent) {
                EXPECT_EQ(ZOR_OK, reply.answer(c.expected));
            }
            keep(std::move(reply));
        };
        auto event = makeEvent(kSyncId);
        postedUs = OS::MonotonicTimeUs();
        Poster p([&] { return handler->postSyncAndWaitFor(event, c.timeoutMs); });
        SyncReply reply = takeKept();
        if (c.expected == kAnswer && !c.answerInsideOnEvent) {
            EXPECT_EQ(ZOR_OK, reply.answer(kAnswer));
        }
        ASSERT_TRUE(p.waitReturned());
        EXPECT_EQ(c.expected, p.status());
        EXPECT_EQ(c.expected == kAnswer, event->done);
        if (c.expected == ZOR_IN_PROGRESS) {
            EXPECT_FALSE(reply.waiting());
            EXPECT_EQ(ZOR_CANNOT_DO, reply.answer(kAnswer));  // late: changes nothing
            EXPECT_FALSE(event->done);
        }
        std::lock_guard<std::mutex> lock(mutex);
        kept.clear();
    }
}

// An answer from another thread racing the timed poster's give-up: whichever wins, both
// sides agree (answered: the status and `done`; given up: 115, `done` false, and 95).
TEST_F(SyncReplyTest, AnswerRacingTheGiveUpHasOneWinnerThatBothSidesAgreeOn) {
    constexpr int kRounds = 200;
    int answeredFirst = 0;
    int gaveUpFirst = 0;
    hook = [this](RecordingHandler& self, const std::shared_ptr<Event>& event) {
        keep(self.deferReply(event));
    };
    for (int round = 0; round < kRounds; ++round) {
        auto event = makeEvent(kSyncId);
        Poster p([&] { return handler->postSyncAndWaitFor(event, 1); });
        SyncReply reply = takeKept();
        // Widens the window differently each round: a wait on the clock of 0..1.5 ms.
        const uint64_t untilUs = OS::MonotonicTimeUs() + static_cast<uint64_t>(round % 4) * 500u;
        while (OS::MonotonicTimeUs() < untilUs) {
        }
        const ZORStatus answered = reply.answer(kAnswer);
        ASSERT_TRUE(p.waitReturned());
        if (answered == ZOR_OK) {
            ++answeredFirst;
            EXPECT_EQ(kAnswer, p.status());
            EXPECT_TRUE(event->done);
        } else {
            ++gaveUpFirst;
            EXPECT_EQ(ZOR_CANNOT_DO, answered);
            EXPECT_EQ(ZOR_IN_PROGRESS, p.status());
            EXPECT_FALSE(event->done);
        }
        std::lock_guard<std::mutex> lock(mutex);
        kept.clear();
    }
    EXPECT_EQ(kRounds, answeredFirst + gaveUpFirst);
    RecordProperty("answeredFirst", answeredFirst);
    RecordProperty("gaveUpFirst", gaveUpFirst);
}

// ---- destruction --------------------------------------------------------------------

// The handler destroys its queue on the queue's own thread after deferring: the poster
// hears 125, and the reply, answered afterwards, 95 (no use of the freed queue).
TEST_F(SyncReplyTest, QueueDestroyedOnItsOwnThreadAfterDeferringAnswers125) {
    hook = [this](RecordingHandler& self, const std::shared_ptr<Event>& event) {
        keep(self.deferReply(event));
        self.dropQueue();  // the last reference: the queue goes on its own thread
    };
    std::weak_ptr<EventQueue> weak = queue;
    queue.reset();  // the handler holds the last reference
    auto event = makeEvent(kSyncId);
    Poster p([h = handler, event] { return h->postSyncAndWait(event); });
    SyncReply reply = takeKept();
    ASSERT_TRUE(p.waitReturned());
    EXPECT_EQ(ZOR_CANCELED, p.status());
    EXPECT_FALSE(event->done);
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_FALSE(reply.waiting());
    EXPECT_EQ(ZOR_CANNOT_DO, reply.answer(kAnswer));
    EXPECT_FALSE(event->done);
    queue = std::make_shared<EventQueue>("ReplyQ2");  // for TearDown
}

// Handlers posted to through postEvent without attach() (so they do not keep the queue)
// defer; the queue is destroyed with both replies outstanding: both posters hear 125, and
// the replies, outliving queue and handlers, are answered and dropped safely (95).
TEST(SyncReplyOutlivesTest, QueueDestroyedWithRepliesOutstandingAndRepliesAnsweredAfter) {
    LogCapture log;
    std::mutex mutex;
    std::vector<SyncReply> kept;
    auto queue = std::make_shared<EventQueue>("GoneQ");
    ASSERT_EQ(ZOR_OK, queue->start());
    auto makeHandler = [&] {
        return std::make_shared<RecordingHandler>(
            [&](RecordingHandler& self, const std::shared_ptr<Event>& event) {
                SyncReply reply = self.deferReply(event);
                std::lock_guard<std::mutex> lock(mutex);
                kept.push_back(std::move(reply));
            });
    };
    auto first = makeHandler();
    auto second = makeHandler();
    auto firstEvent = makeEvent(kSyncId);
    auto secondEvent = makeEvent(kSyncId);
    Poster p1([&] { return queue->postEvent(firstEvent, first, true, 0); });
    Poster p2([&] { return queue->postEvent(secondEvent, second, true, 0); });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return kept.size() == 2;
    }));
    EXPECT_EQ(0u, log.countPrefix(kTag, kRefusedPrefix));
    std::vector<SyncReply> replies;
    {
        std::lock_guard<std::mutex> lock(mutex);
        replies = std::move(kept);
    }
    EXPECT_TRUE(replies[0].waiting());
    EXPECT_TRUE(replies[1].waiting());
    queue.reset();
    ASSERT_TRUE(p1.waitReturned());
    ASSERT_TRUE(p2.waitReturned());
    EXPECT_EQ(ZOR_CANCELED, p1.status());
    EXPECT_EQ(ZOR_CANCELED, p2.status());
    first.reset();
    second.reset();
    EXPECT_FALSE(replies[0].waiting());
    EXPECT_EQ(ZOR_CANNOT_DO, replies[0].answer(kAnswer));
    replies.clear();  // the other dropped
    EXPECT_FALSE(firstEvent->done);
    EXPECT_FALSE(secondEvent->done);
}

// ---- the waits are the poster's -----------------------------------------------------

// Queue A's thread waits for a deferred answer of queue B's handler; B's thread then
// posting synchronously to A would close a cycle: refused, as for a wait in onEvent.
TEST(SyncReplyCycleTest, CycleThroughADeferredWaitIsRefused) {
    LogCapture log;
    std::mutex mutex;
    SyncReply keptReply;
    std::atomic<ZORStatus> aGot{ZOR_BAD_VALUE};
    std::atomic<ZORStatus> backToA{ZOR_BAD_VALUE};
    auto qa = std::make_shared<EventQueue>("CycA");
    auto qb = std::make_shared<EventQueue>("CycB");
    std::shared_ptr<RecordingHandler> hb;
    auto ha = std::make_shared<RecordingHandler>(
        [&](RecordingHandler&, const std::shared_ptr<Event>& event) {
            if (event->id == kSyncId) {
                aGot = hb->postSyncAndWait(makeEvent(kSyncId));  // deferred by B
            }
        });
    hb = std::make_shared<RecordingHandler>(
        [&](RecordingHandler& self, const std::shared_ptr<Event>& event) {
            if (event->id == kSyncId) {
                std::lock_guard<std::mutex> lock(mutex);
                keptReply = self.deferReply(event);
            } else if (event->id == kLaterId) {
                backToA = ha->postSyncAndWait(makeEvent(kLaterId));
            }
        });
    ASSERT_EQ(ZOR_OK, ha->attach(qa));
    ASSERT_EQ(ZOR_OK, hb->attach(qb));
    ASSERT_EQ(ZOR_OK, qa->start());
    ASSERT_EQ(ZOR_OK, qb->start());
    ASSERT_EQ(ZOR_OK, ha->postAsync(makeEvent(kSyncId)));
    ASSERT_TRUE(hb->waitForCount(1));  // deferred; A's thread still waits
    ASSERT_EQ(ZOR_OK, hb->postAsync(makeEvent(kLaterId)));
    ASSERT_TRUE(hb->waitForCount(2));
    EXPECT_EQ(ZOR_FAILURE, backToA.load());
    EXPECT_EQ(1u, log.countPrefix(kTag, "postEvent: synchronous post from CycB to CycA refused"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(ZOR_OK, keptReply.answer(kAnswer));
    }
    ASSERT_TRUE(waitUntil([&] { return aGot.load() == kAnswer; }));
    // Answered: A's wait is over, and B's thread may wait on A again.
    ASSERT_EQ(ZOR_OK, hb->postAsync(makeEvent(kLaterId)));
    ASSERT_TRUE(hb->waitForCount(3));
    EXPECT_EQ(ZOR_OK, backToA.load());
    qa->stop();
    qb->stop();
}

}  // namespace
}  // namespace zoraudio::test
