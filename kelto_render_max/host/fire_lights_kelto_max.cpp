/*
 * Turns a simulator's emission into point lights and answers the host's and the renderer's
 * lighting queries from them. For a frame, buildFireLights reads the simulator's parameters, runs
 * the volume's passes to fill the point list, then hands list and parameters to applyFrame, which
 * copies and scales the points and rebuilds the sampling data. Illuminate and the renderer then
 * work from that copy, so the frame's build has to come before shading. renderBegin has to size
 * the per-thread data before render threads use the light.
 */
#include "kelto_render_max/host/fire_lights_kelto_max.h"

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "platform/kelto/krender/krender_queries.h"
#include "platform/max/max_node.h"
#include "tools/mainplugin/plugin_records.h"

#include <cmath>

using KUtils::KeltoContext;

// These values hold until the first applyFrame and agree with the defaults of FrameParams: 4
// subdivisions, hence sampling mode 1.
FireLightsKeltoMax::FireLightsKeltoMax(INode* node, void* source) : ObjLightDesc(node), sourceVolume(source) {
    samplingMode = 1;
    cutoff = 1e-6f;
    subdivisions = 4;
}

FireLightsKeltoMax::~FireLightsKeltoMax() = default;

KUtils::KRenderLight* FireLightsKeltoMax::GetRenderLight(Interface_ID id) {
    if (id == KRENDER_LIGHT_INTERFACE_ID) return static_cast<KUtils::KRenderLight*>(this);
    return nullptr;
}

void FireLightsKeltoMax::renderBegin(TimeValue t, KUtils::KeltoCore* core) {
    (void)t;
    if (!core) return;
    // Thread indices of the render stay below the core's thread count.
    prepareThreads(core->getThreadCount());
}

bool FireLightsKeltoMax::appliesTo(KeltoContext* ctx) {
    if (disabled || !sourceVolume) return false;
    // The self-illumination map already carries this light in its own volume.
    if (selfIllumMapOn && ctx && ctx->currentObject == sourceVolume) return false;
    return true;
}

BOOL FireLightsKeltoMax::Illuminate(ShadeContext& sc, Point3& normal, Color& color, Point3& dir, float& dotNL,
                                    float& diffuseCoef) {
    color = Color();
    diffuseCoef = 1.0f;
    // The class id is what makes the cast below valid. For a foreign context the result is FALSE
    // with a black color, while dir and dotNL keep the caller's values.
    if (sc.ClassID() != KUtils::kKeltoShadeContextClassID) return FALSE;
    KeltoContext* ctx = static_cast<KUtils::KeltoShadeContext&>(sc).context;
    if (!ctx) return FALSE;
    const Point3 hit(ctx->hitPoint.x, ctx->hitPoint.y, ctx->hitPoint.z);
    const Point3 d = Normalize(LightPosition() - hit);
    // The dot product below needs d in world space, like the renderer's normal; only the direction
    // given to the host is converted to the context's own space.
    dir = sc.VectorFrom(d, REF_WORLD);
    const Point3 n(ctx->normal.x, ctx->normal.y, ctx->normal.z);
    float c = DotProd(n, d);
    // Keeps the cosine within 1e-4 to 1, so a point facing away still reports a small positive
    // value: -0.3 becomes 1e-4.
    dotNL = c < 1e-4f ? 1e-4f : (c > 1.0f ? 1.0f : c);
    (void)normal;
    // A white diffuse surface stands in for the material, so color carries the light alone and not
    // the surface colour.
    KUtils::DiffuseBRDF brdf(KUtils::AColor(1, 1, 1, 1));
    KUtils::AColor out;
    evalLight(out, ctx, &brdf, 0);
    color = Color(out.r, out.g, out.b);
    return TRUE;
}

bool FireLightsKeltoMax::applyFrame(const CDLUtils::CdlArray<FireLightProps, int>& frame, const FrameParams& p) {
    selfIllumMapOn = p.selfIllumMap;
    // A radmult that is not positive and finite would give infinite or NaN
    // multipliers and sizes: no light for this frame instead.
    const bool usable = std::isfinite(p.radmult) && p.radmult > 0.0f;
    // Sizes grow with radmult while the multipliers fall with its square: with radmult 2 and
    // lightsMult 8, inv is 0.25, the multiplier is 2 and each point's size doubles.
    const float inv = usable ? 1.0f / (p.radmult * p.radmult) : 0.0f;
    const float other = p.lightsMult * inv;
    const float self = p.lightsMultSelf * inv;
    auto none = [](float v) { return v == 0.0f || std::isnan(v); };  // NaN counts as zero
    if (usable && none(other) && none(self)) {
        disabled = 1;
        return true;
    }
    const int n = usable ? frame.count : 0;
    bool ok = true;
    // A failure here does not return at once: the packs and probabilities below are still rebuilt,
    // so they do not go on describing an earlier frame's points.
    if (!points.setSize(n, nullptr, true)) {
        CDLUtils::logPrintf("[FireLights] no memory for %d fire-light points\n", n);
        points.freeData();
        ok = false;
    } else {
        for (int i = 0; i < n; ++i) {
            points.data[i] = frame.data[i];
            points.data[i].size *= p.radmult;
        }
    }
    selfMultiplier = usable ? self : 0.0f;
    otherMultiplier = usable ? other : 0.0f;
    // The packs are built once the points and both multipliers are in place, the probabilities
    // once decay, subdivisions and sampling mode are set too. Keep the assignments ahead of these
    // calls.
    buildLightPacks();
    decayMode = p.decay;
    subdivisions = p.subdivs;
    samplingMode = p.subdivs != 0 ? 1 : 0;
    buildLightProbs();
    cutoff = p.cutoff;
    return ok;
}

