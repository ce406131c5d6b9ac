// The pending list on its own: priority order with posting order among equals,
// whatever mix of insertions and unlinks, with few or many priorities at once
// (beyond the ones it remembers); and the per-id count behind the duplicate check,
// kept up through all of it.
#include "event/core/NodeList.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zoraudio::event {
namespace {

// Nodes and their events for one test, and the list as it should be.
class ListModel {
  public:
    explicit ListModel(size_t nodes) : mNodes(nodes) {}

    Node* make(uint32_t id, int32_t priority) {
        Node& node = mNodes[mUsed++];
        node.event = std::make_shared<Event>();
        node.event->id = id;
        node.priority = priority;
        return &node;
    }
    void insert(Node* node) {
        list.insert(node);
        // Behind every node of greater or equal priority.
        auto at = std::find_if(mExpected.begin(), mExpected.end(),
                               [&](const Node* n) { return n->priority < node->priority; });
        mExpected.insert(at, node);
    }
    // Unlinks the node at `index` of the list.
    void unlinkAt(size_t index) {
        Node* previous = nullptr;
        Node* node = list.front();
        for (size_t i = 0; i < index; ++i) {
            previous = node;
            node = node->next;
        }
        list.unlink(previous, node);
        mExpected.erase(mExpected.begin() + static_cast<std::ptrdiff_t>(index));
    }
    size_t size() const { return mExpected.size(); }

    // The list holds the expected nodes in the expected order, and knows their ids.
    void check(uint32_t idLimit) const {
        std::vector<const Node*> actual;
        for (const Node* node = list.front(); node != nullptr; node = node->next) {
            actual.push_back(node);
        }
        ASSERT_EQ(mExpected.size(), list.size());
        ASSERT_EQ(std::vector<const Node*>(mExpected.begin(), mExpected.end()), actual);
        for (uint32_t id = 0; id < idLimit; ++id) {
            const bool present = std::any_of(mExpected.begin(), mExpected.end(),
                                             [&](const Node* n) { return n->event->id == id; });
            ASSERT_EQ(present, list.containsId(id)) << "id " << id;
        }
    }

    NodeList list;

  private:
    std::vector<Node> mNodes;
    size_t mUsed = 0;
    std::vector<const Node*> mExpected;
};

TEST(NodeList, KeepsPriorityThenPostingOrderThroughInsertionsAndUnlinks) {
    struct Case {
        const char* name;
        int32_t priorities;  // drawn from 0..priorities-1
        bool countIds;       // the duplicate check's count, switched on part-way
    };
    const Case cases[] = {
        {"one priority", 1, false},
        {"as many priorities as remembered", 8, true},
        {"more priorities than remembered", 40, true},
        {"more priorities, ids walked", 40, false},
    };
    constexpr size_t kSteps = 3000;
    constexpr uint32_t kIds = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(1234);
        ListModel model(kSteps);
        for (size_t step = 0; step < kSteps; ++step) {
            if (c.countIds && step == kSteps / 4) {
                ASSERT_TRUE(model.list.countIds());
            }
            // Grow to some hundreds of nodes, then hover: unlinks from the front
            // (delivery) and from anywhere (removal), as often as insertions.
            const bool grow = model.size() < 300 || random() % 2 == 0;
            if (grow || model.size() == 0) {
                const auto priority = static_cast<int32_t>(random() % c.priorities) - 3;
                model.insert(model.make(random() % kIds, priority));
            } else if (random() % 2 == 0) {
                model.unlinkAt(0);
            } else {
                model.unlinkAt(random() % model.size());
            }
            if (step % 97 == 0) {
                ASSERT_NO_FATAL_FAILURE(model.check(kIds));
            }
        }
        ASSERT_NO_FATAL_FAILURE(model.check(kIds));
        Node* all = model.list.unlinkAll();
        EXPECT_NE(nullptr, all);
        EXPECT_TRUE(model.list.empty());
        EXPECT_FALSE(model.list.containsId(0));
    }
}

// Nodes of a higher priority than the tail go behind the ones before them, and the
// lower priority stays last.
TEST(NodeList, InsertionsAboveTheTailQueueUpInPostingOrder) {
    constexpr uint32_t kNodes = 1000;
    ListModel model(kNodes + 1);
    model.insert(model.make(kNodes, 0));
    for (uint32_t i = 0; i < kNodes; ++i) {
        model.insert(model.make(i, 1));
    }
    model.check(0);
    EXPECT_EQ(0u, model.list.front()->event->id);
}

}  // namespace
}  // namespace zoraudio::event
