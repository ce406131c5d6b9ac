// A simulated audio decoder, written the way a component of the family would be:
//
//   producer thread (ZORThread) --input buffers--> InputHandler --decoded--> OutputHandler
//                                                  (both on one EventQueue, "DecoderQ")
//
// The producer copies PCM into input buffers with memcpy_s, paces them one buffer
// period apart (each posted with the delay of its presentation time) and marks the
// last one with EOS; the first one, the codec configuration, is posted synchronously
// with a bounded wait. Half-way through, the stream is flushed: the buffers still
// pending are taken back with removeEvents() and the stream goes on from there.
// The input handler "decodes" each buffer (it halves the volume) and
// hands it to the output handler, which prints it with its flags. The decoder's
// configuration is held in Bundle::Items. A status report is posted with a delay
// and as a unique event, so reports never pile up; a synchronous, delayed "drain"
// waits for everything queued before it; at the end the queue's latency summaries
// are printed (against a budget of half the buffer period per event), and stopping
// the queue logs its statistics.
// Both threads ask for the audio priority (nice -16) before they start and print
// what the kernel gave them: without the privilege to raise priorities (root or
// CAP_SYS_NICE) the library logs the refusal and they run at the default.
//
// Usage: zoraudio_example [--log-level HEX]
//   HEX is written to the property "vendor.zoraudio.log.msg" and read back with
//   updateLogLevel(): 1 = lifecycle lines of all modules (the default), 3 = all
//   lines, 2000001 = the event queue's lifecycle lines only, 1000001 = the thread's
//   only, 0 = none.
#include <android-base/properties.h>
#include <android/log.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zoraudio/zoraudio.h"

using namespace zoraudio;

namespace {

constexpr uint32_t kInputBuffer = 1;
constexpr uint32_t kOutputBuffer = 2;
constexpr uint32_t kStatusReport = 3;
constexpr uint32_t kDrain = 4;
constexpr uint32_t kPeriodMs = 2;                     // one buffer period
constexpr uint32_t kBudgetUs = kPeriodMs * 1000 / 2;  // half the buffer period per event

// Android's audio priority (ANDROID_PRIORITY_AUDIO).
constexpr int32_t kAudioNice = -16;

// What the kernel says about thread `tid`: "nice -16", or "FIFO priority 2".
std::string describeThread(pid_t tid) {
    const int policy = sched_getscheduler(tid);
    sched_param param{};
    if (policy == SCHED_FIFO && sched_getparam(tid, &param) == 0) {
        return "FIFO priority " + std::to_string(param.sched_priority);
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno != 0 ? std::string("unknown priority") : "nice " + std::to_string(nice);
}

void printPriority(const char* what, pid_t tid) {
    const std::string got = describeThread(tid);
    const bool raised = got == "nice " + std::to_string(kAudioNice);
    printf("%s (tid %d) runs at %s%s\n", what, static_cast<int>(tid), got.c_str(),
           raised ? "" : " (asked for the audio priority; refused, see the log line above)");
}

// Prints every line that the library logs, so the per-module switches can be seen.
void printLogLine(const struct __android_logger_data* data, const char* message) {
    static const char* const kPriorities = "??VDIWEF";
    const int p = data->priority >= 0 && data->priority < 8 ? data->priority : 0;
    printf("    log %c/%-9s %s\n", kPriorities[p], data->tag, message);
}

void printLatency(const char* label, const EventQueue::LatencySummary& s) {
    printf("%-8s %3" PRIu64 " events: p50 %" PRIu64 " us, p90 %" PRIu64 " us, p99 %" PRIu64
           " us, p99.9 %" PRIu64 " us, max %" PRIu64 " us\n",
           label, s.count, s.p50Us, s.p90Us, s.p99Us, s.p999Us, s.maxUs);
}

struct BufferEvent : Event {
    std::vector<int16_t> samples;
    unsigned long flags = 0;
    uint32_t index = 0;
};

// The decoder's configuration, as a component keeps it: named bundle items.
class Config {
  public:
    void set(const std::string& key, Bundle::Item item) {
        mItems.erase(key);
        mItems.emplace(key, std::move(item));
    }
    template <typename T>
    T get(const std::string& key, T fallback) const {
        auto it = mItems.find(key);
        T value = fallback;
        if (it == mItems.end() || !it->second.get(value)) {
            return fallback;
        }
        return value;
    }

  private:
    std::map<std::string, Bundle::Item> mItems;
};

class OutputHandler : public EventHandler {
  public:
    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        if (event->id == kDrain) {
            return ZOR_OK;  // everything posted before it has been printed
        }
        auto* buffer = static_cast<BufferEvent*>(event.get());
        int peak = 0;
        for (int16_t s : buffer->samples) {
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        }
        printf("output buffer %2u: %3zu samples, peak %5d, flags \"%s\"\n", buffer->index,
               buffer->samples.size(), peak, BufFlag::Str(buffer->flags).c_str());
        if ((buffer->flags & BufFlag::EOS) != 0) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEndOfStream = true;
            mCond.notify_all();
        }
        return ZOR_OK;
    }
    void waitForEndOfStream() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mEndOfStream; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mEndOfStream = false;
};

