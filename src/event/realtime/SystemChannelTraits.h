// The real-time channel (event/realtime/RealtimeChannel.h) and its registry
// (event/realtime/RealtimeChannels.h) as the library runs them: std::atomic,
// slots that hold a std::shared_ptr<Event> in place, the handler's std::weak_ptr, the
// nothrow allocator, and the library's log for the queue side's warnings. Also the
// channel type that RealtimePoster names.
#pragma once

#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "event/realtime/RealtimeChannel.h"
#include "event/realtime/RealtimeChannels.h"
#include "event/report/RefusalReporter.h"
#include "platform/Log.h"
#include "platform/Spin.h"
#include "zoraudio/EventHandler.h"
#include "zoraudio/OS.h"
#include "zoraudio/RealtimePoster.h"

namespace zoraudio::event {

struct SystemChannelTraits {
    static constexpr size_t kCacheLineBytes = 64;
    template <typename T>
    using Atomic = std::atomic<T>;
    static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
    static constexpr std::memory_order kAcquire = std::memory_order_acquire;
    static constexpr std::memory_order kRelease = std::memory_order_release;
    static constexpr std::memory_order kAcqRel = std::memory_order_acq_rel;

    static void fenceSeqCst() { std::atomic_thread_fence(std::memory_order_seq_cst); }
    // The destructor waiting out a producer inside its wake, which may be preempted.
    static void pause() { platform::backOff(); }

    using EventRef = std::shared_ptr<Event>;
    using HandlerRef = std::weak_ptr<EventHandler>;

    // The event reference lives in place, constructed only while the slot is published.
    struct Slot {
        alignas(EventRef) unsigned char event[sizeof(EventRef)];
        uint64_t dueTimeUs;
        int32_t priority;
    };

    // A load of the control block's count: no reference is taken.
    static bool expired(const HandlerRef& handler) { return handler.expired(); }

    // The copy is one increment of the event's count.
    static void storeSlot(Slot& slot, const EventRef& event, int32_t priority, uint64_t dueTimeUs) {
        new (slot.event) EventRef(event);
        slot.dueTimeUs = dueTimeUs;
        slot.priority = priority;
    }
    static EventRef takeSlot(Slot& slot) {
        EventRef* const held = std::launder(reinterpret_cast<EventRef*>(slot.event));
        EventRef event = std::move(*held);
        held->~EventRef();
        return event;
    }
    static void dropSlot(Slot& slot) { takeSlot(slot).reset(); }
    static int32_t slotPriority(const Slot& slot) { return slot.priority; }
    static uint64_t slotDueTimeUs(const Slot& slot) { return slot.dueTimeUs; }

    static Slot* allocateSlots(size_t count) { return new (std::nothrow) Slot[count]; }
    static void freeSlots(Slot* slots, size_t /*count*/) { delete[] slots; }

    // Once per poster, on the queue's side.
    static void reportRefusals(uint32_t capacity, uint64_t refused) {
        ZOR_LOGW("ZOREventQ",
                 "realtime poster (capacity %" PRIu32 ") refused %" PRIu64
                 " post(s): the queue did not take its events in fast enough",
                 capacity, refused);
    }
    // The loop could not get nodes for a ring's events: at most once a second.
    static void reportNoMemory() {
        static RefusalReporter reporter;
        const RefusalReporter::Report report = reporter.countRefusal(OS::MonotonicTimeUs());
        if (report.first || report.refusals != 0) {
            ZOR_LOGE("ZOREventQ",
                     "realtime poster: out of memory, its events wait in its ring (%" PRIu64
                     " time(s))",
                     report.refusals);
        }
    }
};

using SystemRealtimeChannel = BasicRealtimeChannel<SystemChannelTraits>;
using SystemRealtimeChannels = RealtimeChannels<SystemChannelTraits>;

}  // namespace zoraudio::event

namespace zoraudio {

struct RealtimePoster::Channel final : event::SystemRealtimeChannel {
    using event::BasicRealtimeChannel<event::SystemChannelTraits>::BasicRealtimeChannel;
};

}  // namespace zoraudio
