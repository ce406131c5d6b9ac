// The pending list of an event queue: an intrusive doubly linked list of nodes
// kept in priority order, and the pool the nodes come from. Nodes are carved
// from slabs and recycled, so a pending event costs the queue one 64-byte node
// and nothing more; slabs are kept until the queue is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zoraudio/EventHandler.h"

namespace zoraudio::event {

struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    std::shared_ptr<Event> event;         // kept alive until delivered
    std::weak_ptr<EventHandler> handler;  // never keeps the handler alive
    uint64_t dueTimeUs = 0;               // monotonic microseconds
    int32_t priority = 0;                 // event->priority at the time of posting
    bool sync = false;                    // a poster waits for this event
};
static_assert(sizeof(void*) != 8 || sizeof(Node) == 64, "a node is meant to fill 64 bytes");

// Not thread-safe: the owning queue uses it under its queue lock.
class NodeList {
  public:
    NodeList() = default;
    // Frees every slab; the references of nodes still linked are dropped with them.
    ~NodeList() = default;
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;

    bool empty() const { return mHead == nullptr; }
    size_t size() const { return mSize; }
    Node* front() const { return mHead; }
    Node* back() const { return mTail; }

    // A fresh node from the pool, not yet linked; null when memory is exhausted.
    Node* allocate();
    // Links `node` directly behind `position`, or at the front when it is null.
    void insertAfter(Node* position, Node* node);
    // Unlinks `node` and returns it to the pool; its references must already be moved out.
    void remove(Node* node);

  private:
    // Slabs grow from 15 to 1023 nodes, doubling: a queue that never holds many events
    // keeps little memory, and a deep one pays the allocator's header once per 1023
    // nodes.
    static constexpr size_t kFirstSlabNodes = 15;
    static constexpr size_t kLargestSlabNodes = 1023;
    struct SlabDeleter {
        size_t nodes;
        void operator()(Node* slab) const;
    };
    using Slab = std::unique_ptr<Node, SlabDeleter>;

    Node* mHead = nullptr;
    Node* mTail = nullptr;
    size_t mSize = 0;
    Node* mFree = nullptr;     // recycled nodes, linked through next
    std::vector<Slab> mSlabs;  // every node lives in one of these
    size_t mSlabUsed = 0;      // nodes handed out of the newest slab
};

}  // namespace zoraudio::event
