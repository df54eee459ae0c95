/*
 * Checks a hash table from 64-bit keys to reference-counted values, together with its hash, the
 * merging of tables and the per-thread records that contain them. Keys lie at most a
 * neighbourhood's width after their home slot, and a helper verifies this on whole tables after
 * growth, collisions and random operations. Tables take a reference when they store a value and
 * give it back on replacement or clearing, which the tests follow through counts and release
 * calls. A value pool has to outlive the tables that use it, so it is declared before them.
 */
#include "kelto_render_max/utils/tag_map.h"
#include "kelto_render_max/utils/tag_data.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/kelto/kelto_memory.h"
#include "platform/kelto/kelto_memory_testing.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

using KUtils::TagMap;
using KUtils::TagMapSlot;
using KUtils::TagValue;
using kelto_test::FaultScope;

namespace {

// Values owned by a test: the release function counts its calls and frees
// nothing, so counts can be read after the last release.
struct ValuePool {
    // Static because the release function is a plain function pointer without a context argument.
    // The pool's constructor sets both counters to zero, so they describe the most recently made
    // pool.
    static int dataCalls;
    static int valueCalls;
    // The last release calls this twice, once for the data and once for the value itself. All
    // values share the marker as data, so its address tells the two calls apart.
    static void release(void* p) {
        if (p == &marker) ++dataCalls;
        else ++valueCalls;
    }
    static int marker;

    // Values start without references. The vector is not resized afterwards, so pointers handed
    // out by the index operator stay valid as long as the pool.
    explicit ValuePool(size_t n) : values(n) {
        for (TagValue& v : values) v = TagValue{nullptr, &ValuePool::release, &marker, 0};
        dataCalls = valueCalls = 0;
    }
    TagValue* operator[](size_t i) { return &values[i]; }
    std::vector<TagValue> values;
};
int ValuePool::dataCalls = 0;
int ValuePool::valueCalls = 0;
int ValuePool::marker = 0;

// A slot's value, copied out (slots are packed, so no reference may bind to
// the field); null for a missing slot.
TagValue* valueOf(const TagMapSlot* slot) { return slot ? slot->value : nullptr; }

// The mask works as a remainder because capacities are powers of two.
uint32_t homeOf(uint64_t key, uint32_t capacity) { return KUtils::hashTagKey(key) & (capacity - 1); }

// Every used slot lies fewer than H slots after its home, so find reaches it.
void expectWithinNeighbourhood(const TagMap& map) {
    uint32_t used = 0;
    for (uint32_t i = 0; i < map.capacity; ++i) {
        if (map.slots[i].empty) continue;
        ++used;
        // The unsigned difference is masked so that it also holds across the end of the table:
        // with capacity 16, home 15 and slot 1, (1 - 15) & 15 is 2.
        uint32_t distance = (i - homeOf(map.slots[i].key, map.capacity)) & (map.capacity - 1);
        EXPECT_LT(distance, map.neighbourhood) << "slot " << i;
    }
    EXPECT_EQ(used, map.size);
}

// Keys that share one home slot in every table of up to 1024 slots.
std::vector<uint64_t> collidingKeys(size_t n) {
    std::vector<uint64_t> keys;
    // About one key in 1024 has ten zero low bits in its hash, so the search tries roughly a
    // thousand keys for each one it returns. Their home is slot 0 in all tables up to 1024 slots.
    for (uint64_t k = 1; keys.size() < n; ++k)
        if ((KUtils::hashTagKey(k) & 1023) == 0) keys.push_back(k);
    return keys;
}

}  // namespace

