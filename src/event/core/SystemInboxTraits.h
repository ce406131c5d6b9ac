// The inbox of the event queue as the library runs it: std::atomic, the kernel's
// futex, and the `next` link of a pending-list node.
#pragma once

#include <atomic>

#include "event/core/Inbox.h"
#include "event/core/Node.h"
#include "platform/Futex.h"
#include "platform/Spin.h"

namespace zoraudio::event {

struct SystemInboxTraits {
    template <typename T>
    using Atomic = std::atomic<T>;
    static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
    static constexpr std::memory_order kAcquire = std::memory_order_acquire;
    static constexpr std::memory_order kRelease = std::memory_order_release;

    static void fenceAcquire() { std::atomic_thread_fence(std::memory_order_acquire); }
    // Waiting out a waker is rare and short, but the waker may have been preempted.
    static void pause() { platform::backOff(); }
    static void futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutUs) {
        platform::futexWait(word, expected, timeoutUs);
    }
    static void futexWake(std::atomic<uint32_t>& word) { platform::futexWakeOne(word); }
    static Node* next(const Node* node) { return node->next; }
    static void setNext(Node* node, Node* next) { node->next = next; }
};

}  // namespace zoraudio::event
