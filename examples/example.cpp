// A FLAC decoder component, fed and drained the way Codec2 feeds and drains one:
//
//   producer thread --input buffers--> InputHandler --PCM--> OutputHandler --> WAV file
//   (FlacFileSource)                   (FlacDecoder)           |        ^
//                                       \__ both on one EventQueue, "DecoderQ" __/
//                                              frames written |        | played so far
//                                                 (DeviceFeed) v        | (RealtimePoster)
//                                                    device callback thread
//
// - Configure, a deferred answer: the main thread posts configure with a bounded synchronous
//   post (postSyncAndWaitFor) while the producer feeds the stream from its first byte. The
//   input handler's onEvent cannot answer yet, as the header is still on its way: it defers
//   the answer (deferReply) and keeps the reply. Once the first input buffers hold the
//   stream's header (STREAMINFO), the input handler fills the format into the configure
//   event and answers ZOR_OK; when the data is not a FLAC stream, or ends inside its header,
//   it answers ZOR_BAD_VALUE through the same reply. The main thread prints what it got and
//   learns the stream's format from the answer. Until then the main thread waits and the
//   queue goes on delivering: nothing blocks its thread.
// - Start: once configured, the main thread opens the output and posts start; until then
//   the input handler holds the input buffers that follow the header (the producer then
//   waits for its pool), so that no output comes before the file is there.
// - Input: the producer thread reads the file in input buffers of a fixed pool and posts
//   them; the input handler queues their bytes in the decoder and gives each buffer back
//   to the pool. The decoder (libFLAC's stream decoder, its read callback over the queued
//   bytes) decodes every frame whose bytes have all arrived and posts it to the output
//   handler, which writes it to the WAV file.
// - Seek: half-way through the file the producer seeks, done as a flush of the two stages
//   in the data's direction: takeAllEvents() on the input handler hands back the input
//   buffers not decoded yet and drain() waits until no input is being decoded (after it
//   the input handler can post no more output); then takeEvents() on the output handler
//   hands back the decoded frames not written yet and drain() waits until none is being
//   written. A synchronous reset empties the decoder, and the producer goes on from the
//   first frame at or after the sample sought. Each stage prints what it handed back.
// - End of stream: the last input buffer carries EOS; the decoder decodes what is left
//   and the output handler sees EOS. drain() waits until both handlers are idle, then
//   the output file is closed.
// - Device: a simulated device callback thread (real-time priority when the system allows
//   it) plays what has been written, one device period a callback, and posts how far it
//   has played through a RealtimePoster, with events made beforehand and reused: no lock,
//   allocation or blocking call on that thread.
// - With --realtime, output buffers are posted with postAt() to t0 + n * period: the
//   output, and the device, keep the stream's real rate. Without it, the decoder runs as
//   fast as it can and the device plays what it is given at once.
// - The queue has a latency budget of half a buffer period an event (setBudgetUs) and a
//   stall timeout (setStallTimeoutMs); the latency summaries are printed at the end, and
//   stopping the queue logs its statistics.
// The queue and producer threads ask for the audio priority (nice -16), the device thread
// for FIFO priority 2, before they start, and print what the kernel gave them: without the
// privilege to raise priorities (root or CAP_SYS_NICE) the library logs the refusal and
// they run at the default.
//
// Usage: zoraudio_example --input FILE.flac --output FILE.wav [--realtime]
//                         [--seek SAMPLE | --no-seek] [--log-level HEX]
//   --seek: where the seek half-way through the file goes (the default: three quarters
//   into the stream); the stream goes on at the first frame that begins at or after it.
//   The output holds the stream's samples as they were decoded; the lines
//   "output range: samples A..B" say which stream samples it holds, in order.
//   HEX is written to the property "vendor.zoraudio.log.msg" and read back with
//   updateLogLevel(): 1 = lifecycle lines of all modules (the default), 3 = all
//   lines, 2000001 = the event queue's lifecycle lines only, 1000001 = the thread's
//   only, 0 = none.
// The whole command line is checked before any file is opened. An unknown, repeated or
// missing option, a malformed number (SAMPLE in decimal digits, HEX of 1 to 8 digits), a
// --seek past the stream (checked once configure has answered the stream's length), or an
// output that is the input file (the same file by any path or link) is refused with the
// reason on stderr and exit code 2, and no file is touched. An input that is not a FLAC
// stream ends with exit code 1 after configure has answered its error ("configure:
// ZOR_BAD_VALUE (22), not configured"), and no output file is made.
#include <android-base/properties.h>
#include <android/log.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FlacStream.h"
#include "WavFile.h"
#include "zoraudio/zoraudio.h"

// Says which mutex guards a member. The standard library's std::mutex carries no
// thread-safety attributes for the compiler to check, so this is for the reader.
#define GUARDED_BY(x)

using namespace zoraudio;
using example::FlacDecoder;
using example::FlacFileSource;
using example::FlacFormat;
using example::PcmFrame;
using example::WavFile;

