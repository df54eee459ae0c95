// Particle systems of a frame: names, counts, channel records, unpacking of
// packed channels on first read and the look-up by particle ID.
//
// Lock order: a system's lock before a channel's lock. A channel's unpacked
// bytes are written once, under its lock, and read without it afterwards.
#include "kelto_render_max/cache/particle_system_record.h"
#include "kelto_render_max/cache/inflate.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/critical_section.h"

#include <cstring>
#include <utility>

using CDLUtils::logPrintf;

namespace {

const int kIdType = 10;
const int kPositionType = 0;

bool validType(int type) { return type >= 0 && type < CindralFramePartSysMinimal::kChannelTypes; }

// The IDs lie in a byte buffer, so each is copied out; this needs neither alignment nor a cast to
// another type.
long long idAt(const char* ids, long long i) {
    long long v;
    std::memcpy(&v, ids + i * 8, sizeof v);
    return v;
}

// Exchanges ownership of two blocks without copying elements. Just the array fields take part, so
// for the ID index the ids pointer must be set separately by the caller.
template<class A>
void swapArrays(A& a, A& b) {
    std::swap(a.data, b.data);
    std::swap(a.count, b.count);
    std::swap(a.capacity, b.capacity);
    std::swap(a.growDivisor, b.growDivisor);
}

// Frees the contents but keeps the method and the lock; the caller must hold that lock or have the
// channel to itself.
void emptyChannel(CindralFramePartSysChannel& c) {
    c.packed.freeData();
    c.decoded.freeData();
    c.extraA.freeData();
    c.extraB.freeData();
}

// Results of unpacking a channel.
enum Unpack { kUnpacked = 0, kBadData = 2, kNoMemory = 3 };

// Keeps lack of memory apart from damaged data so that the log names the right cause; other codec
// results count as damage.
int unpackResult(int64_t codecResult) {
    if (codecResult == CDLUtils::kSGDone) return kUnpacked;
    return codecResult == CDLUtils::kSGOutOfMemory ? kNoMemory : kBadData;
}

// zlib inflates at most about 1032 bytes from one.
const long long kInflateRatio = 1032;

// Whether the packed bytes of a channel can give the need bytes of its
// method, told from their size and the codec's zone headers alone.
bool packedCanFill(const CindralFramePartSysChannel& c, long long need) {
    // For the zlib methods, a million particles of three words need 12,000,000 bytes; divided by
    // 1032 that is 11627, so fewer than 11563 packed bytes are refused.
    const long long packed = c.packed.count;
    switch (c.method) {
        case 1:
        case 4:
            // Bit planes hold as many bytes as the channel, give or take the
            // rounding to whole words.
            return need / kInflateRatio <= packed + 64;
        case 2:
        case 3:
            // The codec counts floats, not bytes: 10 particles of three words need 120 bytes, so
            // the header must declare exactly 30.
            return CDLUtils::SGCompressor<1>::declaredCount(c.packed.data, packed) == need / 4;
        default:
            return true;
    }
}

// Rebuilds 32-bit values from bit planes: plane j * 32 + b holds bit b of
// component j of every particle, particle i at bit i % 32 of word i / 32.
struct BitPlaneUnpacker {
    const uint32_t* planes;
    uint32_t* out;
    long long count;
    long long words;  // per plane
    int components;

