// A small tour of the event queue: one queue, two handlers, events handled in
// priority order, a delayed event, a synchronous post, and the statistics line
// that the queue logs when it stops (with the log switch turned on).
#include <android-base/properties.h>
#include <android/log.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "zoraudio/zoraudio.h"

using namespace zoraudio;

namespace {

// Prints every log line of the library on standard output.
void printLogLine(const struct __android_logger_data* data, const char* message) {
    printf("  [log %s] %s\n", data->tag, message);
}

struct TextEvent : Event {
    const char* text = "";
};

std::shared_ptr<TextEvent> makeEvent(uint32_t id, int32_t priority, const char* text) {
    auto event = std::make_shared<TextEvent>();
    event->id = id;
    event->priority = priority;
    event->text = text;
    return event;
}

class Printer : public EventHandler {
  public:
    explicit Printer(const char* who) : mWho(who) {}
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        auto* text = static_cast<TextEvent*>(event.get());
        printf("%s handles event %u (priority %d): %s\n", mWho, event->id, event->priority,
               text->text);
        return ZOR_OK;
    }

  private:
    const char* mWho;
};

// Holds the queue's thread until released, so that posts pile up behind it.
class Blocker : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event>) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mReleased; });
        return ZOR_OK;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCond.notify_all();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mReleased = false;
};

}  // namespace

int main() {
    __android_log_set_logger(printLogLine);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    // Lifecycle lines of the event-queue module only.
    android::base::SetProperty("vendor.zoraudio.log.msg", "2000001");
    updateLogLevel();

    auto queue = std::make_shared<EventQueue>("ExampleQueue");
    auto audio = std::make_shared<Printer>("audio ");
    auto control = std::make_shared<Printer>("control");
    auto blocker = std::make_shared<Blocker>();
    audio->attach(queue);
    control->attach(queue);
    blocker->attach(queue);
    queue->start();

    printf("-- priority order: posted 5, 5, 9 and -1 while the queue is busy\n");
    blocker->postAsync(makeEvent(100, 100, "block"));
    audio->postAsync(makeEvent(1, 5, "first of priority 5"));
    control->postAsync(makeEvent(2, 5, "second of priority 5"));
    audio->postAsync(makeEvent(3, 9, "priority 9 goes first"));
    control->postAsync(makeEvent(4, -1, "priority -1 goes last"));
    blocker->release();

    printf("-- a delayed event (50 ms) and a synchronous post\n");
    audio->postAsyncDelayed(makeEvent(5, 0, "delayed by 50 ms"), 50);
    auto sync = makeEvent(6, 0, "synchronous");
    control->postSyncAndWait(sync);
    printf("postSyncAndWait returned, done=%s\n", sync->done ? "true" : "false");
    control->post(makeEvent(7, 0, "synchronous, delayed by 80 ms"), true, 80);

    printf("-- stop: the queue logs its statistics\n");
    queue->stop();
    return 0;
}