namespace {

enum EventId : uint32_t {
    kHello = 1,       // a synchronous no-op: the loop has started
    kConfigure,       // input handler: answered once the stream's header has arrived
    kStart,           // input handler: decode the input, the output being ready
    kInputBuffer,     // input handler: bytes of the stream
    kReset,           // input handler: forget the input; the stream goes on elsewhere
    kFormat,          // output handler: the stream's format, for the file's header
    kOutputBuffer,    // output handler: one decoded frame, or EOS
    kDeviceProgress,  // output handler: how far the device has played
    kClose,           // output handler: close the file
};

constexpr size_t kInputBufferBytes = 4096;
constexpr size_t kInputBuffers = 8;                // the producer's pool
constexpr uint32_t kConfigureWaitMs = 5000;        // the bound of the synchronous configure
constexpr uint32_t kDrainWaitMs = 10000;           // generous: a loaded machine, a sanitizer
constexpr uint32_t kDevicePeriodsPerSecond = 100;  // a 10 ms device period
constexpr size_t kDeviceEvents = 16;               // progress events made beforehand and reused

// Android's audio priority (ANDROID_PRIORITY_AUDIO), and the FIFO priority of an audio
// device's callback thread.
constexpr int32_t kAudioNice = -16;
constexpr uint32_t kDeviceFifoPriority = 2;

const char* statusName(ZORStatus status) {
    switch (status) {
        case ZOR_OK:
            return "ZOR_OK";
        case ZOR_WRONG_STATE:
            return "ZOR_WRONG_STATE";
        case ZOR_WOULD_BLOCK:
            return "ZOR_WOULD_BLOCK";
        case ZOR_NO_MEMORY:
            return "ZOR_NO_MEMORY";
        case ZOR_REFUSED:
            return "ZOR_REFUSED";
        case ZOR_BAD_VALUE:
            return "ZOR_BAD_VALUE";
        case ZOR_CANNOT_DO:
            return "ZOR_CANNOT_DO";
        case ZOR_TIMED_OUT:
            return "ZOR_TIMED_OUT";
        case ZOR_IN_PROGRESS:
            return "ZOR_IN_PROGRESS";
        case ZOR_CANCELED:
            return "ZOR_CANCELED";
        case ZOR_FAILURE:
            return "ZOR_FAILURE";
        default:
            return "an unknown status";
    }
}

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

void printPriority(const char* what, pid_t tid, const std::string& asked) {
    const std::string got = describeThread(tid);
    printf("%s (tid %d) runs at %s%s%s%s\n", what, static_cast<int>(tid), got.c_str(),
           got == asked ? "" : " (asked for ", got == asked ? "" : asked.c_str(),
           got == asked ? "" : "; refused, see the log line above)");
}

// Prints every line that the library logs, so the per-module switches can be seen.
void printLogLine(const struct __android_logger_data* data, const char* message) {
    static const char* const kPriorities = "??VDIWEF";
    const int p = data->priority >= 0 && data->priority < 8 ? data->priority : 0;
    printf("    log %c/%-9s %s\n", kPriorities[p], data->tag, message);
}

void printLatency(const char* label, const EventQueue::LatencySummary& s) {
    printf("%-8s %4" PRIu64 " events: p50 %" PRIu64 " us, p90 %" PRIu64 " us, p99 %" PRIu64
           " us, p99.9 %" PRIu64 " us, max %" PRIu64 " us\n",
           label, s.count, s.p50Us, s.p90Us, s.p99Us, s.p999Us, s.maxUs);
}

// ---- Events ----

// Posted with postSyncAndWaitFor: the input handler answers it once the header is read.
struct ConfigureEvent : Event {
    FlacFormat format;  // out, with configured: read by the poster only on ZOR_OK
    bool configured = false;
};

struct StartEvent : Event {
    bool ok = false;  // out
};

// An input buffer of the producer's pool, posted again and again.
struct InputBuffer : Event {
    explicit InputBuffer(size_t capacity) : data(capacity) {}
    std::vector<uint8_t> data;  // its capacity is fixed; `size` of it are filled
    size_t size = 0;
    uint64_t offset = 0;  // where its bytes stand in the stream
    unsigned long flags = 0;
};

struct ResetEvent : Event {
    uint64_t offset = 0;  // in: the stream offset of the next input, a frame's start
    bool ok = false;      // out
};

struct FormatEvent : Event {
    FlacFormat format;
};

struct OutputBuffer : Event {
    PcmFrame pcm;  // empty for the EOS marker
    unsigned long flags = 0;
};

// Made before the device starts and reused: the device posts one only when the output
// handler has let go of it.
struct DeviceEvent : Event {
    uint64_t playedFrames = 0;
    // Set by the device before it posts the event, cleared by the output handler once it
    // has read playedFrames: release there, acquire on the device before it writes the
    // event again, so that the two never touch playedFrames at once.
    std::atomic<bool> inFlight{false};
};

struct CloseEvent : Event {
    bool ok = false;  // out
};

// ---- The producer's pool of input buffers ----

class InputPool {
  public:
    InputPool(size_t count, size_t bytes) {
        for (size_t i = 0; i < count; ++i) {
            auto buffer = std::make_shared<InputBuffer>(bytes);
            buffer->id = kInputBuffer;
            mFree.push_back(std::move(buffer));
        }
    }
    // Takes a free buffer; null once the pool is closed. The producer thread; blocks until
    // one is free.
    std::shared_ptr<InputBuffer> acquire() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mClosed || !mFree.empty(); });
        if (mClosed) {
            return nullptr;
        }
        std::shared_ptr<InputBuffer> buffer = std::move(mFree.back());
        mFree.pop_back();
        return buffer;
    }
    // Gives `buffer` back: decoded, or handed back by a flush. Any thread; never blocks
    // but on the pool's mutex.
    void release(std::shared_ptr<InputBuffer> buffer) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFree.push_back(std::move(buffer));
        mCond.notify_one();
    }
    // Ends the feeding: acquire() gives null from now on, also to a producer waiting for a
    // buffer that the input handler holds. Any thread; never blocks but on the pool's mutex.
    void close() {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        mCond.notify_all();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<std::shared_ptr<InputBuffer>> mFree GUARDED_BY(mMutex);
    bool mClosed GUARDED_BY(mMutex) = false;
};

// ---- What the device has been given ----

