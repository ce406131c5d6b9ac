// Counts of pending events per id.
#include "event/core/IdCounts.h"

#include <new>

namespace zoraudio::event {

namespace {

constexpr size_t kFirstCapacity = 64;

}  // namespace

IdCounts::~IdCounts() {
    clear();
}

size_t IdCounts::home(uint32_t id) const {
    // Fibonacci hashing: consecutive ids, the usual case, spread over the table.
    return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15u) >> 32) & (mCapacity - 1);
}

size_t IdCounts::find(uint32_t id) const {
    size_t slot = home(id);
    while (mSlots[slot].count != 0 && mSlots[slot].id != id) {
        slot = (slot + 1) & (mCapacity - 1);
    }
    return slot;
}

bool IdCounts::contains(uint32_t id) const {
    return mCapacity != 0 && mSlots[find(id)].count != 0;
}

bool IdCounts::add(uint32_t id) {
    if ((mUsed + 1) * 2 > mCapacity && !grow()) {
        clear();
        return false;
    }
    Slot& slot = mSlots[find(id)];
    if (slot.count == 0) {
        slot.id = id;
        ++mUsed;
    }
    ++slot.count;
    return true;
}

void IdCounts::remove(uint32_t id) {
    if (mCapacity == 0) {
        return;
    }
    size_t hole = find(id);
    if (mSlots[hole].count == 0 || --mSlots[hole].count != 0) {
        return;
    }
    --mUsed;
    // Backward shift: move up every later entry of the probe run whose home does not
    // lie between the hole and itself, so that no probe meets a free slot too early.
    size_t next = (hole + 1) & (mCapacity - 1);
    while (mSlots[next].count != 0) {
        const size_t wanted = home(mSlots[next].id);
        const size_t fromWanted = (next - wanted) & (mCapacity - 1);
        const size_t fromHole = (next - hole) & (mCapacity - 1);
        if (fromWanted >= fromHole) {
            mSlots[hole] = mSlots[next];
            mSlots[next].count = 0;
            hole = next;
        }
        next = (next + 1) & (mCapacity - 1);
    }
}

void IdCounts::clear() {
    delete[] mSlots;
    mSlots = nullptr;
    mCapacity = 0;
    mUsed = 0;
}

bool IdCounts::grow() {
    const size_t capacity = mCapacity == 0 ? kFirstCapacity : mCapacity * 2;
    Slot* slots = new (std::nothrow) Slot[capacity]();
    if (slots == nullptr) {
        return false;
    }
    Slot* const old = mSlots;
    const size_t oldCapacity = mCapacity;
    mSlots = slots;
    mCapacity = capacity;
    for (size_t i = 0; i < oldCapacity; ++i) {
        if (old[i].count != 0) {
            mSlots[find(old[i].id)] = old[i];
        }
    }
    delete[] old;
    return true;
}

}  // namespace zoraudio::event
