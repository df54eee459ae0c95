/*
 * Manages the storage of one cache frame: a bit mask of its channels, the block of packed grid
 * words, the channel slots, the transform and the particle systems. The mask answers what a frame
 * holds without touching grid data, while getChannelData goes through getChannel, which decodes
 * when needed. reset() puts header values and slots back to defaults and clear() frees the bulk
 * data, so neither replaces the other. The spin lock for channel work may be taken again by its
 * holder, and each lockChannels needs an unlockChannels on the same thread.
 */
#include "kelto_render_max/cache/cindral_frame_data.h"

#include "kelto_render_max/cache/sg_compressor.h"
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "platform/win/win32_threads.h"

#include <cstring>
#include <utility>

using CDLUtils::logPrintf;

namespace {

// The position in this table is the channel number, so the empty entries must stay: without the
// one at 11, "WaveletEnergy_cdl" would move from 14 to 13 and the later names would shift with it.
const char* const kGridNames[GridChannels::kFileChannels + 1] = {
    "",
    "Temperature_cdl",
    "Smoke_cdl",
    "Speed_cdl",
    "VelocityX_cdl",
    "VelocityY_cdl",
    "VelocityZ_cdl",
    "ColorR_cdl",
    "ColorG_cdl",
    "ColorB_cdl",
    "Fuel_cdl",
    "",
    "",
    "",
    "WaveletEnergy_cdl",
    "AdvectionOriginX_cdl",
    "AdvectionOriginY_cdl",
    "AdvectionOriginZ_cdl",
    "",
    "WaveletU_cdl",
    "WaveletV_cdl",
    "WaveletW_cdl",
    "Viscosity_cdl",
    "TexU_cdl",
    "TexV_cdl",
    "TexW_cdl",
    "",
};

// Four rows of three floats: the first three are the unit axes and the last is a zero offset.
const float kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

const int kPositionType = 0;

}  // namespace

const CDLUtils::CdlString gridChannelNames[GridChannels::kFileChannels + 1] = {
    kGridNames[0],  kGridNames[1],  kGridNames[2],  kGridNames[3],  kGridNames[4],  kGridNames[5],
    kGridNames[6],  kGridNames[7],  kGridNames[8],  kGridNames[9],  kGridNames[10], kGridNames[11],
    kGridNames[12], kGridNames[13], kGridNames[14], kGridNames[15], kGridNames[16], kGridNames[17],
    kGridNames[18], kGridNames[19], kGridNames[20], kGridNames[21], kGridNames[22], kGridNames[23],
    kGridNames[24], kGridNames[25], kGridNames[26],
};

const char* gridChannelName(int ch) {
    // Reads the plain literal table rather than the string objects above, whose constructors may
    // not have run yet when another static initialiser calls this.
    return ch >= 0 && ch <= GridChannels::kFileChannels ? kGridNames[ch] : "";
}

// ---------------------------------------------------------------------------
// CindralFrameDataMinimal

CindralFrameDataMinimal::CindralFrameDataMinimal()
    : flags(0),
      packedGridData(nullptr),
      packedGridDataSzInts(0),
      channelMask(0),
      gridSize{0, 0, 0},
      frameNumber(INT_MIN),
      fileVersion(INT_MAX),
      flushOnUnlock(false),
      settingsValueD(0.0f),
      secondsPerFrame(0.0f),
      compressor1(nullptr),
      compressor3(nullptr),
      channelLock(0),
      channelLockOwner(0),
      channelLockDepth(0),
      fileTime(0),
      reservedFloat(1.0f),
      yzSwapped(false),
      refCount(0),
      bboxJob(nullptr) {
    for (long long& v : channelValues64) v = -1;
    std::memset(&settingsBlock, 0, sizeof settingsBlock);
    std::memcpy(transform, kIdentity, sizeof transform);
    std::memset(auxBlockA, 0, sizeof auxBlockA);
    std::memset(auxBlockB, 0, sizeof auxBlockB);
    std::memcpy(auxMatrix, kIdentity, sizeof auxMatrix);
    // The box starts inside out, so the first point merged by minimum and maximum replaces both
    // corners; a minimum above the maximum means that no bounds are known.
    for (int i = 0; i < 3; ++i) {
        boundsMin[i] = 1e20f;
        boundsMax[i] = -1e20f;
    }
    std::memset(chunk1005Data, 0, sizeof chunk1005Data);
}

CindralFrameDataMinimal::~CindralFrameDataMinimal() {
    CDLUtils::deleteAndClear(&compressor1);
    CDLUtils::deleteAndClear(&compressor3);
    freePackedGridData();
    CDLUtils::deleteAndClear(&bboxJob);
    // Strings, channel slots and int arrays go with their members.
}

bool CindralFrameDataMinimal::hasMaskChannel(int ch) const {
    // Bit 31 is kept out of the shift because the mask is a signed 32-bit value. The combined
    // colour channel is refused here, yet its bit makes red, green and blue count as present
    // below.
    if (ch < 0 || ch > 30 || ch == GridChannels::ChRGB32) return false;
    if (channelMask & (1 << ch)) return true;
    if (ch == GridChannels::ChRed || ch == GridChannels::ChGreen || ch == GridChannels::ChBlue)
        return (channelMask & (1 << GridChannels::ChRGB32)) != 0;
    return false;
}

