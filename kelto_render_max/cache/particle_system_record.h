// The records of a frame's particle systems: the interface other code reads
// them through and the systems with their channels, shared with the main
// plug-in and the operator library. Every block comes from the renderer's
// allocator (vmalloc/vfree), shared by all sides.
// Layouts are those of a 64-bit little-endian build with natural alignment;
// cache_records_test.cpp pins every offset.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "platform/win/win32_threads.h"

#include <cstdint>

namespace CDLUtils {
template<int N>
class SGCompressor;
}  // namespace CDLUtils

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
