/*
 * Checks how grid channel storage is shared, replaced, cleared and freed, and how single cells are
 * read and written. Proxies that share storage raise the count in it, and the last one to let go
 * frees it; validity and value range stay with each proxy. Dense storage keeps its values in
 * memory, while sparse storage refers to a grid reached through bound library entries, here played
 * by a map that counts deletions. The leak checks need their proxies destroyed first, so those
 * tests keep them in an inner block.
 */
#include "kelto_render_max/cache/grid_channel.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

using Proxy = GridChannelProxy<float>;
using ColorProxy = GridChannelProxy<KUtils::Color>;

// 2 * 3 * 4 = 24 cells, so linear indices run from 0 to 23: 23 is the last cell and 24 the first
// one outside. The three extents differ, so a swapped axis shows up in the size checks.
const int32_t kSize[3] = {2, 3, 4};

// A sparse grid held by a pretend import library: cells in a map, calls counted.
struct FakeSparseGrid {
    std::map<long long, float> cells;
    int deletes = 0;
    int lastAccessor = -1;
};

// Only counts. The grid is a local of the test and is not freed here, so a test can still read the
// counters afterwards, and a second deletion shows as a higher count instead of a crash.
void fakeDelete(void* grid, int32_t accessor) {
    auto* g = static_cast<FakeSparseGrid*>(grid);
    ++g->deletes;
    g->lastAccessor = accessor;
}
float fakeRead(void* grid, int32_t, long long cell) {
    auto* g = static_cast<FakeSparseGrid*>(grid);
    auto it = g->cells.find(cell);
    return it == g->cells.end() ? 0.0f : it->second;
}
void fakeWrite(void* grid, int32_t, long long cell, float value) {
    static_cast<FakeSparseGrid*>(grid)->cells[cell] = value;
}

// Binds the pretend library for one test.
class SparseEntries {
public:
    SparseEntries() {
        SparseGridEntries e;
        e.DeleteVDBgridData = fakeDelete;
        e.ReadVDBvoxel = fakeRead;
        e.WriteVDBvoxel = fakeWrite;
        setSparseGridEntries(&e);
    }
    // Declare this object before the proxies that hold sparse storage: locals are destroyed in
    // reverse order, so the proxies then give their grids back while the entries are still bound.
    ~SparseEntries() { setSparseGridEntries(nullptr); }
};

// The empty state has an inverted range, min above max, which is what an unknown range looks like.
void expectEmpty(const Proxy& p) {
    EXPECT_EQ(p.data, nullptr);
    EXPECT_FALSE(p.valid);
    EXPECT_FALSE(p.rangeKnown());
    EXPECT_EQ(p.min, FLT_MAX);
    EXPECT_EQ(p.max, -FLT_MAX);
}

TEST(GridChannelProxy, AllocateShareAndReleaseCountExactly) {
    test_support::LiveBlocks live;
    {
        Proxy a;
        expectEmpty(a);
        ASSERT_TRUE(a.allocate(kSize));
        ASSERT_NE(a.data, nullptr);
        EXPECT_TRUE(a.valid);
        EXPECT_EQ(a.data->refs, 1);
        EXPECT_EQ(a.data->sparse, 0);
        EXPECT_EQ(a.data->values.count, 24);
        EXPECT_EQ(a.data->size[2], 4);
        EXPECT_EQ(a.denseValues(), a.data->values.data);

        Proxy b;
        b = a;
        EXPECT_EQ(b.data, a.data);
        EXPECT_EQ(a.data->refs, 2);
        Proxy c(b);
        EXPECT_EQ(a.data->refs, 3);
        EXPECT_TRUE(c.valid);

        c.release();
        expectEmpty(c);
        EXPECT_EQ(a.data->refs, 2);
        a.release();
        EXPECT_EQ(b.data->refs, 1);
        EXPECT_EQ(live.blocksSinceStart(), 2);  // storage and values, freed once by the last
    }
    live.expectLeakFree();
}

TEST(GridChannelProxy, AssigningSharedStorageChangesNothing) {
    Proxy a;
    ASSERT_TRUE(a.allocate(kSize));
    a.min = 1.0f;
    a.max = 2.0f;
    Proxy b(a);
    b.min = 5.0f;
    b.max = 6.0f;
    b.valid = false;

    Proxy& self = a;
    a = self;
    b = a;  // same storage: b keeps its own range and validity
    // Still one hold each for a and b: neither the self-assignment nor the assignment between
    // sharers took or dropped one.
    EXPECT_EQ(a.data->refs, 2);
    EXPECT_EQ(b.min, 5.0f);
    EXPECT_EQ(b.max, 6.0f);
    EXPECT_FALSE(b.valid);

    Proxy e1, e2;
    e1.min = 3.0f;
    e1.max = 4.0f;
    // Two null storage pointers count as the same storage, so e1 keeps its range. Assigning an
    // empty proxy to one that holds storage does reset the range.
    e1 = e2;  // both empty
    EXPECT_EQ(e1.min, 3.0f);
}

