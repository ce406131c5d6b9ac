// How many pending events carry each id: the lookup behind a unique post, whose
// cost does not grow with the depth of the queue. An open-addressing hash table
// with linear probing and backward-shift deletion, so that removals leave no
// tombstones; it doubles when half full and, like the node pool, keeps its size
// until cleared. Its memory comes from the nothrow allocator: when it cannot grow,
// add() says so and the owner stops using it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoraudio::event {

// Not thread-safe: the pending list that owns it is used under the queue lock.
class IdCounts {
  public:
    IdCounts() = default;
    ~IdCounts();
    IdCounts(const IdCounts&) = delete;
    IdCounts& operator=(const IdCounts&) = delete;

    // Counts one more event with `id`. False when memory for the table ran out: the
    // table is then emptied and holds nothing.
    bool add(uint32_t id);
    // Counts one event with `id` fewer; it must have been added.
    void remove(uint32_t id);
    // Whether an event with `id` is counted.
    bool contains(uint32_t id) const;
    // Forgets every id and frees the table.
    void clear();

  private:
    struct Slot {
        uint32_t id;
        uint32_t count;  // 0: the slot is free
    };

    size_t home(uint32_t id) const;
    // The slot holding `id`, or the free slot where the probe for it ends.
    size_t find(uint32_t id) const;
    bool grow();

    Slot* mSlots = nullptr;
    size_t mCapacity = 0;  // a power of two, or 0 before the first add()
    size_t mUsed = 0;      // slots holding an id
};

}  // namespace zoraudio::event