extern "C" __attribute__((visibility("default"))) ObjLightDesc* createFireLightsBaseKeltoMax(INode* node,
                                                                                            void* sourceVolume) {
    FireLightsKeltoMax* d = new FireLightsKeltoMax(node, sourceVolume);
    return d;  // null when the host heap had no block
}

bool VolumeFireLightPasses::hasEmissionSource() {
    return volume.channels[0].valid ||
           (volume.renderFlags & (VolumeShader::kFlagEmissionTexture | VolumeShader::kFlagFireOpacityTexture)) != 0;
}

bool VolumeFireLightPasses::selfIllumMapOn() { return volume.settings.selfIllumination; }

float VolumeFireLightPasses::gridReduction() { return volume.settings.gridReduction; }

bool VolumeFireLightPasses::calcSelfIllumMap(float reduction, float weight, int decay) {
    return volume.calcSelfIllumMap(reduction, weight, decay, -1);
}

bool VolumeFireLightPasses::calcAdditionalLights(CDLUtils::CdlArray<FireLightProps, int>& out, int decay) {
    (void)decay;
    return volume.calcAdditionalLights(0, out, -1);
}

namespace {

// The render is stopped once; the line says why in the log.
void stopRender(CdlSharedRenderState* shared) {
    CDLUtils::logPrintf("[FireLights] out of memory\n");
    // Falls back to the library-wide state when the build was given none.
    reportOutOfMemoryOnce((shared ? shared : getSharedRenderState())->outOfMemoryLatch, nullptr);
}

}  // namespace

bool buildFireLights(FireLightBuild& b, FireLightPasses& passes, TimeValue t) {
    if (b.fireLightNodeCount <= 0 || !b.sim || !b.points) return true;
    ICdlSimulator& sim = *b.sim;
    const double td = static_cast<double>(t);
    FireLightsKeltoMax::FrameParams p;
    // Radius and multipliers are read at the frame's time, so their animation counts; decay,
    // subdivs and al_cutoff are read at time 0.
    p.radmult = sim.getParamFloat(u"radmult", td, 0);
    p.lightsMult = sim.getParamFloat(u"lightsmult", td, 0);
    p.lightsMultSelf = sim.getParamFloat(u"lightsmultself", td, 0);
    p.decay = sim.getParamInt(u"al_decay", 0, 0);
    p.selfIllumMap = passes.selfIllumMapOn();
    if (passes.hasEmissionSource()) {
        bool stopped = false;
        // The self-illumination map is computed just for a simulator node that can show up in the
        // render. It runs before the light points are made, and if it stops, the second pass is
        // skipped.
        if (p.selfIllumMap && b.simNode && b.simNode->Renderable() && !b.simNode->IsHidden() &&
            sim.getParamInt(u"darg", 0, 0) != 0) {
            const float self = p.lightsMultSelf / (p.radmult * p.radmult);
            stopped = passes.calcSelfIllumMap(passes.gridReduction(), self, p.decay);
        }
        if (!stopped) stopped = passes.calcAdditionalLights(*b.points, p.decay);
        if (stopped) {
            stopRender(b.shared);
            // A stopped pass may leave the list partly filled, so it is emptied rather than used.
            b.points->freeData();
            return false;
        }
    }
    // Without a description the passes' results stay in b.points and the build counts as done.
    if (!b.descriptor) return true;
    // The cast is unchecked: the descriptor must come from createFireLightsBaseKeltoMax.
    FireLightsKeltoMax* lights = static_cast<FireLightsKeltoMax*>(b.descriptor);
    p.subdivs = sim.getParamInt(u"subdivs", 0, 0);
    p.cutoff = sim.getParamFloat(u"al_cutoff", 0, 0);
    if (!lights->applyFrame(*b.points, p)) {
        stopRender(b.shared);
        return false;
    }
    return true;
}
