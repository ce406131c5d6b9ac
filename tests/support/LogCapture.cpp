/*
 * Keeps captured log lines in file-level state, because liblog's logger hook is a plain function
 * pointer that carries no object. The installed hook appends each line under one mutex and wakes
 * waiters; the capture's queries read the same list under that mutex. Polling and a one-way gate,
 * independent of the log, cover other waits between threads.
 */
#include "support/LogCapture.h"

#include <android/log.h>
#include <unistd.h>

#include <thread>

namespace zoraudio::test {

namespace {

std::mutex gMutex;
std::condition_variable gCond;
std::vector<LogLine> gLines;

void record(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Runs on the logging thread, so gettid() names the caller; a null tag is stored as empty.
    gLines.push_back({data->priority, data->tag != nullptr ? data->tag : "", message,
                      static_cast<pid_t>(gettid())});
    gCond.notify_all();
}

}  // namespace

LogCapture::LogCapture() {
    // Drops lines left by an earlier capture, as the destructor keeps them; clearing after
    // installing the hook could lose new ones.
    clear();
    __android_log_set_logger(record);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

LogCapture::~LogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_INFO);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLines;
}

size_t LogCapture::count(const std::string& tag, const std::string& message) const {
    std::lock_guard<std::mutex> lock(gMutex);
    size_t n = 0;
    for (const LogLine& line : gLines) {
        n += line.tag == tag && line.message == message ? 1 : 0;
    }
    return n;
}

size_t LogCapture::countPrefix(const std::string& tag, const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(gMutex);
    size_t n = 0;
    for (const LogLine& line : gLines) {
        // rfind from position 0 can match only at the start, so "ab" counts "abc" but not "cab".
        n += line.tag == tag && line.message.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

bool LogCapture::waitFor(const std::string& tag, const std::string& message,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(gMutex);
    // Scans from the first line, so a line recorded before the call counts at once.
    return gCond.wait_for(lock, timeout, [&] {
        for (const LogLine& line : gLines) {
            if (line.tag == tag && line.message == message) {
                return true;
            }
        }
        return false;
    });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.clear();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Gate::open() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Never reset, so a wait that starts after opening returns true immediately.
    mOpen = true;
    mCond.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, timeout, [this] { return mOpen; });
}

}  // namespace zoraudio::test
