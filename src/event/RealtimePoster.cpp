// Posting from a real-time thread: the poster's side of its channel into the queue.
#include "zoraudio/RealtimePoster.h"

namespace zoraudio {

// TODO: being built.
RealtimePoster::RealtimePoster(Channel* channel) : mChannel(channel) {}

RealtimePoster::~RealtimePoster() = default;

ZORStatus RealtimePoster::post(const std::shared_ptr<Event>& event) {
    (void)event;
    return ZOR_CANNOT_DO;
}

ZORStatus RealtimePoster::postAt(const std::shared_ptr<Event>& event, uint64_t dueUs) {
    (void)event;
    (void)dueUs;
    return ZOR_CANNOT_DO;
}

size_t RealtimePoster::capacity() const {
    return 0;
}

uint64_t RealtimePoster::refusedCount() const {
    return 0;
}

}  // namespace zoraudio