// The frames written for the device to play: the output handler adds to them on the
// queue's thread, the device callback reads them without a lock. Both counters are
// stored with release and loaded with acquire: a device that sees `ended` sees the last
// count with it. The mutex and condition serve only the device that plays at once (no
// --realtime), which waits for frames instead of keeping time.
class DeviceFeed {
  public:
    // The queue's thread; never blocks but on the feed's mutex.
    void add(uint64_t frames) {
        mWritten.store(mWritten.load(std::memory_order_relaxed) + frames,
                       std::memory_order_release);
        notify();
    }
    // No more frames follow. Any thread; never blocks but on the feed's mutex.
    void end() {
        mEnded.store(true, std::memory_order_release);
        notify();
    }
    // Any thread; never blocks.
    uint64_t written() const { return mWritten.load(std::memory_order_acquire); }
    bool ended() const { return mEnded.load(std::memory_order_acquire); }
    // Waits until `frames` frames have been written or no more follow. The device thread,
    // when it does not keep time; blocks.
    void waitFor(uint64_t frames) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [&] { return ended() || written() >= frames; });
    }

  private:
    void notify() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCond.notify_all();
    }

    std::atomic<uint64_t> mWritten{0};  // one writer: the queue's thread
    std::atomic<bool> mEnded{false};
    std::mutex mMutex;  // guards no data: orders the wait with add() and end()
    std::condition_variable mCond;
};

// ---- The component ----

class OutputHandler : public EventHandler {
  public:
    // A stretch of the stream's samples written to the output in a row.
    struct Range {
        uint64_t first = 0;
        uint64_t end = 0;
    };

    OutputHandler(WavFile* wav, DeviceFeed* feed) : mWav(wav), mFeed(feed) {}

    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        switch (event->id) {
            case kFormat: {
                const FlacFormat& format = static_cast<FormatEvent*>(event.get())->format;
                mWriteFailed |=
                    !mWav->writeHeader(format.sampleRate, format.channels, format.bitsPerSample);
                break;
            }
            case kOutputBuffer:
                write(*static_cast<OutputBuffer*>(event.get()));
                break;
            case kDeviceProgress: {
                auto* progress = static_cast<DeviceEvent*>(event.get());
                mPlayedFrames = progress->playedFrames;
                ++mProgressEvents;
                progress->inFlight.store(false, std::memory_order_release);
                break;
            }
            case kClose:
                static_cast<CloseEvent*>(event.get())->ok = mWav->close() && !mWriteFailed;
                break;
            default:
                break;
        }
        return ZOR_OK;
    }

    // Main thread; blocks until the EOS output buffer has been written.
    void waitForEndOfStream() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mEndOfStream; });
    }
    // Read on the main thread once the queue has stopped (its join orders them).
    const std::vector<Range>& ranges() const { return mRanges; }
    // The stream sample just past the last frame written; 0 before any. Read on another
    // thread only while no output buffer can come: after a flush has drained both
    // handlers (drain() orders what onEvent() wrote before its return), before the
    // stream goes on.
    uint64_t writtenEnd() const { return mRanges.empty() ? 0 : mRanges.back().end; }
    uint64_t playedFrames() const { return mPlayedFrames; }
    uint64_t progressEvents() const { return mProgressEvents; }

  private:
    void write(const OutputBuffer& buffer) {
        const PcmFrame& pcm = buffer.pcm;
        if (pcm.frames > 0) {
            mWriteFailed |= !mWav->append(pcm.samples.data(), pcm.frames);
            if (mRanges.empty() || mRanges.back().end != pcm.firstSample) {
                printf("output: samples from %" PRIu64 " on%s\n", pcm.firstSample,
                       mRanges.empty() ? "" : " (after the seek)");
                mRanges.push_back({pcm.firstSample, pcm.firstSample});
            }
            mRanges.back().end = pcm.firstSample + pcm.frames;
            mFeed->add(pcm.frames);
        }
        if ((buffer.flags & BufFlag::EOS) != 0) {
            printf("output: flags \"%s\" after %" PRIu64 " frames\n",
                   BufFlag::Str(buffer.flags).c_str(), mWav->framesWritten());
            mFeed->end();
            std::lock_guard<std::mutex> lock(mMutex);
            mEndOfStream = true;
            mCond.notify_all();
        }
    }

    WavFile* const mWav;  // touched only on the queue's thread
    DeviceFeed* const mFeed;
    bool mWriteFailed = false;  // the queue's thread only, as the rest below
    std::vector<Range> mRanges;
    uint64_t mPlayedFrames = 0;
    uint64_t mProgressEvents = 0;

    std::mutex mMutex;
    std::condition_variable mCond;
    bool mEndOfStream GUARDED_BY(mMutex) = false;
};

class InputHandler : public EventHandler {
  public:
    InputHandler(std::shared_ptr<OutputHandler> output, InputPool* pool, bool realtime)
        : mOutput(std::move(output)), mPool(pool), mRealtime(realtime) {}

    ZORStatus onEvent(std::shared_ptr<Event> event) override {
        switch (event->id) {
            case kConfigure:
                configure(event);
                break;
            case kStart:
                static_cast<StartEvent*>(event.get())->ok = start();
                break;
            case kInputBuffer:
                input(std::static_pointer_cast<InputBuffer>(event));
                break;
            case kReset: {
                auto* reset = static_cast<ResetEvent*>(event.get());
                reset->ok = mDecoder.reset(reset->offset);
                mEndOfInput = false;
                // The output's clock starts again with the next frame: the frames that the
                // flush took back leave no gap.
                mClockStarted = false;
                mFramesOut = 0;
                break;
            }
            default:
                break;
        }
        return ZOR_OK;
    }

    // Read on the main thread once the queue has stopped.
    uint32_t decoderErrors() const { return mDecoder.errors(); }
    uint32_t lostOutput() const { return mLostOutput; }

