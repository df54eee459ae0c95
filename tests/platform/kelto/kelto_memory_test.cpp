/*
 * Checks the memory tag and record that the valloc calls keep for a thread, and the global tracker
 * that takes references on tag values handed to it in a map. The thread tests run code on new
 * std::threads, which start with untouched state, and read counters that tell how many calls came
 * out of order. The tracker tests share one global instance, so their fixture resets it before and
 * after each test. They pass it maps built by hand and compare reference counts, stored tags and
 * release counts with what each handover should cause.
 */
#include "platform/kelto/kelto_memory.h"
#include "platform/kelto/kelto_memory_testing.h"
#include "platform/kelto/kelto_tagmap_layout.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using kelto_test::threadMemoryState;

namespace {

struct Tag {
    unsigned char bytes[16];
    // Fills the bytes with a rising run from base: Tag(0x40) holds 0x40 to 0x4F. The default is
    // therefore 0, 1, up to 15 and not all zero, which is why the tests clear the bytes themselves
    // when they want a zero tag.
    explicit Tag(unsigned char base = 0) {
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(base + i);
    }
};

Tag currentTag() {
    Tag t;
    vallocGetTag(t.bytes);
    return t;
}

bool sameTag(const Tag& a, const Tag& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// A hand-made map header over a slot array (the tracker reads the layout).
struct FakeMap {
    KUtils::TagMapSlot slots[8];
    KUtils::TagMapLayout header;
    // The header points at this object's own slots, so a copied FakeMap would still refer to the
    // slots of the one it came from.
    FakeMap() : header{slots, 8, 0, 4, 0.25f, 0.8f, 10} {
        for (auto& s : slots) s = KUtils::TagMapSlot{0, nullptr, 1};
    }
    // Stores into the slot the caller names, with no hashing or probing, so a test decides the
    // slot order itself. The position must be below 8 and each slot used once, since size grows by
    // one on every call.
    void put(uint32_t at, uint64_t key, KUtils::TagValue* value) {
        slots[at].key = key;
        slots[at].value = value;
        slots[at].empty = 0;
        ++header.size;
    }
    KUtils::TagMap* map() { return reinterpret_cast<KUtils::TagMap*>(&header); }
};

class Tracker : public ::testing::Test {
protected:
    void SetUp() override { kelto_test::resetTracker(); }
    void TearDown() override {
        kelto_test::resetTracker();
        // Puts the getter back even when a fatal assertion ended the test with the null switch
        // still on, so later tests find the tracker again.
        kelto_test::setGlobalTrackerNull(false);
    }
    // Fetched while the fixture is built, so a test keeps a usable pointer even while the getter
    // is made to answer null.
    KUtils::MemoryTracker* tracker = KUtils::getGlobalMemoryTracker();
};

}  // namespace

TEST(ThreadMemory, RecordTagAndLifecycle) {
    std::thread([] {
        kelto_test::resetMemoryCounters();
        EXPECT_FALSE(threadMemoryState().initialised);
        EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), nullptr);
        Tag zero;
        std::memset(zero.bytes, 0, 16);
        EXPECT_TRUE(sameTag(currentTag(), zero));  // a new thread's own tag
        Tag own(0x10);
        kelto_test::setThreadTag(own.bytes);
        EXPECT_TRUE(sameTag(currentTag(), own));

        vallocInitializeForCurrentThread();
        EXPECT_TRUE(threadMemoryState().initialised);
        int record = 0;
        Tag job(0x40);
        vallocSetMemoryDataForCurrentThread(&record, job.bytes);
        EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), &record);
        EXPECT_TRUE(sameTag(currentTag(), job));  // the current record's tag wins
        job.bytes[3] = 0xEE;                      // read through, not copied
        EXPECT_TRUE(sameTag(currentTag(), job));

        // The record is taken away before the thread is terminated; terminating with it still set
        // would count as misuse, and this test expects none.
        vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
        EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), nullptr);
        EXPECT_TRUE(sameTag(currentTag(), own));
        vallocTerminateForCurrentThread();

        kelto_test::ThreadMemoryState s = threadMemoryState();
        EXPECT_EQ(s.initCount, 1);
        EXPECT_EQ(s.terminateCount, 1);
        EXPECT_FALSE(s.initialised);
        kelto_test::MemoryCounters c = kelto_test::memoryCounters();
        EXPECT_EQ(c.threadInits, 1);
        EXPECT_EQ(c.threadTerminates, 1);
        EXPECT_EQ(c.misuse, 0);
        vallocGetTag(nullptr);  // ignored
    }).join();
}

