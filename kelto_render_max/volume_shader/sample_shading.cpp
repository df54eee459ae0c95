// Sample look-ups and shading: emission, diffuse colour, opacity and fire
// opacity of a sample (from a channel, an 8000-entry curve or gradient, a
// texture map or a constant), and the shading of a segment's sample into its
// colour and the Illuminator's render channels.
#include "kelto_render_max/volume_shader/fast_math.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/smoke_opacity.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <cmath>

using KUtils::AColor;
using KUtils::Color;
using KUtils::Vector;
using volume_math::curveIndex;
using volume_math::fastExp;
using volume_math::transmittancePower;

namespace {

// The first test is false for NaN, so NaN comes out as 0 and never reaches the power functions.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// 1 - (1 - clamp(a))^e: the opacity of a texture value over e.
inline float textureOpacity(float a, float e) { return 1.0f - transmittancePower(1.0f - clamp01(a), e); }

inline float mean3(const float v[]) { return (v[0] + v[1] + v[2]) * (1.0f / 3.0f); }

// Four-wide channels carry blue again in the last entry, as seg.opacity and seg.colour do, so
// four-entry loops can treat every lane alike.
inline void setChannel(float ch[4], const Color& c) {
    ch[0] = c.r;
    ch[1] = c.g;
    ch[2] = c.b;
    ch[3] = c.b;
}

inline Color mul(const Color& a, const Color& b) { return Color(a.r * b.r, a.g * b.g, a.b * b.b); }
inline Color scale(const Color& a, float s) { return Color(a.r * s, a.g * s, a.b * s); }

}  // namespace

// Opacity per colour channel over a step of the given length. A texture replaces the grid value
// entirely; otherwise the opacity slot gives one grey value, which a modulating map may then tint.
// Pass the step the sample really stands for, as the result depends on it.
Color& VolumeShader::getOpacity(Color& out, const Sample& s, float step) {
    if (renderFlags & kFlagOpacityTexture) {
        const AColor a = SampleTexture(kTexOpacity, s.texCoords, s.gridPosition);
        // A texture value is the opacity over one unit of step: 0.5 over a step of 2 gives 1 -
        // 0.5^2 = 0.75.
        out = Color(textureOpacity(a.r, step), textureOpacity(a.g, step), textureOpacity(a.b, step));
        return out;
    }
    const float b =
        volume_math::smokeOpacity(opacityCurve, settings.smokeLogTransmittance, s.values[kSlotOpacity], step);
    out = Color(b, b, b);
    // Modulation scales the finished opacity linearly and does not go through the step exponent. A
    // sample with no opacity skips the texture look-up.
    if ((renderFlags & kFlagModOpacity) && b > 0.0f) {
        const AColor a = SampleTexture(kTexOpacity, s.texCoords, s.gridPosition);
        out = Color(b * a.r, b * a.g, b * a.b);
    }
    return out;
}

// Diffuse colour before any opacity weighting; evalSample applies the opacity. A texture wins
// outright, and only the other sources can be modulated.
Color& VolumeShader::getDiffuseColor(Color& out, const Sample& s) {
    if (renderFlags & kFlagDiffuseTexture) {
        const AColor a = SampleTexture(kTexDiffuse, s.texCoords, s.gridPosition);
        out = Color(a.r, a.g, a.b);
        return out;
    }
    // Order of precedence: the gradient, then the colour slots if they were requested in the
    // channel mask, then the constant. Without the mask test, slots that were never sampled would
    // be read as a colour.
    if (diffuseGradient)
        out = diffuseGradient[curveIndex(s.values[kSlotDiffuse])];
    else if (settings.diffuseFromColorGrid && (settings.channelMask & kSampleColorSlots))
        out = Color(s.values[kSlotRed], s.values[kSlotGreen], s.values[kSlotBlue]);
    else
        out = settings.constantColor;
    if (renderFlags & kFlagModDiffuse) {
        const AColor a = SampleTexture(kTexDiffuse, s.texCoords, s.gridPosition);
        out = Color(out.r * a.r, out.g * a.g, out.b * a.b);
    }
    return out;
}