TEST(GridChannelProxy, AssignmentReplacesOwnStorage) {
    test_support::LiveBlocks live;
    {
        Proxy a, b;
        ASSERT_TRUE(a.allocate(kSize));
        ASSERT_TRUE(b.allocate(kSize));
        b.min = -1.0f;
        b.max = 7.0f;
        a = b;  // a's old storage had one holder and goes
        EXPECT_EQ(a.data, b.data);
        EXPECT_EQ(b.data->refs, 2);
        EXPECT_EQ(a.min, -1.0f);
        EXPECT_EQ(a.max, 7.0f);
        // Two proxies with a storage object and values each made four blocks; a's pair is gone.
        EXPECT_EQ(live.blocksSinceStart(), 2);
        Proxy empty;
        a = empty;
        expectEmpty(a);
        EXPECT_EQ(b.data->refs, 1);
    }
    live.expectLeakFree();
}

TEST(GridChannelProxy, ReleasingAnEmptyProxyForgetsItsRange) {
    Proxy p;
    p.min = 0.0f;
    p.max = 1.0f;
    p.release();
    expectEmpty(p);
}

// A new grid is held by the proxy that made it: a copy and its release must
// not free it under the maker, and making it again does not leak the old one.
TEST(GridChannelProxy, NewGridIsHeldByItsMaker) {
    test_support::LiveBlocks live;
    {
        Proxy p;
        ASSERT_TRUE(p.allocate(kSize));
        ASSERT_TRUE(p.newGrid());
        EXPECT_EQ(p.data->refs, 1);
        EXPECT_EQ(p.data->values.count, 0);
        EXPECT_EQ(p.data->size[0], 0);
        EXPECT_FALSE(p.data->rangeKnown());
        { Proxy copy(p); }
        EXPECT_EQ(p.data->refs, 1);
        // Only the storage object is left: the 24 values went with the old storage, and a new grid
        // starts without any.
        EXPECT_EQ(live.blocksSinceStart(), 1);
    }
    live.expectLeakFree();
}