// Widens the mask test by what can be derived: speed counts as present when all three velocity
// bits are set, since it can be computed from them. Two of the three are not enough.
bool CindralFrameDataMinimal::hasChannel(int ch) {
    if (hasMaskChannel(ch)) return true;
    if (ch == GridChannels::ChSpeed) {
        const int32_t velocity =
            (1 << GridChannels::ChVelX) | (1 << GridChannels::ChVelY) | (1 << GridChannels::ChVelZ);
        return (channelMask & velocity) == velocity;
    }
    return false;
}

bool CindralFrameDataMinimal::setNumParticleSystems(int) { return false; }

int CindralFrameDataMinimal::getNumParticleSystems() { return 0; }

CindralFramePartSys* CindralFrameDataMinimal::getParticleSystem(int) { return nullptr; }

// The old block goes first, so after a failure the frame holds no packed data and a word count of
// 0. The division keeps the byte size from wrapping: the product words * 4 is formed after the
// count has passed.
bool CindralFrameDataMinimal::allocatePackedGridData(long long words) {
    freePackedGridData();
    if (words <= 0 || static_cast<unsigned long long>(words) > SIZE_MAX / sizeof(int32_t)) return false;
    packedGridData = static_cast<int32_t*>(vmalloc(size_t(words) * sizeof(int32_t)));
    if (!packedGridData) return false;
    packedGridDataSzInts = words;
    return true;
}

void CindralFrameDataMinimal::freePackedGridData() {
    vfree(packedGridData);
    packedGridData = nullptr;
    packedGridDataSzInts = 0;
}

void CindralFrameDataMinimal::lockChannels() {
    const uint32_t me = GetCurrentThreadId();
    // The relaxed read is enough: this thread's ID is stored here by this thread alone, so a stale
    // value can never look like ownership. The depth is a plain field because its holder is the
    // one thread that changes it.
    if (CDLUtils::atomicRef(channelLockOwner).load(std::memory_order_relaxed) == me) {
        ++channelLockDepth;
        return;
    }
    // The exchange returns the previous value, so 0 means the lock was free and is now ours. After
    // 64 failed tries each further try first gives up the time slice, so that the holder can run.
    for (int spins = 0; InterlockedExchange(reinterpret_cast<LONG volatile*>(&channelLock), 1) != 0; ++spins) {
        if (spins >= 64) Sleep(0);
    }
    CDLUtils::atomicRef(channelLockOwner).store(me, std::memory_order_relaxed);
    channelLockDepth = 1;
}

void CindralFrameDataMinimal::unlockChannels() {
    // A call from a thread that does not hold the lock does nothing. With two nested locks the
    // first unlock lowers the depth from 2 to 1 and keeps the lock held.
    if (CDLUtils::atomicRef(channelLockOwner).load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
    if (--channelLockDepth > 0) return;
    channelLockDepth = 0;
    // The owner is cleared before the lock word. In the opposite order another thread could take
    // the lock and store its ID, which this store would then wipe.
    CDLUtils::atomicRef(channelLockOwner).store(0u, std::memory_order_relaxed);
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&channelLock), 0);
}

// ---------------------------------------------------------------------------
// CindralFrameData

CindralFrameData::CindralFrameData() {
    for (int i = 0; i < GridChannels::kFileChannels; ++i) channelMap[i] = i;
}

CindralFrameData::~CindralFrameData() {
    // The base part frees the packed data, the decoders, the bounds job, the
    // strings and the channel slots.
    for (GridChannelProxy<float>& slot : fileChannels) slot.release();
    particleSystems.freeData();
}

// Packed words, int arrays and particle systems stay; clear() frees those. The defaults differ
// from the constructor's: the frame time becomes 1/30 second instead of 0.
void CindralFrameData::reset(bool headerOnly) {
    flags = headerOnly ? kFlagHeaderOnly : 0;
    std::memset(auxBlockA, 0, sizeof auxBlockA);
    std::memset(auxBlockB, 0, sizeof auxBlockB);
    std::memcpy(auxMatrix, kIdentity, sizeof auxMatrix);
    secondsPerFrame = 1.0f / 30.0f;
    std::memset(&settingsBlock, 0, sizeof settingsBlock);
    settingsValueD = 0.001f;
    for (int i = 0; i < 3; ++i) {
        boundsMin[i] = 1e20f;
        boundsMax[i] = -1e20f;
    }
    releaseChannels();
    for (long long& v : channelValues64) v = -1;
    channelMask = 0;
    yzSwapped = false;
}

// The channel mask is left alone, so the mask queries answer as before although the data is gone.
void CindralFrameData::clear() {
    releaseChannels();
    for (auto& a : intArrays) a.freeData();
    freePackedGridData();
    particleSystems.freeData();
    infoText = "";
}

