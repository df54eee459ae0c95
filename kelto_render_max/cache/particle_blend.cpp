// Blending the particle systems of two frames, system by system: by particle
// ID (matched particles interpolated, the others dithered in or out) or by
// dissolving one frame's particles into the other's.
#include "kelto_render_max/cache/particle_blend.h"

#include "kelto_render_max/utils/cdl_log.h"

#include <climits>
#include <cmath>
#include <cstring>

using CDLUtils::logPrintf;

namespace {

const int kPositionType = 0;
const int kVelocityType = 1;
const int kAgeType = 3;
const int kIdType = 10;
const int kTypes = CindralFramePartSysMinimal::kChannelTypes;

// The largest float below 1.
const float kBelowOne = 0.99999994f;

typedef CindralFramePartSys System;

int wordsOf(int type) { return CindralFramePartSysMinimal::wordsPerParticle(type); }

long long idAt(const char* ids, long long i) {
    long long v;
    std::memcpy(&v, ids + i * 8, sizeof v);
    return v;
}

// The unpacked bytes of channel type when they cover count particles, else
// null.
const char* channelBytes(System& s, int type, long long count) {
    if (count <= 0 || !s.hasChannel(type)) return nullptr;
    const void* p = s.getChannelData(type, false);
    if (!p || s.channelData[type].decoded.count < (long long)wordsOf(type) * 4 * count) return nullptr;
    return static_cast<const char*>(p);
}

const float* channelFloats(System& s, int type, long long count) {
    return reinterpret_cast<const float*>(channelBytes(s, type, count));
}

// Channel type of the new system for its particle count, with its mask bit;
// null (logged) when memory is short.
float* newChannel(System& s, int type) {
    void* p = s.allocateChannel(type);
    if (!p) {
        logPrintf("[ERROR] Failed to allocate channel %d for blending particles!\n", type);
        return nullptr;
    }
    s.channelMask |= 1 << type;
    return static_cast<float*>(p);
}

// A new last system of C, or null (logged) when the array cannot grow.
System* appendSystem(CindralFrameData* C, const char* name) {
    const int n = C->getNumParticleSystems();
    if (!C->setNumParticleSystems(n + 1)) {
        logPrintf("[ERROR] Out of memory blending particle system %s\n", name);
        return nullptr;
    }
    return C->getParticleSystem(n);
}

// Calls blendPair(a, b, c) for every system of A that B has by name, c being
// a new system of C prepared for the pair.
template<class F>
void forEachPair(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, F blendPair) {
    for (int i = 0; i < A->getNumParticleSystems(); ++i) {
        System* a = A->getParticleSystem(i);
        const int j = B->getParticleSystemIndex(a->getName());
        if (j < 0) continue;
        System* b = B->getParticleSystem(j);
        // C's systems move when the array grows: c is valid until the next
        // append.
        System* c = appendSystem(C, a->getName());
        if (!c) continue;
        if (prepareBlendedSystem(a, b, c, C, kIdType, kLoadBlendNoIds, out)) blendPair(*a, *b, *c);
    }
}

bool startBlend(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C) {
    if (!out) return false;
    out->code = kLoadOk;
    out->message = "";
    return A && B && C && C != A && C != B;
}

// A new particle count, or -1 (logged) when it does not fit the record.
int32_t checkedCount(long long n, const System& s) {
    if (n > INT_MAX) {
        logPrintf("[ERROR] Too many particles blending particle system %s\n", s.name.c_str());
        return -1;
    }
    return int32_t(n);
}

// ---------------------------------------------------------------------------
// By ID

struct Match {
    int32_t a;  // index in A's system, -1 when only in B
    int32_t b;  // index in B's system, -1 when only in A
    long long id;
};

struct ByIdContext {
    CindralFrameData* A;
    CindralFrameData* B;
    float w;
    int offA[3];
    int offB[3];
};

// The particles of a system in ascending ID order: index k of the walk is
// particle at(k).
struct IdWalk {
    const char* ids = nullptr;
    const int32_t* order = nullptr;
    long long count = 0;