TEST(ThreadMemory, CountsCallsOutOfOrder) {
    std::thread([] {
        kelto_test::resetMemoryCounters();
        int record = 0;
        Tag tag(1);
        vallocSetMemoryDataForCurrentThread(&record, tag.bytes);  // not initialised
        EXPECT_EQ(kelto_test::memoryCounters().misuse, 1);
        vallocInitializeForCurrentThread();
        vallocSetMemoryDataForCurrentThread(&record, tag.bytes);
        // Ending with a record still set is counted, yet the state is cleared all the same: the
        // record reads null afterwards, and the second terminate finds the thread uninitialised.
        vallocTerminateForCurrentThread();  // record still current
        EXPECT_EQ(kelto_test::memoryCounters().misuse, 2);
        EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), nullptr);
        vallocTerminateForCurrentThread();  // not initialised
        EXPECT_EQ(kelto_test::memoryCounters().misuse, 3);
        kelto_test::resetMemoryCounters();
    }).join();
}

TEST(ThreadMemory, StateIsPerThread) {
    Tag mine(0x20);
    kelto_test::setThreadTag(mine.bytes);
    vallocSetDefaultAllocations(0);
    std::thread([] {
        Tag zero;
        std::memset(zero.bytes, 0, 16);
        EXPECT_TRUE(sameTag(currentTag(), zero));
        EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 1);
    }).join();
    EXPECT_TRUE(sameTag(currentTag(), mine));
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 0);
    // This part runs on the test runner's own thread, whose state outlives the test, so both
    // settings are put back.
    vallocSetDefaultAllocations(1);
    kelto_test::setThreadTag(nullptr);
}

TEST_F(Tracker, GlobalInstanceAndNullControl) {
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(KUtils::getGlobalMemoryTracker(), tracker);
    kelto_test::setGlobalTrackerNull(true);
    EXPECT_EQ(KUtils::getGlobalMemoryTracker(), nullptr);
    kelto_test::setGlobalTrackerNull(false);
    EXPECT_EQ(KUtils::getGlobalMemoryTracker(), tracker);
}

TEST_F(Tracker, RecordsRegistrations) {
    int a = 0, b = 0;
    tracker->registerProvider(&a);
    tracker->registerProvider(&b);
    tracker->registerProvider(&a);
    tracker->registerProvider(nullptr);
    EXPECT_EQ(tracker->getProviderCount(), 2);
    tracker->unregisterProvider(&a);
    tracker->unregisterProvider(&a);
    kelto_test::TrackerState s = kelto_test::trackerState();
    ASSERT_EQ(s.providers.size(), 1u);
    EXPECT_EQ(s.providers[0], &b);
    // Calls with a, b and a again make three registrations, one of them a duplicate; the null one
    // is not counted. Of the two removals of a, the second finds nothing and counts as unknown.
    EXPECT_EQ(s.registerCalls, 3);
    EXPECT_EQ(s.duplicateRegisters, 1);
    EXPECT_EQ(s.unregisterCalls, 2);
    EXPECT_EQ(s.unknownUnregisters, 1);
}