  private:
    // The answer is not known yet: the poster keeps waiting after onEvent returns, until
    // the header has come in (or it is plain that it will not). Whatever happens, the reply
    // is answered or dropped: answered by answerConfigure(), or dropped with the handler
    // (the poster then hears ZOR_CANCELED, unless it gave up already).
    void configure(const std::shared_ptr<Event>& event) {
        SyncReply reply = deferReply(event);
        if (!reply.waiting()) {
            // Not deferred (no memory for it): the poster hears ZOR_OK once onEvent returns,
            // with `configured` false, and the event is not touched afterwards.
            printf("configure: the answer cannot be deferred\n");
            return;
        }
        mConfigureReply = std::move(reply);  // a configure still unanswered is dropped (125)
        mConfigure = std::static_pointer_cast<ConfigureEvent>(event);
        answerConfigure();  // at once when the header came first
    }

    // Answers the configure held, once the header has been read or found wanting.
    void answerConfigure() {
        if (mConfigure == nullptr || mHeader == FlacDecoder::Header::kIncomplete) {
            return;
        }
        ZORStatus status = ZOR_BAD_VALUE;  // not a FLAC stream
        if (mHeader == FlacDecoder::Header::kRead) {
            mConfigure->format = mFormat;
            mConfigure->configured = true;
            status = ZOR_OK;
        }
        // What was written into the event above is visible to the poster once it returns.
        const ZORStatus answered = mConfigureReply.answer(status);
        if (answered != ZOR_OK) {
            printf("configure: the poster no longer waits (%s); answer %s dropped\n",
                   statusName(answered), statusName(status));
        }
        mConfigure.reset();
    }

    // The output is ready: the stream's format goes to it, then the frames held back.
    bool start() {
        if (mHeader != FlacDecoder::Header::kRead || mStarted) {
            return false;
        }
        mStarted = true;
        auto format = std::make_shared<FormatEvent>();
        format->id = kFormat;
        format->format = mFormat;
        // Before any output, and not on the output's clock, which starts with the first frame.
        const ZORStatus status = mOutput->postAsync(format);
        if (status != ZOR_OK) {
            printf("start: format post refused (%s)\n", statusName(status));
            return false;
        }
        for (std::shared_ptr<InputBuffer>& held : mHeld) {
            mPool->release(std::move(held));
        }
        mHeld.clear();
        decode();
        return true;
    }

    void input(std::shared_ptr<InputBuffer> buffer) {
        if (mHeader == FlacDecoder::Header::kIncomplete && !mDecoderMade) {
            mDecoderMade = true;
            if (!mDecoder.start()) {
                mHeader = FlacDecoder::Header::kNotFlac;
                answerConfigure();
            }
        }
        if (mHeader == FlacDecoder::Header::kNotFlac) {
            mPool->release(std::move(buffer));  // nothing to decode
            return;
        }
        mDecoder.queue(buffer->data.data(), buffer->size, buffer->offset);
        if ((buffer->flags & BufFlag::EOS) != 0) {
            mDecoder.endOfStream();
            mEndOfInput = true;
        }
        if (mHeader == FlacDecoder::Header::kIncomplete) {
            mHeader = mDecoder.readHeader(&mFormat);
            answerConfigure();
        }
        if (mHeader == FlacDecoder::Header::kRead && !mStarted) {
            // Frames wait for start; so does the producer, once its pool is empty.
            mHeld.push_back(std::move(buffer));
            return;
        }
        // The decoder has its own copy: the input work is done, the buffer goes back.
        mPool->release(std::move(buffer));
        if (mStarted) {
            decode();
        }
    }

    // Decodes every frame whose bytes have all arrived, and then, at the end of the input,
    // marks the output's end.
    void decode() {
        PcmFrame frame;
        while (mDecoder.decodeFrame(&frame)) {
            auto output = std::make_shared<OutputBuffer>();
            output->id = kOutputBuffer;
            output->pcm = std::move(frame);
            frame = PcmFrame();
            emit(output);
        }
        if (mEndOfInput && !mEndSent) {
            mEndSent = true;
            auto eos = std::make_shared<OutputBuffer>();
            eos->id = kOutputBuffer;
            eos->flags = BufFlag::EOS;
            emit(eos);
        }
    }

    // Hands `output` to the output handler: at once, or with --realtime at its place on the
    // stream's clock, t0 + n * period from the first frame on, counted in frames so that no
    // rounding adds up.
    void emit(const std::shared_ptr<OutputBuffer>& output) {
        ZORStatus status = ZOR_OK;
        if (!mRealtime || mFormat.sampleRate == 0) {
            status = mOutput->postAsync(output);
        } else {
            if (!mClockStarted) {
                mClockStarted = true;
                mStartUs = OS::MonotonicTimeUs();
            }
            status = mOutput->postAt(output, mStartUs + mFramesOut * 1000000 / mFormat.sampleRate);
        }
        mFramesOut += output->pcm.frames;
        if (status != ZOR_OK) {
            printf("output: post refused (%s): output lost\n", statusName(status));
            ++mLostOutput;
        }
    }

    const std::shared_ptr<OutputHandler> mOutput;
    InputPool* const mPool;
    const bool mRealtime;
    // The decoder and the rest: the queue's thread only.
    FlacDecoder mDecoder;
    bool mDecoderMade = false;
    FlacDecoder::Header mHeader = FlacDecoder::Header::kIncomplete;
    FlacFormat mFormat;
    std::shared_ptr<ConfigureEvent> mConfigure;  // with its reply, while unanswered
    SyncReply mConfigureReply;
    bool mStarted = false;
    std::vector<std::shared_ptr<InputBuffer>> mHeld;  // input after the header, before start
    bool mEndOfInput = false;
    bool mEndSent = false;
    bool mClockStarted = false;
    uint64_t mStartUs = 0;
    uint64_t mFramesOut = 0;
    uint32_t mLostOutput = 0;
};

