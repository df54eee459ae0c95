// The ray marchers: the deterministic and the stochastic colour marcher walk
// all segments together, nearest sample first; the shadow marcher computes
// the light that passes, optionally through the approximate multiple
// scattering factor.
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/fast_math.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

#include <cmath>
#include <cstring>

using KUtils::Color;

namespace {

typedef VolumeShader::Illuminator Illum;

const int kCycleLimit = 1000000;
const uint32_t kElementBits = 0x7FFF;
const int kChannels = Illum::kRenderChannels;

using volume_math::maxNum;
using volume_math::maxNum3;
using volume_math::minNum;

// Looks at three channels only, as the fourth follows blue in the transmittance. A NaN does not
// count as positive.
inline bool anyPositive(const float v[]) { return v[0] > 0.0f || v[1] > 0.0f || v[2] > 0.0f; }

inline void clearSegmentSample(VolumeSegment& s) {
    for (int i = 0; i < 4; ++i) s.opacity[i] = s.colour[i] = 0.0f;
}

// Weight of a volume's colour on this ray.
inline float secondaryWeight(const Illum* il, const VolumeShader* v) {
    return (il->rayFlags & Illum::kRaySecondary) ? v->settings.secondaryWeight : 1.0f;
}

// Lets the Illuminator attenuate the segment's colour when the volume asks
// for it.
void attenuateColour(Illum* il, VolumeSegment& s) {
    // Volumes without the flag keep their colour. Otherwise only the colour changes, not the
    // opacity, and the fourth lane is set to blue again to stay in step.
    if (!(s.volume->renderFlags & VolumeShader::kFlagAttenuate)) return;
    Color c(s.colour[0], s.colour[1], s.colour[2]);
    il->attenuate(c, s);
    s.colour[0] = c.r;
    s.colour[1] = c.g;
    s.colour[2] = c.b;
    s.colour[3] = c.b;
}

inline void zDepth(Illum* il, uint32_t m, const VolumeSegment& s) {
    // Distance weighted by the green opacity, so that summing it along the ray works like summing
    // a premultiplied colour.
    if (m & (1u << 13))
        il->renderChannels[13][0] = s.volume->settings.volumeZDepth != 0 ? s.opacity[1] * s.position : 0.0f;
}

// The set of started, not ended segments of a colour march.
struct ActiveSet {
    VolumeSegment** items = nullptr;
    int count = 0;

    // Index of the smallest position; ties: the earliest.
    int nearest() const {
        // Needs a set that is not empty: with count 0 it would still return index 0.
        int best = 0;
        for (int i = 1; i < count; ++i)
            if (items[i]->position < items[best]->position) best = i;
        return best;
    }
    // The last item fills the gap, so the order changes and index i then names another segment.
    // Callers must look up the nearest again.
    void remove(int i) { items[i] = items[--count]; }

    // Room for n segments from pointers; false (logged for marcher) when
    // memory is short.
    bool reserve(VolumeRay::PointerPool& pointers, int n, const char* marcher) {
        // The memory belongs to the pool, which must outlive the set. Room for all segments of the
        // ray is enough, since each joins once; activate relies on this and does not check.
        items = n > 0 ? pointers.alloc(uint32_t(n)) : nullptr;
        if (n <= 0 || items) return true;
        CDLUtils::logPrintf("[ERROR] VolumeRay::%s: no memory for %d segments\n", marcher, n);
        return false;
    }
};

// Advances s after its sample was used: ended segments leave the set.
void advance(ActiveSet& set, int i, Illum* il, float time) {
    VolumeSegment& s = *set.items[i];
    // The ended flag is tested before stepping, because the sample that came with it has only now
    // been used.
    if (s.state & VolumeSegment::kEnded) {
        set.remove(i);
        return;
    }
    il->setVolume(s.volume);
    // A step without a result must not leave the previous sample in place, or it would be
    // composited a second time. The segment stays in the set and is visited again at its position.
    if (!s.volume->traceSegment(s, il, time, false, nullptr)) clearSegmentSample(s);
}

// Starts next: joins the set and takes its first step.
void activate(ActiveSet& set, VolumeSegment& s, Illum* il, float time) {
    set.items[set.count++] = &s;
    // Segments of different volumes take turns, so the Illuminator is pointed at the right one
    // before each step.
    il->setVolume(s.volume);
    if (!s.volume->traceSegment(s, il, time, true, nullptr)) {
        clearSegmentSample(s);
        s.scratchIndex = 0;
        s.scratchPad = 0;
        s.scratchValue = 0;
    }
}

inline void setTransmittance(Illum* il, const float T[4]) { std::memcpy(il->transmittance, T, sizeof(float) * 4); }

void initTransmittance(float T[4], const Color& alpha) {
    // Opacity the caller already has in front dims everything behind it: an alpha of 0.3 starts
    // the march at 0.7.
    T[0] = maxNum(0.0f, 1.0f - alpha.r);
    T[1] = maxNum(0.0f, 1.0f - alpha.g);
    T[2] = maxNum(0.0f, 1.0f - alpha.b);
    T[3] = T[2];
}

inline uint32_t elementMask(const Illum* il) {
    uint32_t m = il->renderElementMask;
    // Bit 14 makes the colour marchers divide a value of channel 13 by alpha, so channel 13 has to
    // be accumulated even if it was not asked for itself.
    if (m & (1u << 14)) m |= 1u << 13;
    return m;
}

}  // namespace

