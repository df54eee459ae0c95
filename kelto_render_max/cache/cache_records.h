// Records of fixed layout shared with code built apart from this library: the
// import libraries fill frames and their channel slots, the main plug-in keeps
// frames in its registry array and a frame loader inside each simulator object,
// and the operator library reads frame fields directly. Layouts are those of a
// 64-bit little-endian build with natural alignment; cache_records_test.cpp
// pins every offset, the sizes are asserted below.
//
// Every block behind these records comes from the renderer's allocator
// (vmalloc/vfree), shared by all sides. Inside this library the global
// new/delete forms are that allocator as well.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/kutils_math.h"
#include "platform/win/win32.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <new>

namespace CDLUtils {
class CdlParallel;
template<int N>
class SGCompressor;
}  // namespace CDLUtils

// ---------------------------------------------------------------------------
// Grid channel numbers of a frame.
namespace GridChannels {
enum Enum {
    ChNone = 0,
    ChT = 1,
    ChSmoke = 2,
    ChSpeed = 3,
    ChVelX = 4,
    ChVelY = 5,
    ChVelZ = 6,
    ChRed = 7,
    ChGreen = 8,
    ChBlue = 9,
    ChFuel = 10,
    ChReserved11 = 11,
    ChReserved12 = 12,
    ChReserved13 = 13,
    ChWaveletEnergy = 14,
    ChAdvOriginX = 15,
    ChAdvOriginY = 16,
    ChAdvOriginZ = 17,
    ChRGB32 = 18,
    ChWaveletU = 19,
    ChWaveletV = 20,
    ChWaveletW = 21,
    ChVisc = 22,
    ChTexU = 23,
    ChTexV = 24,
    ChTexW = 25,
};
// Channels a file can hold (0 to 25).
const int kFileChannels = 26;
// Channel slots a frame hands out (0 to 31; 26 to 31 are never filled).
const int kFrameSlots = 32;
}  // namespace GridChannels

// ---------------------------------------------------------------------------
// Grid channel storage.

// The value range kept beside a channel: unknown while min > max.
template<class T>
struct GridValueTraits;

template<>
struct GridValueTraits<float> {
    static float unknownMin() { return FLT_MAX; }
    static float unknownMax() { return -FLT_MAX; }
    static bool known(float mn, float mx) { return mn <= mx; }
};

template<>
struct GridValueTraits<KUtils::Color> {
    static KUtils::Color unknownMin() { return KUtils::Color(FLT_MAX, FLT_MAX, FLT_MAX); }
    static KUtils::Color unknownMax() { return KUtils::Color(-FLT_MAX, -FLT_MAX, -FLT_MAX); }
    static bool known(const KUtils::Color& mn, const KUtils::Color& mx) {
        return mn.r <= mx.r && mn.g <= mx.g && mn.b <= mx.b;
    }
};

// The shared storage of one channel: dense values (one per cell, x fastest,
// cell x + nx*(y + ny*z)) or a sparse grid held by the OpenVDB import library.
// refs counts the proxies that point here and changes atomically. The object
// and the dense block come from vmalloc; the last proxy frees both with vfree.
template<class T>
struct GridChannelData {
    int32_t sparse;
    int32_t refs;
    CDLUtils::CdlArray<T, long long> values;
    void* sparseGrid;
    int32_t sparseAccessor;
    int32_t size[3];
    T min;
    T max;

    GridChannelData()
        : sparse(0),
          refs(0),
          sparseGrid(nullptr),
          sparseAccessor(0),
          size{0, 0, 0},
          min(GridValueTraits<T>::unknownMin()),
          max(GridValueTraits<T>::unknownMax()) {}
    // The storage's owner clears it before destroying it (release does).
    ~GridChannelData() = default;
    GridChannelData(const GridChannelData&) = delete;
    GridChannelData& operator=(const GridChannelData&) = delete;

    // Frees the values (dense) or deletes the sparse grid through the import
    // library; the range becomes unknown. sparse, refs and size stay.
    void clear();
    bool rangeKnown() const { return GridValueTraits<T>::known(min, max); }
};