    // Each particle writes just its own output words, so ranges can run on several threads without
    // locking.
    void rebuildRange(long long first, long long end) const {
        for (long long i = first; i < end; ++i) {
            const long long word = i >> 5;
            const uint32_t shift = uint32_t(i & 31);
            for (int j = 0; j < components; ++j) {
                // For particle 33, component 1 and 2 words per plane, word and shift are both 1.
                // The component's planes start at 1 * 32 * 2 = 64, so bit 0 is read from word 65,
                // bit 1 from word 67, and so on, each at bit position 1.
                const uint32_t* plane = planes + (long long)j * 32 * words + word;
                uint32_t v = 0;
                for (int b = 0; b < 32; ++b) v |= ((plane[(long long)b * words] >> shift) & 1u) << b;
                out[i * components + j] = v;
            }
        }
    }
    void rebuild(CDLUtils::Job* job) { rebuildRange(job->start, job->end); }
};

class BitPlaneJob : public CDLUtils::CdlParallel {
public:
    const char* getName() override { return "MT PRTIN"; }
};

// Unpacks the bit planes of inflated; false only when the job could not run
// (the caller then does the work itself).
bool runBitPlaneJob(BitPlaneUnpacker& unpacker) {
    BitPlaneJob job;
    // A range that cannot be split is reported as false, which sends the caller to its serial
    // path.
    if (!job.splitRange(unpacker.count)) return false;
    auto* holder = new (std::nothrow) CDLUtils::TMTJobProcHolder<BitPlaneUnpacker>(&unpacker, &BitPlaneUnpacker::rebuild);
    if (!holder) return false;
    job.setHolder(holder);
    return job.runHolder();
}

}  // namespace

CindralFramePartSysChannel::CindralFramePartSysChannel() : method(0) { KUtils::initSpinCriticalSection(&lock); }

CindralFramePartSysChannel::~CindralFramePartSysChannel() { KUtils::deleteCriticalSection(&lock); }

CindralFramePartSysMinimal::CindralFramePartSysMinimal()
    : channelMask(0), systemValue(0), particleCount(0), systemExtra{0, 0, 0, 0, 0, 0, 0, 0} {}

CindralFramePartSysMinimal::~CindralFramePartSysMinimal() {}

const char* CindralFramePartSysMinimal::getName() { return name.c_str(); }

// Trusts the stored count as soon as position bytes exist in either form; nothing is unpacked to
// check it.
long long CindralFramePartSysMinimal::getNumParticles() { return hasChannel(kPositionType) ? particleCount : 0; }

// Unlike the base version this unpacks the positions, so the first call can be slow. It answers 0
// when they are damaged or too short: 100 particles need 1200 bytes.
long long CindralFramePartSys::getNumParticles() {
    if (particleCount <= 0 || !hasChannel(kPositionType)) return 0;
    if (!decompressChannel(kPositionType, false) ||
        channelData[kPositionType].decoded.count < (long long)wordsPerParticle(kPositionType) * particleCount * 4)
        return 0;
    return particleCount;
}

bool CindralFramePartSysMinimal::getParticleValue(long long, int, void*) { return false; }

bool CindralFramePartSysMinimal::hasChannel(int type) {
    if (!validType(type)) return false;
    CindralFramePartSysChannel& c = channelData[type];
    // Under the channel's lock: another thread may be unpacking it.
    EnterCriticalSection(&c.lock);
    KUtils::CriticalSectionGuard guard(&c.lock);
    return c.packed.count > 0 || c.decoded.count > 0;
}

// Sizes for the whole file rest on this: a word is 4 bytes, so type 0 takes 12 bytes per particle
// and type 10, the 64-bit ID, takes 8. Types 6 and 7 and invalid ones hold no values.
int CindralFramePartSysMinimal::wordsPerParticle(int type) {
    switch (type) {
        case 0: case 1: case 4: case 8: return 3;
        case 6: case 7: return 0;
        case 10: return 2;
        default: return validType(type) ? 1 : 0;
    }
}

int CindralFramePartSysMinimal::getChannelElementSize(int type) { return wordsPerParticle(type) * 4; }

// An ID is a single 64-bit value, so it counts as one component although it fills two words.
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

// The size comes from particleCount, which must therefore be set first. No particles or a type
// without values gives null, the same answer as a failed allocation. No lock is taken, so the
// channel must not be in use by another thread.
void* CindralFramePartSysMinimal::allocateChannel(int type) {
    if (!validType(type) || particleCount < 0) return nullptr;
    long long bytes = (long long)wordsPerParticle(type) * particleCount * 4;
    if (bytes <= 0) return nullptr;
    CDLUtils::CdlArray<char, long long>& d = channelData[type].decoded;
    if (!d.setSize(bytes, nullptr, true)) return nullptr;
    return d.data;
}

