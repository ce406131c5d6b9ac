// Where the nodes of one queue come from and go back to. Nodes are carved from
// slabs and recycled; slabs are kept until the queue is destroyed. Posting threads
// are spread over a few stripes, each with a lock of its own, so that concurrent
// posters rarely meet; the loop gives nodes back to their stripe lock-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event/core/Node.h"
#include "platform/Mutex.h"

namespace zoraudio::event {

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
    // The same for a post, which it counts: on the stripe's line, which the poster
    // holds already, so that counting costs no line of its own. Any thread; as above.
    Node* allocateForPost();
    // How many nodes allocateForPost() handed out. Any thread; never blocks (relaxed
    // loads: a snapshot, as a statistic is).
    uint64_t postsCounted() const;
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
    // that keeping one more needs no allocation besides the slab's own. It takes a
    // node's room, so that every node starts a line.
    struct alignas(Node) Slab {
        Slab* older;   // the slab carved before this one, or null
        size_t nodes;  // how many nodes follow the header
        Node* node(size_t index) { return reinterpret_cast<Node*>(this + 1) + index; }
    };
    static_assert(sizeof(Slab) == sizeof(Node), "the header takes one node's room");

    // The padding that the analyzer reports keeps `returned` off the posters' line, on
    // purpose.
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
    struct alignas(64) Stripe {
        platform::Mutex lock;
        Node* free GUARDED_BY(lock) = nullptr;  // taken from `returned`, linked through next
        // Nodes handed out by allocateForPost(). Written under `lock` only, so a plain
        // load and store suffice (no locked instruction); relaxed, as it is read on its
        // own, without the lock.
        std::atomic<uint64_t> posts{0};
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
    // allocate(), counting the post when `countPost`.
    Node* take(bool countPost);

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
