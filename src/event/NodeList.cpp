// Intrusive pending list and its node pool.
#include "event/NodeList.h"

#include <algorithm>
#include <memory>
#include <new>

namespace zoraudio::event {

void NodeList::SlabDeleter::operator()(Node* slab) const {
    std::destroy_n(slab, nodes);
    ::operator delete(slab, std::nothrow);
}

Node* NodeList::allocate() {
    if (mFree != nullptr) {
        Node* node = mFree;
        mFree = node->next;
        node->next = nullptr;
        return node;
    }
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

void NodeList::insertAfter(Node* position, Node* node) {
    node->prev = position;
    node->next = position != nullptr ? position->next : mHead;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        mTail = node;
    }
    if (position != nullptr) {
        position->next = node;
    } else {
        mHead = node;
    }
    ++mSize;
}

void NodeList::remove(Node* node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        mHead = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        mTail = node->prev;
    }
    --mSize;
    node->prev = nullptr;
    node->next = mFree;
    mFree = node;
}

}  // namespace zoraudio::event