class InputHandler : public EventHandler {
  public:
    explicit InputHandler(std::shared_ptr<OutputHandler> output) : mOutput(std::move(output)) {}
    std::shared_ptr<EventQueue> attachedQueue() const { return queue; }

    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        if (event->id == kStatusReport) {
            printf("status: %u buffers decoded so far\n", mDecoded);
            return ZOR_OK;
        }
        auto* input = static_cast<BufferEvent*>(event.get());
        auto output = std::make_shared<BufferEvent>();
        output->id = kOutputBuffer;
        output->index = input->index;
        output->flags = input->flags;
        output->samples.resize(input->samples.size());
        for (size_t i = 0; i < input->samples.size(); ++i) {
            output->samples[i] = static_cast<int16_t>(input->samples[i] / 2);
        }
        ++mDecoded;
        return mOutput->postAsync(output);  // from inside onEvent: never blocks
    }

  private:
    std::shared_ptr<OutputHandler> mOutput;
    uint32_t mDecoded = 0;  // touched only on the queue's thread
};

// Produces input buffers on its own thread and posts them to the input handler.
class Producer : public ZORThread {
  public:
    Producer(std::shared_ptr<InputHandler> input, const Config& config)
        : ZORThread("DecoderProducerThread"),  // the kernel keeps 15 characters of it
          mInput(std::move(input)),
          mBuffers(config.get<unsigned int>("buffers", 4)),
          mSamplesPerBuffer(config.get<unsigned int>("samples-per-buffer", 64)) {}

  protected:
    void run() override {
        printPriority("producer thread", gettid());  // before its first post
        // The first buffer carries the codec configuration: handed over synchronously,
        // with a bound on the wait. The rest of the first half is queued ahead, one
        // period apart; then a flush drops what has not been decoded yet, and the rest
        // of the stream follows.
        const ZORStatus config = postBuffer(0, 0, 100);
        printf("codec config: %s\n", config == ZOR_OK          ? "decoded"
                                     : config == ZOR_TIMED_OUT ? "timed out"
                                                               : "not decoded");
        const uint32_t half = mBuffers / 2;
        for (uint32_t index = 1; index < half; ++index) {
            postBuffer(index, index * kPeriodMs, 0);
        }
        const size_t pending = mInput->attachedQueue()->getPendingCount();
        const size_t dropped = mInput->removeEvents(kInputBuffer);
        printf("flush: %zu events pending, %zu input buffers dropped\n", pending, dropped);
        for (uint32_t index = half; index < mBuffers; ++index) {
            postBuffer(index, (index - half) * kPeriodMs, 0);
        }
    }

