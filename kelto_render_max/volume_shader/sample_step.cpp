// The sample steps of a segment: traceSegment walks a segment to its next
// sample that matters (transparency-map skips, negligible steps, border
// fade, fire opacity, probabilistic termination) and shades it;
// traceSegmentSimple marches fixed steps until the ray scatters once.
#include "kelto_render_max/cache/grid_samplers.h"
#include "kelto_render_max/volume_shader/fast_math.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/shadow_run_plain.h"
#include "kelto_render_max/volume_shader/smoke_opacity.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <cmath>
#include <type_traits>

#if defined(__SSE__)
#include <emmintrin.h>
#endif

using KUtils::Color;
using KUtils::Vector;
using volume_math::maxNum;
using volume_math::maxNum3;
using volume_math::minNum;

namespace {

// Render flags that bring texture maps into a sample.
const uint32_t kTextureFlags = VolumeShader::kFlagEmissionTexture | VolumeShader::kFlagFireOpacityTexture |
                               VolumeShader::kFlagDiffuseTexture | VolumeShader::kFlagOpacityTexture |
                               VolumeShader::kFlagSurfaceTexture | VolumeShader::kFlagModEmission |
                               VolumeShader::kFlagModFireOpacity | VolumeShader::kFlagModDiffuse |
                               VolumeShader::kFlagModOpacity;

inline bool finite3(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

inline void setOpacity(VolumeSegment& s, const Color& c) {
    s.opacity[0] = c.r;
    s.opacity[1] = c.g;
    s.opacity[2] = c.b;
    s.opacity[3] = c.b;
}

inline void setColour(VolumeSegment& s, const Color& c) {
    s.colour[0] = c.r;
    s.colour[1] = c.g;
    s.colour[2] = c.b;
    s.colour[3] = c.b;
}

// Each opacity into [0, 1], NaN as 0: o > 1 ? 1 : o > 0 ? o : 0.
inline void clampOpacity(float op[4]) {
#if defined(__SSE__)
    // maxps gives its second operand where the first is not above it (NaN
    // too), minps its second where the first is not below it.
    const __m128 m = _mm_max_ps(_mm_loadu_ps(op), _mm_setzero_ps());
    _mm_storeu_ps(op, _mm_min_ps(_mm_set1_ps(1.0f), m));
#else
    for (int i = 0; i < 4; ++i) op[i] = op[i] > 1.0f ? 1.0f : op[i] > 0.0f ? op[i] : 0.0f;
#endif
}

inline void clearSample(VolumeSegment& s, bool colourToo) {
    for (int i = 0; i < 4; ++i) s.opacity[i] = 0.0f;
    if (colourToo)
        for (int i = 0; i < 4; ++i) s.colour[i] = 0.0f;
}

// opacity := 1 - (1 - opacity)^f per channel; a fully opaque channel stays
// so, the result is at least 0.
void fadeOpacity(float op[4], float f) {
    float t[4], l[4], e[4];
    for (int i = 0; i < 4; ++i) t[i] = maxNum(0.0f, 1.0f - op[i]);
    volume_math::simdLog(t, l);
    for (int i = 0; i < 4; ++i) l[i] *= f;
    volume_math::simdExp(l, e);
    for (int i = 0; i < 4; ++i)
        if (t[i] > 0.0f) op[i] = maxNum(0.0f, 1.0f - e[i]);
}

// Whether the cell of a grid point is marked empty in the transparency map,
// set up once per step call. The cell is floor(q + 0.5) per axis with the
// triquadratic sampler, else the integer part of q (towards zero); a cell
// outside the grid is never empty. Both are taken from the coordinate by
// truncation once it is known to lie inside: x >= 0 for floor(x), and
// q > -1 (q >= the float above -1) for the integer part.
struct EmptyCellTest {
    const CDLUtils::CdlLockedBitArray* map = nullptr;  // null: nothing is skipped
    float offset = 0.0f;
    float lower = 0.0f;
    float upper[3] = {0.0f, 0.0f, 0.0f};
    long long nx = 0, nxny = 0;

    explicit EmptyCellTest(const VolumeShader& v) {
        if (v.transpMap.bitCount <= 0) return;
        map = &v.transpMap;
        const bool rounded = v.settings.sampler == 2;
        offset = rounded ? 0.5f : 0.0f;
        lower = rounded ? 0.0f : -0.99999994f;
        for (int a = 0; a < 3; ++a) upper[a] = float(v.gridSize[a]);
        nx = v.gridSize[0];
        nxny = nx * v.gridSize[1];
    }

    bool operator()(const Vector& q) const {
        if (!map) return false;
        const float x = q.x + offset, y = q.y + offset, z = q.z + offset;
        if (!(x >= lower && x < upper[0] && y >= lower && y < upper[1] && z >= lower && z < upper[2]))
            return false;
        return map->test((long long)x + nx * (long long)y + nxny * (long long)z);
    }
};

// The remapped slots 0 to 3 of a sample.
inline void remapSample(const VolumeShader& v, VolumeShader::Sample& out, uint32_t mask) {
    if (mask & VolumeShader::kSampleNoRemap) return;
    for (int i = 0; i < VolumeShader::kRemaps; ++i)
        if (mask & (1u << i)) out.values[i] = out.values[i] * v.remaps[i].scale + v.remaps[i].offset;
}

// The inline sample of dense float slots read trilinearly without
// weighting or wrapping, taken once per step call from the volume's
// prepared roads: the same values as
// sampleInline, bit for bit (inner points and clamped border points).
struct DenseInlineRoad {
    bool ready = false;
    // The remaps of the mask's slots 0 to 3 (remapSample), taken once.
    int remapped = 0;
    int remapSlot[VolumeShader::kRemaps];
    VolumeShader::ChannelRemap remap[VolumeShader::kRemaps];
    // The slots when no prepared entry of the volume holds them.
    DenseTrilinearSlots own;
    // The volume's prepared slots (or own; empty when not ready).
    const DenseTrilinearSlots& slots;

    DenseInlineRoad(const VolumeShader& v, uint32_t mask, int order) : slots(find(v, mask, order, own, ready)) {
        if (ready && !(mask & VolumeShader::kSampleNoRemap))
            for (int i = 0; i < VolumeShader::kRemaps; ++i)
                if (mask & (1u << i)) {
                    remapSlot[remapped] = i;
                    remap[remapped++] = v.remaps[i];
                }
    }
    DenseInlineRoad(const DenseInlineRoad&) = delete;
    DenseInlineRoad& operator=(const DenseInlineRoad&) = delete;

    // The sample of an inside point q from its cell weights. whole: every
    // member of out as sampleInline sets it; otherwise only the slots read.
    __attribute__((always_inline)) void fill(const TrilinearWeights& w, const Vector& q, VolumeShader::Sample& out,
                                             bool whole) const {
        if (whole) clear(q, out);
        slots.sum(w, out.values);
        applyRemaps(out);
    }

    // False when the point needs the general road (the road is not ready).
    __attribute__((always_inline)) bool sample(const Vector& q, const Vector& ahead,
                                               VolumeShader::Sample& out) const {
        if (!ready) return false;
        if (!slots.inside(q.x, q.y, q.z)) {
            // Near the border: the clamped trilinear values of sampleInline.
            clear(q, out);
            slots.sumClamped(q.x, q.y, q.z, out.values);
            applyRemaps(out);
            return true;
        }
        slots.prefetchAhead(ahead.x, ahead.y, ahead.z);
        TrilinearWeights w;
        innerTrilinearWeights(q.x, q.y, q.z, slots.nx, slots.nxny, w);
        fill(w, q, out, true);
        return true;
    }

private:
    static const DenseTrilinearSlots& find(const VolumeShader& v, uint32_t mask, int order, DenseTrilinearSlots& own,
                                           bool& ready) {
        const uint32_t selected = mask & 0xFF;
        if (!(mask & VolumeShader::kSampleAnyChannel) || !selected) return own;
        if ((mask & VolumeShader::kSampleColorSlots) || ((mask >> VolumeShader::kSampleWrapShift) & 7)) return own;
        // The clamped order of samplerOrder.
        const int o = order == -1 ? v.settings.sampler : order;
        if (o != 1) return own;
        // Slots up to the highest one selected.
        if (32 - __builtin_clz(selected) > VolumeShader::kSampleValues) return own;
        const DenseTrilinearSlots* road = v.denseTrilinearRoad(selected, own);
        ready = road != nullptr;
        return road ? *road : own;
    }
    __attribute__((always_inline)) static void clear(const Vector& q, VolumeShader::Sample& out) {
        for (float& x : out.values) x = 0.0f;
        out.gridPosition = q;
        out.texCoords = Vector(0, 0, 0);
    }
    __attribute__((always_inline)) void applyRemaps(VolumeShader::Sample& out) const {
        for (int k = 0; k < remapped; ++k) {
            float& x = out.values[remapSlot[k]];
            x = x * remap[k].scale + remap[k].offset;
        }
    }
};

}  // namespace

inline bool VolumeShader::samplesInline() const {
    // The type_info objects are compared by address: a class whose type
    // information is not merged is only marched the slower way.
    return &typeid(*this) == inlineSamplingType && (renderFlags & kFlagDataPresent) &&
           !(renderFlags & (kTextureFlags | kFlagDisplaced)) && !settings.moving;
}

inline void VolumeShader::sampleInline(const Vector& p, const Vector& ahead, Sample& out, uint32_t mask,
                                       int order) const {
    for (float& v : out.values) v = 0.0f;
    out.gridPosition = p;
    out.texCoords = Vector(0, 0, 0);
    if (mask == 0) return;
    const uint32_t slots = mask & 0xFF;
    if ((mask & kSampleAnyChannel) && slots) {
        // The slots up to the highest one asked for: the first valid one
        // among them sets the resolution, as it does for all eight.
        int count = 1;
        while (slots >> count) ++count;
        float values[8] = {};
        const float position[3] = {p.x, p.y, p.z};
        const float next[3] = {ahead.x, ahead.y, ahead.z};
        const int entry = samplerOrder(order) * 8 + int((mask >> kSampleWrapShift) & 7);
        const uint32_t plain = slots & ~uint32_t(kSampleColorSlots), weighted = mask & kSampleColorSlots;
        // Unwrapped trilinear samples ask for the cells ahead on the ray as
        // they sample; triquadratic ones ask for the central cells ahead.
        if (entry == 8) {
            sampleTrilinearAhead(channels, position, next, values, count, plain, weighted, kSlotOpacity);
        } else {
            if (entry == 16) prefetchTrilinear(channels, next, count, slots);
            gridSamplerTable[entry](channels, position, values, count, plain, weighted, kSlotOpacity);
        }
        for (int i = 0; i < kSampleValues; ++i) out.values[i] = values[i];
    }
    remapSample(*this, out, mask);
}

inline float VolumeShader::opacityInline(const Sample& s, float step) const {
    return volume_math::smokeOpacity(opacityCurve, settings.smokeLogTransmittance, s.values[kSlotOpacity], step);
}

bool VolumeShader::getBorderFade(const Vector& q, float time, float& factor) const {
    factor = 1.0f;
    if (!(settings.borderFade > 0.0f)) return false;
    float scale = 1.0f;
    if (!(renderFlags & kFlagIdentityTransforms))
        scale = settings.moving ? (1.0f - time) * meanScale[0] + time * meanScale[1] : meanScale[0];
    const float m = settings.borderFade * scale;
    if (!(m > 0.0f)) return false;
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) {
        factor = 0.0f;
        return true;
    }
    float d = m;
    for (int a = 0; a < 3; ++a) {
        const float lo = q[a];
        const float hi = float(gridSize[a] - 1) - q[a];
        if (!(lo >= d)) d = lo;
        if (!(hi >= d)) d = hi;
    }
    if (!(d > 0.0f)) d = 0.0f;  // NaN as well: on the border
    if (d < m) {
        factor = d / m;
        return true;
    }
    return false;
}

