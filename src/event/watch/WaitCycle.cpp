// The records of the waits of queue threads on queues, and the refusal of a wait that
// would close a cycle of them (see event/watch/WaitCycle.h).
#include "event/watch/WaitCycle.h"

#include <algorithm>
#include <cstdio>

#include "platform/Log.h"

namespace zoraudio::event {

platform::Mutex QueueWait::sLock;
QueueWait* QueueWait::sFirst = nullptr;

bool QueueWait::admit(const EventQueue* waiter) {
    // The part of the message that needs the queues between the two, whose names can
    // be read only while their records stand: written under the lock, logged after it.
    char through[192];
    {
        platform::MutexLock lock(sLock);
        if (!closesCycleLocked(waiter)) {
            mWaiter = waiter;
            mNext = sFirst;
            if (sFirst != nullptr) {
                sFirst->mPrevious = this;
            }
            sFirst = this;
            return true;
        }
        describeChainLocked(waiter, through, sizeof(through));
    }
    // Both queues stay: the waiter's thread is this one, inside its handler, and the
    // poster holds the target.
    const char* const from = waiter->getName().c_str();
    const char* const to = mTarget.getName().c_str();
    ZOR_LOGE(kQueueTag, "%s from %s to %s refused: %s waits on %s%s", mWhat, from, to, to, from,
             through);
    return false;
}

void QueueWait::forget() {
    platform::MutexLock lock(sLock);
    if (mPrevious != nullptr) {
        mPrevious->mNext = mNext;
    } else {
        sFirst = mNext;
    }
    if (mNext != nullptr) {
        mNext->mPrevious = mPrevious;
    }
}

const QueueWait* QueueWait::waitOfLocked(const void* queue) {
    for (const QueueWait* wait = sFirst; wait != nullptr; wait = wait->mNext) {
        if (wait->mWaiter == queue) {
            return wait;
        }
    }
    return nullptr;
}

bool QueueWait::closesCycleLocked(const EventQueue* waiter) const {
    // Ends: each step moves to a queue whose thread waits, and the recorded waits form
    // no loop, so no queue comes twice.
    for (const void* queue = &mTarget; queue != nullptr;) {
        if (queue == waiter) {
            return true;
        }
        const QueueWait* const wait = waitOfLocked(queue);
        queue = wait != nullptr ? &wait->mTarget : nullptr;
    }
    return false;
}

void QueueWait::describeChainLocked(const EventQueue* waiter, char* out, size_t size) const {
    out[0] = '\0';
    size_t used = 0;
    const char* separator = " through ";
    // Every queue named here has a record: its thread waits inside its handler.
    for (const QueueWait* wait = waitOfLocked(&mTarget); wait != nullptr && used + 1 < size;
         wait = waitOfLocked(&wait->mTarget)) {
        if (&wait->mTarget == waiter) {
            break;
        }
        const int written =
            snprintf(out + used, size - used, "%s%s", separator, wait->mTarget.getName().c_str());
        if (written < 0) {
            break;
        }
        used = std::min(size - 1, used + static_cast<size_t>(written));
        separator = ", ";
    }
}

}  // namespace zoraudio::event
