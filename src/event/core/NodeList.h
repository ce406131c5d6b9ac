// The pending list of an event queue: an intrusive singly linked list of nodes kept
// in priority order (posting order among equals). It remembers the last node of
// each of a few priorities, so that an insertion does not walk the list, and it can
// count its events per id for the duplicate check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event/core/IdCounts.h"
#include "event/core/Node.h"

namespace zoraudio::event {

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

}  // namespace zoraudio::event
