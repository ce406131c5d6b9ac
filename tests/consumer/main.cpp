// A component built outside the library's tree against the installed package:
// one queue with one handler, an asynchronous and a synchronous event, and the
// OS helpers. Prints what it saw; exits 1 when anything is not as expected.
#include <zoraudio/zoraudio.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    std::printf("consumer: %s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) {
        ++failures;
    }
}

// Adds up the ids of the events it receives, on the queue's thread.
class SumHandler : public zoraudio::EventHandler {
  public:
    zoraudio::ZORStatus onEvent(std::shared_ptr<zoraudio::Event> event) override {
        // Relaxed: read by main only after a synchronous post has returned.
        sum.fetch_add(event->id, std::memory_order_relaxed);
        return zoraudio::ZOR_OK;
    }
    std::atomic<uint32_t> sum{0};
};

std::shared_ptr<zoraudio::Event> makeEvent(uint32_t id) {
    auto event = std::make_shared<zoraudio::Event>();
    event->id = id;
    return event;
}

}  // namespace

int main() {
    using namespace zoraudio;

    OS::SetThreadName("zor-consumer");
    const uint64_t startUs = OS::CurrentTimeUs();
    updateLogLevel();
    expect(OS::SystemProperty::Get("vendor.zoraudio.consumer.unset", "fallback") == "fallback",
           "an unset property gives the default");
    expect(OS::SystemProperty::GetUInt32("vendor.zoraudio.consumer.unset", 7, 10) == 7,
           "an unset number property gives the default");

    auto queue = std::make_shared<EventQueue>("consumer-queue");
    auto handler = std::make_shared<SumHandler>();
    expect(queue->start() == ZOR_OK, "the queue starts");
    expect(handler->attach(queue) == ZOR_OK, "the handler attaches");

    // Equal priorities are delivered in posting order, so once the synchronous
    // post returns the asynchronous one has been handled too.
    expect(handler->postAsync(makeEvent(2)) == ZOR_OK, "an asynchronous post is taken");
    auto last = makeEvent(3);
    expect(handler->postSyncAndWait(last) == ZOR_OK && last->done, "a synchronous post completes");
    expect(handler->sum.load(std::memory_order_relaxed) == 5, "both events were handled");

    expect(queue->stop() == ZOR_OK, "the queue stops");
    expect(queue->getState() == EventQueue::STOPPED, "the queue is stopped");
    const EventQueue::Stats stats = queue->getStats();
    expect(stats.eventsPosted == 2, "the queue counted two posts");
    std::printf("consumer: %s stats: %s\n", queue->getName().c_str(), stats.summary().c_str());
    expect(OS::CurrentTimeUs() >= startUs, "the clock does not run backwards");

    std::printf("consumer: %s\n", failures == 0 ? "all ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