// ---- The producer: the extractor's thread ----

// It feeds the stream from its first byte, header included, from before configure on: the
// configure's answer comes from what it feeds. Where to seek is known only once configure
// has answered the stream's length: the producer waits for that plan before it decides.
class Producer : public ZORThread {
  public:
    Producer(std::shared_ptr<InputHandler> input, std::shared_ptr<OutputHandler> output,
             InputPool* pool, FlacFileSource* source)
        : ZORThread("DecoderProducerThread"),  // the kernel keeps 15 characters of it
          mInput(std::move(input)),
          mOutput(std::move(output)),
          mPool(pool),
          mSource(source) {}
    ~Producer() override { joinThread(); }

    // Whether and where to seek half-way through the file; once. The main thread, after
    // configure has answered; never blocks but on the producer's mutex.
    void plan(bool seek, uint64_t seekSample) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeek = seek;
        mSeekSample = seekSample;
        mPlanned = true;
        mCond.notify_all();
    }
    // Stops the feeding, also a producer waiting for its pool or its plan: configure did
    // not answer ZOR_OK, or the run stops before start. The main thread; never blocks but
    // on the mutexes.
    void cancel() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCanceled = true;
            mCond.notify_all();
        }
        mPool->close();
    }

    // Read on the main thread after joinThread().
    bool ok() const { return mOk; }

  protected:
    void run() override {
        printPriority("producer thread", gettid(), "nice " + std::to_string(kAudioNice));
        bool planned = false;
        bool seekDue = false;
        for (;;) {
            std::shared_ptr<InputBuffer> buffer = mPool->acquire();
            if (buffer == nullptr) {
                mOk = false;  // canceled
                return;
            }
            buffer->offset = mSource->offset();
            buffer->size = mSource->read(buffer->data.data(), buffer->data.size());
            const bool last = mSource->offset() >= mSource->fileBytes() || mSource->failed();
            buffer->flags = last ? BufFlag::EOS : 0;
            const ZORStatus status = mInput->postAsync(buffer);
            if (status != ZOR_OK) {
                printf("input: post refused (%s)\n", statusName(status));
                mOk = false;
                return;
            }
            if (last) {
                mOk = !mSource->failed();
                return;
            }
            if (!planned && mSource->offset() * 2 >= mSource->fileBytes()) {
                planned = true;
                seekDue = waitForPlan();
                if (mCanceledSeen) {
                    mOk = false;
                    return;
                }
            }
            if (seekDue) {
                seekDue = false;
                seek();
            }
        }
    }

  private:
    // Waits for the main thread's plan; returns whether to seek.
    bool waitForPlan() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mPlanned || mCanceled; });
        mCanceledSeen = mCanceled;
        return mPlanned && !mCanceled && mSeek;
    }

    // A seek as a client makes it: flush the component, then feed it from elsewhere.
    void seek() {
        const uint64_t from = mSource->offset();
        uint64_t frameSample = 0;
        if (!mSource->seekToFrameAtOrAfter(mSeekSample, &frameSample)) {
            printf("seek: not possible; the stream goes on\n");
            return;
        }
        flush();
        // The decoder forgets what it holds, on its own thread; the next input is a frame's
        // start.
        auto reset = std::make_shared<ResetEvent>();
        reset->id = kReset;
        reset->offset = mSource->offset();
        const ZORStatus status = mInput->postSyncAndWait(reset);
        if (status != ZOR_OK || !reset->ok) {
            printf("seek: decoder reset failed (%s)\n", statusName(status));
            mOk = false;
        }
        printf("seek: at byte %" PRIu64 ", to sample %" PRIu64
               ": the stream goes on at sample %" PRIu64 " (byte %" PRIu64
               "), the first frame at or after it\n",
               from, mSeekSample, frameSample, mSource->offset());
    }

    // The component's flush, stage by stage in the data's direction. The input first: once
    // it is drained, no decode runs that could post output. Then the output, which holds
    // all that the input posted. The other way round, a decode still under way would post
    // output after the output's flush, and that stale output would be written after it.
    void flush() {
        // The input buffers not decoded yet come back: in Codec2's terms, the flushed work.
        std::vector<std::shared_ptr<Event>> taken;
        mInput->takeAllEvents(taken);
        size_t inputBuffers = 0;
        for (std::shared_ptr<Event>& event : taken) {
            if (event->id == kInputBuffer) {
                mPool->release(std::static_pointer_cast<InputBuffer>(event));
                ++inputBuffers;
            }
        }
        printf("flush: %zu input buffers handed back undecoded\n", inputBuffers);
        // What is being decoded finishes; nothing of the input handler is left queued.
        const ZORStatus inputDrained = mInput->drain(kDrainWaitMs);
        printf("flush: drain of the input handler: %s\n", statusName(inputDrained));

        // The frames decoded but not written yet come back too (with --realtime up to a
        // second of them, due later). Only those: the device's progress reports are no
        // part of the stream, and are delivered as before.
        taken.clear();
        mOutput->takeEvents(kOutputBuffer, taken);
        uint64_t outputFrames = 0;
        for (const std::shared_ptr<Event>& event : taken) {
            outputFrames += static_cast<OutputBuffer*>(event.get())->pcm.frames;
        }
        printf("flush: %zu output buffers (%" PRIu64 " frames) handed back unwritten\n",
               taken.size(), outputFrames);
        // What is being written finishes; nothing of the stream before the seek follows.
        const ZORStatus outputDrained = mOutput->drain(kDrainWaitMs);
        printf("flush: drain of the output handler: %s; the output stops at sample %" PRIu64 "\n",
               statusName(outputDrained), mOutput->writtenEnd());
        // What the output handler still has queued is the device's, none of the stream.
        const bool streamLeft = mOutput->hasPending(kOutputBuffer);
        printf("flush: the output handler has %zu events queued, %s of the stream\n",
               mOutput->pendingCount(), streamLeft ? "some" : "none");
        mOk = mOk && inputDrained == ZOR_OK && outputDrained == ZOR_OK && !streamLeft;
    }

    const std::shared_ptr<InputHandler> mInput;
    const std::shared_ptr<OutputHandler> mOutput;
    InputPool* const mPool;
    FlacFileSource* const mSource;
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mPlanned GUARDED_BY(mMutex) = false;
    bool mCanceled GUARDED_BY(mMutex) = false;
    // Written once by plan(), under the mutex with mPlanned; the producer reads them once it
    // has seen mPlanned under it.
    bool mSeek = false;
    uint64_t mSeekSample = 0;
    bool mCanceledSeen = false;  // the producer's thread
    bool mOk = true;             // the producer's thread, then read after the join
};

