// A component that also calls the Android log and property services itself, through
// the package's zoraudio::android_log and zoraudio::android_base targets, or through
// pkg-config's zoraudio-android module: it routes the library's log lines to a logger
// of its own, prints a line of its own, switches the thread module's lines on through a
// property and reads it back, and checks that all of it reaches it.
#include <android-base/properties.h>
#include <android/log.h>
#include <zoraudio/zoraudio.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;  // "<tag>: <message>"

void keepLine(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back(std::string(data->tag != nullptr ? data->tag : "") + ": " + message);
}

bool logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const std::string& kept : gLines) {
        if (kept == line) {
            return true;
        }
    }
    return false;
}

class Worker : public zoraudio::ZORThread {
  public:
    Worker() : ZORThread("consumer-worker") {}
    ~Worker() override { joinThread(); }

  protected:
    void run() override {}
};

int failures = 0;

void expect(bool ok, const char* what) {
    std::printf("consumer (android): %s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) {
        ++failures;
    }
}

}  // namespace

int main() {
    using namespace zoraudio;

    __android_log_set_logger(keepLine);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    __android_log_print(ANDROID_LOG_INFO, "consumer", "printed %d", 7);
    expect(logged("consumer: printed 7"), "its own line reaches its logger");
    expect(android::base::SetProperty("vendor.zoraudio.log.msg", "1000001"),
           "the property is set in-process");
    expect(android::base::GetProperty("vendor.zoraudio.log.msg", "") == "1000001",
           "and reads back");
    updateLogLevel();
    expect(gC2LogLevel == 0x1000001u, "updateLogLevel reads it");

    Worker worker;
    expect(worker.startThread() == ZOR_OK, "a managed thread starts");
    expect(worker.joinThread() == ZOR_OK, "and is joined");
    expect(logged("Thread: Started thread (consumer-worker)"),
           "its lifecycle line reaches the component's logger");

    char byte = 0;
    expect(memcpy_s(&byte, 1, nullptr, 1) == 0, "memcpy_s refuses a null source");
    expect(logged("ZOR: memcpy_s: invalid src addr"), "and its error line reaches the logger");

    std::printf("consumer (android): %s\n", failures == 0 ? "all ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