bool VolumeShader::traceSegment(VolumeSegment& s, Illuminator* il, float time, bool first, Color* diffuseOut) {
    return traceSteps<false>(s, il, time, first, diffuseOut, nullptr);
}

bool VolumeShader::traceShadowRun(VolumeSegment& s, Illuminator* il, float time, bool first, ShadowRun& run) {
    if (s.state & VolumeSegment::kLit) return false;
    return traceSteps<true>(s, il, time, first, nullptr, &run);
}

// kRun: an unlit segment is marched as repeated traceSegment calls would
// march it (see ShadowRun), each call's set-up taken once.
template <bool kRun>
bool VolumeShader::traceSteps(VolumeSegment& s, Illuminator* il, float time, bool first, Color* diffuseOut,
                              ShadowRun* run) {
    const bool lit = !kRun && (s.state & VolumeSegment::kLit) != 0;
    const bool stochastic = (s.state & VolumeSegment::kStochastic) != 0;
    const uint32_t flags = renderFlags;
    const uint32_t ray = il->rayFlags;
    const Vector d = s.direction;

    // Step in cells along the ray (renderStep cells along the dominant
    // axis), in world distance, and the length used for opacity.
    const float dl = volume_math::length(d);
    const float m = maxNum(std::fabs(d.x), maxNum(std::fabs(d.y), std::fabs(d.z)));
    const float B = (lit ? settings.renderStep : settings.shadowStep) / m * dl;
    const float delta = B * (1.0f / dl);
    const float fullLen = B * s.axisSpeed;

    bool p = false;
    if (flags & kFlagProbabilisticPrimary)
        p = lit || !(flags & kFlagLightCache);
    else if (flags & kFlagProbabilisticBounces)
        p = (ray & (Illuminator::kRayCamera | Illuminator::kRayProbabilistic)) != 0;

    const bool jitter = (flags & kFlagJitter) != 0;
    if (first) {
        if (jitter) il->jitter = il->nextRandom();
        if (p) {
            s.randomThreshold = il->nextRandom();
            for (float& r : s.remaining) r = 1.0f;
        }
    }

    const bool emission = (flags & kFlagEmission) != 0;
    const bool mode0 = emission && settings.fireOpacityMode == 0;
    const bool mode1 = emission && settings.fireOpacityMode == 1;
    const bool mode2 = emission && settings.fireOpacityMode == 2;
    const bool fireSource = fireOpacityCurve || (flags & kFlagFireOpacityTexture);

    uint32_t mask = stochastic ? ((mode1 || mode2) ? 1u : 0u) : lit ? settings.channelMask : 0u;
    if (!(flags & kFlagOpacityTexture) && ((flags & kFlagDiffuse) || mode0)) mask |= 1u << kSlotOpacity;
    if ((flags & kFlagDiffuse) && diffuseOut) mask |= settings.channelMask | (1u << kSlotDiffuse);

    int order = settings.sampler;
    if ((ray & Illuminator::kRayCamera) ||
        ((ray & Illuminator::kRayProbabilistic) && (ray & Illuminator::kRayShadow)))
        order = 0;
    else if ((ray & Illuminator::kRayShadow) && order > 1)
        order = 1;

    // Settings read per sample, held here: the segment's stores cannot change them.
    const float shadowScale = settings.shadowOpacityScale, skip = settings.skipThreshold;
    const float borderFade = settings.borderFade;

    const bool inlineSampling = samplesInline();
    const DenseInlineRoad dense(*this, inlineSampling ? mask : 0u, order);
    const EmptyCellTest cellIsEmpty(*this);
    // Where the map's cells are the dense grid's cells (the integer part of
    // the point), an inside point's cell index is its trilinear base cell.
    const bool fused = dense.ready && cellIsEmpty.offset == 0.0f && dense.slots.n[0] == gridSize[0] &&
                       dense.slots.n[1] == gridSize[1] && dense.slots.n[2] == gridSize[2];
    // How far ahead on the ray the samplers ask for cells: about two cells,
    // at least one step.
    const float aheadT = delta * maxNum(1.0f, 2.0f / B);

    // A degenerate direction or non-finite bounds give no usable step.
    const bool usable = delta > 0.0f && std::isfinite(delta) && std::isfinite(fullLen) && finite3(d) &&
                        finite3(s.origin) && std::isfinite(s.position) && std::isfinite(s.exit);

    // A run keeps its counts in locals and hands them back at the end.
    float T[3] = {1.0f, 1.0f, 1.0f}, through[3] = {1.0f, 1.0f, 1.0f};
    int runSteps = 0, runCalls = 0, runSamples = 0, sampleIndexAdded = 0;
    if (kRun)
        for (int i = 0; i < 3; ++i) {
            T[i] = run->transmittance[i];
            through[i] = run->through[i];
        }
    const float stop = kRun ? run->stop : 0.0f;
    if (kRun) sampleIndexAdded = 1;
    // A run's next call: true when the call just ended would have been the
    // last one (the segment ended or the step limit is reached).
    auto nextCall = [&]() {
        ++runSteps;
        if (s.state & VolumeSegment::kEnded) return true;
        if (++runCalls >= ShadowRun::kCallLimit) return true;
        ++sampleIndexAdded;
        return false;
    };

    // What the run's caller does with each sample: one that counts lets
    // max(0, 1 - opacity) of the light through. True: the light is stopped
    // (the call ends the run).
    auto countSample = [&](const VolumeSegment& seg) __attribute__((always_inline)) {
        if (!(seg.opacity[0] + seg.opacity[1] + seg.opacity[2] >= 1e-6f)) return false;
        for (int i = 0; i < 3; ++i) {
            const float k = maxNum(0.0f, 1.0f - seg.opacity[i]);
            T[i] *= k;
            through[i] *= k;
        }
        ++runSamples;
        if (!(maxNum(T[0], maxNum(T[1], T[2])) < stop)) return false;
        ++runSteps;
        return true;
    };

    // The plain run: one dense opacity slot with at most its own remap, the
    // empty-cell map on the grid's cells, and none of the probabilistic
    // mode, border fade, fire-opacity mode 1 and render mode 2. Its steps
    // inside the grid are taken four at a time (PlainShadowMarch).
    const bool plain = kRun && fused && inlineSampling && dense.slots.slots == 1 &&
                       dense.slots.slot[0] == kSlotOpacity && dense.remapped <= 1 &&
                       (dense.remapped == 0 || dense.remapSlot[0] == kSlotOpacity) && !p && !(borderFade > 0.0f) &&
                       !mode1 && !(flags & kFlagSingleStep);
    // The plain run's last opacity that set the reciprocal (taken at the end).
    float lastOpacity = 0.0f;
    bool reciprocal = false;
    PlainShadowMarch plainMarch;
    if (plain) {
        const DenseTrilinearSlots& slots = dense.slots;
        PlainShadowMarch& m = plainMarch;
        m.slots = &slots;
        m.data = slots.data[0];
        m.nx = slots.nx;
        m.nxny = slots.nxny;
        m.cells = slots.nxny * slots.n[2];
        if (cellIsEmpty.map) {
            m.mapWords = cellIsEmpty.map->words.data;
            m.mapBits = cellIsEmpty.map->bitCount;
        }
        m.origin = s.origin;
        m.direction = d;
        m.delta = delta;
        m.jitter = jitter;
        m.jitterShift = jitter ? delta * il->jitter : 0.0f;
        m.curve = opacityCurve;
        m.logTransmittance = settings.smokeLogTransmittance;
        m.remap = dense.remapped == 1;
        if (m.remap) {
            m.remapScale = dense.remap[0].scale;
            m.remapOffset = dense.remap[0].offset;
        }
        m.fullLen = fullLen;
        m.skipLen = fullLen * skip;
        m.shadowScale = shadowScale;
        m.stop = stop;
        m.callLimit = ShadowRun::kCallLimit;
    }
    const PlainShadowMarch::Run plainRun{T, through, runSteps, runCalls, runSamples, sampleIndexAdded,
                                         lastOpacity, reciprocal};

    // After an empty cell of the fused road: the steps on that follow in
    // empty cells only move the position on, taken here with the segment's
    // values held. The first step that is not one of them is left to the
    // loop, which takes it again in full.
    auto skipEmpty = [&](VolumeSegment& seg) __attribute__((always_inline)) {
        const CDLUtils::CdlLockedBitArray* const emptyMap = cellIsEmpty.map;
        const DenseTrilinearSlots& cells = dense.slots;
        const Vector o = seg.origin;
        const float exit = seg.exit;
        const float shift = jitter ? delta * il->jitter : 0.0f;
        float prev = seg.position;
        for (;;) {
            const float tn = prev + delta;
            if (tn > exit || !(tn > prev)) break;
            float tj = tn;
            if (jitter) {
                tj -= shift;
                if (tj > exit) break;
            }
            const Vector q = o + d * tj;
            if (!cells.inside(q.x, q.y, q.z)) break;
            const long long cell = (long long)int(q.x) + cells.nx * int(q.y) + cells.nxny * int(q.z);
            if (!emptyMap->test(cell)) break;
            prev = tn;
        }
        seg.position = prev;
    };

    auto steps = [&](auto plainTag) __attribute__((always_inline)) -> bool {
        constexpr bool kPlain = decltype(plainTag)::value;
        const bool singleStep = !kPlain && (flags & kFlagSingleStep);
        const bool probabilistic = !kPlain && p;
        const bool fireMode1 = !kPlain && mode1;
        const bool faded = !kPlain && borderFade > 0.0f;
        bool firstPass = true;
        while (usable) {
            if (!firstPass && singleStep) {
                clearSample(s, true);
                if (!kRun || nextCall()) return true;
            }
            firstPass = false;
            if (kPlain && plainMarch.march(s, time, plainRun)) return true;
            const float before = s.position;
            float t = before + delta;
            s.position = t;
            // No progress (a position too large for the step) counts as the end.
            float len = fullLen;
            if (t > s.exit || !(t > before)) {
                if (s.state & VolumeSegment::kEnded) break;
                s.state |= VolumeSegment::kEnded;
                t = s.position = s.exit;
                // The last sample stands for the rest of the segment only.
                const float rest = (s.exit - before) / delta;
                len = fullLen * (rest > 0.0f ? (rest < 1.0f ? rest : 1.0f) : 0.0f);
            }
            if (jitter) {
                t -= delta * il->jitter;
                if (t > s.exit) break;
            }
            const Vector q = s.origin + d * t;
            // An inside point is finite.
            const bool denseInside = fused && dense.slots.inside(q.x, q.y, q.z);
            if (!denseInside && !finite3(q)) break;

            Sample sample;
            float peak;  // the largest of the first three opacities
            if (denseInside) {
                TrilinearWeights w;
                innerTrilinearWeights(q.x, q.y, q.z, dense.slots.nx, dense.slots.nxny, w);
                if (cellIsEmpty.map && cellIsEmpty.map->test(w.base)) {
                    if (!kPlain && !singleStep) skipEmpty(s);
                    continue;
                }
                const Vector ahead = q + d * aheadT;
                dense.slots.prefetchAhead(ahead.x, ahead.y, ahead.z);
                // A run reads the opacity slot alone.
                dense.fill(w, q, sample, !kRun);
                float b = opacityInline(sample, len);
                if (!lit) b *= shadowScale;
                for (float& o : s.opacity) o = b;
                peak = b;
            } else if (cellIsEmpty(q)) {
                continue;
            } else if (kPlain) {
                // The opacity slot's value near the border, as the sampler clamps it.
                const float b = plainMarch.borderOpacity(q, len);
                for (float& o : s.opacity) o = b;
                peak = b;
            } else if (inlineSampling) {
                const Vector ahead = q + d * aheadT;
                if (!dense.sample(q, ahead, sample)) sampleInline(q, ahead, sample, mask, order);
                // One opacity for every channel: it is also the largest.
                float b = opacityInline(sample, len);
                if (!lit) b *= shadowScale;
                for (float& o : s.opacity) o = b;
                peak = b;
            } else {
                sampleChannels(q, sample, mask, nullptr, time, order);
                Color oc;
                getOpacity(oc, sample, len);
                setOpacity(s, oc);
                if (!lit)
                    for (float& o : s.opacity) o *= shadowScale;
                peak = maxNum3(s.opacity);
            }

            bool negligible = false;
            bool fireSet = false;
            if (lit && mode2) {
                Color o;
                if ((p || stochastic) && fireSource && getFireOpacity(sample, len, o)) {
                    setOpacity(s, o);
                    fireSet = true;
                }
            } else if (peak <= len * skip) {
                clearSample(s, lit);
                if (!fireMode1) continue;
                negligible = true;
            }

            float f = 1.0f;
            if (faded) {
                getBorderFade(q, time, f);
                if (!negligible) fadeOpacity(s.opacity, f);
            }
            // Shadow strengths above 1 and negative values stay within [0, 1].
            clampOpacity(s.opacity);
            if (kPlain) {
                lastOpacity = s.opacity[0];
                reciprocal = true;
            } else {
                s.invOpacity = s.opacity[0] > 1e-6f ? 1.0f / s.opacity[0] : 0.0f;
            }

            if (probabilistic) {
                if (fireMode1) {
                    s.opacity[0] += 0.001f;
                    s.invOpacity = 1.0f / s.opacity[0];
                }
                for (int i = 0; i < 3; ++i) s.remaining[i] *= maxNum(0.0f, 1.0f - s.opacity[i]);
                if (s.remaining[0] > s.randomThreshold) {
                    clearSample(s, lit);
                    continue;
                }
                for (float& o : s.opacity) o = 1.0f;
                // The ray stops here: no later step of the segment stops again.
                s.randomThreshold = -1.0f;
            }

            s.samplePosition = q;
            s.sampleStep = len;
            s.sampleTime = time;
            s.fireMark = 0.0f;

            if (!lit) {
                if (negligible) continue;
                if (kRun) {
                    if (countSample(s)) return true;
                    if (nextCall()) return true;
                    firstPass = true;
                    continue;
                }
                if ((flags & kFlagDiffuse) && diffuseOut) getDiffuseColor(*diffuseOut, sample);
                return true;
            }

            if (mode2 && !p && fireSource) {
                Color o;
                if (getFireOpacity(sample, len, o)) {
                    setOpacity(s, o);
                    fireSet = true;
                    if (borderFade > 0.0f) fadeOpacity(s.opacity, f);
                    clampOpacity(s.opacity);
                } else if (maxNum3(s.opacity) <= len * skip) {
                    continue;
                }
            }

            if (mode1) {
                Color c;
                if (!((ray & Illuminator::kRayCamera) && (flags & kFlagFireLights))) {
                    getEmission(c, sample, len);
                    float k = p ? s.invOpacity : 1.0f;
                    if (borderFade > 0.0f) k *= f;
                    c = Color(c.r * k, c.g * k, c.b * k);
                }
                if (negligible && c.r + c.g + c.b <= skip) continue;
                setColour(s, Color(c.r * len, c.g * len, c.b * len));
            }

            s.fireMark = fireSet ? 1.0f : 0.0f;
            if (!stochastic) evalSample(s, il, time, p, f, sample);

            if (!(flags & (kFlagSingleStep | kFlagAtmospheric)) && (s.state & VolumeSegment::kEnded) && jitter)
                s.position = minNum(s.position, s.exit - 0.02f * delta);
            return true;
        }

        // Exhausted.
        s.state |= VolumeSegment::kEnded;
        if (!(flags & kFlagAtmospheric)) clearSample(s, true);
        return false;
    };
    const bool result = plain ? steps(std::true_type()) : steps(std::false_type());
    if (reciprocal) s.invOpacity = lastOpacity > 1e-6f ? 1.0f / lastOpacity : 0.0f;
    if (kRun) {
        for (int i = 0; i < 3; ++i) {
            run->transmittance[i] = T[i];
            run->through[i] = through[i];
        }
        run->steps += runSteps;
        run->calls += runCalls;
        run->samples += runSamples;
        il->sampleIndex += sampleIndexAdded;
    }
    return result;
}

