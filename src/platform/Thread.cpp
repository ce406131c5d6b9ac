// POSIX threads without exceptions, which start from their creator's own scheduling.
#include "platform/Thread.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/Scheduling.h"

namespace zoraudio::platform {

namespace {

struct Start {
    Thread::Entry entry;
    void* arg;
    // The creator's own scheduling, when the creator is a thread whose priority loans
    // may raise (platform/Scheduling.h): the new thread takes it before its entry, so
    // that it never keeps a loan made to its creator.
    bool fromOwn;
    Scheduling own;
};

// The allocator of a shared pointer's control block that hands out one block reserved
// beforehand with a nothrow allocation: making the pointer then cannot throw. The
// size is checked where the standard library asks for the block.
constexpr size_t kControlBlockBytes = 64;

template <typename T>
struct ReservedBlock {
    using value_type = T;

    explicit ReservedBlock(void* reserved) : block(reserved) {}
    template <typename U>
    ReservedBlock(const ReservedBlock<U>& other) : block(other.block) {}

    // Asked once, for one control block.
    T* allocate(size_t /*count*/) {
        static_assert(sizeof(T) <= kControlBlockBytes, "reserve more for the control block");
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned block");
        return static_cast<T*>(block);
    }
    void deallocate(T* pointer, size_t /*count*/) { ::operator delete(pointer); }

    template <typename U>
    bool operator==(const ReservedBlock<U>& other) const {
        return block == other.block;
    }
    template <typename U>
    bool operator!=(const ReservedBlock<U>& other) const {
        return block != other.block;
    }

    void* block;
};

void* trampoline(void* raw) {
    const Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    if (start.fromOwn) {
        // What the system refuses leaves the thread as it was created: lowering a
        // priority is always allowed, and the own setting is never above the loan.
        const pid_t tid = currentTid();
        Scheduling inherited;
        if (readScheduling(tid, inherited) == 0) {
            moveScheduling(tid, inherited, start.own);
        }
    }
    start.entry(start.arg);
    return nullptr;
}

}  // namespace

void setTimerSlackNs(unsigned long slackNs) {
    prctl(PR_SET_TIMERSLACK, slackNs, 0UL, 0UL, 0UL);
}

std::shared_ptr<Thread> Thread::create(Entry entry, void* arg, int& error) {
    // Every allocation is a nothrow one: a refusal of the system's memory is an error
    // returned like a refusal to create the thread.
    Thread* object = new (std::nothrow) Thread();
    void* controlBlock = ::operator new(kControlBlockBytes, std::nothrow);
    auto* start = new (std::nothrow) Start{entry, arg, false, {}};
    if (object == nullptr || controlBlock == nullptr || start == nullptr) {
        delete object;
        ::operator delete(controlBlock);
        delete start;
        error = ENOMEM;
        return nullptr;
    }
    std::shared_ptr<Thread> thread(object, std::default_delete<Thread>(),
                                   ReservedBlock<Thread>(controlBlock));
    start->fromOwn = ThreadPriority::ownOfCallingThread(start->own);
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