  private:
    // Posts input buffer `index` due in `delayMs`, or, with a `waitMs`, synchronously
    // waiting at most that long.
    ZORStatus postBuffer(uint32_t index, uint32_t delayMs, uint32_t waitMs) {
        std::vector<int16_t> pcm(mSamplesPerBuffer);
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<int16_t>((i * 997 + index * 131) % 20000);
        }
        auto buffer = std::make_shared<BufferEvent>();
        buffer->id = kInputBuffer;
        buffer->index = index;
        buffer->samples.resize(pcm.size());
        const size_t bytes = pcm.size() * sizeof(int16_t);
        if (memcpy_s(buffer->samples.data(), bytes, pcm.data(), bytes) != bytes) {
            return ZOR_BAD_VALUE;
        }
        if (index == 0) {
            buffer->flags |= BufFlag::CSD;
        }
        if (index + 1 == mBuffers) {
            buffer->flags |= BufFlag::EOS;
        }
        const ZORStatus status = waitMs != 0 ? mInput->postSyncAndWaitFor(buffer, waitMs)
                                             : mInput->postAsyncDelayed(buffer, delayMs);
        // A status report a millisecond after the buffer; while one is pending,
        // further requests are dropped.
        auto report = std::make_shared<Event>();
        report->id = kStatusReport;
        report->unique = true;
        report->priority = -1;
        mInput->postAsyncDelayed(report, delayMs + 1);
        return status;
    }

  private:
    std::shared_ptr<InputHandler> mInput;
    const unsigned int mBuffers;
    const unsigned int mSamplesPerBuffer;
};

}  // namespace

int main(int argc, char** argv) {
    const char* logLevel = "1";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--log-level") == 0 && i + 1 < argc) {
            logLevel = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--log-level HEX]\n", argv[0]);
            return 2;
        }
    }
    __android_log_set_logger(printLogLine);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    android::base::SetProperty("vendor.zoraudio.log.msg", logLevel);
    updateLogLevel();
    printf("log switch vendor.zoraudio.log.msg = %s -> gC2LogLevel 0x%08x\n", logLevel,
           gC2LogLevel.load());

    Config config;
    config.set("component", Bundle::Item(std::string("c2.zoraudio.example.decoder")));
    config.set("sample-rate", Bundle::Item(48000u));
    config.set("channels", Bundle::Item(2));
    config.set("bits-per-sample",
               Bundle::Item(FormatMapper::mapPcmEncodingToBitsPerSample(C2Config::PCM_16)));
    config.set("buffers", Bundle::Item(6u));
    config.set("samples-per-buffer", Bundle::Item(96u));
    printf("%s %s: %u Hz, %d channels, %u bits (PCM encoding %u)\n", Str(ComponentKind::DECODER),
           config.get<std::string>("component", "?").c_str(),
           config.get<unsigned int>("sample-rate", 0), config.get<int>("channels", 0),
           config.get<unsigned int>("bits-per-sample", 0),
           static_cast<unsigned>(FormatMapper::mapBitsPerSampletoPcmEncoding(
               config.get<unsigned int>("bits-per-sample", 0))));

    auto queue = std::make_shared<EventQueue>("DecoderQ");
    queue->setBudgetUs(kBudgetUs);
    auto output = std::make_shared<OutputHandler>();
    auto input = std::make_shared<InputHandler>(output);
    // Remembered, and in force before the queue's first pass.
    queue->setThreadPriority(kAudioNice);
    if (output->attach(queue) != ZOR_OK || input->attach(queue) != ZOR_OK ||
        queue->start() != ZOR_OK) {
        return 1;
    }
    // Once an event is through, the loop has begun and its kernel id is known.
    auto hello = std::make_shared<Event>();
    hello->id = kDrain;
    output->postSyncAndWait(hello);
    printPriority("queue thread", queue->getThreadId());

    Producer producer(input, config);
    producer.setThreadPriority(kAudioNice);  // in force before run() begins
    if (producer.startThread() != ZOR_OK) {
        return 1;
    }
    output->waitForEndOfStream();
    producer.joinThread();

    // Synchronous and delayed past the pending status report: once it returns, every
    // event posted before it has been handled.
    auto drain = std::make_shared<Event>();
    drain->id = kDrain;
    drain->priority = -100;
    output->post(drain, true, 5);
    printf("drained: done=%s, %" PRIu64 " events posted\n", drain->done ? "true" : "false",
           queue->getStats().eventsPosted);

    // How late the events were taken up and how long their handlers ran.
    const EventQueue::Latency latency = queue->getLatency();
    printLatency("response", latency.response);
    printLatency("run", latency.run);
    printf("overruns of the %u us budget: %" PRIu64 "\n", kBudgetUs, latency.overruns);

    queue->stop();
    return 0;
}