// Emitted colour of a sample. In fire opacity mode 2 it is already weighted by the fire's own
// opacity over the step, so evalSample must not multiply it by the segment opacity again when
// fireMark is set.
Color& VolumeShader::getEmission(Color& out, const Sample& s, float step) {
    if (!(renderFlags & kFlagEmission)) {
        out = Color(0, 0, 0);
        return out;
    }
    if (renderFlags & kFlagEmissionTexture) {
        const AColor a = SampleTexture(kTexFire, s.texCoords, s.gridPosition);
        // The multiplier applies to texture values only; curve and colour slot values are used as
        // they are.
        out = scale(Color(a.r, a.g, a.b), settings.emissionMultiplier);
    } else {
        out = emissionCurve ? emissionCurve[curveIndex(s.values[kSlotFire])]
                            : Color(s.values[kSlotRed], s.values[kSlotGreen], s.values[kSlotBlue]);
        if (renderFlags & kFlagModEmission) {
            const AColor a = SampleTexture(kTexFire, s.texCoords, s.gridPosition);
            out = Color(out.r * a.r, out.g * a.g, out.b * a.b);
        }
    }
    if (settings.fireOpacityMode == 2) {
        if (renderFlags & kFlagFireOpacityTexture) {
            const AColor a = SampleTexture(kTexFireOpacity, s.texCoords, s.gridPosition);
            // The same exponent as in getFireOpacity, so the emission weight matches the opacity
            // reported for the sample.
            const float e = step * settings.fireOpacityTextureMultiplier;
            out = Color(out.r * textureOpacity(a.r, e), out.g * textureOpacity(a.g, e), out.b * textureOpacity(a.b, e));
        } else if (fireOpacityCurve) {
            const float k = fireOpacityCurve[curveIndex(s.values[kSlotFire])];
            // Curve values act as a negative extinction per unit of step. Those from -0.001 up
            // count as no fire, the same cut-off as in getFireOpacity; keep the two equal.
            if (k >= -0.001f) {
                out = Color(0, 0, 0);
            } else {
                // For example, k = -2 over a step of 0.5 gives a weight of 1 - e^-1, about 0.63.
                out = scale(out, 1.0f - fastExp(k * step));
                if (renderFlags & kFlagModFireOpacity) {
                    const AColor a = SampleTexture(kTexFireOpacity, s.texCoords, s.gridPosition);
                    out = Color(out.r * a.r, out.g * a.g, out.b * a.b);
                }
            }
        } else {
            out = Color(s.values[kSlotRed], s.values[kSlotGreen], s.values[kSlotBlue]);
        }
    }
    // Written as a negated comparison so that NaN becomes 0 along with negative values.
    if (!(out.r >= 0.0f)) out.r = 0.0f;
    if (!(out.g >= 0.0f)) out.g = 0.0f;
    if (!(out.b >= 0.0f)) out.b = 0.0f;
    return out;
}

// Returns whether the fire has an opacity worth using. Read out only after a true result: some
// false returns leave it untouched and others have already written it.
bool VolumeShader::getFireOpacity(const Sample& s, float step, Color& out) {
    if (settings.fireOpacityMode != 2) return false;
    if (renderFlags & kFlagFireOpacityTexture) {
        const AColor a = SampleTexture(kTexFireOpacity, s.texCoords, s.gridPosition);
        const float e = step * settings.fireOpacityTextureMultiplier;
        const float q[3] = {transmittancePower(1.0f - clamp01(a.r), e), transmittancePower(1.0f - clamp01(a.g), e),
                            transmittancePower(1.0f - clamp01(a.b), e)};
        out = Color(1.0f - q[0], 1.0f - q[1], 1.0f - q[2]);
        // Transmittances are compared here, so false means that all three channels have an opacity
        // of about 0.001 or less.
        return !(q[0] >= 0.999f && q[1] >= 0.999f && q[2] >= 0.999f);
    }
    if (!fireOpacityCurve) return false;
    const float k = fireOpacityCurve[curveIndex(s.values[kSlotFire])];
    if (k >= -0.001f) return false;
    const float q = fastExp(k * step);
    out = Color(1.0f - q, 1.0f - q, 1.0f - q);
    if ((renderFlags & kFlagModFireOpacity) && q < 1.0f) {
        const AColor a = SampleTexture(kTexFireOpacity, s.texCoords, s.gridPosition);
        out = Color(out.r * a.r, out.g * a.g, out.b * a.b);
    }
    return out.r > 0.001f || out.g > 0.001f || out.b > 0.001f;
}