void CindralFrameData::releaseChannels() {
    for (GridChannelProxy<float>& slot : channels) slot.release();
    for (GridChannelProxy<float>& slot : fileChannels) slot.release();
}

const float* CindralFrameData::getChannelData(int ch) {
    if (ch < 0 || ch >= GridChannels::kFrameSlots) return nullptr;
    const GridChannelProxy<float>& slot = getChannel(ch);
    return slot.denseValues();
}

void CindralFrameData::getGridSize(int out[3]) {
    if (!out) return;
    for (int i = 0; i < 3; ++i) out[i] = gridSize[i];
}

void CindralFrameData::getTransform(float out[12]) {
    if (out) std::memcpy(out, transform, sizeof transform);
}

int CindralFrameData::getNumActiveParticleSystems() {
    int n = 0;
    for (int32_t i = 0; i < particleSystems.count; ++i)
        if (particleSystems.data[i].hasChannel(kPositionType)) ++n;
    return n;
}

// The index i counts just the systems that have positions, matching getNumActiveParticleSystems.
// If the first and third of three systems have them, index 1 gives the third.
ICdlCacheParticleSystem* CindralFrameData::getActiveParticleSystem(int i) {
    if (i < 0) return nullptr;
    for (int32_t k = 0; k < particleSystems.count; ++k) {
        if (!particleSystems.data[k].hasChannel(kPositionType)) continue;
        if (i-- == 0) return &particleSystems.data[k];
    }
    return nullptr;
}

ICdlCacheParticleSystem* CindralFrameData::getParticleSystemByName(const char* name) {
    int i = getParticleSystemIndex(name);
    return i < 0 ? nullptr : &particleSystems.data[i];
}

// The first match wins when two systems share a name.
int CindralFrameData::getParticleSystemIndex(const char* name) {
    for (int32_t i = 0; i < particleSystems.count; ++i)
        if (particleSystems.data[i].name == name) return i;
    return -1;
}

// Shrinking and growing within the capacity leave the remaining systems at their addresses.
// Growing past it moves the contents to new objects, so pointers from getParticleSystem must be
// fetched again.
bool CindralFrameData::setNumParticleSystems(int n) {
    if (n < 0) return false;
    CDLUtils::CdlArray<CindralFramePartSys, int32_t>& a = particleSystems;
    if (n <= a.count) {
        a.destroyFrom(n);
        a.count = n;
        return true;
    }
    if (n <= a.capacity) {
        for (int32_t i = a.count; i < n; ++i) new (static_cast<void*>(a.data + i)) CindralFramePartSys();
        a.count = n;
        return true;
    }
    // A system holds its locks in place, so the systems are not moved to a
    // bigger block: new ones are made there and take over the old contents.
    CDLUtils::CdlArray<CindralFramePartSys, int32_t> grown;
    int32_t room = n;
    // Nothing in the frame has changed up to here, so a failed reservation leaves the old list
    // intact.
    if (!grown.reserve(room, true)) return false;
    for (int32_t i = 0; i < n; ++i) new (static_cast<void*>(grown.data + i)) CindralFramePartSys();
    grown.count = n;
    for (int32_t i = 0; i < a.count; ++i) grown.data[i].takeContentsOf(a.data[i]);
    // After the swaps grown owns the old block with its emptied systems, and they go when it
    // leaves scope.
    std::swap(a.data, grown.data);
    std::swap(a.count, grown.count);
    std::swap(a.capacity, grown.capacity);
    return true;
}

int CindralFrameData::getNumParticleSystems() { return particleSystems.count; }

CindralFramePartSys* CindralFrameData::getParticleSystem(int i) {
    return i >= 0 && i < particleSystems.count ? &particleSystems.data[i] : nullptr;
}

// Exchanges rows 1 and 2 of the transform and negates the given one; the two sign changes of the
// determinant cancel, so handedness is kept. Rows a and b become -b and a with row 1, and a
// following call with row 2 restores a and b. Calling twice with the same row negates both
// instead.
void CindralFrameData::swapYZ(int row) {
    if (row != 1 && row != 2) {
        logPrintf("[ERROR] CindralFrameData::swapYZ with row %d\n", row);
        return;
    }
    for (int k = 0; k < 3; ++k) {
        float y = transform[3 + k];
        transform[3 + k] = transform[6 + k];
        transform[6 + k] = y;
    }
    for (int k = 0; k < 3; ++k) transform[row * 3 + k] = -transform[row * 3 + k];
    yzSwapped = !yzSwapped;
}

// Translates a channel number through channelMap, with 0 as the answer for no channel. Speed and
// the combined colour keep their own numbers whatever the map holds, and a map entry out of range
// also gives 0.
int CindralFrameData::mappedChannel(int ch) const {
    if (ch <= 0 || ch >= GridChannels::kFileChannels) return 0;
    if (ch == GridChannels::ChSpeed || ch == GridChannels::ChRGB32) return ch;
    int m = channelMap[ch];
    return m >= 0 && m < GridChannels::kFileChannels ? m : 0;
}

// getChannel and the channel queries: channel_decoding.cpp.