Color& VolumeRay::Shade(Color& out, Color& alpha, Illum* il, float time) {
    float T[4];
    initTransmittance(T, alpha);
    setTransmittance(il, T);
    Color C;
    float acc[kChannels][4] = {};
    const uint32_t m = elementMask(il);

    PointerPool pointers;
    ActiveSet set;
    if (!set.reserve(pointers, segmentCount, "Shade")) {
        // Without memory the result is the untouched start colour, and alpha keeps its incoming
        // value.
        out = C;
        return out;
    }
    VolumeSegment* next = firstSegment;
    bool opaque = false;
    while (!opaque) {
        // Samples may be used only up to the start of the next segment; beyond it, that segment
        // could hold a nearer one. This relies on the list being ordered by position. After the
        // last start the farthest exit is the limit.
        const float F = next ? next->position : farthestExit;
        int iterations = 0;
        while (set.count > 0 && iterations < kCycleLimit) {
            ++iterations;
            il->sampleIndex += 1;
            const int i = set.nearest();
            VolumeSegment& s = *set.items[i];
            if (F < s.position) break;
            if (anyPositive(s.opacity) || anyPositive(s.colour)) {
                float A[4];
                for (int c = 0; c < 4; ++c) A[c] = maxNum(0.0f, 1.0f - s.opacity[c]);
                const float w = secondaryWeight(il, s.volume);
                attenuateColour(il, s);
                float W[4];
                // Front to back compositing with colours that already contain their opacity: a
                // sample is dimmed by what lies before it, not by itself. Two samples of colour
                // 0.5 and opacity 0.5 give 0.5 + 0.5 * 0.5 = 0.75 and leave a transmittance of
                // 0.25. The secondary weight scales the colour but not the opacity.
                for (int c = 0; c < 4; ++c) W[c] = T[c] * w;
                C.r += s.colour[0] * W[0];
                C.g += s.colour[1] * W[1];
                C.b += s.colour[2] * W[2];
                il->addLightResult(W);
                zDepth(il, m, s);
                for (int b = 0; b < kChannels; ++b)
                    if (m & (1u << b))
                        for (int c = 0; c < 4; ++c) acc[b][c] += il->renderChannels[b][c] * T[c];
                // Follows the accumulation, so that the sample does not shadow itself, and
                // precedes the next step, which runs with the new transmittance in the
                // Illuminator.
                for (int c = 0; c < 4; ++c) T[c] *= A[c];
                setTransmittance(il, T);
                if (maxNum3(T) < s.volume->settings.stopTransparency) {
                    // Zero makes the final alpha exactly 1, so a ray cut off at a small remainder
                    // does not let the background shine through.
                    for (float& t : T) t = 0.0f;
                    opaque = true;
                    break;
                }
            }
            advance(set, i, il, time);
        }
        if (opaque) break;
        // Reaching the limit is logged and the march goes on with the next segment instead of
        // hanging.
        if (iterations >= kCycleLimit)
            CDLUtils::logPrintf("#::Shade - color cycle! pt:%f %f \n", double(il->imagePosition[0]),
                                double(il->imagePosition[1]));
        if (!next) break;
        activate(set, *next, il, time);
        next = next->next;
    }
    alpha = Color(maxNum(0.0f, 1.0f - T[0]), maxNum(0.0f, 1.0f - T[1]), maxNum(0.0f, 1.0f - T[2]));
    if ((m & (1u << 14)) && alpha.g != 0.0f) acc[13][1] /= alpha.g;
    // Copies the whole table, so channels outside the mask become zero. With no element requested
    // the Illuminator's channels are left alone.
    if (m & kElementBits) std::memcpy(il->renderChannels, acc, sizeof(acc));
    out = C;
    return out;
}

