// How a real-time poster's slot becomes a pending node or a delivery, for the transitions
// of an event (event/core/EventStates.h): into a node from the pool as a ring is taken
// in, or straight into the loop's Delivery as a slot of a claimed batch is delivered.
// Each hook of Traits (storeFromChannel, payloadFromChannel) is named only in a template
// instantiated where a ring's slot is taken: a core without channels (NoRealtimeChannels)
// needs none, and gets overloads that are never called. Touches only the slot and what
// it is moved into, on the thread that moves it (see event/realtime/RealtimeChannel.h
// for who may). Traits is the core's (see event/core/QueueCore.h).
#pragma once

#include <cstdint>

#include "event/realtime/NoRealtimeChannels.h"

namespace zoraudio::event {

template <typename Traits>
class RingSlots {
  public:
    using Node = typename Traits::Node;
    using Payload = typename Traits::Payload;
    using WeakHandler = typename Traits::WeakHandler;

    // `slot`'s event, priority and due time into `node`, for `handler`.
    template <typename Slot, typename Handler>
    static void toNode(Node& node, Slot& slot, const Handler& handler) {
        Traits::storeFromChannel(node, slot, handler);
    }
    // `slot`'s event and handler into `payload`, its priority into `priority`; returns
    // its due time.
    template <typename Slot, typename Handler>
    static uint64_t toDelivery(Payload& payload, int32_t& priority, Slot& slot,
                               const Handler& handler) {
        return Traits::payloadFromChannel(payload, priority, slot, handler);
    }
    static uint64_t toDelivery(Payload&, int32_t&, NoRealtimeChannels::Slot&,
                               const NoRealtimeChannels::HandlerRef&) {
        return 0;  // never called: such a core has no ring
    }
    // The channel's handler reference, which lives as long as its ring.
    static const WeakHandler* targetOf(const WeakHandler& handler) { return &handler; }
    static const WeakHandler* targetOf(const NoRealtimeChannels::HandlerRef&) {
        return nullptr;  // never called: such a core has no ring
    }
};

}  // namespace zoraudio::event
