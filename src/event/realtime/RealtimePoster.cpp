// Posting from a real-time thread: the poster's side of its channel into the queue
// (event/realtime/RealtimeChannel.h argues the protocol).
#include "zoraudio/RealtimePoster.h"

#include <algorithm>

#include "event/realtime/SystemChannelTraits.h"
#include "platform/Clock.h"

namespace zoraudio {

RealtimePoster::RealtimePoster(Channel* channel) : mChannel(channel) {}

RealtimePoster::~RealtimePoster() {
    // What this poster published stays in the ring for the queue, which frees the
    // channel once it has taken it all in; when the queue has let go first, the rest
    // is dropped here.
    if (mChannel->letGoByPoster()) {
        delete mChannel;
    }
}

ZORStatus RealtimePoster::post(const std::shared_ptr<Event>& event) {
    if (!event || event->unique) {
        return ZOR_BAD_VALUE;
    }
    return mChannel->post(event, event->priority, platform::monotonicUs());
}

ZORStatus RealtimePoster::postAt(const std::shared_ptr<Event>& event, uint64_t dueUs) {
    if (!event || event->unique) {
        return ZOR_BAD_VALUE;
    }
    // A time past is due at once, and its response counts from the post.
    return mChannel->post(event, event->priority, std::max(dueUs, platform::monotonicUs()));
}

size_t RealtimePoster::capacity() const {
    return mChannel->capacity();
}

uint64_t RealtimePoster::refusedCount() const {
    return mChannel->refusedCount();
}

}  // namespace zoraudio