Color& VolumeRay::ShadeStochastic(Color& out, Color& alpha, Illum* il, float time, int samples) {
    const int S = samples < 1 ? 1 : samples;
    // One random draw places S evenly spaced thresholds (B - k) / S. With S = 4 and a draw of 0.5
    // they are 0.875, 0.625, 0.375 and 0.125.
    const float B = il->nextRandom() + float(S - 1);
    int k = 0;
    float T[4];
    initTransmittance(T, alpha);
    setTransmittance(il, T);
    Color C;
    float acc[kChannels][4] = {};
    const uint32_t m = elementMask(il);

    PointerPool pointers;
    ActiveSet set;
    if (!set.reserve(pointers, segmentCount, "ShadeStochastic")) {
        out = C;
        return out;
    }
    const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    VolumeSegment* next = firstSegment;
    bool done = false;
    while (!done) {
        const float F = next ? next->position : farthestExit;
        int iterations = 0;
        while (set.count > 0 && iterations < kCycleLimit) {
            ++iterations;
            const int i = set.nearest();
            VolumeSegment& s = *set.items[i];
            if (F < s.position) break;
            // Colour alone does not count here: a sample is picked through the drop in
            // transmittance, which needs opacity.
            if (anyPositive(s.opacity)) {
                for (int c = 0; c < 4; ++c) T[c] *= maxNum(0.0f, 1.0f - s.opacity[c]);
                setTransmittance(il, T);
                const float f = maxNum3(T);
                bool shaded = false;
                // Every threshold the transmittance has fallen to picks this sample. With the four
                // thresholds above, a drop from 1 to 0.5 takes it twice, for 0.875 and 0.625. It
                // is shaded once and added for each.
                while (k < S && f <= (B - float(k)) / float(S)) {
                    if (!shaded) {
                        shaded = true;
                        il->sampleIndex += 1;
                        // The chance of being picked already stands for the opacity, so the sample
                        // is shaded as fully opaque; otherwise opacity would count twice. T was
                        // updated before this overwrites the value.
                        for (float& o : s.opacity) o = 1.0f;
                        s.volume->shadeSample(s, il, time, true);
                        const float w = secondaryWeight(il, s.volume);
                        attenuateColour(il, s);
                        for (float& c : s.colour) c *= w;
                    }
                    C.r += s.colour[0];
                    C.g += s.colour[1];
                    C.b += s.colour[2];
                    il->addLightResult(ones);
                    zDepth(il, m, s);
                    for (int b = 0; b < kChannels; ++b)
                        if (m & (1u << b))
                            for (int c = 0; c < 4; ++c) acc[b][c] += il->renderChannels[b][c];
                    ++k;
                }
                // Below the limit the remaining samples count as hits without adding colour, which
                // makes alpha 1 and ends the march.
                if (f < s.volume->settings.stopTransparency) k = S;
                if (k == S) {
                    done = true;
                    break;
                }
            }
            advance(set, i, il, time);
        }
        if (done || !next) break;
        activate(set, *next, il, time);
        next = next->next;
    }
    // Coverage is the share of samples that hit, the same for all channels: 2 of 4 give 0.5.
    const float a = float(k) / float(S);
    alpha = Color(a, a, a);
    if (k > 0) {
        // Divides by all samples, not by the hits, so the misses count as black and the colour
        // comes out premultiplied by alpha.
        const float inv = 1.0f / float(S);
        C = Color(C.r * inv, C.g * inv, C.b * inv);
        il->scaleLightResults(inv);
    }
    if ((m & (1u << 14)) && alpha.g != 0.0f) acc[13][1] /= alpha.g;
    if ((m & kElementBits) && k > 0) {
        for (int b = 0; b < kChannels; ++b)
            for (int c = 0; c < 4; ++c) il->renderChannels[b][c] = acc[b][c] / float(S);
    }
    out = C;
    return out;
}

