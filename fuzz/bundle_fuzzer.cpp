// Sequences of Bundle::Item constructions, copies, assignments, moves and
// destructions, checked against a simple model: every item reads back what the
// model holds, and each payload's use count is the number of items holding it.
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "FuzzUtil.h"
#include "zoraudio/Bundle.h"

namespace {

using zoraudio::Bundle::Item;
using zoraudio::Bundle::Storable;

// Decodes the input into up to 64 steps, each acting on four slots that may or may not hold an
// item, and mirrors each change in a parallel array of models. A step builds its expected state
// aside, performs the operation, and only then stores that state for the target slot. After that
// the occupied slots are compared with their models, and the use counts with the number of models
// naming each payload. Steps that cannot apply, and resets, go straight to the next step without
// comparing.
struct Payload : Storable {};

// Only the field that belongs to `tag` means anything: `i` for the signed integers, `u` for the
// unsigned ones. A default Model describes a moved-from item and also stands in a vacant slot.
struct Model {
    Item::Tag tag = Item::TAG_EMPTY;
    int64_t i = 0;
    uint64_t u = 0;
    std::string text;
    int payload = -1;  // index into the pool, 3 for an empty pointer
};

constexpr size_t kSlots = 4;
constexpr int kPayloads = 3;

// Calls all six get() overloads whatever the tag is, so a getter that answers for a foreign type
// fails as surely as one that refuses its own. The reference taken into the local `payload` is
// gone on return, before the caller counts references.
void check(const Item& item, const Model& model,
           const std::array<std::shared_ptr<Storable>, kPayloads>& pool) {
    FUZZ_CHECK(item.tag() == model.tag);
    int i32 = 0;
    unsigned int u32 = 0;
    long i64 = 0;
    unsigned long u64 = 0;
    std::string text;
    std::shared_ptr<Storable> payload;
    FUZZ_CHECK(item.get(i32) == (model.tag == Item::TAG_INT32));
    FUZZ_CHECK(item.get(u32) == (model.tag == Item::TAG_UINT32));
    FUZZ_CHECK(item.get(i64) == (model.tag == Item::TAG_INT64));
    FUZZ_CHECK(item.get(u64) == (model.tag == Item::TAG_UINT64));
    FUZZ_CHECK(item.get(text) == (model.tag == Item::TAG_STRING));
    FUZZ_CHECK(item.get(payload) == (model.tag == Item::TAG_STORABLE));
    switch (model.tag) {
        case Item::TAG_INT32:
            FUZZ_CHECK(i32 == static_cast<int>(model.i));
            break;
        case Item::TAG_UINT32:
            FUZZ_CHECK(u32 == static_cast<unsigned int>(model.u));
            break;
        case Item::TAG_INT64:
            FUZZ_CHECK(i64 == static_cast<long>(model.i));
            break;
        case Item::TAG_UINT64:
            FUZZ_CHECK(u64 == static_cast<unsigned long>(model.u));
            break;
        case Item::TAG_STRING:
            FUZZ_CHECK(text == model.text);
            break;
        case Item::TAG_STORABLE:
            // Index 3 lies outside the pool and stands for an empty pointer, so it is compared
            // with nullptr instead of being looked up.
            FUZZ_CHECK(payload == (model.payload < kPayloads ? pool[model.payload] : nullptr));
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zoraudio::fuzz::Input input(data, size);
    std::array<std::shared_ptr<Storable>, kPayloads> pool;
    // Separate objects, so comparing pointers tells which payload an item holds. The pool keeps
    // one reference to each for the whole run.
    for (auto& p : pool) {
        p = std::make_shared<Payload>();
    }
    // Item has no default constructor, so a vacant slot is an empty optional. That differs from a
    // moved-from item, which is still present and is checked as TAG_EMPTY.
    std::array<std::optional<Item>, kSlots> items;
    std::array<Model, kSlots> models;

    for (int step = 0; step < 64 && !input.empty(); ++step) {
        const uint8_t op = input.take<uint8_t>() % 11;
        const size_t i = input.take<uint8_t>() % kSlots;
        const size_t j = input.take<uint8_t>() % kSlots;
        Model m;
        switch (op) {
            case 0:
                m.tag = Item::TAG_INT32;
                m.i = input.take<int32_t>();
                items[i].emplace(static_cast<int>(m.i));
                break;
            case 1:
                m.tag = Item::TAG_UINT32;
                m.u = input.take<uint32_t>();
                items[i].emplace(static_cast<unsigned int>(m.u));
                break;
            case 2:
                m.tag = Item::TAG_INT64;
                m.i = input.take<int64_t>();
                items[i].emplace(static_cast<long>(m.i));
                break;
            case 3:
                m.tag = Item::TAG_UINT64;
                m.u = input.take<uint64_t>();
                items[i].emplace(static_cast<unsigned long>(m.u));
                break;
            case 4: {
                // A text that may hold NUL characters; the item keeps what comes before the first.
                const size_t length = input.take<uint8_t>() % 48;
                std::string raw;
                for (size_t k = 0; k < length && !input.empty(); ++k) {
                    raw.push_back(static_cast<char>(input.take<uint8_t>()));
                }
                m.tag = Item::TAG_STRING;
                // The bytes 'a', 0, 'b' give the model "a", while the item is handed all three and
                // has to make the same cut itself.
                m.text = std::string(raw.c_str());
                items[i].emplace(raw);
                break;
            }
            case 5:
                m.tag = Item::TAG_STORABLE;
                // The remainder is 0 to 3: a byte of 6 picks pool[2], a byte of 7 the empty
                // pointer.
                m.payload = input.take<uint8_t>() % (kPayloads + 1);
                items[i].emplace(m.payload < kPayloads ? pool[m.payload]
                                                       : std::shared_ptr<Storable>());
                break;
            case 6:  // copy construction
                // emplace() destroys the slot's current item before building the new one, so with
                // i == j the source would be gone before it was read.
                if (!items[j] || i == j) {
                    continue;
                }
                m = models[j];
                items[i].emplace(*items[j]);
                break;
            case 7:  // copy assignment, self-assignment included
                if (!items[i] || !items[j]) {
                    continue;
                }
                m = models[j];
                *items[i] = *items[j];
                break;
            case 8:  // move construction: the source is left empty
                if (!items[j] || i == j) {
                    continue;
                }
                m = models[j];
                // Slot j stays occupied after the move, so the checks below also require its item
                // to read as TAG_EMPTY.
                items[i].emplace(std::move(*items[j]));
                models[j] = Model();
                break;
            case 9:  // move assignment: the source is left empty
                if (!items[i] || !items[j] || i == j) {
                    continue;
                }
                m = models[j];
                *items[i] = std::move(*items[j]);
                models[j] = Model();
                break;
            case 10:
                // The continue skips the checks, so the reference dropped here is counted by the
                // next step that reaches them.
                items[i].reset();
                models[i] = Model();
                continue;
        }
        models[i] = m;
        // Slots the step did not touch are compared too, which catches copies that still share
        // storage with their source.
        for (size_t k = 0; k < kSlots; ++k) {
            if (items[k]) {
                check(*items[k], models[k], pool);
            }
        }
        for (int p = 0; p < kPayloads; ++p) {
            // Starts at one for the pool's own reference: with two items holding payload 0, its
            // count must be 3.
            long holders = 1;
            for (size_t k = 0; k < kSlots; ++k) {
                holders +=
                    items[k] && models[k].tag == Item::TAG_STORABLE && models[k].payload == p;
            }
            FUZZ_CHECK(pool[p].use_count() == holders);
        }
    }
    return 0;
}