// Allocates the channel if it has no unpacked bytes yet, otherwise writes over the existing block
// at its present size.
bool CindralFramePartSysMinimal::setChannelData(int type, const void* source, long long bytes) {
    if (!validType(type) || particleCount < 0) return false;
    CDLUtils::CdlArray<char, long long>& d = channelData[type].decoded;
    if (d.count == 0 && !allocateChannel(type)) return false;
    // A size of -1 skips this check; source must then hold at least d.count bytes, since that many
    // are copied.
    if (bytes != -1 && bytes != d.count) return false;
    if (!source) return false;
    std::memcpy(d.data, source, size_t(d.count));
    return true;
}

// True when the ID of a is the larger one. findParticleById needs the finished index in ascending
// ID order, so this test and the search must change together.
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

// Made on first use and kept for later calls. decompressChannel asks for it under the channel's
// lock, which keeps two threads from creating or using the same codec at once.
CDLUtils::SGCompressor<1>* CindralFramePartSys::getCompressor(int type) {
    if (!validType(type)) return nullptr;
    if (!codecs[type]) CDLUtils::newObject(codecs[type]);
    return codecs[type];
}

// Turns packed bytes into plain values once, by the channel's method: 0 raw, 1 zlib, 2 the SG
// codec, 3 the SG codec with values grouped by component, 4 zlib over bit planes. Later calls
// return at once. With dropPacked the packed bytes are given up after a successful unpacking.
bool CindralFramePartSys::decompressChannel(int type, bool dropPacked) {
    if (!validType(type)) return false;
    CindralFramePartSysChannel& c = channelData[type];
    EnterCriticalSection(&c.lock);
    KUtils::CriticalSectionGuard guard(&c.lock);
    // This return comes before the packed bytes are looked at, so a later call with dropPacked
    // does not free what an earlier call kept.
    if (c.decoded.count > 0) return true;
    if (c.packed.count == 0) {
        logPrintf("CindralFramePartSys::decompressChannel failed: no compression data!\n");
        return false;
    }
    // An unknown method leaves the channel packed.
    if (c.method < 0 || c.method > 4) return false;
    const int k = wordsPerParticle(type);
    const long long count = particleCount;
    // A negative particle count becomes -1 here and is then treated as damaged data, before it can
    // reach a size calculation.
    const long long need = count < 0 ? -1 : (long long)k * count * 4;
    int result = kUnpacked;
    if (need < 0) {
        result = kBadData;
    } else if (c.method == 0) {
        // Raw: the packed bytes are the channel; too few of them cannot be.
        if (c.packed.count < need) {
            result = kBadData;
        } else if (dropPacked) {
            // The packed block itself becomes the unpacked one, without a copy or a second
            // allocation. Surplus bytes stay, so the unpacked count can exceed need, and readers
            // test for too few bytes rather than for an exact size.
            swapArrays(c.decoded, c.packed);
            return true;
        } else if (!c.decoded.setSize(c.packed.count, nullptr, true)) {
            return false;
        } else {
            std::memcpy(c.decoded.data, c.packed.data, size_t(c.packed.count));
            return true;
        }
    } else if (need == 0) {
        // No particles, or a type without values: nothing to unpack.
        return true;
    } else if (!packedCanFill(c, need)) {
        // Checked before the channel is sought: a damaged count asks for no
        // memory.
        result = kBadData;
    } else {
        // From here decoded.count is above 0, which other calls take as finished. The lock hides
        // the unfinished state, and each later failure must empty the channel before it is
        // released.
        if (!c.decoded.setSize(need, nullptr, true)) return false;
        float* values = reinterpret_cast<float*>(c.decoded.data);
        const long long floats = need / 4;
        switch (c.method) {
            case 1:
                if (!CDLUtils::inflateBuffer(c.packed.data, c.packed.count, c.decoded.data, need)) result = kBadData;
                break;
            case 2: {
                CDLUtils::SGCompressor<1>* codec = getCompressor(type);
                if (!codec) {
                    result = kNoMemory;
                    break;
                }
                result = unpackResult(codec->decompress(c.packed.data, c.packed.count, values, floats));
                // A codec that succeeds but writes fewer values would leave part of the block
                // unset, so the count must match exactly.
                if (result == kUnpacked && codec->valuesWritten() != floats) result = kBadData;
                break;
            }
            case 3: {
                CDLUtils::SGCompressor<1>* codec = getCompressor(type);
                float* byComponent = nullptr;
                if (!codec || !CDLUtils::newArray(byComponent, size_t(floats))) {
                    result = kNoMemory;
                    break;
                }
                result = unpackResult(codec->decompress(c.packed.data, c.packed.count, byComponent, floats));
                if (result == kUnpacked && codec->valuesWritten() != floats) result = kBadData;
                // The codec gives all values of component 0, then all of component 1, and so on.
                // With 2 particles and 3 components, y of particle 1 is read from 1 * 2 + 1 = 3
                // and stored at 1 * 3 + 1 = 4.
                if (result == kUnpacked)
                    for (long long i = 0; i < count; ++i)
                        for (int j = 0; j < k; ++j) values[i * k + j] = byComponent[j * count + i];
                delete[] byComponent;
                break;
            }
            case 4: {
                // Each plane is rounded up to whole 32-bit words: 33 particles need 2 words, so
                // three components take 2 * 3 * 32 = 192 words, or 768 bytes.
                const long long words = (count + 31) / 32;
                const long long planeWords = words * k * 32;
                uint32_t* planes = nullptr;
                if (!CDLUtils::newArray(planes, size_t(planeWords))) {
                    result = kNoMemory;
                    break;
                }
                if (!CDLUtils::inflateBuffer(c.packed.data, c.packed.count, planes, planeWords * 4)) {
                    result = kBadData;
                } else {
                    BitPlaneUnpacker unpacker{planes, reinterpret_cast<uint32_t*>(c.decoded.data), count, words, k};
                    // The serial pass starts again at particle 0, which is harmless even if a job
                    // did part of the work, because each output word is assigned afresh from the
                    // planes.
                    if (!runBitPlaneJob(unpacker)) unpacker.rebuildRange(0, count);
                }
                delete[] planes;
                break;
            }
        }
    }
    if (result != kUnpacked) {
        if (result == kBadData)
            logPrintf("[ERROR] Error decompressing particle channel %d with method %d\n", type, c.method);
        else
            logPrintf("[ERROR] Out of memory decompressing particle channel %d with method %d\n", type, c.method);
        // Packed bytes go too, so hasChannel reports the channel as absent from now on and the
        // failure is not repeated on each read.
        emptyChannel(c);
        return false;
    }
    if (dropPacked) c.packed.freeData();
    return true;
}

