// Particle systems of a frame: names, counts, channel records and the look-up
// by particle ID. Channels packed by zlib, the codec or bit planes are
// unpacked once those decoders are wired in; until then such a channel stays
// packed and reads answer false.
#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/critical_section.h"

#include <cstring>
#include <utility>

using CDLUtils::logPrintf;

namespace {

const int kIdType = 10;
const int kPositionType = 0;

bool validType(int type) { return type >= 0 && type < CindralFramePartSysMinimal::kChannelTypes; }

long long idAt(const char* ids, long long i) {
    long long v;
    std::memcpy(&v, ids + i * 8, sizeof v);
    return v;
}

template<class A>
void swapArrays(A& a, A& b) {
    std::swap(a.data, b.data);
    std::swap(a.count, b.count);
    std::swap(a.capacity, b.capacity);
    std::swap(a.growDivisor, b.growDivisor);
}

void emptyChannel(CindralFramePartSysChannel& c) {
    c.packed.freeData();
    c.decoded.freeData();
    c.extraA.freeData();
    c.extraB.freeData();
}

}  // namespace

CindralFramePartSysChannel::CindralFramePartSysChannel() : method(0) { KUtils::initSpinCriticalSection(&lock); }

CindralFramePartSysChannel::~CindralFramePartSysChannel() { KUtils::deleteCriticalSection(&lock); }

CindralFramePartSysMinimal::CindralFramePartSysMinimal()
    : channelMask(0), systemValue(0), particleCount(0), systemExtra{0, 0, 0, 0, 0, 0, 0, 0} {}

CindralFramePartSysMinimal::~CindralFramePartSysMinimal() {}

const char* CindralFramePartSysMinimal::getName() { return name.c_str(); }

long long CindralFramePartSysMinimal::getNumParticles() { return hasChannel(kPositionType) ? particleCount : 0; }

bool CindralFramePartSysMinimal::getParticleValue(long long, int, void*) { return false; }

bool CindralFramePartSysMinimal::hasChannel(int type) {
    if (!validType(type)) return false;
    const CindralFramePartSysChannel& c = channelData[type];
    return c.packed.count > 0 || c.decoded.count > 0;
}

int CindralFramePartSysMinimal::wordsPerParticle(int type) {
    switch (type) {
        case 0: case 1: case 4: case 8: return 3;
        case 6: case 7: return 0;
        case 10: return 2;
        default: return validType(type) ? 1 : 0;
    }
}

int CindralFramePartSysMinimal::getChannelElementSize(int type) { return wordsPerParticle(type) * 4; }

int CindralFramePartSysMinimal::getChannelComponents(int type) {
    if (type == kIdType) return 1;
    return wordsPerParticle(type);
}

int CindralFramePartSysMinimal::getChannelDataType(int type) {
    switch (type) {
        case 0: case 1: case 4: case 8: return 10;
        case 10: return 7;
        case 12: case 13: case 14: case 15: case 16: return 6;
        case 2: case 3: case 5: case 9: case 11: case 17: return 10;
        default: return 0;
    }
}

void* CindralFramePartSysMinimal::allocateChannel(int type) {
    if (!validType(type) || particleCount < 0) return nullptr;
    long long bytes = (long long)wordsPerParticle(type) * particleCount * 4;
    if (bytes <= 0) return nullptr;
    CDLUtils::CdlArray<char, long long>& d = channelData[type].decoded;
    if (!d.setSize(bytes, nullptr, true)) return nullptr;
    return d.data;
}

bool CindralFramePartSysMinimal::setChannelData(int type, const void* source, long long bytes) {
    if (!validType(type) || particleCount < 0) return false;
    CDLUtils::CdlArray<char, long long>& d = channelData[type].decoded;
    if (d.count == 0 && !allocateChannel(type)) return false;
    if (bytes != -1 && bytes != d.count) return false;
    if (!source) return false;
    std::memcpy(d.data, source, size_t(d.count));
    return true;
}

bool CindralFramePartSysIdOrder::compare(const int32_t* a, const int32_t* b) const {
    return idAt(ids, *a) > idAt(ids, *b);
}

CindralFramePartSys::CindralFramePartSys() {
    for (int t = 0; t < kChannelTypes; ++t) codecs[t] = nullptr;
    KUtils::initSpinCriticalSection(&lock);
}

CindralFramePartSys::~CindralFramePartSys() {
    for (int t = 0; t < kChannelTypes; ++t) CDLUtils::deleteAndClear(&codecs[t]);
    KUtils::deleteCriticalSection(&lock);
}

