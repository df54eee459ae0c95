// The record of one cache frame (CindralFrameData): filled by the readers and
// the import libraries, kept in the main plug-in's registry array, and read
// field by field by the operator library. Every block behind it comes from the
// renderer's allocator (vmalloc/vfree), shared by all sides.
// Layouts are those of a 64-bit little-endian build with natural alignment;
// cache_records_test.cpp pins every offset, the sizes are asserted below.
#pragma once

#include "kelto_render_max/cache/grid_channel_numbers.h"
#include "kelto_render_max/cache/grid_channel_record.h"
#include "kelto_render_max/cache/particle_system_record.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_string.h"

#include <cstdint>

namespace CDLUtils {
class CdlParallel;
template<int N>
class SGCompressor;
}  // namespace CDLUtils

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
    // with getChannel. Defined with the samplers (grid_samplers.cpp).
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

static_assert(sizeof(CindralFrameDataMinimal) == 0xC18, "the base frame ends after chunk 1005");
static_assert(sizeof(CindralFrameData) == 3856, "the frame record is 3856 bytes");
