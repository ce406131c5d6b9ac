// The managed thread: the start handshake, the thread procedure and the join.
//
// The state lives in Impl, and the thread procedure holds its own reference to
// it. A thread that outlives its object (let go after a timed-out start, or by
// the destructor of an object that was never joined) therefore touches only
// Impl once run() has returned, and does not call run() at all when the object
// went away before the thread got going.
#include "zoraudio/ZORThread.h"

#include <cerrno>
#include <new>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/Scheduling.h"
#include "platform/Thread.h"
#include "zoraudio/OS.h"

namespace zoraudio {

namespace {

constexpr const char* kTag = "Thread";
constexpr uint64_t kStartTimeoutUs = 1000000;  // how long startThread() waits for the thread

#define TLOGD(...) ZOR_LOGD(platform::kModuleThread, platform::kLogLifecycle, kTag, __VA_ARGS__)

}  // namespace

// Hidden: nothing of it belongs to the library's exported interface.
struct __attribute__((visibility("hidden"))) ZORThread::Impl {
    Impl(const std::string& threadName, ZORThread* object)
        : owner(object), name(threadName), priority(kTag, "thread (" + threadName + ")") {}

    // Entry of the thread; `arg` is a heap copy of the shared pointer to Impl, which
    // the thread takes over.
    static void threadEntry(void* arg);

    platform::Mutex mutex;
    platform::Condition condition;  // signalled, under mutex, once `running` is set
    // The started thread; empty before the first start, after a join and after a
    // failed start.
    std::shared_ptr<platform::Thread> thread GUARDED_BY(mutex);
    // Set by the thread procedure once it runs and cleared only by joinThread(), both
    // under mutex. Release on store, acquire on the lock-free loads in startThread(),
    // so a caller that sees it set also sees what the new thread did before.
    std::atomic<bool> running{false};
    // The thread that set `running`, so that a join from the body can be refused.
    platform::ThreadId bodyThreadId GUARDED_BY(mutex);
    // The object whose run() the thread calls; cleared by the object's destructor.
    ZORThread* owner GUARDED_BY(mutex);
    const std::string name;
    // The priority asked for the thread; applied by the thread before run() begins
    // and to the running thread by its kernel id. Has a lock of its own.
    platform::ThreadPriority priority;
};

void ZORThread::Impl::threadEntry(void* arg) {
    auto* handOver = static_cast<std::shared_ptr<Impl>*>(arg);
    const std::shared_ptr<Impl> self = std::move(*handOver);
    delete handOver;
    Impl& d = *self;

    OS::SetThreadName(d.name);
    // Before the handshake, so that the priority is in force when run() begins and
    // when startThread() returns.
    d.priority.enterThread();
    TLOGD("thread %s is now running..", d.name.c_str());
    ZORThread* object = nullptr;
    {
        platform::MutexLock lock(d.mutex);
        object = d.owner;
        if (object != nullptr) {
            d.bodyThreadId = platform::ThreadId::current();
            d.running.store(true, std::memory_order_release);
            d.condition.signal();
        }
    }
    if (object == nullptr) {
        d.priority.leaveThread();
        return;  // a late thread whose object has been destroyed meanwhile
    }
    object->run();
    // From here on only Impl is touched: the object may be gone.
    d.priority.leaveThread();
    TLOGD("thread %s stopped..", d.name.c_str());
}

ZORThread::ZORThread(const std::string& name) : impl(std::make_shared<Impl>(name, this)) {}

ZORThread::~ZORThread() {
    Impl& d = *impl;
    std::shared_ptr<platform::Thread> thread;
    bool running = false;
    {
        platform::MutexLock lock(d.mutex);
        d.owner = nullptr;
        running = d.running.load(std::memory_order_relaxed);  // written under this lock
        thread = std::move(d.thread);
    }
    if (running) {
        ZOR_LOGE(kTag, "FATAL: (%s) is still running for the dying object !!", d.name.c_str());
    }
    // Dropping the thread object lets an unjoined thread go (detached); never aborts.
}

ZORStatus ZORThread::startThread() {
    Impl& d = *impl;
    if (d.running.load(std::memory_order_acquire)) {
        return ZOR_WRONG_STATE;
    }
    platform::MutexLock lock(d.mutex);
    threadFlag.store(false, std::memory_order_relaxed);  // a plain switch for derived classes

    int error = ENOMEM;
    auto* handOver = new (std::nothrow) std::shared_ptr<Impl>(impl);
    std::shared_ptr<platform::Thread> thread;
    if (handOver != nullptr) {
        thread = platform::Thread::create(&Impl::threadEntry, handOver, error);
    }
    if (!thread) {
        delete handOver;  // the thread never started, so it is still ours
        ZOR_LOGE(kTag, "Cannot create thread (%s) (error %d)", d.name.c_str(), error);
        return ZOR_FAILURE;
    }
    d.thread = std::move(thread);

    // The new thread sets `running` under the mutex, which this thread holds except
    // while it waits, so the signal cannot be missed.
    const uint64_t deadlineUs = platform::monotonicUs() + kStartTimeoutUs;
    while (!d.running.load(std::memory_order_acquire)) {
        const uint64_t nowUs = platform::monotonicUs();
        if (nowUs >= deadlineUs) {
            break;
        }
        d.condition.waitForUs(lock, deadlineUs - nowUs);
    }
    if (d.running.load(std::memory_order_acquire)) {
        TLOGD("Started thread (%s)", d.name.c_str());
        return ZOR_OK;
    }
    ZOR_LOGE(kTag, "Timed-out waiting for thread (%s) to start!", d.name.c_str());
    d.thread->detach();
    d.thread.reset();
    return ZOR_FAILURE;
}

ZORStatus ZORThread::setThreadPriority(int32_t nice) {
    return impl->priority.setNice(nice);
}

ZORStatus ZORThread::setRealtimePriority(uint32_t fifoPriority) {
    return impl->priority.setRealtime(fifoPriority);
}

ZORStatus ZORThread::joinThread() {
    Impl& d = *impl;
    std::shared_ptr<platform::Thread> thread;
    {
        platform::MutexLock lock(d.mutex);
        if (!d.running.load(std::memory_order_relaxed)) {  // written under this lock
            return ZOR_WRONG_STATE;
        }
        if (d.bodyThreadId == platform::ThreadId::current()) {
            lock.unlock();
            ZOR_LOGE(kTag, "BUG: (%s) is attempting to join itself !!", d.name.c_str());
            return ZOR_FAILURE;
        }
        thread = d.thread;
    }
    if (thread && thread->joinable()) {
        thread->join();
    }

    platform::MutexLock lock(d.mutex);
    d.thread.reset();
    d.bodyThreadId = platform::ThreadId();
    d.running.store(false, std::memory_order_release);
    threadFlag.store(false, std::memory_order_relaxed);
    return ZOR_OK;
}

}  // namespace zoraudio