// Segments are marched one after another, not interleaved: their transmittances multiply and their
// optical depths add, so the order does not change the result. Every path returns 1, and the
// shadow flag stays set on the Illuminator.
int VolumeRay::Shade(Color& alpha, Illum* il, float time, int ownShadow) {
    const bool coloured = ownShadow == 0 && ownVolume;
    il->rayFlags |= Illum::kRayShadow;
    float T[4];
    initTransmittance(T, alpha);
    double Dtotal[3] = {0, 0, 0};
    double Q[3] = {0, 0, 0};
    for (VolumeSegment* s = firstSegment; s; s = s->next) {
        VolumeShader* V = s->volume;
        const VolumeRenderSettings& st = V->settings;
        const float w = ownVolume ? 1.0f : st.shadowStrength;
        const bool approximate = st.scatterMode == 3 || (st.scatterMode == 2 && ownVolume);
        bool first = true;
        int steps = 0;
        if (!approximate) {
            float Sx[4] = {1.0f, 1.0f, 1.0f, 1.0f};
            do {
                il->setVolume(V);
                if (V->traceSegment(*s, il, time, first, nullptr)) {
                    // Strengths above 1 would turn the factor negative.
                    for (int c = 0; c < 4; ++c) Sx[c] *= minNum(1.0f, maxNum(0.0f, 1.0f - w * s->opacity[c]));
                    // One segment that is dark enough settles the whole ray, whatever the others
                    // would let through.
                    if (maxNum3(Sx) < st.stopTransparency) {
                        alpha = Color(1.0f, 1.0f, 1.0f);
                        return 1;
                    }
                }
                first = false;
            } while (!(s->state & VolumeSegment::kEnded) && ++steps < kCycleLimit);
            if (!(s->state & VolumeSegment::kEnded))
                CDLUtils::logPrintf("#::Shade - alpha cycle! pt:%f %f t:%f\n", double(il->imagePosition[0]),
                                    double(il->imagePosition[1]), double(s->position));
            for (int c = 0; c < 4; ++c) T[c] *= Sx[c];
            continue;
        }
        // The transfer length scales optical depth by 1 / L2; k is held at 0 for a tiny L2 to
        // avoid the division.
        const float l = ownShadow ? st.ownTransfer : st.externalTransfer;
        const float L2 = l * l;
        const float k = L2 > 1e-6f ? 1.0f / L2 : 0.0f;
        const float sigma = st.stopTransparency;
        float theta[3];
        for (int c = 0; c < 3; ++c) {
            // The real mean diffuse colour is known only after the march, so the constant colour
            // stands in for it in the stop limit. The indexing needs r, g and b to lie next to
            // each other.
            const float u = (&st.constantColor.r)[c];
            const float v = coloured ? u + 1.0f : 1.0f;
            float tau;
            // Solves the final factor F for the depth where it falls to sigma. For u = 0, v = 1
            // and sigma = 0.01 that is ln(100), about 4.6. A sigma near zero gives a limit so
            // large that it practically never stops the march.
            if (sigma < 1e-12f)
                tau = 1e22f;
            else if (u > 0.99f)
                tau = v / sigma - 1.0f;
            else
                tau = std::log(((1.0f - u) * v + u * sigma) / sigma) / (1.0f - u);
            // D is summed without k, so the limit is multiplied by L2 instead: a transfer of 2
            // turns 4.6 into about 18.4.
            theta[c] = L2 * tau;
        }
        float D[3] = {0, 0, 0};
        while (steps < kCycleLimit) {
            ++steps;
            il->setVolume(V);
            // Volumes without diffuse colour lend their constant colour.
            Color diffuse = st.constantColor;
            const bool ok = V->traceSegment(*s, il, time, first, &diffuse);
            first = false;
            if (ok) {
                for (int c = 0; c < 3; ++c) D[c] += w * s->opacity[c];
                // Q gathers diffuse colour weighted by depth, so Q / Dtotal is its mean. Opacities
                // 0.2 and 0.6 with colours 0.5 and 0.9 give 0.64 / 0.8 = 0.8.
                Q[0] += double(k * w * diffuse.r * s->opacity[0]);
                Q[1] += double(k * w * diffuse.g * s->opacity[1]);
                Q[2] += double(k * w * diffuse.b * s->opacity[2]);
                // All three channels must pass their limit, since the result blocks every channel
                // at once.
                if (D[0] > theta[0] && D[1] > theta[1] && D[2] > theta[2]) {
                    alpha = Color(1.0f, 1.0f, 1.0f);
                    return 1;
                }
            }
            if (s->state & VolumeSegment::kEnded) break;
        }
        // Scaled per segment, because k differs between volumes and a later sum could not separate
        // them.
        for (int c = 0; c < 3; ++c) Dtotal[c] += double(k * D[c]);
        if (!(s->state & VolumeSegment::kEnded))
            CDLUtils::logPrintf("#::Shade - alpha cycle! pt:%f %f t:%f\n", double(il->imagePosition[0]),
                                double(il->imagePosition[1]), double(s->position));
    }
    float F[3] = {1.0f, 1.0f, 1.0f};
    const double M = std::fmax(Dtotal[0], std::fmax(Dtotal[1], Dtotal[2]));
    if (M > 0.0 && !(M < 1e-12)) {
        for (int c = 0; c < 3; ++c) {
            const float tau = float(Dtotal[c]);
            // A channel without optical depth passes all its light.
            if (!(tau > 0.0f)) continue;
            const float a = float(Q[c] / Dtotal[c]);
            const float v = coloured ? a + 1.0f : 1.0f;
            // As a nears 1 the general formula tends to 0 / 0; its limit is v / (tau + 1), used
            // from 0.99 on.
            if (a > 0.99f) {
                F[c] = v / (tau + 1.0f);
            } else {
                const float x = tau * (1.0f - a);
                // With a = 0 this is plain exp(-tau). Scattering lets more through: a = 0.5 and
                // tau = 2 give 0.5 / (e - 0.5), about 0.23, against 0.14. From x = 12 the rest is
                // too small to matter.
                F[c] = x >= 12.0f ? 0.0f : (1.0f - a) * v / (volume_math::fastExp(x) - a);
            }
        }
    }
    // Exact segments dim T and approximate ones F, so the product joins both kinds. With the
    // coloured factor F can exceed 1, hence the floor at zero.
    alpha = Color(maxNum(0.0f, 1.0f - T[0] * F[0]), maxNum(0.0f, 1.0f - T[1] * F[1]),
                  maxNum(0.0f, 1.0f - T[2] * F[2]));
    return 1;
}

