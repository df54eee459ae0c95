// Tag map: open addressing with a bounded probe neighbourhood; entries that
// would land too far from their home slot are made room for by moving nearer
// entries forward (hopscotch displacement).
#include "kelto_render_max/utils/tag_map.h"

#include <cmath>
#include <cstring>

#include "platform/kelto/kelto_memory.h"

namespace KUtils {

namespace {

// Maps 64-bit keys to reference-counted value pointers in a power-of-two slot array, where a key
// sits fewer than neighbourhood slots after its hashed home. insert checks the load, looks the key
// up, then lets place find or clear a slot; place may double the table through rehash, after which
// insert starts again. Lookups stop at the first empty slot, so moves must leave no gap between a
// key and its home. References change in insert, clear and mergeTagMap, while rehash carries the
// pointers over uncounted. Slot pointers handed out earlier go stale at the next insert that moves
// entries or grows the table.
const uint32_t kInitialNeighbourhood = 4;
const uint32_t kNeighbourhoodStep = 4;
const uint32_t kMinCapacity = 8;
// The largest power of two a uint32_t holds. Doubling it wraps to 0, which rehash refuses, so a
// full-size table makes insert fail instead of shrinking.
const uint32_t kMaxCapacity = 0x80000000u;
const float kMaxLoadCeiling = 0.85f;

// k must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Each line uses what the line before it changed, so neither the lines nor the rotation counts can
// be reordered without giving keys other home slots.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void finalMix(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

// Built byte by byte, so p needs no alignment and the result is the same on any byte order: 01 02
// 00 00 gives 0x201.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The slot array is the allocator's bookkeeping, not the thread's tagged
// work: allocate and free it with default allocations on, then put the
// thread's switch back as it was.
class DefaultAllocations {
public:
    // Reads the old setting before switching on. Scopes may therefore nest, as when mergeTagMap
    // holds one while an insert allocates: the inner one puts back 1, the outer one the caller's
    // value.
    DefaultAllocations() : saved(vallocGetDefaultAllocationsEnable()) { vallocSetDefaultAllocations(1); }
    ~DefaultAllocations() { vallocSetDefaultAllocations(saved); }
    DefaultAllocations(const DefaultAllocations&) = delete;
    DefaultAllocations& operator=(const DefaultAllocations&) = delete;

private:
    int saved;
};

TagMapSlot* allocateSlots(uint32_t capacity) {
    TagMapSlot* slots;
    {
        DefaultAllocations scope;
        // Widened to size_t before multiplying, since a large capacity times the slot size would
        // wrap in 32 bits.
        slots = static_cast<TagMapSlot*>(vmalloc(size_t(capacity) * sizeof(TagMapSlot)));
    }
    if (!slots) return nullptr;
    for (uint32_t i = 0; i < capacity; ++i) {
        slots[i].key = 0;
        slots[i].value = nullptr;
        // The flag alone marks a free slot, so key 0 is an ordinary key. Every slot needs it set
        // before the first probe.
        slots[i].empty = 1;
    }
    return slots;
}

void freeSlots(TagMapSlot* slots) {
    if (!slots) return;
    DefaultAllocations scope;
    vfree(slots);
}

// Clearing the lowest set bit leaves nothing: 8 & 7 is 0, but 12 & 11 is 8. Zero is excluded
// because capacity - 1 must work as a mask.
inline bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Strictly above: with 8 slots and a load of 0.8, 6 entries (0.75) pass and 7 (0.875) do not.
// capacity must not be 0.
inline bool aboveLoad(uint32_t size, uint32_t capacity, float load) {
    return double(size) / double(capacity) > double(load);
}

// After kRestart the slot array passed to place has been freed, so the caller must read the map's
// fields again. kNoRoom means no slot was empty.
enum PlaceResult { kPlaced, kRestart, kNoRoom };

// Places key at the first empty slot after its home, moving nearer entries
// forward until that slot lies fewer than H slots from home (H grows by 4
// when nothing can move). With grow set, a crowded table (H above 31 and at
// least half full) is doubled instead and the caller starts again.
PlaceResult place(TagMapSlot* slots, uint32_t capacity, uint32_t& neighbourhood, uint32_t used, uint64_t key,
                  TagValue* value, TagMap* grow, uint32_t* placedAt) {
    const uint32_t mask = capacity - 1;
    const uint32_t home = hashTagKey(key) & mask;
    uint32_t d = 0;
    while (d < capacity && !slots[(home + d) & mask].empty) ++d;
    // Without this test a full table would leave d at capacity, which masks back to the home slot
    // and would overwrite it.
    if (d == capacity) return kNoRoom;

    while (d >= neighbourhood) {
        const uint32_t t = (home + d) & mask;
        bool moved = false;
        // Tries the farthest slot first, so one move brings the gap as near to home as it can.
        for (uint32_t back = neighbourhood; back >= 1; --back) {
            const uint32_t s = (t - back) & mask;
            const uint32_t ownHome = hashTagKey(slots[s].key) & mask;
            // An entry may move to t if it stays within reach of its own home. With H 4, home 0
            // and the gap at 5, an entry in slot 2 whose home is 2 would lie 3 away, so it moves;
            // d becomes 2 and the new key fits.
            if (((t - ownHome) & mask) < neighbourhood) {
                slots[t].key = slots[s].key;
                slots[t].value = slots[s].value;
                slots[t].empty = 0;
                // The slot is empty just until the next move or the new key fills it, which keeps
                // the probe run unbroken for find.
                slots[s].key = 0;
                slots[s].value = nullptr;
                slots[s].empty = 1;
                d -= back;
                moved = true;
                break;
            }
        }
        if (moved) continue;
        if (grow && neighbourhood > 31 && double(used) / double(capacity) >= 0.5 && capacity < kMaxCapacity &&
            grow->rehash(capacity * 2))
            return kRestart;
        // No room can be made: widen the neighbourhood (also when the table
        // could not be doubled).
        neighbourhood += kNeighbourhoodStep;
    }
    const uint32_t at = (home + d) & mask;
    slots[at].key = key;
    slots[at].value = value;
    slots[at].empty = 0;
    *placedAt = at;
    // No reference is taken here, because rehash places values that are already counted.
    return kPlaced;
}

}  // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + uint32_t(length) + initval;
    // A null key is accepted: with length 0 it hashes like any empty input, otherwise the answer
    // is 0.
    if (!k) return length == 0 ? c : 0;
    // Strictly more than 12, so a non-empty input leaves 1 to 12 bytes for the switch. An 8-byte
    // tag skips the loop, adding its upper half to b and its lower half to a.
    while (length > 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    switch (length) {
    case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
    case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    case 0: return c;
    }
    finalMix(a, b, c);
    return c;
}

uint32_t hashTagKey(uint64_t key) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(key >> (8 * i));
    return hashlittle(bytes, 8, 0);
}

