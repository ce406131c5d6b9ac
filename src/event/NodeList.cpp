// Pending list and node pool.
#include "event/NodeList.h"

#include <algorithm>
#include <memory>
#include <new>

namespace zoraudio::event {

void NodeList::insert(Node* node) {
    ++mSize;
    if (mTail == nullptr || node->priority <= mTail->priority) {
        node->next = nullptr;
        (mTail != nullptr ? mTail->next : mHead) = node;
        mTail = node;
        return;
    }
    // Before the first node of lower priority; there is one, since the tail is lower.
    Node* previous = nullptr;
    Node* position = mHead;
    while (position->priority >= node->priority) {
        previous = position;
        position = position->next;
    }
    node->next = position;
    (previous != nullptr ? previous->next : mHead) = node;
}

void NodeList::unlink(Node* previous, Node* node) {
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
    return all;
}

void NodePool::SlabDeleter::operator()(Node* slab) const {
    std::destroy_n(slab, nodes);
    ::operator delete(slab, std::nothrow);
}

Node* NodePool::allocate() {
    platform::MutexLock lock(mLock, platform::kSpinFirst);
    if (mFree == nullptr) {
        mFree = mReturned.exchange(nullptr, std::memory_order_acquire);
    }
    if (mFree == nullptr) {
        return carveLocked();
    }
    Node* node = mFree;
    mFree = node->next;
    node->next = nullptr;
    return node;
}

Node* NodePool::carveLocked() {
    if (mSlabs.empty() || mSlabUsed == mSlabs.back().get_deleter().nodes) {
        const size_t nodes =
            mSlabs.empty() ? kFirstSlabNodes
                           : std::min(kLargestSlabNodes, mSlabs.back().get_deleter().nodes * 2 + 1);
        void* raw = ::operator new(nodes * sizeof(Node), std::nothrow);
        if (raw == nullptr) {
            return nullptr;
        }
        Node* first = static_cast<Node*>(raw);
        std::uninitialized_default_construct_n(first, nodes);
        mSlabs.emplace_back(first, SlabDeleter{nodes});
        mSlabUsed = 0;
    }
    return mSlabs.back().get() + mSlabUsed++;
}

void NodePool::recycle(Node* node) {
    Node* head = mReturned.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!mReturned.compare_exchange_weak(head, node, std::memory_order_release,
                                              std::memory_order_relaxed));
}

}  // namespace zoraudio::event