TEST(Lookup3, PublishedVectors) {
    const char* text = "Four score and seven years ago";
    EXPECT_EQ(KUtils::hashlittle("", 0, 0), 0xdeadbeefu);
    EXPECT_EQ(KUtils::hashlittle("", 0, 0xdeadbeefu), 0xbd5b7ddeu);
    // Thirty bytes take two full 12-byte rounds and a tail of 6, so both parts of the hash are
    // covered.
    EXPECT_EQ(KUtils::hashlittle(text, 30, 0), 0x17770551u);
    EXPECT_EQ(KUtils::hashlittle(text, 30, 1), 0xcd628161u);
    // The tag hash reads the key as little-endian bytes, wherever they lie.
    unsigned char bytes[9] = {0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(KUtils::hashTagKey(0x1122334455667788ull), KUtils::hashlittle(bytes + 1, 8, 0));
}

// The capacity is the smallest power of two, from 8 up, whose product with the maximum load is not
// below the hint. For a hint of 10 at 0.8, 8 gives 6.4 and is too small, while 16 gives 12.8 and
// fits.
TEST(TagMap, InitChoosesCapacityAndLoads) {
    struct Case {
        int hint;
        float maxLoad, lower;
        uint32_t capacity;
        float wantMax, wantLower;
    } cases[] = {
        {10, 0.8f, 0.25f, 16, 0.8f, 0.25f},   // the library's map
        {0, 0.8f, 0.25f, 8, 0.8f, 0.25f},
        {-5, 0.8f, 0.25f, 8, 0.8f, 0.25f},
        {6, 0.8f, 0.25f, 8, 0.8f, 0.25f},     // 6 <= 6.4
        {7, 0.8f, 0.25f, 16, 0.8f, 0.25f},
        {13, 0.8f, 0.25f, 32, 0.8f, 0.25f},   // 13 > 12.8
        {10, 0.95f, 0.25f, 16, 0.85f, 0.25f}, // maximum load capped
        {10, 0.8f, 0.5f, 16, 0.8f, 0.32f},    // lower bound 0.4 x maximum
        {10, 0.0f, 0.25f, 16, 0.8f, 0.25f},   // unusable load: defaults
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        TagMap map;
        ASSERT_TRUE(map.init(c.hint, c.maxLoad, c.lower));
        EXPECT_EQ(map.capacity, c.capacity);
        EXPECT_FLOAT_EQ(map.maxLoad, c.wantMax);
        EXPECT_FLOAT_EQ(map.lowerBound, c.wantLower);
        EXPECT_EQ(map.neighbourhood, 4u);
        EXPECT_EQ(map.size, 0u);
        // The hint is stored as given, even a negative one, since a later reset starts from it
        // again.
        EXPECT_EQ(map.sizeHint, c.hint);
        for (uint32_t i = 0; i < map.capacity; ++i) EXPECT_EQ(map.slots[i].empty, 1);
    }
}

TEST(TagMap, GrowsWhenTheFourteenthEntryArrives) {
    test_support::LiveBlocks blocks;
    {
        TagMap map;
        ASSERT_TRUE(map.init());
        // The load is tested before an entry is added. The thirteenth key sees 12 / 16 = 0.75 and
        // is let in without growth.
        for (uint64_t k = 1; k <= 13; ++k) ASSERT_NE(map.insert(k * 7919, nullptr), nullptr);
        EXPECT_EQ(map.capacity, 16u);
        // Here the load is 13 / 16 = 0.8125, above 0.8, so the table doubles first.
        ASSERT_NE(map.insert(14 * 7919, nullptr), nullptr);
        EXPECT_EQ(map.capacity, 32u);
        EXPECT_EQ(map.size, 14u);
        for (uint64_t k = 1; k <= 14; ++k) EXPECT_NE(map.find(k * 7919), nullptr) << k;
        EXPECT_EQ(map.find(15 * 7919), nullptr);
        expectWithinNeighbourhood(map);

        // Growth needs a load above the maximum, not equal to it.
        TagMap half;
        ASSERT_TRUE(half.init(4, 0.5f, 0.2f));
        EXPECT_EQ(half.capacity, 8u);
        for (uint64_t k = 1; k <= 5; ++k) ASSERT_NE(half.insert(k, nullptr), nullptr);
        EXPECT_EQ(half.capacity, 8u);  // 4/8 before the fifth
        // The sixth key sees 5 / 8 = 0.625, which is above 0.5.
        ASSERT_NE(half.insert(6, nullptr), nullptr);
        EXPECT_EQ(half.capacity, 16u);
    }
    blocks.expectLeakFree();
}

TEST(TagMap, InsertingAPresentKeyChangesNothing) {
    ValuePool values(2);
    TagMap map;
    ASSERT_TRUE(map.init());
    TagMapSlot* first = map.insert(42, values[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(values[0]->refCount, 1);
    // The present key wins: its slot is returned, the new value is not stored and gains no
    // reference.
    EXPECT_EQ(map.insert(42, values[1]), first);
    EXPECT_EQ(map.findOrInsert(42), first);
    EXPECT_EQ(valueOf(first), values[0]);
    EXPECT_EQ(values[0]->refCount, 1);
    EXPECT_EQ(values[1]->refCount, 0);
    EXPECT_EQ(map.size, 1u);

    TagMapSlot* fresh = map.findOrInsert(43);
    ASSERT_NE(fresh, nullptr);
    // A new slot starts with a null value.
    EXPECT_EQ(valueOf(fresh), nullptr);
    EXPECT_EQ(map.size, 2u);
}

TEST(TagMap, MergeReplacesAndReleasesTheOldValueOnce) {
    ValuePool values(3);
    TagMap source, target;
    ASSERT_TRUE(source.init());
    ASSERT_TRUE(target.init());
    // Storing takes one reference, so replacing this value during the merge brings it to zero and
    // triggers its release.
    target.insert(1, values[0]);  // replaced below
    target.insert(2, values[2]);  // not in source: kept
    source.insert(1, values[1]);
    source.insert(3, values[1]);
    source.insert(4, nullptr);

    ASSERT_TRUE(KUtils::mergeTagMap(&source, &target));
    EXPECT_EQ(values[0]->refCount, 0);
    // One call for the data and one for the value, although the value is a pool member that is not
    // really freed.
    EXPECT_EQ(ValuePool::dataCalls, 1);
    EXPECT_EQ(ValuePool::valueCalls, 1);
    EXPECT_EQ(values[0]->data, nullptr);
    EXPECT_EQ(values[1]->refCount, 4);  // two in source, two in target
    EXPECT_EQ(valueOf(target.find(1)), values[1]);
    EXPECT_EQ(valueOf(target.find(2)), values[2]);
    EXPECT_EQ(valueOf(target.find(3)), values[1]);
    // A key with a null value is carried over as a key; it is not treated as absent.
    ASSERT_NE(target.find(4), nullptr);
    EXPECT_EQ(valueOf(target.find(4)), nullptr);
    EXPECT_EQ(target.size, 4u);

    // Merging again, or a map into itself, changes no count.
    ASSERT_TRUE(KUtils::mergeTagMap(&source, &target));
    // Here source and target slots are the same, so the references must come out even and no value
    // may reach zero on the way.
    ASSERT_TRUE(KUtils::mergeTagMap(&target, &target));
    EXPECT_EQ(values[1]->refCount, 4);
    EXPECT_EQ(ValuePool::valueCalls, 1);

    // A null source value replaces a held one and releases it.
    TagMap nulls;
    ASSERT_TRUE(nulls.init());
    nulls.insert(2, nullptr);
    ASSERT_TRUE(KUtils::mergeTagMap(&nulls, &target));
    EXPECT_EQ(valueOf(target.find(2)), nullptr);
    EXPECT_EQ(values[2]->refCount, 0);
    EXPECT_EQ(ValuePool::valueCalls, 2);

    EXPECT_FALSE(KUtils::mergeTagMap(nullptr, &target));
    EXPECT_FALSE(KUtils::mergeTagMap(&source, nullptr));
    TagMap slotless;
    // A table without slots is an empty source and succeeds, while a null pointer is refused.
    EXPECT_TRUE(KUtils::mergeTagMap(&slotless, &target));
}

TEST(TagValue, ReleaseRules) {
    // No release function: the last release clears the value without a call.
    TagValue bare{nullptr, nullptr, &bare, 2};
    // One of two references goes, so the data must still be there. The data points at the value
    // itself just to have something that is not null.
    KUtils::releaseTagValue(&bare);
    EXPECT_EQ(bare.refCount, 1);
    EXPECT_EQ(bare.data, &bare);
    KUtils::releaseTagValue(&bare);
    EXPECT_EQ(bare.refCount, 0);
    EXPECT_EQ(bare.data, nullptr);
    // Without references nothing happens: the count never goes negative and
    // the value is not released twice.
    ValuePool values(1);
    KUtils::releaseTagValue(values[0]);
    EXPECT_EQ(values[0]->refCount, 0);
    EXPECT_EQ(ValuePool::dataCalls + ValuePool::valueCalls, 0);
    KUtils::releaseTagValue(nullptr);
    KUtils::retainTagValue(nullptr);

    // Values made by the renderer core free their data and themselves.
    test_support::LiveBlocks blocks;
    kelto_test::TagValueCalls before = kelto_test::tagValueCalls();
    // The value starts without references, so one retain and one release are enough to free the
    // data and the value. It must not be touched after that, which is why the outcome is read from
    // call counters.
    TagValue* heap = kelto_test::newTagValue(vmalloc(24));
    ASSERT_NE(heap, nullptr);
    KUtils::retainTagValue(heap);
    KUtils::releaseTagValue(heap);
    kelto_test::TagValueCalls after = kelto_test::tagValueCalls();
    EXPECT_EQ(after.dataReleases - before.dataReleases, 1);
    EXPECT_EQ(after.valueReleases - before.valueReleases, 1);
    blocks.expectLeakFree();
}

TEST(TagMap, ClearReleasesEveryValueAndResetReuses) {
    ValuePool values(3);
    test_support::LiveBlocks blocks;
    {
        TagMap map;
        map.clear();  // never initialised
        ASSERT_TRUE(map.init(20, 0.8f, 0.25f));
        for (uint64_t k = 0; k < 3; ++k) map.insert(k, values[k]);
        // The first value now sits under two keys and holds two references, yet its release may
        // happen just once, which gives 3 value calls in total.
        map.insert(9, values[0]);
        map.clear();
        EXPECT_EQ(map.slots, nullptr);
        EXPECT_EQ(map.size, 0u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(values[i]->refCount, 0);
        EXPECT_EQ(ValuePool::valueCalls, 3);
        // A second clear finds no slots and must not release anything again.
        map.clear();
        EXPECT_EQ(ValuePool::valueCalls, 3);
        EXPECT_EQ(map.find(0), nullptr);

        // A cleared map comes back with its own hint; an insert does it alone.
        ASSERT_NE(map.insert(5, nullptr), nullptr);
        // The hint of 20 does not fit 16 * 0.8 = 12.8 but fits 32 * 0.8 = 25.6.
        EXPECT_EQ(map.capacity, 32u);
        ASSERT_TRUE(map.reset());
        EXPECT_EQ(map.capacity, 32u);
        EXPECT_EQ(map.size, 0u);
        EXPECT_EQ(map.sizeHint, 20);

        TagMap fresh;
        // A table that was not initialised falls back to the default hint of 10, hence 16 slots.
        ASSERT_NE(fresh.insert(1, nullptr), nullptr);
        EXPECT_EQ(fresh.capacity, 16u);
    }
    blocks.expectLeakFree();
}

TEST(TagMap, AllocationFailureKeepsTheTable) {
    ValuePool values(1);
    test_support::LiveBlocks blocks;
    {
        TagMap map;
        bool ok;
        {
            FaultScope fail(1);
            // Results are stored and checked after the fault scope has ended, so the checks
            // themselves run with allocation working again.
            ok = map.init();
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(map.slots, nullptr);
        EXPECT_EQ(map.capacity, 0u);
        TagMapSlot* lazy;
        {
            FaultScope fail(1);
            // The insert tries to set up the table first. When that fails, the value must not keep
            // a reference, since no slot holds it.
            lazy = map.insert(1, values[0]);
        }
        EXPECT_EQ(lazy, nullptr);
        EXPECT_EQ(values[0]->refCount, 0);

        ASSERT_TRUE(map.init());
        // Thirteen entries bring the table to the point where the next new key needs a larger one.
        for (uint64_t k = 1; k <= 13; ++k) ASSERT_NE(map.insert(k, nullptr), nullptr);
        TagMapSlot* slots = map.slots;
        TagMapSlot* grown;
        bool rehashed;
        {
            FaultScope fail(-1);
            grown = map.insert(14, values[0]);
            rehashed = map.rehash(64);
        }
        EXPECT_EQ(grown, nullptr);
        EXPECT_FALSE(rehashed);
        EXPECT_EQ(values[0]->refCount, 0);
        // The same slot array is still in place, so a failed growth must leave the old table whole
        // until the new one exists.
        EXPECT_EQ(map.slots, slots);
        EXPECT_EQ(map.capacity, 16u);
        EXPECT_EQ(map.size, 13u);
        for (uint64_t k = 1; k <= 13; ++k) EXPECT_NE(map.find(k), nullptr) << k;

        // A merge that cannot grow its target merges what fits and says so.
        TagMap source;
        ASSERT_TRUE(source.init());
        source.insert(14, values[0]);
        // Key 3 is already in the target and needs no room, so it gets its value even though key
        // 14 fails. A merge that returns false may therefore have changed the target.
        source.insert(3, values[0]);
        bool merged;
        {
            FaultScope fail(-1);
            merged = KUtils::mergeTagMap(&source, &map);
        }
        EXPECT_FALSE(merged);
        EXPECT_EQ(map.find(14), nullptr);
        EXPECT_EQ(valueOf(map.find(3)), values[0]);

        // Capacities that are not powers of two or cannot hold the entries.
        EXPECT_FALSE(map.rehash(24));
        // 24 is not a power of two, 8 is less than the 13 entries held, and 0 is refused as well.
        EXPECT_FALSE(map.rehash(8));
        EXPECT_FALSE(map.rehash(0));
        EXPECT_EQ(map.capacity, 16u);
    }
    blocks.expectLeakFree();
}

TEST(TagMap, PutsTheDefaultAllocationsSwitchBack) {
    // The value 7 shows that the switch gets back exactly what it held and not just on or off.
    for (int before : {0, 1, 7}) {
        SCOPED_TRACE(before);
        vallocSetDefaultAllocations(before);
        // The count of writes to the switch proves that the map really changes it; otherwise the
        // comparisons would hold without any restoring.
        int sets = kelto_test::threadMemoryState().switchSets;
        {
            TagMap map;
            ASSERT_TRUE(map.init());
            for (uint64_t k = 0; k < 20; ++k) map.insert(k, nullptr);  // grows once
            EXPECT_EQ(vallocGetDefaultAllocationsEnable(), before);
        }
        EXPECT_EQ(vallocGetDefaultAllocationsEnable(), before);
        EXPECT_GT(kelto_test::threadMemoryState().switchSets, sets);
    }
    // The switch outlives this test, so it is set to 1 for the tests that follow.
    vallocSetDefaultAllocations(1);
}

TEST(TagMap, CollidingKeysWidenTheNeighbourhood) {
    // Twelve keys with one home cannot lie within four slots, and doubling does not part them, so
    // the neighbourhood has to widen. Twelve entries also stay below the load that makes 16 slots
    // grow.
    std::vector<uint64_t> keys = collidingKeys(12);
    TagMap map;
    ASSERT_TRUE(map.init());
    for (uint64_t k : keys) ASSERT_NE(map.insert(k, nullptr), nullptr);
    EXPECT_GT(map.neighbourhood, 4u);
    for (uint64_t k : keys) EXPECT_NE(map.find(k), nullptr) << k;
    expectWithinNeighbourhood(map);
}

// Random operations against std::map, with keys from a small range (many
// repeats) and keys that share one home slot (long displacement chains).
TEST(TagMap, MatchesAModelUnderRandomOperations) {
    ValuePool values(16);
    test_support::LiveBlocks blocks;
    {
        // A fixed seed makes the run repeatable, so a failing step can be reached again.
        std::mt19937_64 random(12345);
        std::vector<uint64_t> colliding = collidingKeys(48);
        // The third kind draws from all 64 bits, which mostly gives new keys and drives growth.
        auto randomKey = [&]() -> uint64_t {
            switch (random() % 3) {
            case 0: return random() % 200;
            case 1: return colliding[random() % colliding.size()];
            default: return random();
            }
        };
        TagMap maps[2];
        std::map<uint64_t, TagValue*> models[2];
        for (TagMap& m : maps) ASSERT_TRUE(m.init());
        uint32_t widest = 0;

        // A failed ASSERT returns from this lambda alone, not from the test, so the main loop asks
        // for fatal failures after calling it.
        auto check = [&](int which) {
            const TagMap& map = maps[which];
            ASSERT_EQ(map.size, models[which].size());
            for (const auto& entry : models[which]) {
                TagMapSlot* slot = map.find(entry.first);
                ASSERT_NE(slot, nullptr) << entry.first;
                ASSERT_EQ(valueOf(slot), entry.second);
            }
            for (int i = 0; i < 8; ++i) {
                uint64_t k = randomKey();
                ASSERT_EQ(map.find(k) != nullptr, models[which].count(k) == 1) << k;
            }
            // A cleared table has no slots to walk.
            if (map.slots) expectWithinNeighbourhood(map);
            widest = std::max(widest, map.neighbourhood);
        };
        // A value's count must equal the number of entries in both models that hold it, so a lost
        // or doubled reference shows even if lookups still agree.
        auto checkReferences = [&]() {
            for (TagValue& v : values.values) {
                int held = 0;
                for (auto& model : models)
                    for (auto& entry : model) held += entry.second == &v;
                ASSERT_EQ(v.refCount, held);
            }
        };

        for (int step = 0; step < 20000; ++step) {
            int which = int(random() % 2);
            TagMap& map = maps[which];
            auto& model = models[which];
            unsigned op = random() % 100;
            if (op < 70) {
                uint64_t k = randomKey();
                TagValue* v = random() % 5 == 0 ? nullptr : values[random() % values.values.size()];
                ASSERT_NE(map.insert(k, v), nullptr);
                // emplace keeps the value of a present key, just as the table's insert does.
                model.emplace(k, v);
            } else if (op < 80) {
                uint64_t k = randomKey();
                TagMapSlot* slot = map.findOrInsert(k);
                ASSERT_NE(slot, nullptr);
                auto found = model.emplace(k, nullptr).first;
                ASSERT_EQ(valueOf(slot), found->second);
            } else if (op < 90) {
                ASSERT_TRUE(KUtils::mergeTagMap(&maps[1 - which], &map));
                // Assignment overwrites, because a merge replaces the values of keys that both
                // tables have.
                for (const auto& entry : models[1 - which]) model[entry.first] = entry.second;
            } else if (op < 93) {
                // Clearing drops the slots and reset builds a fresh table; the model is empty
                // after either.
                if (random() % 2) {
                    map.clear();
                } else {
                    ASSERT_TRUE(map.reset());
                }
                model.clear();
            } else if (op < 96 && map.slots) {
                // Doubling by hand moves all entries at loads that would not cause growth. If the
                // table has no slots, this range of op falls through to the lookups below.
                ASSERT_TRUE(map.rehash(map.capacity * 2));
            } else {
                for (int i = 0; i < 4; ++i) {
                    uint64_t k = randomKey();
                    ASSERT_EQ(map.find(k) != nullptr, model.count(k) == 1);
                }
            }
            check(which);
            if (step % 97 == 0) checkReferences();
            if (HasFatalFailure()) return;
        }
        checkReferences();
        // Guards the test itself: without a widened neighbourhood the run would not have reached
        // the displacement paths.
        EXPECT_GT(widest, 4u);
    }
    blocks.expectLeakFree();
}

TEST(TagData, RecordLayoutAndLifecycle) {
    ValuePool values(1);
    test_support::LiveBlocks blocks;
    unsigned char tag[16];
    for (int i = 0; i < 16; ++i) tag[i] = static_cast<unsigned char>(0xA0 + i);
    kelto_test::setThreadTag(tag);
    {
        KUtils::MainThreadTagDataProvider main;
        std::memset(static_cast<void*>(&main), 0x5C, sizeof(main));  // records may start as raw memory
        // The record is filled with 0x5C, so init may not read old contents and has to write the
        // fields itself.
        ASSERT_TRUE(main.initMainTagData());
        EXPECT_EQ(0, std::memcmp(main.allocationTag, tag, 16));
        EXPECT_EQ(main.tagMap.capacity, 16u);
        EXPECT_EQ(main.accumulated.capacity, 16u);
        // Pins where the second map lies inside the record, so a change to the members before it
        // is noticed.
        EXPECT_EQ(reinterpret_cast<char*>(&main.accumulated) - reinterpret_cast<char*>(&main), 88);

        KUtils::ThreadTagDataProvider worker;
        std::memset(static_cast<void*>(&worker), 0x5C, sizeof(worker));
        ASSERT_TRUE(worker.initTagData());
        // The worker's tag is zero although the thread has one; the main record above copied it.
        for (unsigned char b : worker.allocationTag) EXPECT_EQ(b, 0);
        worker.enter();
        worker.enter();  // recursive, as collection takes it
        worker.tagMap.insert(7, values[0]);
        worker.leave();
        worker.leave();

        main.enter();
        // Collection copies the worker's entries into the accumulated map, which takes its own
        // references.
        ASSERT_TRUE(KUtils::mergeTagMap(&worker.tagMap, &main.accumulated));
        main.leave();
        EXPECT_EQ(values[0]->refCount, 2);
        worker.destroyTagData();
        // The accumulated map still holds the value, so it survives the worker's record.
        EXPECT_EQ(values[0]->refCount, 1);
        main.destroyMainTagData();
        EXPECT_EQ(values[0]->refCount, 0);
        EXPECT_EQ(ValuePool::valueCalls, 1);
    }
    // Takes the tag off the thread again, so that later tests do not see it.
    kelto_test::setThreadTag(nullptr);
    blocks.expectLeakFree();
}