// ---- The simulated device ----

class DeviceCallbackThread : public ZORThread {
  public:
    DeviceCallbackThread(std::shared_ptr<OutputHandler> output, DeviceFeed* feed,
                         uint32_t sampleRate, bool realtime)
        : ZORThread("AudioDeviceCallback"),
          mOutput(std::move(output)),
          mFeed(feed),
          mSampleRate(sampleRate),
          mPeriodFrames(std::max<uint32_t>(1, sampleRate / kDevicePeriodsPerSecond)),
          mRealtime(realtime) {}
    ~DeviceCallbackThread() override { joinThread(); }

    // Makes, before the thread starts, everything its callbacks use. The main thread.
    void prepare() {
        // Room for every event the device may have in flight: the reused ones and the last.
        mPoster = mOutput->makeRealtimePoster(kDeviceEvents + 1);
        if (mPoster == nullptr) {
            printf(
                "device: no real-time poster (makeRealtimePoster gave null): its callbacks "
                "post with postAsync instead, which may lock and allocate\n");
        }
        for (size_t i = 0; i < kDeviceEvents; ++i) {
            auto event = std::make_shared<DeviceEvent>();
            event->id = kDeviceProgress;
            mEvents.push_back(std::move(event));
        }
        mLastEvent = std::make_shared<DeviceEvent>();
        mLastEvent->id = kDeviceProgress;
    }

    // Read on the main thread after joinThread().
    void printSummary() const {
        printf("device: played %" PRIu64 " frames in %" PRIu64 " callbacks of %u frames, %" PRIu64
               " underruns; %" PRIu64 " progress events posted%s, %" PRIu64
               " skipped (the last still in flight), %" PRIu64 " refused\n",
               mPlayedFrames, mCallbacks, mPeriodFrames, mUnderruns, mPosted,
               mPoster != nullptr ? " through the real-time poster" : " with postAsync", mSkipped,
               mRefused);
        if (mPoster != nullptr) {
            // What the poster itself counted: the refusals that its ring being full cost.
            printf("device: real-time poster of capacity %zu, %" PRIu64 " post(s) refused by it\n",
                   mPoster->capacity(), mPoster->refusedCount());
        }
    }

  protected:
    void run() override {
        printPriority("device callback thread", gettid(),
                      "FIFO priority " + std::to_string(kDeviceFifoPriority));
        // Playback starts with the first frames written.
        mFeed->waitFor(1);
        const uint64_t startUs = OS::MonotonicTimeUs();
        uint64_t played = 0;
        for (uint64_t n = 1;; ++n) {
            if (mRealtime) {
                sleepUntilUs(startUs + n * mPeriodFrames * 1000000 / mSampleRate);
            } else {
                mFeed->waitFor(played + mPeriodFrames);
            }
            // The callback proper: no lock, allocation or blocking call from here on.
            const bool ended = mFeed->ended();
            const uint64_t written = mFeed->written();
            const uint64_t frames = std::min<uint64_t>(written - played, mPeriodFrames);
            if (frames < mPeriodFrames && !ended) {
                ++mUnderruns;
            }
            played += frames;
            ++mCallbacks;
            if (ended && played == written) {
                break;
            }
            report(played);
        }
        // Posted once, never skipped: the output handler learns where playback ended.
        mLastEvent->playedFrames = played;
        post(mLastEvent);
        mPlayedFrames = played;
    }

  private:
    void report(uint64_t played) {
        const std::shared_ptr<DeviceEvent>& event = mEvents[mNextEvent];
        if (event->inFlight.load(std::memory_order_acquire)) {
            ++mSkipped;  // the next one carries the newer count
            return;
        }
        mNextEvent = (mNextEvent + 1) % mEvents.size();
        event->playedFrames = played;
        event->inFlight.store(true, std::memory_order_relaxed);  // published by the post
        if (!post(event)) {
            event->inFlight.store(false, std::memory_order_relaxed);
        }
    }

    bool post(const std::shared_ptr<DeviceEvent>& event) {
        const ZORStatus status =
            mPoster != nullptr ? mPoster->post(event) : mOutput->postAsync(event);
        if (status != ZOR_OK) {
            ++mRefused;
            return false;
        }
        ++mPosted;
        return true;
    }

