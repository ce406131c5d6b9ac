// The intake of a queue's core: how events come in. A post hands its filled node to the
// loop (publish(): the inbox, or for a unique post the pending list, and the wake of a
// sleeping loop), a real-time poster's channel is registered (addChannel()), and the
// posts that reached the queue are counted (postsCounted()).
//
// Who touches what: posters, on any thread, push into the inbox without a lock and
// wake the loop through it; a unique post, and the registration of a channel, take the
// queue lock for their change of the pending list or the channels' registry; the
// loop's spin reads the registry without it (only the loop removes channels). After
// the unlock a post touches nothing of the queue but its waking, which the destructor
// waits for (Inbox::finishWake(), Inbox::waitForWaker()): once its node may have been
// delivered, the handler may have destroyed the queue. A duplicate's node goes back to
// the pool under the lock for the same reason, and its references at the caller's
// return.
//
// Stateless: every word is the core's (event/core/CoreWords.h); QueueCore
// (event/core/QueueCore.h) calls these with its own. Traits is the core's.
#pragma once

#include <utility>

#include "event/core/CoreWords.h"
#include "platform/ThreadAnnotations.h"

namespace zoraudio::event {

template <typename Traits>
class Intake {
  public:
    using Node = typename Traits::Node;
    using Payload = typename Traits::Payload;
    using Lock = typename Traits::Lock;

    // Hands `node`, filled but for its references, to the loop: into the inbox, or for
    // a unique post into the pending list unless a pending event has its id (then the
    // node goes back to the pool under the lock and `payload`, the caller's, goes at its
    // return). Wakes the loop if it sleeps. Any thread, without the queue lock; touches
    // nothing of the queue once the node may have been delivered, but for its waking.
    static void publish(CoreWords<Traits>& core, Node* node, Payload& payload)
        EXCLUDES(core.queueLock) {
        bool mustWake = false;
        if (!Traits::sync(*node) && Traits::unique(*node)) {
            // Dropping a duplicate must see every pending event, the inbox's too.
            Lock lock(core.queueLock);
            core.states.takeInLocked();
            if (core.states.containsIdLocked(Traits::eventId(payload))) {
                // Dropped; nothing logged, nobody woken. The node goes back empty while
                // the lock is held: once it is released, the pending event that this one
                // duplicates may be delivered and its handler may destroy the queue. The
                // references are the caller's (QueueCore::publish() took them by value) and
                // go at its return.
                core.pool.recycle(node);
                return;
            }
            Traits::storePayload(*node, std::move(payload));
            // Straight into the list, so that the check and the place in the posting
            // order are one step: a plain post that races this one is merged behind it.
            core.states.admitLocked(node);
            mustWake = core.inbox.claimWake();
        } else {
            Traits::storePayload(*node, std::move(payload));
            mustWake = core.inbox.push(node);
        }
        // Only this poster's waking is left, if it is a waker of the loop: the destructor
        // waits for those. Anything else of the queue may be gone already.
        if (mustWake) {
            core.inbox.wakeLoop();
            core.inbox.finishWake();
        }
    }

    // Registers a real-time poster's channel, which wakes the loop through the inbox.
    // Any thread; takes the queue lock briefly.
    template <typename Channel>
    static void addChannel(CoreWords<Traits>& core, Channel* channel) EXCLUDES(core.queueLock) {
        Lock lock(core.queueLock);
        core.channels.addLocked(channel, &core.inbox);
    }

    // Whether a ring holds slots to take in: the loop's spin, on the loop's thread
    // without the lock (only the loop removes channels, see RealtimeChannels).
    static bool channelsHavePublished(const CoreWords<Traits>& core) NO_THREAD_SAFETY_ANALYSIS {
        return core.channels.hasPublished();
    }

    // Every post that reached the queue: the queue's posts (those that took a node, as
    // the pool counts them, and those refused before they took one) and the ring events
    // taken in. Any thread; never blocks (relaxed loads: a snapshot).
    static uint64_t postsCounted(const CoreWords<Traits>& core) NO_THREAD_SAFETY_ANALYSIS {
        return core.pool.postsCounted() + core.earlyRefusals.load(Traits::kRelaxed) +
               core.states.ringEventsTakenIn();
    }
};

}  // namespace zoraudio::event