// A reference to one channel: the shared storage, whether the channel is
// present, and the value range known to this reference. Copying shares the
// storage; the last reference frees it. The members defined apart from this
// header exist for float and KUtils::Color (grid_channel.cpp).
template<class T>
struct GridChannelProxy {
    GridChannelData<T>* data;
    bool valid;
    T min;
    T max;

    GridChannelProxy()
        : data(nullptr),
          valid(false),
          min(GridValueTraits<T>::unknownMin()),
          max(GridValueTraits<T>::unknownMax()) {}
    GridChannelProxy(const GridChannelProxy& other);
    ~GridChannelProxy() { release(); }
    // Shares other's storage, validity and range; nothing at all changes
    // when both already share one storage (or both have none).
    GridChannelProxy& operator=(const GridChannelProxy& other);

    // Drops the reference (freeing the storage when it was the last), and
    // leaves the proxy empty with an unknown range.
    void release();
    // Releases, then gives the proxy new empty dense storage that it holds
    // alone (refs 1, size 0, no values). False, proxy empty, when memory is
    // short.
    bool newGrid();
    // Releases, then makes dense storage of size cells held alone, values
    // not initialised, and marks the channel valid. False when a dimension
    // is negative or too large (proxy empty), when the storage object cannot
    // be had (proxy empty), or when the values cannot be had (the proxy keeps
    // the storage without values and is not valid).
    bool allocate(const int32_t size[3]);

    bool rangeKnown() const { return GridValueTraits<T>::known(min, max); }
    void setRangeUnknown() {
        min = GridValueTraits<T>::unknownMin();
        max = GridValueTraits<T>::unknownMax();
    }
    // The dense values, null without dense storage.
    T* denseValues() const { return data && !data->sparse ? data->values.data : nullptr; }

    // A parallel job that applies a functor to every voxel of one channel
    // (defined for float in grid_smoothing.h).
    template<class F>
    class ParallelIter;
};

// Storage objects and dense blocks for code built apart from this library
// (the import libraries). They use only the shared allocator, so the blocks
// they make are freed correctly by this library. A slot that already holds
// storage is left alone (these answer null / false).

inline GridChannelData<float>* cdlNewGridChannelData() {
    void* p = vmalloc(sizeof(GridChannelData<float>));
    return p ? new (p) GridChannelData<float>() : nullptr;
}

// Cells of size, or -1 when a dimension is negative or the count or its
// bytes cannot be represented.
inline long long cdlGridCellCount(const int32_t size[3], size_t valueBytes) {
    if (!size || size[0] < 0 || size[1] < 0 || size[2] < 0) return -1;
    unsigned long long n = 1;
    for (int i = 0; i < 3; ++i) {
        unsigned long long d = static_cast<unsigned long long>(size[i]);
        if (d != 0 && n > static_cast<unsigned long long>(LLONG_MAX) / d) return -1;
        n *= d;
    }
    if (valueBytes != 0 && n > static_cast<unsigned long long>(SIZE_MAX) / valueBytes) return -1;
    return static_cast<long long>(n);
}

// Attaches dense storage of size cells to an empty slot and marks it valid;
// returns the slot's value block (uninitialised), or null when the slot holds
// storage, the size is empty or bad, or memory is short (slot unchanged).
inline float* cdlAttachDenseChannel(GridChannelProxy<float>* slot, const int32_t size[3]) {
    if (!slot || slot->data) return nullptr;
    long long n = cdlGridCellCount(size, sizeof(float));
    if (n <= 0) return nullptr;
    GridChannelData<float>* d = cdlNewGridChannelData();
    if (!d) return nullptr;
    float* values = static_cast<float*>(vmalloc(size_t(n) * sizeof(float)));
    if (!values) {
        d->~GridChannelData<float>();
        vfree(d);
        return nullptr;
    }
    d->values.data = values;
    d->values.count = n;
    d->values.capacity = n;
    d->refs = 1;
    for (int i = 0; i < 3; ++i) d->size[i] = size[i];
    slot->data = d;
    slot->valid = true;
    slot->setRangeUnknown();
    return values;
}

