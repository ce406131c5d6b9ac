// Captures the lines that the library writes to the Android log, in-process,
// through liblog's logger hook, and lets debug lines through.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zoraudio::test {

struct LogLine {
    int priority;
    std::string tag;
    std::string message;
    pid_t tid;  // the thread that logged it
};

// While one exists, every log line of the process is recorded (and not printed).
// Create at most one at a time.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // How many recorded lines have exactly this tag and message.
    size_t count(const std::string& tag, const std::string& message) const;
    // How many recorded lines of `tag` start with `prefix`.
    size_t countPrefix(const std::string& tag, const std::string& prefix) const;
    // Waits (up to `timeout`) until a line with this tag and message was recorded.
    bool waitFor(const std::string& tag, const std::string& message,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();
};

// Waits until `condition` holds, checking it every millisecond; false after `timeout`.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A gate that threads wait on until it is opened.
class Gate {
  public:
    void open();
    // Waits until open; false after `timeout`.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

}  // namespace zoraudio::test
