// POSIX threads without exceptions.
#include "platform/Thread.h"

#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

namespace zoraudio::platform {

namespace {

struct Start {
    Thread::Entry entry;
    void* arg;
};

void* trampoline(void* raw) {
    const Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.entry(start.arg);
    return nullptr;
}

}  // namespace

void backOff() {
    thread_local uint32_t calls = 0;
    if (++calls % 8 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    } else {
        std::this_thread::yield();
    }
}

void setTimerSlackNs(unsigned long slackNs) {
    prctl(PR_SET_TIMERSLACK, slackNs, 0UL, 0UL, 0UL);
}

std::shared_ptr<Thread> Thread::create(Entry entry, void* arg, int& error) {
    std::shared_ptr<Thread> thread(new (std::nothrow) Thread());
    auto* start = new (std::nothrow) Start{entry, arg};
    if (!thread || start == nullptr) {
        delete start;
        error = ENOMEM;
        return nullptr;
    }
    error = pthread_create(&thread->mThread, nullptr, trampoline, start);
    if (error != 0) {
        delete start;
        return nullptr;
    }
    thread->mId = ThreadId(thread->mThread);
    thread->mJoinable = true;
    return thread;
}

Thread::~Thread() {
    if (mJoinable) {
        pthread_detach(mThread);
    }
}

void Thread::join() {
    if (mJoinable) {
        mJoinable = false;
        pthread_join(mThread, nullptr);
    }
}

void Thread::detach() {
    if (mJoinable) {
        mJoinable = false;
        pthread_detach(mThread);
    }
}

}  // namespace zoraudio::platform
