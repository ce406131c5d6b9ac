// Synchronous waits between queue threads, and the refusal of a wait that would close
// a cycle: a queue's thread that waits on a queue whose thread waits, directly or
// through further queues, on the first would never be answered.
#pragma once

#include "zoraudio/EventQueue.h"

namespace zoraudio::event {

// The calling thread's wait on `target`, for its lifetime. When the calling thread is
// the loop of a queue, the wait is recorded, unless it would close a cycle: then it is
// refused (logged with both queues' names) and admitted() is false. Other threads
// cannot be waited on by a queue and are always admitted.
// The waiting thread; blocks only on the record's lock.
class QueueWait {
  public:
    explicit QueueWait(const EventQueue& target) : mTarget(target) {}
    ~QueueWait() = default;
    QueueWait(const QueueWait&) = delete;
    QueueWait& operator=(const QueueWait&) = delete;

    bool admitted() const { return true; }  // TODO: being built

  private:
    [[maybe_unused]] const EventQueue& mTarget;
};

}  // namespace zoraudio::event