    static void sleepUntilUs(uint64_t dueUs) {
        timespec due{};
        due.tv_sec = static_cast<time_t>(dueUs / 1000000);
        due.tv_nsec = static_cast<long>(dueUs % 1000000 * 1000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    }

    const std::shared_ptr<OutputHandler> mOutput;
    DeviceFeed* const mFeed;
    const uint32_t mSampleRate;
    const uint32_t mPeriodFrames;
    const bool mRealtime;
    // Made by prepare(), before the thread starts; then the device thread's.
    std::unique_ptr<RealtimePoster> mPoster;
    std::vector<std::shared_ptr<DeviceEvent>> mEvents;
    std::shared_ptr<DeviceEvent> mLastEvent;
    size_t mNextEvent = 0;
    // The device thread's, then read after the join.
    uint64_t mPlayedFrames = 0;
    uint64_t mCallbacks = 0;
    uint64_t mUnderruns = 0;
    uint64_t mPosted = 0;
    uint64_t mSkipped = 0;
    uint64_t mRefused = 0;
};

int usage(const char* program) {
    fprintf(stderr,
            "usage: %s --input FILE.flac --output FILE.wav [--realtime] [--seek SAMPLE | "
            "--no-seek] [--log-level HEX]\n",
            program);
    return 2;
}

// The command line, checked whole before any file is opened.
struct Options {
    const char* logLevel = nullptr;  // "1" when not given
    const char* inputPath = nullptr;
    const char* outputPath = nullptr;
    bool realtime = false;
    bool noSeek = false;
    bool seekGiven = false;  // --seek SAMPLE
    uint64_t seekSample = 0;
};

// Reads `text` as a sample number: decimal digits only (strtoull alone would take a sign,
// spaces and "-5" as 2^64 - 5), at most 2^64 - 1.
bool parseSample(const char* text, uint64_t* value) {
    if (*text == '\0') {
        return false;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    errno = 0;
    const unsigned long long parsed = strtoull(text, nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    *value = parsed;
    return true;
}

// Whether `text` is a log switch word: 1 to 8 hexadecimal digits, after "0x" or not.
bool isHexWord(const char* text) {
    if (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0) {
        text += 2;
    }
    const size_t digits = strlen(text);
    return digits >= 1 && digits <= 8 && strspn(text, "0123456789abcdefABCDEF") == digits;
}

// Fills `options` from the command line. Returns false, with the reason and the usage on
// stderr, when an option is unknown, given twice or without its value, a value is
// malformed, --seek and --no-seek are both given, or --input or --output is missing.
bool parseOptions(int argc, char** argv, Options* options) {
    auto refuse = [&](const std::string& why) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        usage(argv[0]);
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--realtime" || option == "--no-seek") {
            bool& flag = option == "--realtime" ? options->realtime : options->noSeek;
            if (flag) {
                return refuse(option + " given twice");
            }
            flag = true;
            continue;
        }
        if (option != "--input" && option != "--output" && option != "--seek" &&
            option != "--log-level") {
            return refuse("unknown option \"" + option + "\"");
        }
        if (i + 1 >= argc) {
            return refuse(option + " needs a value");
        }
        const char* value = argv[++i];
        if (option == "--seek") {
            if (options->seekGiven) {
                return refuse(option + " given twice");
            }
            if (!parseSample(value, &options->seekSample)) {
                return refuse(option + " \"" + value +
                              "\": not a sample number (decimal digits, below 2^64)");
            }
            options->seekGiven = true;
            continue;
        }
        const char*& slot = option == "--input"    ? options->inputPath
                            : option == "--output" ? options->outputPath
                                                   : options->logLevel;
        if (slot != nullptr) {
            return refuse(option + " given twice");
        }
        if (option == "--log-level" && !isHexWord(value)) {
            return refuse(option + " \"" + value + "\": not a hexadecimal number of 1 to 8 digits");
        }
        slot = value;
    }
    if (options->seekGiven && options->noSeek) {
        return refuse("--seek and --no-seek exclude each other");
    }
    if (options->inputPath == nullptr || options->outputPath == nullptr) {
        return refuse("--input and --output are both needed");
    }
    return true;
}

// Whether the paths name the same file, through whatever path or link: the same device
// and inode. A path that does not exist yet is no other file.
bool sameFile(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
    // Every argument is checked before any file is opened: a refused command line
    // touches no file.
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        return 2;
    }
    if (sameFile(options.inputPath, options.outputPath)) {
        fprintf(stderr, "%s: --output %s is the input file %s: it would be overwritten\n", argv[0],
                options.outputPath, options.inputPath);
        return 2;
    }
    const char* const logLevel = options.logLevel != nullptr ? options.logLevel : "1";
    const char* const inputPath = options.inputPath;
    const char* const outputPath = options.outputPath;
    const bool realtime = options.realtime;
    bool seek = !options.noSeek;
    uint64_t seekSample = options.seekSample;

    // The input is opened first; what it holds is for the codec to find out.
    FlacFileSource source;
    if (!source.open(inputPath)) {
        return 1;
    }

    __android_log_set_logger(printLogLine);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    android::base::SetProperty("vendor.zoraudio.log.msg", logLevel);
    updateLogLevel();
    printf("log switch vendor.zoraudio.log.msg = %s -> gC2LogLevel 0x%08x\n", logLevel,
           gC2LogLevel.load());

    WavFile wav;  // opened once configure has answered, and --seek is known to be in range
    DeviceFeed feed;
    InputPool pool(kInputBuffers, kInputBufferBytes);
    auto queue = std::make_shared<EventQueue>("DecoderQ");
    auto output = std::make_shared<OutputHandler>(&wav, &feed);
    auto input = std::make_shared<InputHandler>(output, &pool, realtime);
    // Remembered, and in force before the queue's first pass.
    queue->setThreadPriority(kAudioNice);
    if (output->attach(queue) != ZOR_OK || input->attach(queue) != ZOR_OK ||
        queue->start() != ZOR_OK) {
        return 1;
    }
    // Once an event is through, the loop has begun and its kernel id is known.
    auto hello = std::make_shared<Event>();
    hello->id = kHello;
    output->postSyncAndWait(hello);
    printPriority("queue thread", queue->getThreadId(), "nice " + std::to_string(kAudioNice));