// Attaches a sparse grid of the import library (grid, accessor) to an empty
// slot with its range (min > max: unknown) and marks it valid. False when the
// slot holds storage, grid is null, the size is bad or memory is short.
inline bool cdlAttachSparseChannel(GridChannelProxy<float>* slot, void* grid, int32_t accessor,
                                   const int32_t size[3], float min, float max) {
    if (!slot || slot->data || !grid || cdlGridCellCount(size, sizeof(float)) < 0) return false;
    GridChannelData<float>* d = cdlNewGridChannelData();
    if (!d) return false;
    d->sparse = 1;
    d->refs = 1;
    d->sparseGrid = grid;
    d->sparseAccessor = accessor;
    for (int i = 0; i < 3; ++i) d->size[i] = size[i];
    d->min = min;
    d->max = max;
    slot->data = d;
    slot->valid = true;
    slot->min = min;
    slot->max = max;
    return true;
}

// ---------------------------------------------------------------------------
// Particle systems of a frame.

// One named particle system as other code reads it.
class ICdlCacheParticleSystem {
public:
    virtual const char* getName() = 0;                                    // 0
    virtual long long getNumParticles() = 0;                              // 1
    virtual bool getParticleValue(long long index, int type, void* out) = 0;  // 2
    virtual bool hasChannel(int type) = 0;                                // 3
    virtual int getChannelElementSize(int type) = 0;                      // 4
    virtual int findParticleById(long long id) = 0;                       // 5
    virtual int getChannelDataType(int type) = 0;                         // 6
    virtual int getChannelComponents(int type) = 0;                       // 7
    virtual ~ICdlCacheParticleSystem() {}                                 // 8
};

// One channel of a particle system: its packed form from the file and its
// unpacked bytes; lock serialises the unpacking. The lock stays where it was
// initialised: the record is never moved while its lock is in use.
struct CindralFramePartSysChannel {
    CRITICAL_SECTION lock;
    int32_t method;
    CDLUtils::CdlArray<char, long long> packed;
    CDLUtils::CdlArray<char, long long> decoded;
    CDLUtils::CdlArray<char, int32_t> extraA;
    CDLUtils::CdlArray<char, int32_t> extraB;

    CindralFramePartSysChannel();
    ~CindralFramePartSysChannel();
    CindralFramePartSysChannel(const CindralFramePartSysChannel&) = delete;
    CindralFramePartSysChannel& operator=(const CindralFramePartSysChannel&) = delete;
};

class CindralFramePartSysMinimal : public ICdlCacheParticleSystem {
public:
    static const int kChannelTypes = 18;

    CDLUtils::CdlString name;
    int32_t channelMask;
    int32_t systemValue;
    int32_t particleCount;
    unsigned char systemExtra[8];
    CindralFramePartSysChannel channelData[kChannelTypes];

    CindralFramePartSysMinimal();
    CindralFramePartSysMinimal(const CindralFramePartSysMinimal&) = delete;
    CindralFramePartSysMinimal& operator=(const CindralFramePartSysMinimal&) = delete;

    const char* getName() override;
    long long getNumParticles() override;
    bool getParticleValue(long long index, int type, void* out) override;  // false here
    bool hasChannel(int type) override;
    int getChannelElementSize(int type) override;
    int getChannelDataType(int type) override;
    int getChannelComponents(int type) override;
    ~CindralFramePartSysMinimal() override;

    // 32-bit words per particle of type (0 outside 0 to 17).
    static int wordsPerParticle(int type);
    // Sizes channel type's unpacked bytes for the particle count; null when
    // the type or count is bad, the type holds no words, or memory is short.
    void* allocateChannel(int type);
    // Copies bytes (-1: the channel's whole size) into channel type, sizing
    // it first when empty. False on a bad type or count, a size mismatch or
    // a shortage.
    bool setChannelData(int type, const void* source, long long bytes);
};

