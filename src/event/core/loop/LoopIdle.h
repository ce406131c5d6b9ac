// How the dispatch loop idles when nothing is due: it chooses under the queue lock
// (prepareIdleLocked()) between a spin for the next post (while posts come densely, see
// LoopState), leaving for a stop, taking a post that came in as it announced its sleep,
// and a sleep; then idles without the lock (idle()). The announcement of a sleep goes
// to the inbox first, then to the real-time posters (each fails when a post came in
// since the take-in: see event/core/Inbox.h and event/realtime/RealtimeChannel.h for
// why no wake-up is lost), and the pool gives back what it holds for posters.
//
// Who touches what: the loop's thread alone, with the queue lock for the choice, without
// it for the idling. Stateless: every word is the core's (event/core/CoreWords.h) or the
// loop's (LoopState). Traits is the core's.
#pragma once

#include <algorithm>
#include <cstdint>

#include "event/core/CoreWords.h"
#include "event/core/loop/LoopState.h"
#include "platform/ThreadAnnotations.h"

namespace zoraudio::event {

template <typename Traits>
class LoopIdle {
  public:
    // What the loop does when nothing is due.
    struct Idle {
        // kStop: a stop was asked for; kRetry: a post came in as the loop announced its
        // sleep; either way the next pass sees to it.
        enum class Kind { kStop, kRetry, kSpin, kSleep } kind = Kind::kRetry;
        uint64_t waitUs = 0;  // at most until the next due time
        uint32_t seq = 0;     // the wake sequence to sleep on
    };

    // Chooses how to idle for at most `waitUs`; announces the sleep to the inbox when
    // it is to sleep.
    static Idle prepareIdleLocked(CoreWords<Traits>& core, LoopState<Traits>& loop, uint64_t waitUs)
        REQUIRES(core.queueLock) {
        core.pool.flush();  // posters may need the nodes while the loop idles
        Idle next;
        next.waitUs = waitUs;
        if (loop.dense && !loop.spun) {
            next.kind = Idle::Kind::kSpin;
            return next;
        }
        if (core.stopRequested.load(Traits::kRelaxed)) {
            next.kind = Idle::Kind::kStop;
            return next;
        }
        next.seq = core.inbox.wakeSeq();
        // The inbox's announcement first, then the real-time posters': each fails when a
        // post came in since the take-in, and real-time posters see no announcement that
        // an ordinary post made fail.
        if (!core.inbox.trySleep()) {
            return next;  // a post came in: take it
        }
        if (!core.channels.announceSleepLocked()) {
            core.inbox.cancelSleep();
            return next;
        }
        if (core.channels.stuckLocked()) {
            next.waitUs = std::min(next.waitUs, Traits::Channels::kRetryUs);
        }
        next.kind = Idle::Kind::kSleep;
        return next;
    }

    // Idles as `next` says, without the lock: a spin (the Hooks' spinForPost()) or a
    // sleep on the inbox's futex; a stop or a retry returns at once.
    template <typename Hooks>
    static void idle(CoreWords<Traits>& core, LoopState<Traits>& loop, const Idle& next,
                     Hooks& hooks) EXCLUDES(core.queueLock) {
        switch (next.kind) {
            case Idle::Kind::kStop:
            case Idle::Kind::kRetry:
                return;
            case Idle::Kind::kSpin:
                loop.spun = true;
                if (hooks.spinForPost(std::min(next.waitUs, loop.spinUs))) {
                    // A post that the spin catches stands for a wait that a post ended.
                    hooks.wokeUp();
                }
                return;
            case Idle::Kind::kSleep:
                core.inbox.sleep(next.seq, next.waitUs);
                hooks.wokeUp();
                loop.spun = false;
                loop.dense = false;
                return;
        }
    }
};

}  // namespace zoraudio::event
