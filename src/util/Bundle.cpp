// Bundle items: tagged values that own their texts and shared pointers alone.

#include "zoraudio/Bundle.h"

#include <memory>
#include <string>
#include <utility>

namespace zoraudio {
namespace Bundle {

// Stores one value as a tag and a word that either holds an integer or points to a heap object
// owned by this item alone. Constructors set the tag, getters compare it before reading the word,
// and release() picks by it what to delete, so tag and word must change together. Assignment
// builds a temporary, swaps it in and leaves the old value to the temporary's destructor.
static_assert(sizeof(int) == 4 && sizeof(long) == 8, "Item's integers are 32 and 64 bits");

namespace {

// The characters of `text` before its first NUL, as a NUL-terminated text reads.
std::string* newText(const std::string& text) {
    // Without a NUL, find() gives npos, and a count of npos takes the whole text. For the five
    // characters "ab\0cd" it gives 2, so "ab" is kept.
    return new std::string(text, 0, text.find('\0'));
}

}  // namespace

Storable::~Storable() = default;

Item::Item(int value) : mTag(TAG_INT32), mValue{} {
    mValue.i32 = value;
}

Item::Item(unsigned int value) : mTag(TAG_UINT32), mValue{} {
    mValue.u32 = value;
}

Item::Item(long value) : mTag(TAG_INT64), mValue{} {
    mValue.i64 = value;
}

Item::Item(unsigned long value) : mTag(TAG_UINT64), mValue{} {
    mValue.u64 = value;
}

Item::Item(const std::string& text) : mTag(TAG_STRING), mValue{} {
    mValue.text = newText(text);
}

Item::Item(std::shared_ptr<Storable> payload) : mTag(TAG_STORABLE), mValue{} {
    mValue.payload = new std::shared_ptr<Storable>(std::move(payload));
}

Item::Item(const Item& other) : mTag(other.mTag), mValue{} {
    switch (mTag) {
        case TAG_EMPTY:
            break;
        case TAG_STRING:
            mValue.text = newText(*other.mValue.text);
            break;
        case TAG_STORABLE:
            // The copy gets a holder of its own but shares the payload, whose reference count
            // rises by one.
            mValue.payload = new std::shared_ptr<Storable>(*other.mValue.payload);
            break;
        default:
            mValue = other.mValue;
            break;
    }
}

Item::Item(Item&& other) noexcept : mTag(other.mTag), mValue(other.mValue) {
    // Both items hold the same pointer at this point; emptying the source keeps its destructor
    // from deleting what this item now owns.
    other.mTag = TAG_EMPTY;
    other.mValue.u64 = 0;
}

Item& Item::operator=(const Item& other) {
    if (this != &other) {
        // Copy first: `other` may live inside the payload that this item releases.
        Item copy(other);
        // `copy` now holds the old value and frees it at the end of the block. If the copying
        // above throws, this item has not changed yet.
        swap(copy);
    }
    return *this;
}

Item& Item::operator=(Item&& other) noexcept {
    if (this != &other) {
        // Take `other` over before releasing what this item held, for the same reason.
        Item taken(std::move(other));
        swap(taken);
    }
    return *this;
}

Item::~Item() {
    release();
}

void Item::swap(Item& other) noexcept {
    std::swap(mTag, other.mTag);
    std::swap(mValue, other.mValue);
}

void Item::release() noexcept {
    switch (mTag) {
        case TAG_STRING:
            delete mValue.text;
            break;
        case TAG_STORABLE:
            delete mValue.payload;
            break;
        default:
            break;
    }
    mTag = TAG_EMPTY;
    mValue.u64 = 0;
}

Item::Tag Item::tag() const {
    return mTag;
}

bool Item::get(int& out) const {
    // The tag must match exactly: an item made from 5u refuses an int read and leaves `out`
    // untouched.
    if (mTag != TAG_INT32) {
        return false;
    }
    out = mValue.i32;
    return true;
}

bool Item::get(unsigned int& out) const {
    if (mTag != TAG_UINT32) {
        return false;
    }
    out = mValue.u32;
    return true;
}

bool Item::get(long& out) const {
    if (mTag != TAG_INT64) {
        return false;
    }
    out = mValue.i64;
    return true;
}

bool Item::get(unsigned long& out) const {
    if (mTag != TAG_UINT64) {
        return false;
    }
    out = mValue.u64;
    return true;
}

bool Item::get(std::string& out) const {
    if (mTag != TAG_STRING) {
        return false;
    }
    out = *mValue.text;
    return true;
}

bool Item::get(std::shared_ptr<Storable>& out) const {
    if (mTag != TAG_STORABLE) {
        return false;
    }
    out = *mValue.payload;
    return true;
}

}  // namespace Bundle
}  // namespace zoraudio