// The order of a system's particles by ID, for systems whose IDs are not
// sorted. ids points to the system's unpacked ID channel (one 64-bit ID per
// particle).
class CindralFramePartSysIdOrder : public CDLUtils::CdlArray<int32_t> {
public:
    const char* ids = nullptr;
    bool compare(const int32_t* a, const int32_t* b) const override;
};

class CindralFramePartSys : public CindralFramePartSysMinimal {
public:
    CDLUtils::SGCompressor<1>* codecs[kChannelTypes];
    CindralFramePartSysIdOrder IDORD;
    CRITICAL_SECTION lock;

    CindralFramePartSys();
    ~CindralFramePartSys() override;

    // The particle count once the positions unpack to that many particles;
    // 0 when they do not (a count the stored data cannot back).
    long long getNumParticles() override;
    bool getParticleValue(long long index, int type, void* out) override;
    int findParticleById(long long id) override;

    // Unpacks channel type under its lock (once, whatever the number of
    // threads asking); true when it holds unpacked bytes afterwards.
    // dropPacked frees the packed form on success. A packed form that does
    // not give exactly the channel's bytes is an error: logged, the channel
    // is emptied and false answered.
    bool decompressChannel(int type, bool dropPacked);
    // Builds the ID order when the IDs are not sorted (kept empty when they
    // are). False when the IDs cannot be had or memory is short.
    bool buildIdOrder();
    // The unpacked bytes of channel type, null when it holds nothing.
    const void* getChannelData(int type, bool dropPacked);
    // The codec of channel type (one-dimensional form), made on first use and
    // kept; null for a bad type or when memory is short. Used under the
    // channel's lock, or by a reader before the frame is shared.
    CDLUtils::SGCompressor<1>* getCompressor(int type);
    // Takes name, counts, channels, codecs and ID order of other, leaving it
    // empty. Both keep their own locks. Neither may be in use by other threads.
    void takeContentsOf(CindralFramePartSys& other);
};

// ---------------------------------------------------------------------------
// The cache frame.

// One loaded cache frame as the shaders see it.
class ICdlCache {
public:
    virtual ~ICdlCache() {}                                                         // 0
    virtual const float* getChannelData(int ch) = 0;                                // 1
    virtual bool hasChannel(int ch) = 0;                                            // 2
    virtual void getGridSize(int out[3]) = 0;                                       // 3
    virtual void getTransform(float out[12]) = 0;                                   // 4
    virtual int getNumActiveParticleSystems() = 0;                                  // 5
    virtual ICdlCacheParticleSystem* getActiveParticleSystem(int i) = 0;            // 6
    virtual ICdlCacheParticleSystem* getParticleSystemByName(const char* name) = 0; // 7
};

// The simulation settings block of a .qer file (392 bytes); the values named
// here are the ones this system reads, the rest is kept as stored.
struct CindralFrameSettingsBlock {
    unsigned char lead[8];
    double frameTime;        // 0x008
    double settingsValueA;   // 0x010
    unsigned char middle[324];
    int32_t settingsValueB;  // 0x15C
    double settingsValueC;   // 0x160
    unsigned char middle2[24];
    unsigned char tail[8];   // 0x180
};
static_assert(sizeof(CindralFrameSettingsBlock) == 392, "the settings block is 392 bytes");

// Every frame field up to the data of chunk 1005.
class CindralFrameDataMinimal : public ICdlCache {
public:
    // Bits of flags.
    enum Flags : int32_t {
        kFlagMaskBit31 = 1 << 0,     // copy of channel-mask bit 31
        kFlagDownsampled = 1 << 1,   // the import reduced the grid resolution
        kFlagHeaderOnly = 1 << 2,    // the frame holds no channel data
        kFlagNotShareable = 1 << 3,  // never handed to another request
        kFlagStreamEnded = 1 << 4,   // .qer stream ended normally / import keeps its grids
    };

