// One value of a bundle: a tagged integer, text or shared payload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zoraudio/ZORTypes.h"

namespace zoraudio {
namespace Bundle {

// Base of the payloads that items share. Always held through a std::shared_ptr;
// an item never calls into it, it only copies and releases shared pointers, and
// the payload is destroyed by its shared pointer's deleter when the last
// reference goes.
class ZOR_EXPORT Storable {
  public:
    virtual ~Storable();

  protected:
    Storable() = default;
    Storable(const Storable&) = default;
    Storable& operator=(const Storable&) = default;
};

// A tagged value: a signed or unsigned 32- or 64-bit integer held in place, or a
// text or a shared payload held through an object that this item allocates and
// owns alone. Copies are deep: a copy allocates its own text, or its own shared
// pointer that adds one reference to the same payload.
//
// Assignment and moves keep that ownership. A member-wise copy of the two fields
// would leave two items owning one text or shared pointer and free it twice, so
// the operators are written out: copy assignment first makes the target's own
// copy of the source, as the copy constructor does, then releases what the target
// held (in that order, so that assigning from an item that lives inside the
// target's own payload is safe); a move hands the owned object over and leaves the
// source empty (tag TAG_EMPTY). Self-assignment leaves the item unchanged.
//
// A plain value: every member is called by the one thread using the item at the
// time and never blocks (beyond allocating). Items on different threads may share
// one payload; its reference count is the shared pointer's atomic count.
class ZOR_EXPORT Item {
  public:
    // What the item holds, and owns for TAG_STRING and TAG_STORABLE.
    enum Tag : uint32_t {
        TAG_EMPTY = 0,     // nothing; only a moved-from item
        TAG_INT32 = 1,     // int
        TAG_UINT32 = 2,    // unsigned int
        TAG_INT64 = 3,     // long
        TAG_UINT64 = 4,    // unsigned long
        TAG_STRING = 5,    // a text of its own
        TAG_STORABLE = 6,  // a shared pointer of its own to a payload (may be empty)
    };

    Item(int value);
    Item(unsigned int value);
    Item(long value);
    Item(unsigned long value);
    // Keeps the characters of `text` before its first NUL, in a new string.
    Item(const std::string& text);
    // One more reference to `payload`'s object; an empty pointer gives an empty one.
    Item(std::shared_ptr<Storable> payload);

    Item(const Item& other);
    Item(Item&& other) noexcept;
    Item& operator=(const Item& other);
    Item& operator=(Item&& other) noexcept;
    ~Item();

    // Read-back. tag() names what the item holds; each get() gives that value only
    // when the tag matches its type (int for TAG_INT32, unsigned int for
    // TAG_UINT32, long for TAG_INT64, unsigned long for TAG_UINT64, a copy of the
    // text, a new reference to the payload) and otherwise returns false and leaves
    // `out` as it was.
    Tag tag() const;
    bool get(int& out) const;
    bool get(unsigned int& out) const;
    bool get(long& out) const;
    bool get(unsigned long& out) const;
    bool get(std::string& out) const;
    bool get(std::shared_ptr<Storable>& out) const;

  private:
    union Value {
        uint64_t u64;
        int64_t i64;
        uint32_t u32;
        int32_t i32;
        std::string* text;                   // TAG_STRING: owned, never null
        std::shared_ptr<Storable>* payload;  // TAG_STORABLE: owned, never null
    };

    void swap(Item& other) noexcept;
    void release() noexcept;

    Tag mTag;
    Value mValue;
};

}  // namespace Bundle
}  // namespace zoraudio