    // The producer feeds the stream from its first byte: the configure's answer comes from
    // the header in its first input buffers.
    Producer producer(input, output, &pool, &source);
    producer.setThreadPriority(kAudioNice);
    if (producer.startThread() != ZOR_OK) {
        queue->stop();
        return 1;
    }
    // Every way out from here stops the producer first: it may wait for its pool, which the
    // input handler holds until start.
    auto stopEarly = [&](int code) {
        producer.cancel();
        producer.joinThread();
        queue->stop();
        return code;
    };

    // Configure, with a bound on the wait: the input handler defers its answer until the
    // stream's header has arrived. On ZOR_OK what it wrote into the event is visible here;
    // on anything else the event's fields are not read (a poster that gave up would race
    // the late answer's writes).
    auto config = std::make_shared<ConfigureEvent>();
    config->id = kConfigure;
    const ZORStatus configured = input->postSyncAndWaitFor(config, kConfigureWaitMs);
    if (configured != ZOR_OK || !config->configured) {
        printf("configure: %s (%d), not configured\n", statusName(configured),
               static_cast<int>(configured));
        return stopEarly(1);
    }
    const FlacFormat format = config->format;
    printf("configure: %s: %s %u Hz, %u channels, %u bits, %" PRIu64
           " samples, blocks of up to %u frames\n",
           statusName(configured), Str(ComponentKind::DECODER), format.sampleRate, format.channels,
           format.bitsPerSample, format.totalSamples, format.maxBlockSize);

    // The stream's length, now known, bounds --seek; checked before the output is made.
    const uint64_t totalSamples = format.totalSamples;
    if (seek && !options.seekGiven) {
        seek = totalSamples != 0;
        seekSample = totalSamples / 4 * 3;
    }
    if (seek && totalSamples != 0 && seekSample > totalSamples) {
        fprintf(stderr, "--seek %" PRIu64 ": the stream has %" PRIu64 " samples\n", seekSample,
                totalSamples);
        return stopEarly(2);
    }
    if (!wav.open(outputPath)) {
        return stopEarly(1);
    }

    // A buffer period is one decoded block; each event has half of it, and a delivery
    // that runs two periods would have let the device run dry: reported while it runs.
    const uint64_t periodUs = static_cast<uint64_t>(std::max<uint32_t>(format.maxBlockSize, 1)) *
                              1000000 / format.sampleRate;
    const uint32_t budgetUs = static_cast<uint32_t>(periodUs / 2);
    const uint32_t stallMs = static_cast<uint32_t>(std::max<uint64_t>(2 * periodUs / 1000, 1));
    queue->setBudgetUs(budgetUs);
    queue->setStallTimeoutMs(stallMs);
    printf("buffer period %" PRIu64 " us: budget %u us an event, stall warning after %u ms%s\n",
           periodUs, budgetUs, stallMs, realtime ? "; output paced at the stream's rate" : "");

    DeviceCallbackThread device(output, &feed, format.sampleRate, realtime);
    device.prepare();
    device.setRealtimePriority(kDeviceFifoPriority);  // in force before run() begins
    if (device.startThread() != ZOR_OK) {
        feed.end();
        return stopEarly(1);
    }
    // The output is ready: the decoding may begin, and then the seek is planned (the
    // producer waits for the plan half-way through the file, after start).
    auto start = std::make_shared<StartEvent>();
    start->id = kStart;
    const ZORStatus started = input->postSyncAndWait(start);
    if (started != ZOR_OK || !start->ok) {
        printf("start: %s, %s\n", statusName(started), start->ok ? "started" : "not started");
        feed.end();
        device.joinThread();
        return stopEarly(1);
    }
    producer.plan(seek, seekSample);
    producer.joinThread();
    bool ok = producer.ok();

    // End of stream: every input buffer has been posted. Once the input handler is
    // drained, every one of them has been decoded and its output posted.
    const ZORStatus inputDrained = input->drain(kDrainWaitMs);
    printf("end of stream: drain of the input handler: %s\n", statusName(inputDrained));
    ok = ok && inputDrained == ZOR_OK;
    if (ok) {
        output->waitForEndOfStream();
    }
    feed.end();  // the device plays what it has, also when the stream broke off
    device.joinThread();
    const ZORStatus outputDrained = output->drain(kDrainWaitMs);
    printf("end of stream: drain of the output handler: %s\n", statusName(outputDrained));
    ok = ok && outputDrained == ZOR_OK;
    auto close = std::make_shared<CloseEvent>();
    close->id = kClose;
    const ZORStatus closed = output->postSyncAndWait(close);
    printf("output closed: %s\n", closed == ZOR_OK && close->ok ? "ok" : "failed");
    ok = ok && closed == ZOR_OK && close->ok;

    // How late the events were taken up and how long their handlers ran.
    const EventQueue::Latency latency = queue->getLatency();
    printLatency("response", latency.response);
    printLatency("run", latency.run);
    printf("overruns of the %u us budget: %" PRIu64 "\n", budgetUs, latency.overruns);
    queue->stop();

    device.printSummary();
    printf("output handler: last saw the device at %" PRIu64 " frames, in %" PRIu64
           " progress events\n",
           output->playedFrames(), output->progressEvents());
    uint64_t frames = 0;
    for (const OutputHandler::Range& range : output->ranges()) {
        printf("output range: samples %" PRIu64 "..%" PRIu64 "\n", range.first, range.end);
        frames += range.end - range.first;
    }
    printf("output: %" PRIu64 " frames written to %s; %u decoder errors\n", frames, outputPath,
           input->decoderErrors());
    ok = ok && input->decoderErrors() == 0 && input->lostOutput() == 0;
    return ok ? 0 : 1;
}