    int32_t flags;
    CDLUtils::CdlArray<int32_t, long long> intArrays[32];
    long long channelValues64[32];
    int32_t* packedGridData;
    long long packedGridDataSzInts;
    int32_t channelMask;
    int32_t gridSize[3];
    int32_t frameNumber;
    int32_t fileVersion;
    bool flushOnUnlock;
    CindralFrameSettingsBlock settingsBlock;
    float settingsValueD;
    float transform[12];
    float secondsPerFrame;
    unsigned char auxBlockA[48];
    unsigned char auxBlockB[48];
    float auxMatrix[12];
    GridChannelProxy<float> channels[GridChannels::kFrameSlots];
    CDLUtils::SGCompressor<1>* compressor1;
    CDLUtils::SGCompressor<3>* compressor3;
    float boundsMin[3];
    float boundsMax[3];
    int32_t channelLock;
    uint32_t channelLockOwner;
    int32_t channelLockDepth;
    CDLUtils::CdlString infoText;
    CDLUtils::CdlString path;
    CDLUtils::CdlString mapping;
    long long fileTime;
    float reservedFloat;
    bool yzSwapped;
    int32_t refCount;  // changed atomically
    // The particle bounds job of the .qer reader (an MTComputeParticlesBbox),
    // made on first use and deleted with the frame.
    CDLUtils::CdlParallel* bboxJob;
    unsigned char chunk1005Data[24];

    CindralFrameDataMinimal();
    ~CindralFrameDataMinimal() override;
    CindralFrameDataMinimal(const CindralFrameDataMinimal&) = delete;
    CindralFrameDataMinimal& operator=(const CindralFrameDataMinimal&) = delete;

    bool hasChannel(int ch) override;                      // 2
    virtual bool setNumParticleSystems(int n);             // 8: false here
    virtual int getNumParticleSystems();                   // 9: 0 here
    virtual CindralFramePartSys* getParticleSystem(int i); // 10: null here

    // The channel-mask test without deriving speed from velocity.
    bool hasMaskChannel(int ch) const;
    bool isHeaderOnly() const { return (flags & kFlagHeaderOnly) != 0; }

    // packedGridData of words 32-bit words (old data freed first); false,
    // with no packed data, when memory is short or words is not positive.
    bool allocatePackedGridData(long long words);
    void freePackedGridData();

    // The recursive channel lock (spin flag, owner thread, depth).
    void lockChannels();
    void unlockChannels();
};

class CindralFrameData : public CindralFrameDataMinimal {
public:
    CDLUtils::CdlArray<CindralFramePartSys, int32_t> particleSystems;
    int32_t channelMap[GridChannels::kFileChannels];
    GridChannelProxy<float> fileChannels[GridChannels::kFileChannels];

    CindralFrameData();
    ~CindralFrameData() override;

    const float* getChannelData(int ch) override;                                // 1
    void getGridSize(int out[3]) override;                                       // 3
    void getTransform(float out[12]) override;                                   // 4
    int getNumActiveParticleSystems() override;                                  // 5
    ICdlCacheParticleSystem* getActiveParticleSystem(int i) override;            // 6
    ICdlCacheParticleSystem* getParticleSystemByName(const char* name) override; // 7
    bool setNumParticleSystems(int n) override;                                  // 8
    int getNumParticleSystems() override;                                        // 9
    CindralFramePartSys* getParticleSystem(int i) override;                      // 10

    // The state every reader starts from (see cindral_frame_data.cpp).
    void reset(bool headerOnly);
    // Drops all channel and particle data, packed data and the info text.
    void clear();
    // Releases the channel slots and the file-channel slots.
    void releaseChannels();
    // Index of the first system named name (null: the empty name), or -1.
    int getParticleSystemIndex(const char* name);
    // Exchanges transform rows 1 and 2, negates row `row` (1 or 2) and
    // toggles yzSwapped; any other row changes nothing.
    void swapYZ(int row);
    // Reads the cache file into the frame by its extension (.qer, .f3d, .vdb;
    // headerOnly: the header only). 0, or the reader's code (3 for an empty
    // name or another extension). frameNo becomes the frame time of a .f3d or
    // .vdb frame that brings none. On success path and fileTime describe the
    // file; on failure both are cleared (frame_loader.cpp).
    int load(const char* file, const char* mappingText, double frameNo, bool singleAttempt, bool headerOnly);

