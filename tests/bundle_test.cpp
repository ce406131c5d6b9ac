// Bundle items: tags, read-back, deep copies of texts and ownership of payloads.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "zoraudio/Bundle.h"

namespace zoraudio::Bundle {
namespace {

// Exercises Item from outside, through its constructors, getters, copies and moves. Tags and
// getters show which value is held; a shared pointer's use_count() and the flag that a Payload
// sets when it is destroyed show who still owns it. Several tests destroy the source before they
// read the copy, so that storage shared between the two would show up as a use after free under
// AddressSanitizer.
static_assert(sizeof(Item) == 16, "a 32-bit tag and one 64-bit word");

// A payload that records its destruction.
struct Payload : Storable {
    // The flag must outlive the payload, because the destructor writes through the pointer. The
    // tests declare it before the pointers and items, so it is destroyed after them.
    explicit Payload(bool* destroyed) : mDestroyed(destroyed) {}
    ~Payload() override { *mDestroyed = true; }
    bool* mDestroyed;
};

// What every getter of `item` reads; only the one its tag names succeeds.
struct ReadBack {
    bool hasInt, hasUInt, hasLong, hasULong, hasText, hasPayload;
};

ReadBack readBack(const Item& item) {
    // These starting values differ from the ones the callers store, so a getter that refuses but
    // still writes is noticed by the checks below.
    int i = 7;
    unsigned int u = 7;
    long l = 7;
    unsigned long ul = 7;
    std::string text = "untouched";
    std::shared_ptr<Storable> payload;
    ReadBack r{item.get(i),  item.get(u),    item.get(l),
               item.get(ul), item.get(text), item.get(payload)};
    // A refused read leaves its argument as it was.
    EXPECT_TRUE(r.hasInt || i == 7);
    EXPECT_TRUE(r.hasUInt || u == 7);
    EXPECT_TRUE(r.hasLong || l == 7);
    EXPECT_TRUE(r.hasULong || ul == 7);
    EXPECT_TRUE(r.hasText || text == "untouched");
    return r;
}

// Also reads moved-from items, on purpose.
void expectOnlyReader(const Item& item, Item::Tag tag) {
    EXPECT_EQ(item.tag(), tag);  // NOLINT(clang-analyzer-cplusplus.Move)
    // Comparing each flag with the tag covers both directions: the matching getter must succeed
    // and the other five must refuse. For TAG_EMPTY all six must refuse.
    const ReadBack r = readBack(item);
    EXPECT_EQ(r.hasInt, tag == Item::TAG_INT32);
    EXPECT_EQ(r.hasUInt, tag == Item::TAG_UINT32);
    EXPECT_EQ(r.hasLong, tag == Item::TAG_INT64);
    EXPECT_EQ(r.hasULong, tag == Item::TAG_UINT64);
    EXPECT_EQ(r.hasText, tag == Item::TAG_STRING);
    EXPECT_EQ(r.hasPayload, tag == Item::TAG_STORABLE);
}

template <typename T>
T valueOf(const Item& item) {
    T value{};
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void.
    // After a refused read the caller gets the value-initialized T.
    EXPECT_TRUE(item.get(value));
    return value;
}

std::string textOf(const Item& item) {
    return valueOf<std::string>(item);
}

TEST(BundleItemValues, TagsAndReadBackRefuseTheWrongType) {
    expectOnlyReader(Item(-5), Item::TAG_INT32);
    expectOnlyReader(Item(5u), Item::TAG_UINT32);
    expectOnlyReader(Item(-5L), Item::TAG_INT64);
    expectOnlyReader(Item(5UL), Item::TAG_UINT64);
    expectOnlyReader(Item(std::string("text")), Item::TAG_STRING);
    // An empty pointer still counts as a payload: the item is tagged TAG_STORABLE, not TAG_EMPTY.
    expectOnlyReader(Item(std::shared_ptr<Storable>()), Item::TAG_STORABLE);
    Item moved(1);
    Item target(std::move(moved));
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    expectOnlyReader(moved, Item::TAG_EMPTY);
}

template <typename T>
void expectKeptThroughCopies(T value) {
    const Item original(value);
    const Item copy(original);
    // Starts as a text, so the assignment has to release a string and change the tag as well as
    // copy the integer.
    Item assigned(std::string("replaced"));
    assigned = original;
    // The cast gives the three pointers one common type, which the braced list needs for its
    // element type to be deduced.
    for (const Item* item : {&original, &copy, static_cast<const Item*>(&assigned)}) {
        EXPECT_EQ(valueOf<T>(*item), value);
    }
}

TEST(BundleItemValues, IntegersKeepTheirExtremesThroughCopies) {
    expectKeptThroughCopies(INT_MIN);
    expectKeptThroughCopies(INT_MAX);
    expectKeptThroughCopies(UINT_MAX);
    expectKeptThroughCopies(LONG_MIN);
    expectKeptThroughCopies(LONG_MAX);
    expectKeptThroughCopies(ULONG_MAX);
}

TEST(BundleItemText, KeepsCharactersBeforeTheFirstNulInItsOwnString) {
    // The explicit lengths put the NUL and what follows it into the argument; a bare literal would
    // end at the NUL. "ab\0cd" is passed with five characters and held as two.
    const struct {
        std::string argument;
        std::string held;
    } cases[] = {
        {"plain", "plain"},
        {std::string("ab\0cd", 5), "ab"},
        {std::string("\0x", 2), ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto source = std::make_unique<Item>(c.argument);
        const Item copy(*source);
        Item assigned(1);
        assigned = *source;
        source.reset();  // the copies keep their own text (AddressSanitizer checks)
        EXPECT_EQ(textOf(copy), c.held);
        EXPECT_EQ(textOf(assigned), c.held);
    }
}

TEST(BundleItemPayload, CopiesAndDestructionCountReferences) {
    bool destroyed = false;
    std::shared_ptr<Storable> payload = std::make_shared<Payload>(&destroyed);
    auto first = std::make_unique<Item>(payload);
    // One reference is `payload`, the other the item's own holder. The constructor's by-value
    // parameter was moved from, so it adds none.
    EXPECT_EQ(payload.use_count(), 2);
    auto second = std::make_unique<Item>(*first);
    EXPECT_EQ(payload.use_count(), 3);
    EXPECT_EQ(valueOf<std::shared_ptr<Storable>>(*second), payload);

    first.reset();
    EXPECT_EQ(payload.use_count(), 2);
    EXPECT_FALSE(destroyed);
    second.reset();
    EXPECT_EQ(payload.use_count(), 1);

    // The payload outlives the caller's pointer while an item still refers to it.
    auto last = std::make_unique<Item>(payload);
    // Now `last` holds the only reference, and resetting it must destroy the payload.
    payload.reset();
    EXPECT_FALSE(destroyed);
    last.reset();
    EXPECT_TRUE(destroyed);
}

TEST(BundleItemPayload, EmptyPointerGivesAnEmptyHolderOfItsOwn) {
    auto source = std::make_unique<Item>(std::shared_ptr<Storable>());
    const Item copy(*source);
    // The copy must have a holder separate from the source's, even though both hold an empty
    // pointer; otherwise the read below would touch freed memory.
    source.reset();
    bool destroyed = false;
    std::shared_ptr<Storable> read = std::make_shared<Payload>(&destroyed);
    EXPECT_TRUE(copy.get(read));  // replaces `read` with the empty pointer
    EXPECT_EQ(read, nullptr);
    // `read` was the only owner of this payload, so overwriting it with the empty pointer
    // destroyed the payload.
    EXPECT_TRUE(destroyed);
}

TEST(BundleItemAssignment, TargetReleasesWhatItHeldAndCopiesTheSource) {
    bool destroyedA = false;
    bool destroyedB = false;
    std::shared_ptr<Storable> a = std::make_shared<Payload>(&destroyedA);
    std::shared_ptr<Storable> b = std::make_shared<Payload>(&destroyedB);

    Item itemA(a);
    Item itemB(b);
    itemA = itemB;  // shared over shared
    // itemA gave up its reference to `a`, leaving the local pointer alone. `b` is now held by the
    // local pointer, itemB and itemA, hence 3.
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 3);

    Item text(std::string("text"));
    itemA = text;  // string over shared
    EXPECT_EQ(b.use_count(), 2);
    EXPECT_EQ(textOf(itemA), "text");

    // The temporary gives its string to itemA, and the old "text" is freed inside the assignment.
    itemA = Item(std::string("other"));  // string over string (move)
    EXPECT_EQ(textOf(itemA), "other");
    itemA = itemB;  // shared over string
    EXPECT_EQ(b.use_count(), 3);
    itemA = Item(42);  // integer over shared (move)
    EXPECT_EQ(b.use_count(), 2);
    EXPECT_EQ(valueOf<int>(itemA), 42);

    // The reference hides the self-assignment from the compiler, which may warn about a plain
    // `itemB = itemB`.
    Item& self = itemB;
    itemB = self;  // self-assignment keeps the item as it was
    EXPECT_EQ(b.use_count(), 2);
    itemB = std::move(self);
    EXPECT_EQ(b.use_count(), 2);
    EXPECT_EQ(valueOf<std::shared_ptr<Storable>>(itemB), b);
    Item& selfText = text;
    text = selfText;
    EXPECT_EQ(textOf(text), "text");
    EXPECT_FALSE(destroyedA);
    EXPECT_FALSE(destroyedB);
}

TEST(BundleItemAssignment, MovesHandOwnershipOverAndEmptyTheSource) {
    bool destroyed = false;
    std::shared_ptr<Storable> payload = std::make_shared<Payload>(&destroyed);
    Item source(payload);
    Item moved(std::move(source));
    // The move hands over the existing holder instead of making a second one, so the count stays
    // at `payload` plus one item.
    EXPECT_EQ(payload.use_count(), 2);
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(source.tag(), Item::TAG_EMPTY);

    Item target(std::string("old"));
    target = std::move(moved);
    EXPECT_EQ(payload.use_count(), 2);
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(moved.tag(), Item::TAG_EMPTY);

    // A moved-from item can be copied, assigned to and destroyed.
    Item copyOfEmpty(moved);
    // Copying an empty item allocates nothing and gives another empty item.
    EXPECT_EQ(copyOfEmpty.tag(), Item::TAG_EMPTY);
    moved = target;
    // The references are `payload`, `target` and the refilled `moved`.
    EXPECT_EQ(payload.use_count(), 3);
}

// A payload that itself holds an item.
struct Holder : Storable {
    explicit Holder(Item inner) : mInner(std::move(inner)) {}
    Item mInner;
};

TEST(BundleItemAssignment, AssigningFromAnItemInsideTheTargetsOwnPayloadIsSafe) {
    // The outer item holds the only reference to the holder, so releasing it first
    // would destroy the source before it is copied (AddressSanitizer checks).
    Item outer(std::make_shared<Holder>(Item(std::string("inner text"))));
    std::shared_ptr<Storable> holder;
    ASSERT_TRUE(outer.get(holder));
    // The reference points into the Holder, not to a copy, and stays valid only as long as some
    // pointer keeps that Holder alive.
    const Item& inner = static_cast<Holder&>(*holder).mInner;
    // Until this reset `holder` is a second owner, which would keep the source alive and hide a
    // wrong order of release.
    holder.reset();
    // The text is copied first, then the swap puts it into `outer`, and last the old payload goes,
    // destroying the Holder and `inner` with it. `inner` must not be used after this line.
    outer = inner;
    EXPECT_EQ(textOf(outer), "inner text");

    Item outerMoved(std::make_shared<Holder>(Item(std::string("moved text"))));
    ASSERT_TRUE(outerMoved.get(holder));
    Item& innerMoved = static_cast<Holder&>(*holder).mInner;
    holder.reset();
    // Here the string itself is taken out of the inner item, so the Holder's destruction finds
    // that item empty and frees no text.
    outerMoved = std::move(innerMoved);
    EXPECT_EQ(textOf(outerMoved), "moved text");
}

}  // namespace
}  // namespace zoraudio::Bundle
