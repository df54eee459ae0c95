// The fixed layouts that code built apart from the library reads and fills.
#include "kelto_render_max/cache/cache_records.h"

#include "kelto_render_max/cache/frame_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// One row of a layout table: the offset measured in this build beside the fixed one it must equal.
struct Field {
    const char* name;
    size_t offset;
    size_t expected;
};

// Measures the distance in bytes on a live object, which also works for classes with virtual
// functions, where offsetof is only conditionally supported. Both references must belong to the
// same object.
template<class R, class M>
size_t at(const R& record, const M& member) {
    return size_t(reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&record));
}

// Uses EXPECT, so one run lists every field that moved, by name, and not just the first.
void expectFields(const std::vector<Field>& fields) {
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

// Virtual-table entry of a member function (entries of 8 bytes).
template<class M>
long vtableEntry(M method) {
    // The two words of a member function pointer in the Itanium C++ ABI. For a virtual function
    // ptr is 1 plus the byte offset in the virtual table, otherwise it is the function's address;
    // adjust is the correction of the this pointer and isn't needed here.
    struct {
        uintptr_t ptr;
        ptrdiff_t adjust;
    } raw;
    static_assert(sizeof(raw) == sizeof(method), "member function pointers are two words");
    // The language has no cast from a member function pointer to integers, so the bytes are
    // copied.
    std::memcpy(&raw, &method, sizeof raw);
    // An odd ptr marks a virtual function: 17 gives (17 - 1) / 8 = entry 2. A function that isn't
    // virtual gives -1, which matches no expected entry.
    return raw.ptr & 1 ? long((raw.ptr - 1) / sizeof(void*)) : -1;
}

// Turns the member expression into the name shown on failure, so nested and indexed members such
// as intArrays[1] work too.
#define FIELD(record, member, offset) Field{#member, at(record, record.member), size_t(offset)}

TEST(CacheRecords, FrameFieldOffsets) {
    auto frame = std::make_unique<CindralFrameData>();
    const CindralFrameData& f = *frame;
    // The rows for element 1 of an array fix the element size: intArrays[1] lies 0x28 = 40 bytes
    // after the start, so its 1280 bytes are 32 arrays; channels[1] lies 24 bytes on, so 768 bytes
    // are 32 channels.
    expectFields({
        FIELD(f, flags, 0x008),
        FIELD(f, intArrays, 0x010),
        FIELD(f, intArrays[1], 0x038),
        FIELD(f, channelValues64, 0x510),
        FIELD(f, packedGridData, 0x610),
        FIELD(f, packedGridDataSzInts, 0x618),
        FIELD(f, channelMask, 0x620),
        FIELD(f, gridSize, 0x624),
        FIELD(f, frameNumber, 0x630),
        FIELD(f, fileVersion, 0x634),
        FIELD(f, flushOnUnlock, 0x638),
        FIELD(f, settingsBlock, 0x640),
        FIELD(f, settingsBlock.frameTime, 0x648),
        FIELD(f, settingsBlock.settingsValueA, 0x650),
        FIELD(f, settingsBlock.settingsValueB, 0x79C),
        FIELD(f, settingsBlock.settingsValueC, 0x7A0),
        FIELD(f, settingsBlock.tail, 0x7C0),
        FIELD(f, settingsValueD, 0x7C8),
        FIELD(f, transform, 0x7CC),
        FIELD(f, secondsPerFrame, 0x7FC),
        FIELD(f, auxBlockA, 0x800),
        FIELD(f, auxBlockB, 0x830),
        FIELD(f, auxMatrix, 0x860),
        FIELD(f, channels, 0x890),
        FIELD(f, channels[1], 0x8A8),
        FIELD(f, compressor1, 0xB90),
        FIELD(f, compressor3, 0xB98),
        FIELD(f, boundsMin, 0xBA0),
        FIELD(f, boundsMax, 0xBAC),
        FIELD(f, channelLock, 0xBB8),
        FIELD(f, channelLockOwner, 0xBBC),
        FIELD(f, channelLockDepth, 0xBC0),
        FIELD(f, infoText, 0xBC8),
        FIELD(f, path, 0xBD0),
        FIELD(f, mapping, 0xBD8),
        FIELD(f, fileTime, 0xBE0),
        FIELD(f, reservedFloat, 0xBE8),
        FIELD(f, yzSwapped, 0xBEC),
        FIELD(f, refCount, 0xBF0),
        FIELD(f, bboxJob, 0xBF8),
        FIELD(f, chunk1005Data, 0xC00),
        FIELD(f, particleSystems, 0xC18),
        FIELD(f, channelMap, 0xC38),
        FIELD(f, fileChannels, 0xCA0),
    });
    // The sizes catch what offsets miss, such as a member added at the end: fileChannels starts at
    // 0xCA0 = 3232 and its 624 bytes reach exactly 3856.
    EXPECT_EQ(sizeof(CindralFrameData), 3856u);
    EXPECT_EQ(sizeof(f.settingsBlock), 392u);
    EXPECT_EQ(sizeof(f.intArrays), 1280u);
    EXPECT_EQ(sizeof(f.channels), 768u);
    EXPECT_EQ(sizeof(f.fileChannels), 624u);
    EXPECT_EQ(sizeof(f.particleSystems), 32u);
}

// The growable arrays inside records, as they lie in memory.
TEST(CacheRecords, ArrayRecords) {
    // The second argument sets the type of the counters. With 8-byte counters capacity lies at 24,
    // with 4-byte ones at 20, and the narrow record's 28 bytes are padded to 32.
    CDLUtils::CdlArray<int32_t, long long> wide;
    CDLUtils::CdlArray<CindralFrameData*, int32_t> narrow;
    expectFields({
        FIELD(wide, data, 8),
        FIELD(wide, count, 16),
        FIELD(wide, capacity, 24),
        FIELD(wide, growDivisor, 32),
        FIELD(narrow, data, 8),
        FIELD(narrow, count, 16),
        FIELD(narrow, capacity, 20),
        FIELD(narrow, growDivisor, 24),
    });
    EXPECT_EQ(sizeof(wide), 40u);
    EXPECT_EQ(sizeof(narrow), 32u);
    // Must stay as large as the narrow array, so the registry can't gain data members of its own.
    FrameDataArray registry;
    EXPECT_EQ(sizeof(registry), 32u);
    EXPECT_EQ(registry.growDivisor, 4);
}

TEST(CacheRecords, ChannelRecords) {
    // Fields before min sit at the same offsets for both value types. A colour takes 12 bytes, so
    // max moves from 76 to 84 in the data and from 16 to 24 in the proxy, whose 36 bytes are
    // padded to 40.
    GridChannelData<float> data;
    GridChannelData<KUtils::Color> colour;
    GridChannelProxy<float> proxy;
    GridChannelProxy<KUtils::Color> colourProxy;
    expectFields({
        FIELD(data, sparse, 0),
        FIELD(data, refs, 4),
        FIELD(data, values, 8),
        FIELD(data, sparseGrid, 48),
        FIELD(data, sparseAccessor, 56),
        FIELD(data, size, 60),
        FIELD(data, min, 72),
        FIELD(data, max, 76),
        FIELD(colour, values, 8),
        FIELD(colour, sparseGrid, 48),
        FIELD(colour, size, 60),
        FIELD(colour, min, 72),
        FIELD(colour, max, 84),
        FIELD(proxy, data, 0),
        FIELD(proxy, valid, 8),
        FIELD(proxy, min, 12),
        FIELD(proxy, max, 16),
        FIELD(colourProxy, data, 0),
        FIELD(colourProxy, valid, 8),
        FIELD(colourProxy, min, 12),
        FIELD(colourProxy, max, 24),
    });
    EXPECT_EQ(sizeof(data), 80u);
    EXPECT_EQ(sizeof(colour), 96u);
    EXPECT_EQ(sizeof(proxy), 24u);
    EXPECT_EQ(sizeof(colourProxy), 40u);
}

TEST(CacheRecords, GridMappingAndLoader) {
    CacheIO::GridMapping mapping;
    EXPECT_EQ(mapping.scale, 1.0f);
    // The three smoothParam blocks take 104 bytes each. The last one ends at 340, and blendSourceA
    // starts at 344 because a pointer needs 8-byte alignment.
    auto loader = std::make_unique<CacheFrameLoader>();
    const CacheFrameLoader& l = *loader;
    expectFields({
        FIELD(mapping, name, 0),
        FIELD(mapping, channel, 8),
        FIELD(mapping, scale, 12),
        FIELD(l, loopWeight, 4),
        FIELD(l, loopFrame, 8),
        FIELD(l, cacheTime, 12),
        FIELD(l, pattern, 16),
        FIELD(l, smoothMask, 24),
        FIELD(l, smoothParamA, 28),
        FIELD(l, smoothParamB, 132),
        FIELD(l, smoothParamC, 236),
        FIELD(l, blendSourceA, 344),
        FIELD(l, blendSourceB, 352),
        FIELD(l, blendBuffers, 360),
        FIELD(l, blendBuffersValid, 568),
        FIELD(l, current, 576),
        FIELD(l, source, 584),
        FIELD(l, lastError, 592),
        FIELD(l, failedTime, 596),
        FIELD(l, failedPattern, 600),
        FIELD(l, failedMapping, 608),
    });
    EXPECT_EQ(sizeof(mapping), 16u);
    EXPECT_EQ(sizeof(l), 616u);
    // A new record: no frames, nothing smoothed, no remembered failure.
    EXPECT_EQ(l.current, nullptr);
    EXPECT_EQ(l.source, nullptr);
    EXPECT_EQ(l.blendSourceA, nullptr);
    EXPECT_EQ(l.blendSourceB, nullptr);
    // The last buffer: (568 - 360) / 8 = 26 pointers, so the highest index is 25.
    EXPECT_EQ(l.blendBuffers[25], nullptr);
    EXPECT_FALSE(l.blendBuffersValid);
    EXPECT_EQ(l.smoothMask, 0);
    // INT_MIN stands for no failed time, so that a failure at time 0 can be told from none.
    EXPECT_EQ(l.failedTime, INT_MIN);
    EXPECT_TRUE(l.pattern.isEmpty());
    EXPECT_TRUE(l.failedMapping.isEmpty());
}

// Interface slots in their fixed order. This ABI gives a virtual destructor
// two entries, so ICdlCache's slot 1 is entry 2.
TEST(CacheRecords, InterfaceSlotOrder) {
    EXPECT_EQ(vtableEntry(&ICdlCache::getChannelData), 2);
    EXPECT_EQ(vtableEntry(&ICdlCache::hasChannel), 3);
    EXPECT_EQ(vtableEntry(&ICdlCache::getGridSize), 4);
    EXPECT_EQ(vtableEntry(&ICdlCache::getTransform), 5);
    EXPECT_EQ(vtableEntry(&ICdlCache::getNumActiveParticleSystems), 6);
    EXPECT_EQ(vtableEntry(&ICdlCache::getActiveParticleSystem), 7);
    EXPECT_EQ(vtableEntry(&ICdlCache::getParticleSystemByName), 8);
    // The derived class continues after the last ICdlCache entry, 8. A new virtual function in the
    // interface would therefore shift these as well.
    EXPECT_EQ(vtableEntry(&CindralFrameDataMinimal::setNumParticleSystems), 9);
    EXPECT_EQ(vtableEntry(&CindralFrameDataMinimal::getNumParticleSystems), 10);
    EXPECT_EQ(vtableEntry(&CindralFrameDataMinimal::getParticleSystem), 11);
    // An override keeps the entry of the function it replaces, here 11.
    EXPECT_EQ(vtableEntry(&CindralFrameData::getParticleSystem), 11);

    // This interface starts at entry 0, with no virtual destructor in front; adding one there
    // would move each entry by two.
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::getName), 0);
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::getNumParticles), 1);
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::getParticleValue), 2);
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::hasChannel), 3);
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::getChannelElementSize), 4);
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::findParticleById), 5);
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::getChannelDataType), 6);
    EXPECT_EQ(vtableEntry(&ICdlCacheParticleSystem::getChannelComponents), 7);

    EXPECT_EQ(vtableEntry(&FrameDataArray::compare), 2);
}

}  // namespace
