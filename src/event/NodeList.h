// The pending list of an event queue and the pool its nodes come from. The list
// is an intrusive singly linked list kept in priority order (posting order among
// equals); it remembers the last node of each of a few priorities, so that an
// insertion does not walk the list, and it can count its events per id for the
// duplicate check. The same `next` link chains a node while it waits in the inbox
// and while it sits in the pool. Nodes are carved from slabs and recycled, so a
// pending event costs the queue one 64-byte node and nothing more; slabs are kept
// until the queue is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "event/IdCounts.h"
#include "platform/Mutex.h"
#include "zoraudio/EventHandler.h"

namespace zoraudio::event {

class SyncWaiter;

struct Node {
    Node* next = nullptr;
    std::shared_ptr<Event> event;         // kept alive until delivered
    std::weak_ptr<EventHandler> handler;  // never keeps the handler alive
    uint64_t dueTimeUs = 0;               // monotonic microseconds
    SyncWaiter* waiter = nullptr;         // the synchronous poster waiting for it, or null
    int32_t priority = 0;                 // event->priority at the time of posting
    bool sync = false;                    // posted synchronously (a waiter, or done already set)
    bool unique = false;                  // event->unique at the time of posting
    uint8_t stripe = 0;                   // the pool stripe it goes back to
};
static_assert(sizeof(void*) != 8 || sizeof(Node) == 64, "a node is meant to fill 64 bytes");

// Not thread-safe: the owning queue uses it under its queue lock. The event of a
// node must stay in it (and keep its id) from insert() until the node is unlinked.
class NodeList {
  public:
    bool empty() const { return mHead == nullptr; }
    size_t size() const { return mSize; }
    Node* front() const { return mHead; }

    // Links `node` behind every node of greater or equal priority. Constant time
    // while the list holds at most kRememberedPriorities priorities at once; beyond,
    // it walks the nodes of the priorities it does not remember.
    void insert(Node* node);
    // Unlinks `node`, which follows `previous` (null: `node` is the front).
    void unlink(Node* previous, Node* node);
    // Unlinks every node and returns them, in list order, linked through `next`.
    Node* unlinkAll();

    // Whether a node's event has `id`. Constant time once counting by id is on (see
    // countIds()); otherwise a walk of the whole list.
    bool containsId(uint32_t id) const;
    // Starts counting the events of the list by id, for containsId(); kept up from
    // then on. False when memory ran out (containsId() then walks, and the next call
    // tries again).
    bool countIds();

  private:
    static constexpr size_t kRememberedPriorities = 8;
    // The last node of one priority in the list.
    struct Segment {
        int32_t priority;
        Node* last;
    };

    // The last node whose priority is `priority` or higher; null when there is none.
    Node* lastAtOrAbove(int32_t priority) const;
    // `node` is now the last of its priority.
    void rememberLast(Node* node);
    // `node`, the last of its priority, is being unlinked behind `previous`.
    void forgetLast(Node* previous, Node* node);
    void countId(const Node* node);

    Node* mHead = nullptr;
    Node* mTail = nullptr;
    size_t mSize = 0;
    // Highest priority first; every entry is exact, and a priority missing from it
    // costs walks only.
    Segment mSegments[kRememberedPriorities] = {};
    size_t mSegmentCount = 0;
    bool mCountingIds = false;
    IdCounts mIds;
};

// Where the nodes of one queue come from and go back to. Posting threads are
// spread over a few stripes, each with a lock of its own, so that concurrent
// posters rarely meet; the loop gives nodes back to their stripe lock-free.
class NodePool {
  public:
    NodePool() = default;
    // Frees every slab; the references still held by nodes are dropped with them.
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // A fresh, empty node; null when memory is exhausted. Any thread; takes the
    // calling thread's stripe lock briefly.
    Node* allocate();
    // Gives back `node`, whose references must already be dropped. Any thread;
    // lock-free.
    void recycle(Node* node);
    // The same for the loop: nodes are gathered per stripe and given back kBatch at a
    // time, or all at flush(), so that posters and the loop rarely meet on a stripe.
    // The loop thread only; flush() before it sleeps.
    void recycleBatched(Node* node);
    void flush();

  private:
    static constexpr size_t kStripes = 8;
    // Slabs grow from 15 to 1023 nodes, doubling: a queue that never holds many events
    // keeps little memory, and a deep one pays the allocator's header once per 1023
    // nodes.
    static constexpr size_t kFirstSlabNodes = 15;
    static constexpr size_t kLargestSlabNodes = 1023;
    // The header of a slab, in front of its nodes: the slabs are linked through it, so
    // that keeping one more needs no allocation besides the slab's own.
    struct alignas(Node) Slab {
        Slab* older;   // the slab carved before this one, or null
        size_t nodes;  // how many nodes follow the header
        Node* node(size_t index) { return reinterpret_cast<Node*>(this + 1) + index; }
    };

    // The padding that the analyzer reports keeps `returned` off the posters' line, on
    // purpose.
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
    struct alignas(64) Stripe {
        platform::Mutex lock;
        Node* free GUARDED_BY(lock) = nullptr;  // taken from `returned`, linked through next
        // Nodes given back, pushed by any thread (release, publishing the emptied node)
        // and taken all at once under `lock` (acquire). Only whole-list exchanges take
        // from it, so a node is never popped twice (no ABA). On a line of its own: the
        // loop writes it, the posters of this stripe the rest.
        alignas(64) std::atomic<Node*> returned{nullptr};
    };

    static constexpr size_t kBatch = 32;
    struct Gathered {
        Node* first = nullptr;
        Node* last = nullptr;
        size_t count = 0;
    };
    void giveBack(size_t stripe);
    // Pushes the chain `first`..`last` (linked through next) onto a stripe's returned
    // nodes; lock-free.
    void pushReturned(size_t stripe, Node* first, Node* last);

    // A node never used before, from the newest slab (or a new one); null when no
    // memory for a new slab can be had. Never throws.
    Node* carve() EXCLUDES(mSlabLock);

    Stripe mStripes[kStripes];
    Gathered mGathered[kStripes];  // the loop's only
    platform::Mutex mSlabLock;
    Slab* mNewestSlab GUARDED_BY(mSlabLock) = nullptr;  // every node lives in one of these
    size_t mSlabUsed GUARDED_BY(mSlabLock) = 0;         // nodes handed out of the newest slab
};

}  // namespace zoraudio::event