void retainTagValue(TagValue* value) {
    if (value) ++value->refCount;
}

void releaseTagValue(TagValue* value) {
    if (!value || value->refCount <= 0) return;  // never below zero
    if (--value->refCount != 0) return;
    // Copied out first, because value itself may be gone after the final call.
    void (*release)(void*) = value->release;
    if (release) release(value->data);
    value->data = nullptr;
    value->refCount = 0;
    if (release) release(value);
}

bool TagMap::init(int hint, float load, float lower) {
    if (!(load > 0.0f)) load = kTagMapDefaultMaxLoad;  // also NaN
    if (!(lower >= 0.0f)) lower = kTagMapDefaultLowerBound;
    slots = nullptr;
    capacity = 0;
    size = 0;
    neighbourhood = kInitialNeighbourhood;
    maxLoad = load < kMaxLoadCeiling ? load : kMaxLoadCeiling;
    lowerBound = 0.4f * load < lower ? 0.4f * load : lower;
    sizeHint = hint;
    // With hint 10 and load 0.8, 8 slots hold 6.4 and 16 hold 12.8, so 16 are made. A hint of 0 or
    // below gives 8.
    uint32_t want = kMinCapacity;
    while (want < kMaxCapacity && double(hint) > double(want) * double(maxLoad)) want *= 2;
    slots = allocateSlots(want);
    if (!slots) return false;
    // Set after the allocation succeeded, so a map without slots has capacity 0.
    capacity = want;
    return true;
}

