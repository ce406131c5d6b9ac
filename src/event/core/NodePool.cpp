// The node pool.
#include "event/core/NodePool.h"

#include <algorithm>
#include <memory>
#include <new>

namespace zoraudio::event {

NodePool::~NodePool() {
    Slab* slab = mNewestSlab;
    // `older` is read before the slab is freed, because the link lies in the header of the block
    // being released. Every node was constructed when its slab was carved, so all are destroyed,
    // even those never handed out.
    while (slab != nullptr) {
        Slab* const older = slab->older;
        std::destroy_n(slab->node(0), slab->nodes);
        ::operator delete (slab, std::align_val_t{alignof(Slab)});
        slab = older;
    }
}

namespace {

// The stripe of the calling thread: threads take the stripes in turn as they first
// post, so that a few posting threads never share one. Relaxed: only the count matters.
std::atomic<uint32_t> gNextStripe{0};
thread_local uint32_t tStripe = UINT32_MAX;

// A thread keeps its number for life and in every pool; with 8 stripes, the threads numbered 0 and
// 8 both land on stripe 0.
uint32_t stripeOfThisThread(size_t stripes) {
    if (tStripe == UINT32_MAX) {
        tStripe = gNextStripe.fetch_add(1, std::memory_order_relaxed);
    }
    return tStripe % static_cast<uint32_t>(stripes);
}

}  // namespace

Node* NodePool::allocate() {
    return take(false);
}

Node* NodePool::allocateForPost() {
    return take(true);
}

uint64_t NodePool::postsCounted() const {
    uint64_t posts = 0;
    for (const Stripe& stripe : mStripes) {
        posts += stripe.posts.load(std::memory_order_relaxed);
    }
    return posts;
}

Node* NodePool::take(bool countPost) {
    const uint32_t index = stripeOfThisThread(kStripes);
    Stripe& stripe = mStripes[index];
    Node* node = nullptr;
    {
        platform::MutexLock lock(stripe.lock);
        if (countPost) {
            stripe.posts.store(stripe.posts.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
        }
        // Only an empty `free` list goes to the shared one, and takes its whole chain at once; the
        // acquire makes the emptying of those nodes visible here.
        if (stripe.free == nullptr) {
            stripe.free = stripe.returned.exchange(nullptr, std::memory_order_acquire);
        }
        node = stripe.free;
        if (node != nullptr) {
            stripe.free = node->next;
        }
    }
    // Carving happens after the stripe's lock is released, so a slab allocation does not hold up
    // the stripe's other posters.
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
    // Slab sizes run 15, 31, 63 and so on to 1023, where the minimum holds them. If the allocation
    // fails, nothing has changed yet and a later call tries again.
    if (mNewestSlab == nullptr || mSlabUsed == mNewestSlab->nodes) {
        const size_t nodes = mNewestSlab == nullptr
                                 ? kFirstSlabNodes
                                 : std::min(kLargestSlabNodes, mNewestSlab->nodes * 2 + 1);
        // The header and the nodes in one nothrow allocation: the only one a post makes.
        void* raw = ::operator new (sizeof(Slab) + nodes * sizeof(Node),
                                    std::align_val_t{alignof(Slab)}, std::nothrow);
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

// Nodes are prepended, so the first one gathered stays `last`, the end that gets linked to the
// returned nodes.
void NodePool::recycleBatched(Node* node) {
    Gathered& gathered = mGathered[node->stripe];
    node->next = gathered.first;
    gathered.first = node;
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

// Needs a non-empty batch, since the push writes through `last`.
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
        // A failed exchange reloads `head`, so the link is set again on each try. After success
        // the chain may already be in a poster's hands and must not be touched.
        last->next = head;
    } while (!returned.compare_exchange_weak(head, first, std::memory_order_release,
                                             std::memory_order_relaxed));
}

}  // namespace zoraudio::event