int shadeVolumeList(QNDTree* tree, const KUtils::Vector& start, const KUtils::Vector& end, Color* colour,
                    Color* alpha, Illum* illuminator, float time, VolumeShader** volumes, int count, int ownShadow,
                    float power, int samples, const VolumeShader* const* excluded, int excludedCount) {
    Color localAlpha;
    Color& A = alpha ? *alpha : localAlpha;
    // The caller's alpha is output only: its old value is cleared before the march and does not
    // dim the ray.
    A = Color();
    if (!illuminator) {
        CDLUtils::logPrintf("[ERROR] shadeVolumeList: no illuminator\n");
        return 0;
    }
    VolumeRay::SegmentPool pool;
    VolumeRay ray(colour != nullptr, colour != nullptr && samples > 0, illuminator, tree, &pool);
    ray.excluded = excluded;
    ray.excludedCount = excluded && excludedCount > 0 ? excludedCount : 0;
    // A nonzero result ends the call with 0 and leaves the caller's colour as it was.
    if (ray.BuildSegments(volumes, count, start, end, time)) return 0;
    // Without a colour target only the passing light is wanted, so the shadow march answers alone
    // and no power is applied.
    if (!colour) return ray.Shade(A, illuminator, time, ownShadow);
    Color C;
    if (ray.stochastic)
        ray.ShadeStochastic(C, A, illuminator, time, samples);
    else
        ray.Shade(C, A, illuminator, time);
    if (power != 1.0f && A.r + A.g + A.b >= 1e-6f) {
        float* c = &C.r;
        const float* a = &A.r;
        // The power acts on the colour freed of its alpha, then alpha is multiplied back: alpha
        // 0.5, colour 0.125 and power 0.5 give 0.5 * sqrt(0.25) = 0.25. The test keeps zero out of
        // the division and negative values out of pow.
        for (int i = 0; i < 3; ++i)
            if (a[i] > 0.0f && c[i] >= 0.0f) c[i] = a[i] * std::pow(c[i] / a[i], power);
    }
    // Lays the volumes over what colour already holds: a background of 1 behind alpha 0.75 and
    // colour 0.3 becomes 0.55.
    colour->r = colour->r * maxNum(0.0f, 1.0f - A.r) + C.r;
    colour->g = colour->g * maxNum(0.0f, 1.0f - A.g) + C.g;
    colour->b = colour->b * maxNum(0.0f, 1.0f - A.b) + C.b;
    return ray.segmentCount;
}