void TagMap::clear() {
    if (slots) {
        // Release functions may allocate or free: keep the switch on for them too.
        DefaultAllocations scope;
        for (uint32_t i = 0; i < capacity; ++i)
            if (!slots[i].empty) releaseTagValue(slots[i].value);
    }
    freeSlots(slots);
    slots = nullptr;
    capacity = 0;
    size = 0;
    neighbourhood = kInitialNeighbourhood;
}

bool TagMap::reset() {
    clear();
    // init stores a positive maxLoad in every case, so 0 marks a map that was never initialised.
    const bool fresh = !(maxLoad > 0.0f);
    return init(fresh ? kTagMapDefaultHint : sizeHint, fresh ? kTagMapDefaultMaxLoad : maxLoad,
                fresh ? kTagMapDefaultLowerBound : lowerBound);
}

TagMapSlot* TagMap::find(uint64_t key) const {
    if (!slots || !isPowerOfTwo(capacity)) return nullptr;
    const uint32_t mask = capacity - 1;
    const uint32_t home = hashTagKey(key) & mask;
    // The capacity test keeps a table smaller than the neighbourhood, which rehash accepts, from
    // being scanned more than once.
    for (uint32_t i = 0; i < neighbourhood && i < capacity; ++i) {
        TagMapSlot& slot = slots[(home + i) & mask];
        if (slot.empty) return nullptr;
        if (slot.key == key) return &slot;
    }
    return nullptr;
}

TagMapSlot* TagMap::insert(uint64_t key, TagValue* value) {
    if (!slots && !reset()) return nullptr;
    for (;;) {
        if (aboveLoad(size, capacity, maxLoad) && !rehash(capacity * 2)) return nullptr;
        if (TagMapSlot* present = find(key)) return present;
        uint32_t at = 0;
        PlaceResult result = place(slots, capacity, neighbourhood, size, key, value, this, &at);
        if (result == kRestart) continue;
        if (result == kNoRoom) {
            // Only a table filled to the last slot gets here.
            if (capacity >= kMaxCapacity || !rehash(capacity * 2)) return nullptr;
            continue;
        }
        // Counted after the loop has settled on a slot, so a restart does not take a second
        // reference.
        retainTagValue(value);
        ++size;
        return &slots[at];
    }
}

TagMapSlot* TagMap::findOrInsert(uint64_t key) {
    // Looking first keeps a present key from triggering the load check in insert, and with it a
    // rehash.
    if (TagMapSlot* present = find(key)) return present;
    return insert(key, nullptr);
}

bool TagMap::rehash(uint32_t newCapacity) {
    // At least one slot must stay empty: 16 entries need more than 16 slots.
    if (!isPowerOfTwo(newCapacity) || newCapacity <= size) return false;
    TagMapSlot* fresh = allocateSlots(newCapacity);
    if (!fresh) return false;
    uint32_t h = kInitialNeighbourhood;
    uint32_t placed = 0;
    for (uint32_t i = 0; slots && i < capacity; ++i) {
        if (slots[i].empty) continue;
        uint32_t at = 0;
        // The result needs no check: newCapacity exceeds size, so an empty slot exists, and a null
        // grow rules out a restart.
        place(fresh, newCapacity, h, placed, slots[i].key, slots[i].value, nullptr, &at);
        ++placed;
    }
    freeSlots(slots);
    slots = fresh;
    capacity = newCapacity;
    neighbourhood = h;
    return true;
}

bool mergeTagMap(const TagMap* source, TagMap* target) {
    if (!source || !target) return false;
    if (source == target || !source->slots) return true;
    DefaultAllocations scope;
    bool complete = true;
    for (uint32_t i = 0; i < source->capacity; ++i) {
        const TagMapSlot& from = source->slots[i];
        if (from.empty) continue;
        TagMapSlot* to = target->findOrInsert(from.key);
        if (!to) {
            complete = false;
            continue;
        }
        TagValue* incoming = from.value;
        TagValue* old = to->value;
        // Releasing first would destroy a value whose last reference is the one held here.
        if (old == incoming) continue;
        releaseTagValue(old);
        retainTagValue(incoming);
        to->value = incoming;
    }
    return complete;
}

}  // namespace KUtils
