// The pending list.
#include "event/core/NodeList.h"

namespace zoraudio::event {

void NodeList::insert(Node* node) {
    ++mSize;
    if (mCountingIds) {
        countId(node);
    }
    if (mTail == nullptr || node->priority <= mTail->priority) {
        node->next = nullptr;
        (mTail != nullptr ? mTail->next : mHead) = node;
        mTail = node;
        rememberLast(node);
        return;
    }
    // Behind the last node of greater or equal priority; there is a node of lower
    // priority behind that one, since the tail is lower.
    Node* const previous = lastAtOrAbove(node->priority);
    Node*& link = previous != nullptr ? previous->next : mHead;
    node->next = link;
    link = node;
    rememberLast(node);
}

void NodeList::unlink(Node* previous, Node* node) {
    if (node->next == nullptr || node->next->priority != node->priority) {
        forgetLast(previous, node);
    }
    if (mCountingIds && node->event) {
        mIds.remove(node->event->id);
    }
    (previous != nullptr ? previous->next : mHead) = node->next;
    if (mTail == node) {
        mTail = previous;
    }
    node->next = nullptr;
    --mSize;
}

Node* NodeList::unlinkAll() {
    Node* all = mHead;
    mHead = nullptr;
    mTail = nullptr;
    mSize = 0;
    mSegmentCount = 0;
    mIds.clear();
    mCountingIds = false;
    return all;
}

bool NodeList::containsId(uint32_t id) const {
    if (mCountingIds) {
        return mIds.contains(id);
    }
    for (const Node* node = mHead; node != nullptr; node = node->next) {
        if (node->event && node->event->id == id) {
            return true;
        }
    }
    return false;
}

bool NodeList::countIds() {
    if (mCountingIds) {
        return true;
    }
    mCountingIds = true;
    for (const Node* node = mHead; node != nullptr && mCountingIds; node = node->next) {
        countId(node);
    }
    return mCountingIds;
}

void NodeList::countId(const Node* node) {
    if (node->event && !mIds.add(node->event->id)) {
        mCountingIds = false;  // out of memory: the table is empty; walk instead
    }
}

Node* NodeList::lastAtOrAbove(int32_t priority) const {
    // The remembered segment of the lowest priority still >= `priority`, then a walk
    // past the nodes of priorities that are not remembered.
    Node* last = nullptr;
    for (size_t i = 0; i < mSegmentCount && mSegments[i].priority >= priority; ++i) {
        last = mSegments[i].last;
    }
    for (Node* node = last != nullptr ? last->next : mHead;
         node != nullptr && node->priority >= priority; node = node->next) {
        last = node;
    }
    return last;
}

void NodeList::rememberLast(Node* node) {
    size_t i = mSegmentCount;
    while (i > 0 && mSegments[i - 1].priority < node->priority) {
        --i;
    }
    // Now every entry before i has a priority >= node's.
    if (i > 0 && mSegments[i - 1].priority == node->priority) {
        mSegments[i - 1].last = node;
        return;
    }
    if (mSegmentCount == kRememberedPriorities) {
        return;  // not remembered: insertions of this priority walk its nodes
    }
    for (size_t j = mSegmentCount; j > i; --j) {
        mSegments[j] = mSegments[j - 1];
    }
    mSegments[i] = Segment{node->priority, node};
    ++mSegmentCount;
}

void NodeList::forgetLast(Node* previous, Node* node) {
    for (size_t i = 0; i < mSegmentCount; ++i) {
        if (mSegments[i].last != node) {
            continue;
        }
        if (previous != nullptr && previous->priority == node->priority) {
            mSegments[i].last = previous;
        } else {
            for (size_t j = i + 1; j < mSegmentCount; ++j) {
                mSegments[j - 1] = mSegments[j];
            }
            --mSegmentCount;
        }
        return;
    }
}

}  // namespace zoraudio::event