// Turns a prepared sample into seg.colour and the render channels. The caller must already have
// set the sample position and step, the final opacity, invOpacity and fireMark, as traceSteps
// does. The order matters: emission goes into colour first, and diffuse light is then added on
// top.
void VolumeShader::evalSample(VolumeSegment& seg, Illuminator* il, float time, bool probabilistic, float fade,
                              const Sample& s) {
    const Vector q = seg.samplePosition;
    const float step = seg.sampleStep;
    const uint32_t ray = il->rayFlags;
    const uint32_t mask = il->renderElementMask;
    Color colour(seg.colour[0], seg.colour[1], seg.colour[2]);

    // In fire opacity mode 1 traceSteps has already stored the emission in seg.colour, so that
    // value is kept. In the other cases colour is overwritten, and without emission getEmission
    // makes it black.
    if (!((renderFlags & kFlagEmission) && settings.fireOpacityMode == 1)) {
        if ((ray & Illuminator::kRayCamera) && (renderFlags & kFlagFireLights)) {
            colour = Color(0, 0, 0);
        } else {
            Color e;
            getEmission(e, s, step);
            if (seg.fireMark != 0.0f) {
                // A probabilistic sample has had its opacity set to 1, and invOpacity keeps the
                // reciprocal of the real one. Scaling by it makes up for the steps passed over: an
                // opacity of 0.25 gives a factor of 4.
                if (probabilistic) e = scale(e, seg.invOpacity);
                if (settings.borderFade > 0.0f) e = scale(e, fade);
                colour = e;
            } else {
                colour = Color(e.r * seg.opacity[0], e.g * seg.opacity[1], e.b * seg.opacity[2]);
            }
        }
    }
    il->setVolume(this);
    float(*ch)[4] = il->renderChannels;
    // Taken before the lighting below, so this channel holds emission alone.
    if (mask & (1u << 9)) setChannel(ch[9], colour);

    const float meanOpacity = mean3(seg.opacity);
    if (mask & (1u << 10)) {
        Vector v;
        getVelocity(v, q);
        // Cleared first, so a sample with zero velocity leaves zeros and the last two entries stay
        // zero.
        ch[10][0] = ch[10][1] = ch[10][2] = ch[10][3] = 0.0f;
        if (!(v == Vector(0, 0, 0))) {
            const Vector rot = motionRotation.m[0] * q.x + motionRotation.m[1] * q.y + motionRotation.m[2] * q.z;
            const Vector M =
                rot + volume_math::applyVector(gridToWorld[0], v * il->velocityScale) + motionTranslation;
            float uv[2];
            projectOntoRayDifferentials(uv, seg, il, M);
            ch[10][0] = uv[0] * meanOpacity;
            ch[10][1] = uv[1] * meanOpacity;
        }
    }
    if (mask & (1u << 11)) {
        ch[11][0] = seg.opacity[0] * elementColor.r;
        ch[11][1] = seg.opacity[1] * elementColor.g;
        ch[11][2] = seg.opacity[2] * elementColor.b;
        ch[11][3] = seg.opacity[3] * elementColor.b;
    }
    if (mask & (1u << 12)) {
        const float delta = settings.sampler != 0 ? 0.01f : 1.0f;
        // A probabilistic sample's opacity now reads 1, so the real value is recovered from its
        // reciprocal for comparison with the neighbours.
        const float centre = probabilistic ? (seg.invOpacity > 0.0f ? 1.0f / seg.invOpacity : 0.0f) : meanOpacity;
        Vector g;
        for (int a = 0; a < 3; ++a) {
            Vector p = q;
            p[a] += delta;
            Sample n;
            sampleChannels(p, n, 1u << kSlotOpacity, nullptr, time);
            Color o;
            getOpacity(o, n, step);
            // Centre minus neighbour, so the vector points towards falling opacity, out of the
            // smoke. It is not divided by delta, as only the direction is kept.
            g[a] = centre - (o.r + o.g + o.b) * (1.0f / 3.0f);
        }
        KUtils::Transform w;
        getWorldToGridAtTime(0.0f, w);
        // The matrix vectors are the images of the axes, so these dot products apply the transpose
        // of world-to-grid, which is how a gradient is taken from grid to world space.
        Vector n(KUtils::dot(w.m[0], g), KUtils::dot(w.m[1], g), KUtils::dot(w.m[2], g));
        const float len = volume_math::length(n);
        const float big = volume_math::maxNum(std::fabs(n.x), volume_math::maxNum(std::fabs(n.y), std::fabs(n.z)));
        // Skips the division when the length is zero or vanishingly small: a uniform region has
        // big = 0 and len = 0, and n stays zero.
        if (!(big >= len * 1e18f)) n = n * (1.0f / len);
        if (renderFlags & kFlagAtmospheric) n = n * meanOpacity;
        ch[12][0] = n.x;
        ch[12][1] = n.y;
        ch[12][2] = n.z;
        ch[12][3] = n.z;
    }

    // With fireMark set, seg.opacity holds the fire's opacity, which must not weight the smoke's
    // diffuse colour.
    if ((renderFlags & kFlagDiffuse) && seg.fireMark == 0.0f) {
        Color D;
        getDiffuseColor(D, s);
        // D carries the opacity from here on, so the light results built from it need no further
        // opacity factor.
        D = Color(D.r * seg.opacity[0], D.g * seg.opacity[1], D.b * seg.opacity[2]);
        if (settings.scatterMode != 0) D = scale(D, settings.diffuseMultiplier);
        if (mask & (1u << 8)) setChannel(ch[8], D);
        const bool skipLit = (ray & Illuminator::kRayLitOnFlag20) && !(visibilityMask & kLitOnRayFlag20);
        // Without a light cache or the atmospheric flag, rays that are neither secondary nor
        // camera rays get no lighting here; their colour stays emission only.
        const bool rendererLights = !(renderFlags & (kFlagLightCache | kFlagAtmospheric)) &&
                                    !(ray & (Illuminator::kRaySecondary | Illuminator::kRayCamera));
        if (!skipLit && !rendererLights)
            accumulateRenderChannels((renderFlags & kFlagLightCache) && !(ray & Illuminator::kRayInLightCache), q, il,
                                     seg, D, colour);
    }
    seg.colour[0] = colour.r;
    seg.colour[1] = colour.g;
    seg.colour[2] = colour.b;
    seg.colour[3] = colour.b;
}