TEST_F(Tracker, TakesReferencesOnHandedValuesAndReleasesThem) {
    test_support::LiveBlocks blocks;
    kelto_test::TagValueCalls start = kelto_test::tagValueCalls();
    KUtils::TagValue* first = kelto_test::newTagValue();
    KUtils::TagValue* second = kelto_test::newTagValue();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->refCount = second->refCount = 1;  // the caller's own map holds them

    FakeMap map;
    // The slot order (0x99, 0x11, 0x77) and the order of these calls both differ from the key
    // order in which the tracker's list is checked below.
    map.put(5, 0x77, first);
    map.put(1, 0x99, nullptr);
    map.put(2, 0x11, second);
    tracker->takeTagData(map.map());
    tracker->takeTagData(map.map());  // same values again: no new reference
    EXPECT_EQ(first->refCount, 2);
    EXPECT_EQ(second->refCount, 2);
    EXPECT_EQ(map.header.size, 3u);   // the map is left as it was
    KUtils::TagValue* held = map.slots[5].value;
    EXPECT_EQ(held, first);

    {
        kelto_test::TrackerState s = kelto_test::trackerState();
        EXPECT_EQ(s.takeCalls, 2);
        ASSERT_EQ(s.tags.size(), 3u);
        EXPECT_EQ(s.tags[0].key, 0x11u);
        EXPECT_EQ(s.tags[0].value, second);
        EXPECT_EQ(s.tags[1].key, 0x77u);
        EXPECT_EQ(s.tags[1].value, first);
        EXPECT_EQ(s.tags[2].key, 0x99u);
        EXPECT_EQ(s.tags[2].value, nullptr);
        EXPECT_EQ(tracker->getTagCount(), 3);
    }

    // A new value for a held key replaces the old one, which loses the
    // tracker's reference.
    FakeMap next;
    next.put(0, 0x77, second);
    tracker->takeTagData(next.map());
    EXPECT_EQ(first->refCount, 1);
    // This value now stands under both 0x11 and 0x77, and each key holds its own reference: one
    // from the caller plus two from the tracker.
    EXPECT_EQ(second->refCount, 3);

    tracker->takeTagData(nullptr);
    FakeMap slotless;
    slotless.header.slots = nullptr;
    tracker->takeTagData(slotless.map());
    EXPECT_EQ(tracker->getTagCount(), 3);

    // Forgetting drops the tracker's references; the caller's last release
    // then frees each value.
    kelto_test::trackerForgetTags();
    EXPECT_EQ(tracker->getTagCount(), 0);
    EXPECT_EQ(first->refCount, 1);
    EXPECT_EQ(second->refCount, 1);
    EXPECT_EQ(kelto_test::tagValueCalls().valueReleases, start.valueReleases);
    first->refCount = second->refCount = 0;  // made by hand: free them directly
    first->release(first);
    second->release(second);
    EXPECT_EQ(kelto_test::tagValueCalls().valueReleases, start.valueReleases + 2);
    blocks.expectLeakFree();
}

TEST_F(Tracker, LastReferenceFreesTheValue) {
    test_support::LiveBlocks blocks;
    kelto_test::TagValueCalls start = kelto_test::tagValueCalls();
    KUtils::TagValue* value = kelto_test::newTagValue(vmalloc(8));
    ASSERT_NE(value, nullptr);
    FakeMap map;
    map.put(0, 3, value);
    tracker->takeTagData(map.map());
    // A new value starts with no references, so the tracker's is the only one, and forgetting it
    // frees both the value and its data block. The value must not be read after that, hence the
    // checks on counters only.
    EXPECT_EQ(value->refCount, 1);
    kelto_test::trackerForgetTags();  // the only holder
    kelto_test::TagValueCalls now = kelto_test::tagValueCalls();
    EXPECT_EQ(now.dataReleases - start.dataReleases, 1);
    EXPECT_EQ(now.valueReleases - start.valueReleases, 1);
    blocks.expectLeakFree();
}
