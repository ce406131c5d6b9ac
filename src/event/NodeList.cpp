// Intrusive pending list and its node pool.
#include "event/NodeList.h"

#include <new>

namespace zoraudio::event {

Node* NodeList::allocate() {
    if (mFree != nullptr) {
        Node* node = mFree;
        mFree = node->next;
        node->next = nullptr;
        return node;
    }
    if (mSlabUsed == kSlabNodes) {
        std::unique_ptr<Slab> slab(new (std::nothrow) Slab());
        if (!slab) {
            return nullptr;
        }
        mSlabs.push_back(std::move(slab));
        mSlabUsed = 0;
    }
    return &mSlabs.back()->nodes[mSlabUsed++];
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