    // Channel slot ch (clamped into 0 to 31), decoded on first request
    // (channel_decoding.cpp).
    GridChannelProxy<float>& getChannel(int ch);
    // out = (minimum, maximum - minimum) of channel ch; false with (0, 1) when
    // the channel is absent or has no range, false with out untouched for ch
    // outside 0 to 31.
    bool getChannelRange(int ch, float out[2]);
    // Trilinear samples of count consecutive slots from channels[first] at
    // pos (cells); entries of slots that are not valid read 0. 0, all zeros,
    // when channels[first] is not valid. The slots must have been asked for
    // with getChannel. Defined with the samplers (kr_volume_shader).
    int sampleChannelsLinear(const float pos[3], int first, int count, float* out);
    // Values of count consecutive slots from channels[first] at cell (clamped
    // into the grid); 0 for slots that are not valid. 0, all zeros, when
    // channels[first] is not valid.
    int readVoxelChannels(const int32_t cell[3], int first, int count, float* out);
    // A value range known for file channel c before it is decoded (the
    // ranges of a .qer file): kept by every channel slot that maps to c, and
    // by the storage of those already holding data; decoding carries it over.
    void setFileChannelRange(int c, float min, float max);
    // The file channel that channel ch is read from: ch for speed and packed
    // colour, channelMap[ch] otherwise; 0 outside 1 to 25 or for a map entry
    // outside 0 to 25.
    int mappedChannel(int ch) const;

private:
    // Decodes file channel m from the packed grid data into fileChannels[m];
    // called under the channel lock. True when the packed colour (m = 18) was
    // decoded and expanded into the colour channels.
    bool decodeFileChannel(int m);
    // Derives fileChannels[3] from the velocity channels; under the lock.
    void deriveSpeed();
    // Expands the decoded packed colour in fileChannels[18]; under the lock.
    bool expandPackedColour();
};

// ---------------------------------------------------------------------------
// Grid mappings of the import libraries.
namespace CacheIO {
struct GridMapping {
    CDLUtils::CdlString name;
    int32_t channel = 0;
    float scale = 1.0f;
};
}  // namespace CacheIO

// ---------------------------------------------------------------------------
// The frame registry: frame pointers, each frame once, each counted in its
// refCount. The main plug-in may own the array.
class FrameDataArray : public CDLUtils::CdlArray<CindralFrameData*, int32_t> {
public:
    FrameDataArray();
    // Warns about and deletes every frame still registered, last first.
    ~FrameDataArray() override;
    FrameDataArray(const FrameDataArray&) = delete;
    FrameDataArray& operator=(const FrameDataArray&) = delete;
};

struct CacheLoadResult;

// ---------------------------------------------------------------------------
// The per-simulator frame loader, kept by the main plug-in inside its
// simulator object. Every non-null frame among blendSourceA, blendSourceB and
// current holds one registry reference; source only aliases one of them.
struct CacheFrameLoader {
    unsigned char reserved[4] = {0, 0, 0, 0};
    float loopWeight = -1.0f;
    int32_t loopFrame = 0;
    int32_t cacheTime = INT_MIN;
    CDLUtils::CdlString pattern;
    int32_t smoothMask = 0;
    float smoothParamA[GridChannels::kFileChannels] = {};
    float smoothParamB[GridChannels::kFileChannels] = {};
    float smoothParamC[GridChannels::kFileChannels] = {};
    CindralFrameData* blendSourceA = nullptr;
    CindralFrameData* blendSourceB = nullptr;
    // Three floats per cell of the blended grid, from vmalloc.
    float* blendBuffers[GridChannels::kFileChannels] = {};
    bool blendBuffersValid = false;
    CindralFrameData* current = nullptr;
    CindralFrameData* source = nullptr;
    int32_t lastError = 0;
    int32_t failedTime = INT_MIN;
    CDLUtils::CdlString failedPattern;
    CDLUtils::CdlString failedMapping;