TEST(GridChannelProxy, AllocationFailures) {
    test_support::LiveBlocks live;
    {
        Proxy p;
        {
            kelto_test::FaultScope fault(1);  // the storage object
            EXPECT_FALSE(p.allocate(kSize));
        }
        EXPECT_EQ(p.data, nullptr);
        EXPECT_FALSE(p.valid);
        {
            kelto_test::FaultScope fault(1, 1);  // the values
            EXPECT_FALSE(p.allocate(kSize));
        }
        // When only the values fail, the proxy keeps a storage object without values. A non-null
        // data pointer therefore does not prove success; the return value and the valid flag do.
        ASSERT_NE(p.data, nullptr);
        EXPECT_FALSE(p.valid);
        EXPECT_EQ(p.data->values.data, nullptr);
        EXPECT_EQ(p.data->refs, 1);
        {
            kelto_test::FaultScope fault(1);
            EXPECT_FALSE(p.newGrid());
        }
        // The old storage is given up even though no new one could be made, so a failed call
        // leaves the proxy empty.
        EXPECT_EQ(p.data, nullptr);

        const int32_t negative[3] = {2, -1, 2};
        // The product is about 9.9e27, far beyond 64 bits, so a cell count that merely wrapped
        // round could look acceptable.
        const int32_t huge[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
        EXPECT_FALSE(p.allocate(negative));
        EXPECT_FALSE(p.allocate(huge));
        EXPECT_EQ(p.data, nullptr);
    }
    live.expectLeakFree();
}

TEST(GridChannelProxy, ColourForm) {
    test_support::LiveBlocks live;
    {
        ColorProxy a;
        EXPECT_FALSE(a.rangeKnown());
        ASSERT_TRUE(a.allocate(kSize));
        EXPECT_EQ(a.data->values.count, 24);
        a.data->values.data[23] = KUtils::Color(1, 2, 3);
        ColorProxy b;
        b = a;
        EXPECT_EQ(b.data->refs, 2);
        // The colour was written through a, so reading it through b shows that both use the same
        // values.
        EXPECT_EQ(b.denseValues()[23].b, 3.0f);
        a.release();
        EXPECT_EQ(b.data->refs, 1);
    }
    live.expectLeakFree();
}

TEST(GridChannelData, SparseStorageGoesBackToTheLibraryOnce) {
    SparseEntries bound;
    FakeSparseGrid grid;
    test_support::LiveBlocks live;
    {
        Proxy a;
        ASSERT_TRUE(cdlAttachSparseChannel(&a, &grid, 7, kSize, 0.5f, 2.0f));
        EXPECT_TRUE(a.valid);
        EXPECT_EQ(a.data->sparse, 1);
        EXPECT_EQ(a.denseValues(), nullptr);
        Proxy b(a);
        a.release();
        // b still holds the storage, so the grid must not go back yet.
        EXPECT_EQ(grid.deletes, 0);
        b.release();
        EXPECT_EQ(grid.deletes, 1);
        EXPECT_EQ(grid.lastAccessor, 7);
    }
    live.expectLeakFree();

    // clear() keeps the kind, the count and the size.
    Proxy c;
    ASSERT_TRUE(cdlAttachSparseChannel(&c, &grid, 3, kSize, 0.0f, 1.0f));
    c.data->clear();
    // One deletion came from the block above and one from clear(). Clearing also nulls the grid
    // pointer, which is why the release below adds no third.
    EXPECT_EQ(grid.deletes, 2);
    EXPECT_EQ(c.data->sparse, 1);
    EXPECT_EQ(c.data->refs, 1);
    EXPECT_EQ(c.data->size[1], 3);
    EXPECT_EQ(c.data->sparseGrid, nullptr);
    EXPECT_FALSE(c.data->rangeKnown());
    c.release();
    EXPECT_EQ(grid.deletes, 2);
}

TEST(GridChannelData, SparseWithoutBoundEntriesIsSafe) {
    FakeSparseGrid grid;
    Proxy p;
    ASSERT_TRUE(cdlAttachSparseChannel(&p, &grid, 1, kSize, 0.0f, 1.0f));
    // With no entries bound, a read gives 0, a write is dropped and the release leaves the grid
    // alone.
    EXPECT_EQ(readGridCell(*p.data, 3), 0.0f);
    writeGridCell(*p.data, 3, 1.0f);
    p.release();
    EXPECT_EQ(grid.deletes, 0);
    EXPECT_TRUE(grid.cells.empty());
}

TEST(GridChannelData, CellAccessByKind) {
    SparseEntries bound;
    FakeSparseGrid grid;
    Proxy sparse, dense;
    ASSERT_TRUE(cdlAttachSparseChannel(&sparse, &grid, 0, kSize, 0.0f, 1.0f));
    ASSERT_TRUE(dense.allocate(kSize));
    for (Proxy* p : {&sparse, &dense}) {
        writeGridCell(*p->data, 23, 4.5f);
        EXPECT_EQ(readGridCell(*p->data, 23), 4.5f);
        // Outside the grid: nothing read or written.
        writeGridCell(*p->data, 24, 9.0f);
        writeGridCell(*p->data, -1, 9.0f);
        EXPECT_EQ(readGridCell(*p->data, 24), 0.0f);
        EXPECT_EQ(readGridCell(*p->data, -1), 0.0f);
    }
    // The map would accept any key, 24 and -1 included, so a single entry proves that the range
    // check comes before the library call.
    EXPECT_EQ(grid.cells.size(), 1u);
    EXPECT_EQ(dense.data->values.data[23], 4.5f);
}

TEST(GridChannelData, DenseStorageMadeApartFromTheLibrary) {
    test_support::LiveBlocks live;
    {
        Proxy slot;
        float* values = cdlAttachDenseChannel(&slot, kSize);
        ASSERT_NE(values, nullptr);
        values[0] = 1.0f;
        EXPECT_TRUE(slot.valid);
        EXPECT_EQ(slot.data->refs, 1);
        EXPECT_EQ(slot.data->values.count, 24);
        EXPECT_EQ(slot.denseValues(), values);
        // A slot that holds storage is left alone.
        EXPECT_EQ(cdlAttachDenseChannel(&slot, kSize), nullptr);
        EXPECT_EQ(slot.denseValues(), values);
        Proxy other;
        const int32_t empty[3] = {0, 4, 4};
        EXPECT_EQ(cdlAttachDenseChannel(&other, empty), nullptr);
        {
            kelto_test::FaultScope fault(1, 1);
            EXPECT_EQ(cdlAttachDenseChannel(&other, kSize), nullptr);
        }
        // Unlike allocate(), a failure here leaves no half-made storage in the slot.
        EXPECT_EQ(other.data, nullptr);
        // Both blocks belong to slot, so the failed attempt also freed the storage object it had
        // made.
        EXPECT_EQ(live.blocksSinceStart(), 2);
    }
    live.expectLeakFree();
}

}  // namespace