// The pointer belongs to the channel and lasts as long as its unpacked block. Type 6 or 7 or a
// system without particles can succeed with no values behind it.
const void* CindralFramePartSys::getChannelData(int type, bool dropPacked) {
    if (!decompressChannel(type, dropPacked)) return nullptr;
    return channelData[type].decoded.data;
}

// Copies one particle's value; out must have room for getChannelElementSize(type) bytes, which is
// 12 for a position and 8 for an ID.
bool CindralFramePartSys::getParticleValue(long long index, int type, void* out) {
    if (!out || index < 0 || index >= particleCount) return false;
    if (!decompressChannel(type, false)) return false;
    const CindralFramePartSysChannel& c = channelData[type];
    long long bytes = (long long)wordsPerParticle(type) * 4;
    // Also turns down types without values. Index 4 of a three-word channel needs (4 + 1) * 12 =
    // 60 unpacked bytes.
    if (bytes == 0 || (index + 1) * bytes > c.decoded.count) return false;
    std::memcpy(out, c.decoded.data + index * bytes, size_t(bytes));
    return true;
}

// Makes IDORD a list of particle numbers in ascending ID order, or leaves it empty when the
// particles already stand in that order. True means that findParticleById can search either way.
bool CindralFramePartSys::buildIdOrder() {
    EnterCriticalSection(&lock);
    KUtils::CriticalSectionGuard guard(&lock);
    const char* ids = static_cast<const char*>(getChannelData(kIdType, true));
    const long long n = particleCount;
    if (!ids || n < 0 || channelData[kIdType].decoded.count < n * 8) return false;
    // The index is reused while both the particle count and the address of the unpacked IDs are
    // those it was built from.
    if (IDORD.count > 0 && IDORD.count == n && IDORD.ids == ids) return true;
    // Sorted IDs need no index (and leave it empty, so the check repeats).
    bool sorted = true;
    for (long long i = 0; i < n && sorted; ++i) {
        long long id = idAt(ids, i);
        // Equal neighbours pass, so 3, 3, 8 needs no index while 5, 2 does. A negative first ID
        // takes the index path even if the rest ascends.
        if (i == 0 ? id < 0 : id < idAt(ids, i - 1)) sorted = false;
    }
    if (sorted) {
        IDORD.freeData();
        IDORD.ids = nullptr;
        return true;
    }
    // Built aside and put in place complete, so that the index is either
    // empty or whole.
    CindralFramePartSysIdOrder order;
    if (!order.setSize(int32_t(n), nullptr, true)) return false;
    for (int32_t i = 0; i < int32_t(n); ++i) order.data[i] = i;
    order.ids = ids;
    if (!order.sort()) return false;
    IDORD.freeData();
    swapArrays(IDORD, order);
    // swapArrays does not carry this pointer over, and without it the reuse test above would fail
    // and sort again on each call.
    IDORD.ids = ids;
    return true;
}

