// Pending list and node pool.
#include "event/NodeList.h"

#include <algorithm>
#include <memory>
#include <new>

namespace zoraudio::event {

// Appends at the tail when it can, else finds the insertion point through lastAtOrAbove(). With
// priorities 5, 5, 3, a new 4 is not <= 3, so it goes behind the second 5, and the tail stays.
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
    // The node is the last of its priority exactly when no neighbour of the same priority follows.
    // This must be decided while its `next` is still intact, or a segment would keep pointing at
    // an unlinked node.
    if (node->next == nullptr || node->next->priority != node->priority) {
        forgetLast(previous, node);
    }
    // Takes back the count made in countId(), so the event must still be in the node with the id
    // it was counted under.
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

// The nodes keep their events and handlers, so the caller has to drop them. Old segment entries
// need no wiping, since a count of zero hides them. Counting by id stays off until the next
// countIds().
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
    // Set before the walk because countId() clears it on failure, which also ends the loop.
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
    // With 9 and 5 remembered and 7 asked for, this stops at the last 9; the walk below then
    // passes any unremembered 8 or 7 and ends at the first 5.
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
    // A full table evicts nothing. The priority gets its entry at a later insertion, once
    // forgetLast() has freed a slot.
    if (mSegmentCount == kRememberedPriorities) {
        return;  // not remembered: insertions of this priority walk its nodes
    }
    // Shifts from the back so that no entry is overwritten before it is copied: adding 7 to 9, 5,
    // 2 moves 2, then 5, and leaves index 1 for it.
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
        // The node before it takes over as last if it shares the priority; otherwise that priority
        // has left the list and its entry is closed up, which keeps the order.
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

NodePool::~NodePool() {
    Slab* slab = mNewestSlab;
    while (slab != nullptr) {
        // Read first, because the header is freed together with its slab.
        Slab* const older = slab->older;
        // Covers nodes never handed out too, since carve() constructs the whole slab at once.
        std::destroy_n(slab->node(0), slab->nodes);
        ::operator delete(slab);
        slab = older;
    }
}

namespace {

// The stripe of the calling thread: threads take the stripes in turn as they first
// post, so that a few posting threads never share one. Relaxed: only the count matters.
std::atomic<uint32_t> gNextStripe{0};
thread_local uint32_t tStripe = UINT32_MAX;

uint32_t stripeOfThisThread(size_t stripes) {
    if (tStripe == UINT32_MAX) {
        tStripe = gNextStripe.fetch_add(1, std::memory_order_relaxed);
    }
    // The number belongs to the thread, not to one pool. With 8 stripes, number 8 shares stripe 0
    // with number 0.
    return tStripe % static_cast<uint32_t>(stripes);
}

}  // namespace

// Tries the stripe's free list, then everything given back to the stripe, and carves a new node
// only when both are empty.
Node* NodePool::allocate() {
    const uint32_t index = stripeOfThisThread(kStripes);
    Stripe& stripe = mStripes[index];
    Node* node = nullptr;
    {
        platform::MutexLock lock(stripe.lock);
        if (stripe.free == nullptr) {
            stripe.free = stripe.returned.exchange(nullptr, std::memory_order_acquire);
        }
        node = stripe.free;
        if (node != nullptr) {
            stripe.free = node->next;
        }
    }
    // Done after the stripe's lock is released, so allocating a slab does not hold up other
    // posters of that stripe.
    if (node == nullptr) {
        node = carve();
        if (node == nullptr) {
            return nullptr;
        }
    }
    node->next = nullptr;
    node->stripe = static_cast<uint8_t>(index);
    return node;
}

Node* NodePool::carve() {
    platform::MutexLock lock(mSlabLock);
    if (mNewestSlab == nullptr || mSlabUsed == mNewestSlab->nodes) {
        // Sizes run 15, 31, 63 and so on up to 1023. If the allocation fails, nothing has changed
        // yet, and a later call can try again.
        const size_t nodes = mNewestSlab == nullptr
                                 ? kFirstSlabNodes
                                 : std::min(kLargestSlabNodes, mNewestSlab->nodes * 2 + 1);
        // The header and the nodes in one nothrow allocation: the only one a post makes.
        void* raw = ::operator new(sizeof(Slab) + nodes * sizeof(Node), std::nothrow);
        if (raw == nullptr) {
            return nullptr;
        }
        Slab* const slab = new (raw) Slab{mNewestSlab, nodes};
        std::uninitialized_default_construct_n(slab->node(0), nodes);
        mNewestSlab = slab;
        mSlabUsed = 0;
    }
    return mNewestSlab->node(mSlabUsed++);
}

void NodePool::recycleBatched(Node* node) {
    Gathered& gathered = mGathered[node->stripe];
    node->next = gathered.first;
    gathered.first = node;
    // Nodes are prepended, so the first one gathered stays the end of the chain until it is given
    // back.
    if (gathered.last == nullptr) {
        gathered.last = node;
    }
    if (++gathered.count == kBatch) {
        giveBack(node->stripe);
    }
}

void NodePool::flush() {
    for (size_t stripe = 0; stripe < kStripes; ++stripe) {
        if (mGathered[stripe].count != 0) {
            giveBack(stripe);
        }
    }
}

// Needs a non-empty chain, because pushReturned() writes through `last`; both callers see to that.
void NodePool::giveBack(size_t stripe) {
    Gathered& gathered = mGathered[stripe];
    pushReturned(stripe, gathered.first, gathered.last);
    gathered = Gathered();
}

void NodePool::recycle(Node* node) {
    pushReturned(node->stripe, node, node);
}

void NodePool::pushReturned(size_t stripe, Node* first, Node* last) {
    std::atomic<Node*>& returned = mStripes[stripe].returned;
    Node* head = returned.load(std::memory_order_relaxed);
    do {
        // Redone on each retry, since a failed exchange reloads `head`. The release makes the
        // chain's links and emptied nodes visible to the acquire exchange in allocate().
        last->next = head;
    } while (!returned.compare_exchange_weak(head, first, std::memory_order_release,
                                             std::memory_order_relaxed));
}

}  // namespace zoraudio::event