bool CindralFramePartSys::decompressChannel(int type, bool dropPacked) {
    if (!validType(type)) return false;
    CindralFramePartSysChannel& c = channelData[type];
    EnterCriticalSection(&c.lock);
    KUtils::CriticalSectionGuard guard(&c.lock);
    if (c.decoded.count > 0) return true;
    if (c.packed.count == 0) {
        logPrintf("CindralFramePartSys::decompressChannel failed: no compression data!\n");
        return false;
    }
    if (particleCount < 0) return false;
    long long need = (long long)wordsPerParticle(type) * particleCount * 4;
    int result = 0;
    switch (c.method) {
        case 0:
            // Raw: the packed bytes are the channel; too few of them cannot be.
            if (c.packed.count < need) {
                result = 2;
                break;
            }
            if (dropPacked) {
                swapArrays(c.decoded, c.packed);
                return true;
            }
            if (!c.decoded.setSize(c.packed.count, nullptr, true)) {
                result = 3;
                break;
            }
            std::memcpy(c.decoded.data, c.packed.data, size_t(c.packed.count));
            return true;
        default:
            // Not unpacked here: the channel stays packed.
            return false;
    }
    if (result == 2)
        logPrintf("[ERROR] Error decompressing particle channel %d with method %d\n", type, c.method);
    else
        logPrintf("[ERROR] Out of memory decompressing particle channel %d with method %d\n", type, c.method);
    emptyChannel(c);
    return false;
}

const void* CindralFramePartSys::getChannelData(int type, bool dropPacked) {
    if (!decompressChannel(type, dropPacked)) return nullptr;
    return channelData[type].decoded.data;
}

bool CindralFramePartSys::getParticleValue(long long index, int type, void* out) {
    if (!out || index < 0 || index >= particleCount) return false;
    if (!decompressChannel(type, false)) return false;
    const CindralFramePartSysChannel& c = channelData[type];
    long long bytes = (long long)wordsPerParticle(type) * 4;
    if (bytes == 0 || (index + 1) * bytes > c.decoded.count) return false;
    std::memcpy(out, c.decoded.data + index * bytes, size_t(bytes));
    return true;
}

bool CindralFramePartSys::buildIdOrder() {
    EnterCriticalSection(&lock);
    KUtils::CriticalSectionGuard guard(&lock);
    const char* ids = static_cast<const char*>(getChannelData(kIdType, true));
    if (!ids || particleCount < 0 || channelData[kIdType].decoded.count < (long long)particleCount * 8) return false;
    if (IDORD.count > 0) return true;
    if (!IDORD.setSize(particleCount, nullptr, true)) return false;
    bool sorted = true;
    for (int32_t i = 0; i < particleCount; ++i) {
        IDORD.data[i] = i;
        long long id = idAt(ids, i);
        if (i == 0 ? id < 0 : id < idAt(ids, i - 1)) sorted = false;
    }
    if (sorted) {
        IDORD.freeData();
        return true;
    }
    IDORD.ids = ids;
    if (!IDORD.sort()) {
        IDORD.freeData();
        return false;
    }
    return true;
}

int CindralFramePartSys::findParticleById(long long id) {
    if (!hasChannel(kIdType) || !buildIdOrder()) return -1;
    const char* ids = static_cast<const char*>(getChannelData(kIdType, true));
    if (!ids || particleCount <= 0) return -1;
    bool ordered = IDORD.count == particleCount;
    auto particleAt = [&](long long k) { return ordered ? IDORD.data[k] : int32_t(k); };
    long long lo = 0, hi = particleCount;
    while (hi - lo > 1) {
        long long mid = (lo + hi) / 2;
        long long v = idAt(ids, particleAt(mid));
        if (id < v)
            hi = mid;
        else if (id == v)
            return particleAt(mid);
        else
            lo = mid;
    }
    return idAt(ids, particleAt(lo)) == id ? particleAt(lo) : -1;
}

void CindralFramePartSys::takeContentsOf(CindralFramePartSys& other) {
    if (&other == this) return;
    name = std::move(other.name);
    channelMask = other.channelMask;
    systemValue = other.systemValue;
    particleCount = other.particleCount;
    std::memcpy(systemExtra, other.systemExtra, sizeof systemExtra);
    other.channelMask = 0;
    other.particleCount = 0;
    for (int t = 0; t < kChannelTypes; ++t) {
        CindralFramePartSysChannel& a = channelData[t];
        CindralFramePartSysChannel& b = other.channelData[t];
        emptyChannel(a);
        a.method = b.method;
        swapArrays(a.packed, b.packed);
        swapArrays(a.decoded, b.decoded);
        swapArrays(a.extraA, b.extraA);
        swapArrays(a.extraB, b.extraB);
        CDLUtils::deleteAndClear(&codecs[t]);
        codecs[t] = other.codecs[t];
        other.codecs[t] = nullptr;
    }
    IDORD.freeData();
    swapArrays(IDORD, other.IDORD);
    IDORD.ids = IDORD.count > 0 ? channelData[kIdType].decoded.data : nullptr;
    other.IDORD.ids = nullptr;
}