    CacheFrameLoader() = default;
    CacheFrameLoader(const CacheFrameLoader&) = delete;
    // Smooths the selected channels of the current frame (smoothMask).
    void smoothFrame();
    CacheFrameLoader& operator=(const CacheFrameLoader&) = delete;

    // The operations below are in frame_loader.cpp.

    // Makes current answer cacheTime (ticks): a frame of pattern (empty: an
    // empty frame of size, cellSize and unitCube), a blend of two frames when
    // the time falls between frames or inside the loop joint, or nothing.
    // mode 3 reads headers only. out gets the code (CacheLoadCode) and message.
    void loadFrame(CacheLoadResult* out, int cacheTime, const char* pattern, int blendMode, int ticksPerFrame,
                   const float size[3], float cellSize, bool singleAttempt, bool unitCube, bool exactFrame, int mode,
                   const char* mapping);
    // Stores the smoothing selection (colour selects channels 7 to 9); true
    // when it changed and the current frame was read again for it.
    bool setSmoothing(bool temperature, bool smoke, bool colour, bool fuel, bool velocity,
                      const float temperatureParams[3], const float smokeParams[3], const float colourParams[3],
                      const float fuelParams[3], const float velocityParams[3], int blendMode, int ticksPerFrame);
    // smoothMask = mask; the selected channels take their three parameters.
    void setSmoothingParams(int mask, const float params[GridChannels::kFileChannels][3]);
    // Frees the blend work buffers; they are no longer valid.
    void freeBlendBuffers();
    // The blend road of loadFrame: frames frameA and frameB at weight.
    void loadBlended(CacheLoadResult* out, int frameA, int frameB, float weight, const char* pattern,
                     const char* mapping, int blendMode, bool singleAttempt, bool exactFrame);
    // Drops the current frame; remembers the failed request unless code is 2
    // (import library not ready) or 3 (no file).
    void setLastResult(int code, int cacheTime, const char* pattern, const char* mapping);
    // Replaces *slot by a new registered empty frame; false (slot null) for a
    // bad size or cell size or when memory runs out.
    bool createEmptyFrame(CindralFrameData** slot, const float size[3], float cellSize, bool unitCube);
    // Gives back every frame and buffer the loader holds and forgets its
    // request and failure; the owner calls it before freeing the record.
    void releaseAll();
};

static_assert(sizeof(CDLUtils::CdlArray<float, long long>) == 40, "CdlArray with 64-bit index is 40 bytes");
static_assert(sizeof(CDLUtils::CdlArray<int32_t, int32_t>) == 32, "CdlArray with 32-bit index is 32 bytes");
static_assert(sizeof(GridChannelData<float>) == 80, "GridChannelData<float> is 80 bytes");
static_assert(sizeof(GridChannelData<KUtils::Color>) == 96, "GridChannelData<Color> is 96 bytes");
static_assert(sizeof(GridChannelProxy<float>) == 24, "GridChannelProxy<float> is 24 bytes");
static_assert(sizeof(GridChannelProxy<KUtils::Color>) == 40, "GridChannelProxy<Color> is 40 bytes");
static_assert(sizeof(CindralFrameDataMinimal) == 0xC18, "the base frame ends after chunk 1005");
static_assert(sizeof(CindralFrameData) == 3856, "the frame record is 3856 bytes");
static_assert(sizeof(CacheIO::GridMapping) == 16, "GridMapping is 16 bytes");
static_assert(sizeof(FrameDataArray) == 32, "FrameDataArray is 32 bytes");
static_assert(sizeof(CacheFrameLoader) == 616, "CacheFrameLoader is 616 bytes");