bool VolumeShader::traceSegmentSimple(VolumeSegment& s, Illuminator* il, float time, bool first) {
    const bool shadow = !(s.state & VolumeSegment::kLit);
    const uint32_t flags = renderFlags;
    const uint32_t ray = il->rayFlags;
    const float baseStep = shadow ? settings.shadowStep : settings.renderStep;
    const float invSpeed = 1.0f / volume_math::length(s.direction);
    float c = baseStep;
    if (first) {
        if (flags & kFlagJitter) c *= il->jitter;
        s.randomThreshold = 0.0f;  // the clear mark
    }
    const bool usable = std::isfinite(invSpeed) && invSpeed > 0.0f && baseStep > 0.0f && std::isfinite(baseStep) &&
                        finite3(s.origin) && finite3(s.direction) && std::isfinite(s.position) &&
                        std::isfinite(s.exit);
    if (!usable) {
        clearSample(s, true);
        return false;
    }

    float t = s.position + c * invSpeed;
    s.position = t;
    if (t > s.exit) {
        clearSample(s, true);
        return false;
    }
    if (!first && t < s.randomThreshold) t = s.position = s.randomThreshold;

    uint32_t mask = shadow ? 0u : settings.channelMask;
    if (!(flags & kFlagOpacityTexture)) mask |= 1u << kSlotOpacity;
    float T[4] = {1.0f, 1.0f, 1.0f, 1.0f};

    do {
        Sample sample;
        const Vector q = s.origin + s.direction * t;
        sampleChannels(q, sample, mask, nullptr, time);
        c *= s.axisSpeed;
        if (shadow) c *= settings.shadowOpacityScale;
        Color oc;
        getOpacity(oc, sample, c);
        setOpacity(s, oc);
        if (maxNum3(s.opacity) > settings.skipThreshold * c && settings.borderFade > 0.0f) {
            float f = 1.0f;
            getBorderFade(q, time, f);
            fadeOpacity(s.opacity, f);
        }
        for (int i = 0; i < 4; ++i) T[i] *= minNum(1.0f, maxNum(0.0f, 1.0f - s.opacity[i]));
        const float g = minNum(T[0], minNum(T[1], T[2]));
        if (g >= 1.0f - settings.skipThreshold) s.randomThreshold = maxNum(s.randomThreshold, s.position);

        if (g <= il->jitter) {
            for (float& o : s.opacity) o = 1.0f;
            s.samplePosition = sample.gridPosition;
            s.sampleStep = c;
            s.sampleTime = time;
            if (shadow) return true;
            Color colour;
            getEmission(colour, sample, c);
            il->setVolume(this);
            const uint32_t elements = il->renderElementMask;
            float(*ch)[4] = il->renderChannels;
            if (elements & (1u << 9)) {
                ch[9][0] = colour.r;
                ch[9][1] = colour.g;
                ch[9][2] = colour.b;
                ch[9][3] = colour.b;
            }
            if (elements & (1u << 11)) {
                ch[11][0] = elementColor.r;
                ch[11][1] = elementColor.g;
                ch[11][2] = elementColor.b;
                ch[11][3] = elementColor.b;
            }
            setColour(s, colour);
            if (!(flags & kFlagDiffuse)) return true;
            Color D;
            getDiffuseColor(D, sample);
            if (settings.scatterMode != 0)
                D = Color(D.r * settings.diffuseMultiplier, D.g * settings.diffuseMultiplier,
                          D.b * settings.diffuseMultiplier);
            const float d4[4] = {D.r, D.g, D.b, D.b};
            if (elements & (1u << 8))
                for (int i = 0; i < 4; ++i) ch[8][i] = d4[i];
            if ((ray & Illuminator::kRayLitOnFlag20) && !(visibilityMask & kLitOnRayFlag20)) return true;
            Color add;
            if (!(flags & kFlagLightCache) || (ray & Illuminator::kRayInLightCache)) {
                il->directLight(add, sample.gridPosition, d4, nullptr, nullptr);
                const float l4[4] = {add.r, add.g, add.b, add.b};
                if (elements & 0x1)
                    for (int i = 0; i < 4; ++i) ch[0][i] = l4[i];
                if (elements & 0x4)
                    for (int i = 0; i < 4; ++i)
                        ch[2][i] = std::fabs(d4[i]) * 1e18f > std::fabs(l4[i]) ? l4[i] / d4[i] : 0.0f;
            } else {
                Color K;
                if (lightCache && lightCacheReady) lightCache->getLight(K, this, sample.gridPosition, il);
                const float k4[4] = {K.r, K.g, K.b, K.b};
                if (elements & 0x4)
                    for (int i = 0; i < 4; ++i) ch[2][i] = k4[i];
                if (elements & 0x1)
                    for (int i = 0; i < 4; ++i) ch[0][i] = k4[i] * d4[i];
                add = Color(K.r * D.r, K.g * D.g, K.b * D.b);
            }
            setColour(s, Color(colour.r + add.r, colour.g + add.g, colour.b + add.b));
            return true;
        }

        c = baseStep;
        const float before = s.position;
        t = before + c * invSpeed;
        s.position = t;
        if (!(t > before)) break;  // the step no longer advances
    } while (t < s.exit);

    for (float& o : s.opacity) o = 0.0f;
    return false;
}
