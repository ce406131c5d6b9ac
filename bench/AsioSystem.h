// boost::asio: an io_context run by its own thread, kept alive by a work guard;
// events are posted lambdas, delayed events steady_timers, paced events one
// steady_timer set to absolute times (expires_at).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Harness.h"

namespace zoraudio::bench {

class AsioSystem {
  public:
    static constexpr const char* kName = "asio";

    explicit AsioSystem(Receiver& receiver, std::string threadName = kLoopThreadName)
        : mReceiver(receiver), mThreadName(std::move(threadName)) {
        mTimers.reserve(256);
    }
    ~AsioSystem() { stop(); }

    void start() {
        mContext.restart();
        mWork.emplace(boost::asio::make_work_guard(mContext));
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), mThreadName.c_str());
            mContext.run();
        });
    }
    void stop() {
        if (mThread.joinable()) {
            mWork.reset();
            mContext.stop();
            mThread.join();
        }
    }

    void postAsync(uint32_t tag) {
        Receiver* receiver = &mReceiver;
        boost::asio::post(mContext, [receiver, tag] { receiver->onEvent(tag); });
    }
    void postDelayed(uint32_t tag, uint32_t delayMs) {
        auto timer = std::make_unique<boost::asio::steady_timer>(mContext);
        timer->expires_after(std::chrono::milliseconds(delayMs));
        Receiver* receiver = &mReceiver;
        timer->async_wait([receiver, tag](const boost::system::error_code& error) {
            if (!error) {
                receiver->onEvent(tag);
            }
        });
        mTimers.push_back(std::move(timer));  // destroyed with the system, after stop()
    }
    // One pending at a time: the paced workload posts the next one from the delivery
    // of the last, on the loop thread, after the first from the main thread.
    void postAt(uint32_t tag, uint64_t dueUs) {
        mPaceTimer.expires_at(steadyAtUs(dueUs));
        Receiver* receiver = &mReceiver;
        mPaceTimer.async_wait([receiver, tag](const boost::system::error_code& error) {
            if (!error) {
                receiver->onEvent(tag);
            }
        });
    }
    void postSync() {
        const uint64_t count = ++mSyncPosted;
        Receiver* receiver = &mReceiver;
        boost::asio::post(mContext, [receiver] { receiver->syncDone.signal(); });
        mReceiver.syncDone.waitFor(count);
    }

    void reservePrepared(size_t) {}
    void prepareEvents(size_t) {}  // the event is the posted lambda itself
    void postPrepared(size_t i) { postAsync(static_cast<uint32_t>(i)); }
    void postKept(size_t i) { postPrepared(i); }

    long long queueWakeups() const { return -1; }

  private:
    Receiver& mReceiver;
    const std::string mThreadName;
    boost::asio::io_context mContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::thread mThread;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> mTimers;
    boost::asio::steady_timer mPaceTimer{mContext};
    uint64_t mSyncPosted = 0;
};

}  // namespace zoraudio::bench