// Returns the particle's number or -1. With repeated IDs it gives one of the matches, not
// necessarily the first.
int CindralFramePartSys::findParticleById(long long id) {
    if (!hasChannel(kIdType)) return -1;
    const char* ids;
    const int32_t* order;
    long long n;
    {
        EnterCriticalSection(&lock);
        KUtils::CriticalSectionGuard guard(&lock);
        // This enters the lock a second time on the same thread, which a critical section allows.
        // Holding it across both steps keeps the IDs, the count and the index consistent with each
        // other.
        if (!buildIdOrder()) return -1;
        ids = static_cast<const char*>(getChannelData(kIdType, true));
        n = particleCount;
        order = IDORD.count > 0 && IDORD.count == n ? IDORD.data : nullptr;
    }
    if (!ids || n <= 0) return -1;
    // Maps a place in ID order to a particle number. For IDs 9, 2, 5 the index is 1, 2, 0, so
    // place 2 means particle 0; without an index the place is the number.
    auto particleAt = [&](long long k) { return order ? order[k] : int32_t(k); };
    long long lo = 0, hi = n;
    // If the ID exists, it lies in lo to hi - 1. With IDs 2, 5, 9, 12 a search for 2 tests places
    // 2 and 1 and stops at lo = 0, which the loop itself never tests; the last line does.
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

// Moves everything but the locks, which stay with their objects. None of them is taken, so no
// other thread may be using either system. The source ends with no channels, no particles and an
// empty mask.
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
        // Emptied before the swaps, so that the other system receives empty arrays instead of this
        // one's old data.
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
    // The ID block kept its address when it changed owner, so the index taken over still passes
    // the reuse test in buildIdOrder.
    IDORD.ids = IDORD.count > 0 ? channelData[kIdType].decoded.data : nullptr;
    other.IDORD.ids = nullptr;
}