// Adds the light on a sample to colour and fills the light channels, either from the light cache
// or from directLight. D must already include the opacity. Some channels are scaled in place, so
// call it once per sample.
void VolumeShader::accumulateRenderChannels(bool useLightCache, const Vector& q, Illuminator* il,
                                            VolumeSegment& seg, const Color& D, Color& colour) {
    const uint32_t mask = il->renderElementMask;
    float(*ch)[4] = il->renderChannels;
    const float* op = seg.opacity;
    if (useLightCache) {
        // Set before the look-up, because getLight receives the Illuminator but not D.
        il->lightCacheDiffuse[0] = D.r;
        il->lightCacheDiffuse[1] = D.g;
        il->lightCacheDiffuse[2] = D.b;
        il->lightCacheDiffuse[3] = D.b;
        Color K;
        if (lightCache && lightCacheReady) lightCache->getLight(K, this, q, il);
        const Color DK = mul(D, K);
        const float opK[4] = {op[0] * K.r, op[1] * K.g, op[2] * K.b, op[3] * K.b};
        if (mask & 0x4)
            for (int i = 0; i < 4; ++i) ch[2][i] = opK[i];
        if (mask & 0x8)
            for (int i = 0; i < 4; ++i) ch[3][i] = opK[i];
        if (mask & 0x1) setChannel(ch[0], DK);
        if (mask & 0x2) setChannel(ch[1], DK);
        const float d4[4] = {D.r, D.g, D.b, D.b};
        // These four channels are multiplied in place, so they must hold unweighted light when
        // this point is reached.
        if (mask & 0x10)
            for (int i = 0; i < 4; ++i) ch[4][i] *= d4[i];
        if (mask & 0x20)
            for (int i = 0; i < 4; ++i) ch[5][i] *= op[i];
        if (mask & 0x40)
            for (int i = 0; i < 4; ++i) ch[6][i] *= d4[i];
        if (mask & 0x80)
            for (int i = 0; i < 4; ++i) ch[7][i] *= op[i];
        colour = Color(colour.r + DK.r, colour.g + DK.g, colour.b + DK.b);
        return;
    }
    const float d4[4] = {D.r, D.g, D.b, D.b};
    Color L;
    il->directLight(L, q, d4, nullptr, nullptr);
    if (settings.selfIllumination && selfIllumMap.valid) {
        Color S;
        sampleSelfIllumination(S, q);
        L = Color(L.r + D.r * S.r, L.g + D.g * S.g, L.b + D.b * S.b);
    }
    colour = Color(colour.r + L.r, colour.g + L.g, colour.b + L.b);
    // Scaled whatever the mask says, and before the loop below, which subtracts it from the total
    // to get ch[2].
    for (int i = 0; i < 4; ++i) ch[7][i] *= op[i];
    const float l4[4] = {L.r, L.g, L.b, L.b};
    if (mask & 0x1)
        for (int i = 0; i < 4; ++i) ch[0][i] = l4[i] - ch[6][i];
    if (mask & 0x2)
        for (int i = 0; i < 4; ++i) ch[1][i] = l4[i];
    if (mask & 0xC) {
        for (int i = 0; i < 4; ++i) {
            const float v = op[i] * l4[i];
            // Divides the diffuse colour back out. The test rejects a zero or tiny divisor: D = 0
            // gives 0, while D = 0.5, light 0.2 and opacity 0.5 give 0.1 / 0.5 = 0.2.
            const float r = std::fabs(d4[i]) * 1e18f > std::fabs(v) ? v / d4[i] : 0.0f;
            ch[3][i] = r;
            ch[2][i] = r - ch[7][i];
        }
    }
}

// Samples the volume at a position already stored in the segment and shades it, without moving the
// segment or changing its opacity.
void VolumeShader::shadeSample(VolumeSegment& seg, Illuminator* il, float time, bool probabilistic) {
    // Camera and probabilistic rays use sampler order 0; other rays use the configured sampler.
    const int order =
        (il->rayFlags & (Illuminator::kRayCamera | Illuminator::kRayProbabilistic)) ? 0 : settings.sampler;
    Sample s;
    sampleChannels(seg.samplePosition, s, settings.channelMask, nullptr, seg.sampleTime, order);
    float fade = 1.0f;
    // The fade uses the time argument, while sampling and shading use the segment's own sample
    // time.
    getBorderFade(seg.samplePosition, time, fade);
    evalSample(seg, il, seg.sampleTime, probabilistic, fade, s);
}