    bool init(System& s) {
        count = s.particleCount;
        if (!s.buildIdOrder()) return false;
        ids = channelBytes(s, kIdType, count);
        if (!ids) return false;
        order = s.IDORD.count > 0 ? s.IDORD.data : nullptr;
        return !order || s.IDORD.count == count;
    }
    int32_t at(long long k) const { return order ? order[k] : int32_t(k); }
    long long idOf(long long k) const { return idAt(ids, at(k)); }
};

// Pairs the particles of a and b by ID. The walk runs on indices: an ID at
// the top of the range is an ID like any other.
bool matchParticles(const IdWalk& a, const IdWalk& b, bool keepOneSided, float w,
                    CDLUtils::CdlArray<Match, long long>& matches) {
    long long room = a.count + b.count;
    if (!matches.reserve(room, true)) return false;
    const float keepA = w, keepB = 1.0f - w;
    long long i = 0, j = 0;
    while (i < a.count || j < b.count) {
        const bool haveA = i < a.count, haveB = j < b.count;
        const long long idA = haveA ? a.idOf(i) : 0;
        const long long idB = haveB ? b.idOf(j) : 0;
        Match m;
        if (haveA && haveB && idA == idB) {
            m = {a.at(i++), b.at(j++), idA};
        } else if (haveA && (!haveB || idA < idB)) {
            ++i;
            if (!keepOneSided || idDither(idA) < keepA) continue;
            m = {a.at(i - 1), -1, idA};
        } else {
            ++j;
            if (!keepOneSided || idDither(idB) < keepB) continue;
            m = {-1, b.at(j - 1), idB};
        }
        matches.data[matches.count++] = m;
    }
    return true;
}

void blendPairById(System& a, System& b, System& c, const ByIdContext& ctx) {
    if (a.particleCount <= 0 || b.particleCount <= 0) return;
    IdWalk walkA, walkB;
    if (!walkA.init(a) || !walkB.init(b)) {
        logPrintf("[ERROR] Could not order the particle IDs of system %s for blending\n", a.name.c_str());
        return;
    }
    const long long nA = walkA.count, nB = walkB.count;
    const float* velA = channelFloats(a, kVelocityType, nA);
    const float* velB = channelFloats(b, kVelocityType, nB);
    const bool v = velA && velB;
    const float w = ctx.w;

    CDLUtils::CdlArray<Match, long long> matches;
    if (!matchParticles(walkA, walkB, v, w, matches)) {
        logPrintf("[ERROR] Out of memory blending particle system %s\n", a.name.c_str());
        return;
    }
    const int32_t count = checkedCount(matches.count, a);
    if (count < 0) return;
    c.particleCount = count;
    c.systemValue = a.systemValue;
    c.channelMask = 0;
    if (count == 0) return;
    if (char* ids = reinterpret_cast<char*>(newChannel(c, kIdType)))
        for (int32_t r = 0; r < count; ++r) std::memcpy(ids + (long long)r * 8, &matches.data[r].id, 8);

    // One-sided positions are moved along their velocity to the other
    // frame's time; the later frame by settingsValueB.
    const int32_t orderA = ctx.A->settingsBlock.settingsValueB, orderB = ctx.B->settingsBlock.settingsValueB;
    const float stepSign = orderA > orderB ? -1.0f : 1.0f;
    const double span = std::fabs(ctx.B->settingsBlock.frameTime - ctx.A->settingsBlock.frameTime);
    const float* ageA = channelFloats(a, kAgeType, nA);
    const float* ageB = channelFloats(b, kAgeType, nB);

    for (int type = 0; type < kTypes; ++type) {
        const int k = wordsOf(type);
        if (type == kIdType || k == 0) continue;
        const float* va = channelFloats(a, type, nA);
        const float* vb = channelFloats(b, type, nB);
        if (!va || !vb) continue;
        float* dst = newChannel(c, type);
        if (!dst) continue;
        for (int32_t r = 0; r < count; ++r) {
            const Match& m = matches.data[r];
            float* d = dst + (long long)r * k;
            if (type != kPositionType || (m.a >= 0 && m.b >= 0)) {
                for (int q = 0; q < k; ++q) {
                    float x = m.a >= 0 ? va[(long long)m.a * k + q] : vb[(long long)m.b * k + q];
                    float y = m.b >= 0 ? vb[(long long)m.b * k + q] : x;
                    if (type == kPositionType) {
                        x -= float(ctx.offA[q]);
                        y -= float(ctx.offB[q]);
                    }
                    d[q] = (1.0f - w) * x + w * y;
                }
                continue;
            }
            // A position of one frame only.
            const bool inA = m.a >= 0;
            const long long i = inA ? m.a : m.b;
            const float* p = (inA ? va : vb) + i * 3;
            const float* vel = (inA ? velA : velB) + i * 3;
            const int* off = inA ? ctx.offA : ctx.offB;
            const float s = inA ? stepSign : -stepSign;
            const bool later = inA ? orderA >= orderB : orderA < orderB;
            float t = ctx.A->secondsPerFrame;
            bool move = true;
            if (later) {
                const float* ages = inA ? ageA : ageB;
                if (!ages) {
                    move = false;
                } else {
                    const float age = ages[i];
                    if (span - double(age) > span * double(w))
                        move = false;
                    else
                        t = age;
                }
            }
            for (int q = 0; q < 3; ++q) {
                const float e = p[q] - float(off[q]);
                const float other = move ? e + s * t * vel[q] : e;
                const float x = inA ? e : other;
                const float y = inA ? other : e;
                d[q] = (1.0f - w) * x + w * y;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Dissolve

// N and u of the inverse of a frame transform (cells to object space:
// p.N + u); false when the axis matrix cannot be inverted.
bool invertTransform(const float m[12], double n[9], double u[3]) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
    const double det = a * c00 + b * c01 + c * c02;
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    const double r = 1.0 / det;
    n[0] = c00 * r;
    n[1] = (c * h - b * i) * r;
    n[2] = (b * f - c * e) * r;
    n[3] = c01 * r;
    n[4] = (a * i - c * g) * r;
    n[5] = (c * d - a * f) * r;
    n[6] = c02 * r;
    n[7] = (b * g - a * h) * r;
    n[8] = (a * e - b * d) * r;
    for (int j = 0; j < 3; ++j) u[j] = -(m[9] * n[j] + m[10] * n[3 + j] + m[11] * n[6 + j]);
    return true;
}

// Takes positions of a frame with transform from into the cells of a frame
// with transform to.
void mapPositions(float* p, long long count, const float from[12], const float to[12]) {
    double n[9], u[3];
    if (!invertTransform(from, n, u)) return;
    for (long long i = 0; i < count; ++i) {
        float* q = p + i * 3;
        double o[3];
        for (int j = 0; j < 3; ++j) o[j] = q[0] * n[j] + q[1] * n[3 + j] + q[2] * n[6 + j] + u[j];
        for (int j = 0; j < 3; ++j) q[j] = float(o[0] * to[j] + o[1] * to[3 + j] + o[2] * to[6 + j] + to[9 + j]);
    }
}

bool sameTransform(const float a[12], const float b[12]) {
    for (int i = 0; i < 12; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Indices of the particles of s whose dither passes keep(dither).
template<class K>
bool keptParticles(System& s, K keep, CDLUtils::CdlArray<int32_t, long long>& kept) {
    const long long n = s.particleCount;
    const char* ids = channelBytes(s, kIdType, n);
    if (!ids) return true;
    long long room = n;
    if (!kept.reserve(room, true)) return false;
    for (long long i = 0; i < n; ++i)
        if (keep(idDither(idAt(ids, i)))) kept.data[kept.count++] = int32_t(i);
    return true;
}

void blendPairDissolve(System& a, System& b, System& c, CindralFrameData* A, CindralFrameData* B,
                       CindralFrameData* C, float w) {
    CDLUtils::CdlArray<int32_t, long long> keptA, keptB;
    if (!keptParticles(a, [w](float d) { return d > w; }, keptA) ||
        !keptParticles(b, [w](float d) { return d <= w; }, keptB)) {
        logPrintf("[ERROR] Out of memory blending particle system %s\n", a.name.c_str());
        return;
    }
    const int32_t count = checkedCount(keptA.count + keptB.count, a);
    if (count < 0) return;
    c.particleCount = count;
    c.systemValue = a.systemValue;
    c.channelMask = 0;
    if (count == 0) return;
    const bool mapped = !sameTransform(A->transform, B->transform);
    // Channel 17 is not carried.
    for (int type = 0; type < kTypes - 1; ++type) {
        const int bytes = wordsOf(type) * 4;
        if (bytes == 0) continue;
        const char* va = channelBytes(a, type, a.particleCount);
        const char* vb = channelBytes(b, type, b.particleCount);
        if (!va || !vb) continue;
        char* dst = reinterpret_cast<char*>(newChannel(c, type));
        if (!dst) continue;
        char* at = dst;
        for (long long i = 0; i < keptA.count; ++i, at += bytes)
            std::memcpy(at, va + (long long)keptA.data[i] * bytes, size_t(bytes));
        for (long long i = 0; i < keptB.count; ++i, at += bytes)
            std::memcpy(at, vb + (long long)keptB.data[i] * bytes, size_t(bytes));
        if (type == kPositionType && mapped) {
            float* p = reinterpret_cast<float*>(dst);
            mapPositions(p, keptA.count, A->transform, C->transform);
            mapPositions(p + keptA.count * 3, keptB.count, B->transform, C->transform);
        }
    }
}

}  // namespace

float idDither(long long id) {
    const uint32_t x = uint32_t(static_cast<unsigned long long>(id));
    const uint32_t a = ((x >> 16) ^ x) >> 7;
    const uint32_t b = ((x << 3) ^ x) << 10;
    const uint32_t y = a ^ b ^ x;
    const uint32_t z = y * 1103515245u - 865315532u;
    const float r = float(double(z) * (1.0 / 4294967296.0));
    // The nearest float of the largest values is 1 itself.
    return r < 1.0f ? r : kBelowOne;
}

bool prepareBlendedSystem(CindralFramePartSys* a, CindralFramePartSys* b, CindralFramePartSys* c,
                          CindralFrameData* C, int channel, int code, CacheLoadResult* out) {
    (void)C;
    c->name = a->name;
    c->particleCount = 0;
    c->channelMask = 0;
    const long long countA = a->particleCount > 0 ? a->particleCount : 0;
    const long long countB = b->particleCount > 0 ? b->particleCount : 0;
    if ((countA > 0 && a->channelMask == 0) || (countB > 0 && b->channelMask == 0)) {
        c->particleCount = int32_t((countA + countB) / 2);
        return false;
    }
    if ((countA == 0 || a->hasChannel(channel)) && (countB == 0 || b->hasChannel(channel))) return true;
    if (out) {
        out->code = code;
        if (!out->message.isEmpty()) out->message += ", ";
        out->message += a->name;
    }
    return false;
}

void blendParticlesById(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, float w,
                        const int offA[3], const int offB[3]) {
    if (!startBlend(out, A, B, C)) return;
    ByIdContext ctx{A, B, w, {0, 0, 0}, {0, 0, 0}};
    for (int k = 0; k < 3; ++k) {
        ctx.offA[k] = offA ? offA[k] : 0;
        ctx.offB[k] = offB ? offB[k] : 0;
    }
    forEachPair(out, A, B, C, [&](System& a, System& b, System& c) { blendPairById(a, b, c, ctx); });
}

void blendParticlesDissolve(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C,
                            float w) {
    if (!startBlend(out, A, B, C)) return;
    forEachPair(out, A, B, C, [&](System& a, System& b, System& c) { blendPairDissolve(a, b, c, A, B, C, w); });
}
