// The render data record of a host volume shader and the reader that fills
// the volume shader core from a simulator's render parameters.
#include "kelto_render_max/host/volume_render_data.h"

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_wnd.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "platform/kelto/kelto_alloc.h"
#include "tools/mainplugin/plugin_records.h"

#include <algorithm>
#include <cmath>

using CDLUtils::CdlString;
using CDLUtils::logPrintf;

// INT_MIN in preparedTime marks the record as not yet prepared, and readNodeRenderProperties tests
// for it. The texture-map slots start null, so hasTexmap answers no for each of them until they
// are filled.
VolumeRenderData::VolumeRenderData(VolumeShader* s, IVolumeShader3dsMax* i, INode* n, void* h)
    : shader(s),
      iface(i),
      node(n),
      hostData(h),
      explicitMotionBlur(nullptr),
      texmaps{},
      preparedTime(INT_MIN),
      progressWindow(nullptr) {}

// The override is a block of the renderer's allocator and has to go back through vfree, while the
// progress window is a C++ object and is deleted.
VolumeRenderData::~VolumeRenderData() {
    vfree(explicitMotionBlur);
    explicitMotionBlur = nullptr;
    delete progressWindow;
    progressWindow = nullptr;
    fireLightNodes.freeData();
    fireLights.freeData();
}

// Zero and negative values fail the first test and the reserved gap fails the second, so callers
// can take a result below 0 as "no channel". For example 10 and 14 come back unchanged, while 0,
// 12 and 26 give -1.
int renderChannelNumber(int value) {
    if (value < GridChannels::ChT || value > GridChannels::ChTexW) return -1;
    if (value >= GridChannels::ChReserved11 && value <= GridChannels::ChReserved13) return -1;
    return value;
}

namespace {

// The parameter reads of one reader call, with the bad values turned into
// safe ones (and logged).
class Params {
public:
    // Borrows the simulator for one reader call. The time has to be finite, which
    // readVolumeRenderParams sees to before it builds this object.
    Params(ICdlSimulator* sim, double t) : sim_(sim), t_(t) {}

    // atT picks the render time. Without it the value is read at time 0, so animation of that
    // parameter has no effect on the render.
    int i(const WCHAR* name, bool atT = false) const { return sim_->getParamInt(name, atT ? t_ : 0.0, 0); }
    bool on(const WCHAR* name, bool atT = false) const { return i(name, atT) != 0; }
    // fallback when the value is not a number.
    float f(const WCHAR* name, float fallback, bool atT = false) const {
        // isfinite refuses infinities as well as NaN, so neither can spread into the settings
        // derived from this value.
        const float v = sim_->getParamFloat(name, atT ? t_ : 0.0, 0);
        if (std::isfinite(v)) return v;
        bad(name, "is not a number", fallback);
        return fallback;
    }
    // Also fallback below min.
    float atLeast(const WCHAR* name, float min, float fallback, bool atT = false) const {
        // A non-finite value has already become fallback here, so fallback should itself be at
        // least min; otherwise the same parameter would be logged twice.
        const float v = f(name, fallback, atT);
        if (v >= min) return v;
        bad(name, "is out of range", fallback);
        return fallback;
    }
    // An int mode from first to last; fallback otherwise.
    int mode(const WCHAR* name, int first, int last, int fallback) const {
        // Modes are read at time 0. The range check matters because the result is stored as a
        // selector, where an unlisted number would match no case.
        const int v = i(name);
        if (v >= first && v <= last) return v;
        logPrintf("[WARNING] readVolumeRenderParams: unknown \"%s\" %d; %d is used\n", CdlString(name).c_str(), v,
                  fallback);
        return fallback;
    }
    Point3 p3(const WCHAR* name, bool atT = false) const { return sim_->getParamPoint3(name, atT ? t_ : 0.0, 0); }

    static void bad(const WCHAR* name, const char* what, double used) {
        logPrintf("[WARNING] readVolumeRenderParams: \"%s\" %s; %g is used\n", CdlString(name).c_str(), what, used);
    }

private:
    ICdlSimulator* sim_;
    double t_;
};

// The source selections of the channel parameters.
struct Sources {
    // Raw parameter values, still with their special codes. The functions below turn them into
    // channel numbers, and both readers go through them, so a range and the slot it belongs to
    // come from the same channel.
    int earg, darg, targ, sarg;
};

Sources readSources(ICdlSimulator* sim) {
    return Sources{sim->getParamInt(u"earg", 0, 0), sim->getParamInt(u"darg", 0, 0), sim->getParamInt(u"targ", 0, 0),
                   sim->getParamInt(u"sarg", 0, 0)};
}

// A channel number from a parameter value that has no special meaning:
// checked before any look-up; -1 (logged) when it names no usable channel.
int checkedChannel(const char* parameter, int value) {
    const int ch = renderChannelNumber(value);
    if (ch < 0)
        logPrintf("[WARNING] readVolumeRenderParams: \"%s\" %d names no grid channel; none is used\n", parameter,
                  value);
    return ch;
}

// The source channels as readChannelSelection maps them: -1 no channel,
// -2 the colour channels.
int emissionChannel(int earg) {
    // The special codes have to be tested before checkedChannel: 4 and 5 also lie in the valid
    // channel range and would otherwise be taken as grid channels. Code 4 is the texture map,
    // which needs no channel for emission.
    if (earg == 0 || earg == 4) return -1;
    if (earg == 5) return -2;
    return checkedChannel("earg", earg);
}

int diffuseChannel(int darg) {
    // The codes differ from those of "earg": here 5 means the constant colour and gives -1, and
    // the colour channels are 6.
    if (darg == 0 || darg == 4 || darg == 5) return -1;
    if (darg == 6) return -2;
    return checkedChannel("darg", darg);
}

int transparencyChannel(int targ) {
    if (targ == 4) return -1;
    // Unlike the other sources, 0 does not switch transparency off but selects the smoke channel.
    if (targ == 0) return GridChannels::ChSmoke;
    return checkedChannel("targ", targ);
}

int surfaceChannel(int sarg) { return sarg == 0 ? -1 : checkedChannel("sarg", sarg); }

void attach(VolumeShader* shader, CindralFrameData* frame, int slot, int channel) {
    // Takes -1 and -2 as well as 0 as "nothing to attach", so callers can pass the results of the
    // mapping functions straight in.
    if (channel <= 0) return;
    shader->attachChannel(frame, slot, frame->getChannel(channel));
}

}  // namespace

KUtils::Transform toTransform(const Matrix3& m) {
    KUtils::Transform t;
    for (int r = 0; r < 3; ++r) {
        const Point3 row = m.GetRow(r);
        t.m[r] = KUtils::Vector(row.x, row.y, row.z);
    }
    const Point3 tr = m.GetTrans();
    t.offs = KUtils::Vector(tr.x, tr.y, tr.z);
    return t;
}

bool usableTransform(const Matrix3& m) {
    // Covers the translation row too, since the determinant below uses only the first three rows
    // and would not notice a bad offset.
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(m[r][k])) return false;
    // In the host's vector types % is the dot and ^ the cross product, so this is the determinant.
    // Axis scales 2, 3, 4 give 24 and pass; 2, 3, 0 give 0 and are refused, because Inverse would
    // divide by it. A mirrored transform is negative and passes.
    return (m.GetRow(0) % (m.GetRow(1) ^ m.GetRow(2))) != 0.0f;
}

void readChannelSelection(RenderCurveRecord* record, int index, ICdlSimulator* sim, CindralFrameData* frame,
                          bool reset) {
    // The record has three ranges, so any other index would write outside them.
    if (!record || !sim || index < 0 || index > 2) {
        logPrintf("[ERROR] readChannelSelection: no record, no simulator or range %d\n", index);
        return;
    }
    const Sources s = readSources(sim);
    // All three sources are mapped whichever index is asked for, so a bad number in any of the
    // three parameters is logged on every call.
    const int channels[3] = {emissionChannel(s.earg), diffuseChannel(s.darg), transparencyChannel(s.targ)};
    const int ch = channels[index];
    float* range = record->ranges[index];
    // Catches -1 and -2 alike, and also a number that checkedChannel refused. The range (0, 1)
    // later becomes a remap that leaves values unchanged.
    if (ch < 0 || reset) {
        range[0] = 0.0f;
        range[1] = 1.0f;
        return;
    }
    float r[2] = {0.0f, 0.0f};
    // A zero span is not an error for the caller: readVolumeRenderParams turns it into a remap
    // with scale 0 instead of dividing by it.
    if (!frame || !frame->getChannelRange(ch, r)) r[0] = r[1] = 0.0f;
    range[0] = r[0];
    range[1] = r[1];
}

// readVolumeRenderParams gives the shader plain copies of these pointers, so the tables must not
// be freed while the shader may still sample them. Nulling them keeps a second call from freeing
// the same blocks again.
void freeChannelBuffers(RenderCurveRecord* record) {
    if (!record) return;
    vfree(record->emissionCurve);
    vfree(record->fireOpacityCurve);
    vfree(record->colorGradient);
    vfree(record->opacityCurve);
    record->emissionCurve = nullptr;
    record->fireOpacityCurve = nullptr;
    record->colorGradient = nullptr;
    record->opacityCurve = nullptr;
}

// The steps depend on their order. The flags are rebuilt from nothing, the curves are chosen by
// flags, the slots by flags and curves, and the channel mask by all of these. A missing shader or
// simulator also returns false, so false does not prove that the shader was filled.
bool readVolumeRenderParams(RenderCurveRecord* record, ICdlSimulator* sim, VolumeShader* shader,
                            CindralFrameData* frame, const Matrix3& nodeTransform, double t, bool skipDisplacement,
                            bool quietDisplacement, bool volumetric) {
    if (!shader) return false;
    if (!sim) {
        logPrintf("[ERROR] readVolumeRenderParams: no simulator\n");
        shader->releaseVolumeShader();
        return false;
    }
    // Every read at the render time uses t, so a bad time is replaced once here rather than at
    // each parameter.
    if (!std::isfinite(t)) {
        logPrintf("[WARNING] readVolumeRenderParams: the time is not a number; 0 is used\n");
        t = 0.0;
    }
    const Params p(sim, t);

    // 1, 2. Without a frame the shader's per-frame data goes first, so that
    // the flags below are exactly those of the parameters.
    if (!frame) shader->releaseVolumeShader();
    shader->renderFlags = VolumeShader::kFlagsReset;
    // Slots attached for an earlier frame go before step 14 attaches the new ones, which leaves
    // some slots empty on purpose.
    shader->releaseChannels();
    for (int a = 0; a < 3; ++a) shader->gridSize[a] = 0;

    Matrix3 grid = renderGridTransform(sim, frame, record);
    if (!usableTransform(grid)) {
        logPrintf("[WARNING] readVolumeRenderParams: the grid transform is singular; the identity is used\n");
        grid = Matrix3();
    }
    Matrix3 node = nodeTransform;
    if (!usableTransform(node)) {
        logPrintf("[WARNING] readVolumeRenderParams: the node transform is singular; the identity is used\n");
        node = Matrix3();
    }
    // Row vectors are transformed left to right, so a point goes from the grid to the object and
    // then to the world. With a grid transform that scales by 10 and a node moved 5 along x, cell
    // x = 20 becomes 2 and then 7; the inverse below takes 7 back to 20. Both factors were checked
    // above, so the inverses exist.
    const Matrix3 gridToWorld = Inverse(grid) * node;
    const KUtils::Transform worldToGrid = toTransform(Inverse(gridToWorld));
    shader->setNodeTransforms(worldToGrid, worldToGrid, toTransform(grid));

    // 3. Flags of the render mode and the switches.
    uint32_t& flags = shader->renderFlags;
    const int renderMode = p.i(u"rendMode");
    if (renderMode < 0 || renderMode > 6)
        logPrintf("[WARNING] readVolumeRenderParams: unknown \"rendMode\" %d; rendered as an atmospheric\n",
                  renderMode);
    if (renderMode == 2) flags |= VolumeShader::kFlagSingleStep;
    // Modes 1 to 3 are not atmospheric; 0, 4 to 6 and unknown values are. Mode 3 is an isosurface
    // only when the caller did not ask for a volumetric result, and with volumetric set it gets
    // neither flag.
    if (renderMode < 1 || renderMode > 3) flags |= VolumeShader::kFlagAtmospheric;
    if (renderMode == 3 && !volumetric) flags |= VolumeShader::kFlagIsosurface;
    if (p.on(u"lightcache")) flags |= VolumeShader::kFlagLightCache;
    if (p.on(u"pmbounces")) flags |= VolumeShader::kFlagProbabilisticBounces;
    if (p.on(u"pmprimary")) flags |= VolumeShader::kFlagProbabilisticPrimary;
    if (p.on(u"jitter", true)) flags |= VolumeShader::kFlagJitter;
    if (p.on(u"invgizmo", true)) flags |= VolumeShader::kFlagInvertedGizmo;

    // 4. The grid.
    int size[3];
    // The loaded frame decides the size, then the size stored in the record, and with neither the
    // grid is empty.
    for (int a = 0; a < 3; ++a) size[a] = frame ? frame->gridSize[a] : record ? record->gridSize[a] : 0;
    if (size[0] < 0 || size[1] < 0 || size[2] < 0)
        logPrintf("[WARNING] readVolumeRenderParams: negative grid size %d %d %d; 0 is used\n", size[0], size[1],
                  size[2]);
    shader->setGridSize(size);

    // 5. Settings.
    VolumeRenderSettings& s = shader->settings;
    // A default-built settings object supplies the fallbacks below, so they stay in step with the
    // core's own defaults.
    const VolumeRenderSettings defaults;
    s.heatHazeFactor = p.f(u"hhfactor", 0.0f, true) * -0.000293f / 300.0f;
    const int bounces = p.i(u"bounces");
    if (bounces < 0) logPrintf("[WARNING] readVolumeRenderParams: negative \"bounces\" %d; no limit is used\n", bounces);
    // Zero means "no limit" and is accepted silently; a negative count is treated the same but
    // logged above.
    s.bounces = bounces <= 0 ? INT_MAX : bounces;
    int step = p.i(u"rendstep");
    if (step < kMinRenderStep) {
        logPrintf("[WARNING] readVolumeRenderParams: \"rendstep\" %d; the smallest step %d is used\n", step,
                  kMinRenderStep);
        step = kMinRenderStep;
    }
    // The parameter is in hundredths of a cell: 90 gives a step of 0.9 cells. The clamp above
    // keeps the step above zero, and checkRenderSettings later divides by it.
    s.renderStep = float(step) * 0.01f;
    int shadowStep = p.i(u"rendshadstep");
    if (shadowStep < kMinRenderStep) {
        logPrintf("[WARNING] readVolumeRenderParams: \"rendshadstep\" %d; the smallest step %d is used\n",
                  shadowStep, kMinRenderStep);
        shadowStep = kMinRenderStep;
    }
    s.shadowStep = float(shadowStep) * 0.01f;
    s.borderFade = p.atLeast(u"borderFade", 0.0f, 0.0f, true);
    s.displacementMultiplier = p.f(u"displmul", 0.0f, true);
    s.fadeByLevel = p.on(u"fadebylevel");
    s.fadeByLevelAmount = p.f(u"displfade", 0.0f);
    s.fadeByVelocity = p.on(u"fadebyvel");
    s.fadeByVelocityAmount = p.f(u"displvelfade", 0.0f);
    s.fadeByObject = p.on(u"usefadeobj");
    s.fadeByObjectAmount = p.f(u"displgeomfade", 0.0f);
    s.surfaceLevel = p.f(u"surflevel", defaults.surfaceLevel, true);
    s.diffuseMultiplier = p.f(u"difmul", defaults.diffuseMultiplier);
    s.externalTransfer = p.f(u"transfext", defaults.externalTransfer, true);
    s.ownTransfer = p.f(u"transfown", defaults.ownTransfer, true);
    s.shadowStrength = p.f(u"shad_strength", defaults.shadowStrength, true);
    // Kept from 0 to 0.999, so a reduction of 1 or more is never handed on; 1.5 becomes 0.999.
    s.lightCacheReduction = std::min(std::max(p.f(u"subred", 0.0f), 0.0f), 0.999f);
    s.sampler = p.mode(u"sampler", 0, 2, defaults.sampler);
    // Held in a local because "transpmode" decides below whether this is a transparency or an
    // opacity; only its logarithm is stored.
    float smoke = p.f(u"smoketransp", 0.5f, true);
    s.stopTransparency = p.f(u"stoptransp", defaults.stopTransparency, true);
    s.skipThreshold = p.f(u"skiptransp", defaults.skipThreshold, true);
    s.playSpeed = p.f(u"play_speed", 1.0f, true);
    s.frameDuration = 1.0f / 30.0f;
    s.bias = p.on(u"usebias") ? p.f(u"bias", 0.0f) : 0.0f;
    s.scatterMode = p.mode(u"noscatter", 0, 3, defaults.scatterMode);
    s.brdfScatter = p.f(u"brdfscatter", defaults.brdfScatter);
    s.brdfScatterNoGI = p.f(u"brdfscatternogi", defaults.brdfScatterNoGI);
    const bool fireLights = p.on(u"al_enable");
    // Needs both the fire lights and the third choice of "selfshadow"; without the lights the
    // choice is ignored.
    s.selfIllumination = fireLights && p.i(u"selfshadow") == 2;
    const float reduction = p.f(u"gridreduct", 100.0f, true);
    if (reduction > 0.0f) {
        // A percentage turned into a factor: 100 gives 1, 50 gives 2. Zero is excluded here
        // because of the division, which is why atLeast, which accepts its own minimum, is not
        // used.
        s.gridReduction = 1.0f / (reduction * 0.01f);
    } else {
        Params::bad(u"gridreduct", "is not above 0", 100.0);
        s.gridReduction = 1.0f;
    }
    s.selfIllumMinPower = p.f(u"self_illum_map_min_pow", defaults.selfIllumMinPower);
    s.lightDecay = p.i(u"al_decay");
    s.motionBlurGrid = p.on(u"mbgrid");
    s.motionBlurSmoothing = p.i(u"mbsmooth");
    s.optimizeVolumePasses = p.i(u"optvolpass");
    s.emissionMultiplier = p.f(u"emult", defaults.emissionMultiplier);
    s.fireOpacityTextureMultiplier = p.f(u"etmult", defaults.fireOpacityTextureMultiplier);
    const int fireOpacityMode = p.mode(u"fire_opacity_mode", 0, 2, 0);

    // 6. Derived settings.
    if (p.i(u"transpmode") == 0) {
        // After this branch smoke and stopTransparency are transparencies and skipThreshold is an
        // opacity, whichever way the user enters them. With "transpmode" 0 a "skiptransp" of 0.999
        // becomes 0.001; otherwise a smoke value of 0.4 becomes a transparency of 0.6.
        s.skipThreshold = 1.0f - s.skipThreshold;
    } else {
        s.stopTransparency = 1.0f - s.stopTransparency;
        smoke = 1.0f - smoke;
    }
    // No transparency at all would make ln(0): the smallest positive value
    // stands in for it.
    if (smoke < kMinSmokeTransparency || smoke > 1.0f) {
        // Values above 1 are cut as well, since their logarithm would be positive and smoke would
        // brighten what lies behind it.
        const float clamped = smoke < kMinSmokeTransparency ? kMinSmokeTransparency : 1.0f;
        logPrintf("[WARNING] readVolumeRenderParams: smoke transparency %g; %g is used\n", double(smoke),
                  double(clamped));
        smoke = clamped;
    }
    float cellScale = sim->getFrameCellScale(frame);
    if (!std::isfinite(cellScale)) {
        logPrintf("[WARNING] readVolumeRenderParams: the frame's cell scale is not a number; 1 is used\n");
        cellScale = 1.0f;
    }
    // Scaling the logarithm raises the transparency to a power: 0.5 at cell scale 2 gives about
    // -1.386, which is a transparency of 0.25.
    s.smokeLogTransmittance = std::log(smoke) * cellScale;
    s.fireOpacityMode = fireOpacityMode;
    // Only this fire opacity mode takes the threshold squared, so 0.1 becomes 0.01.
    if (fireOpacityMode == 2) s.selfIllumMinPower *= s.selfIllumMinPower;

    // 7. Texture-map sources and modulators.
    const Sources src = readSources(sim);
    const int modE = p.i(u"mod_e"), modEt = p.i(u"mod_et"), modD = p.i(u"mod_d"), modT = p.i(u"mod_t");
    // hasTexmap looks into the render data's map slots, so these have to be filled before this
    // reader runs.
    const bool map0 = shader->hasTexmap(VolumeShader::kTexFire);
    const bool map1 = shader->hasTexmap(VolumeShader::kTexDiffuse);
    const bool map2 = shader->hasTexmap(VolumeShader::kTexOpacity);
    const bool map3 = shader->hasTexmap(VolumeShader::kTexSurface);
    const bool map11 = shader->hasTexmap(VolumeShader::kTexFireOpacity);
    // A texture source counts only when its map is there. The fire opacity map is either a source
    // ("mod_et" 2) or a modulator (1), never both, while the other maps can be a source and a
    // modulator at once.
    if (map0 && src.earg == 4) flags |= VolumeShader::kFlagEmissionTexture;
    if (map11 && modEt == 2) flags |= VolumeShader::kFlagFireOpacityTexture;
    if (map1 && src.darg == 4) flags |= VolumeShader::kFlagDiffuseTexture;
    if (map2 && src.targ == 4) flags |= VolumeShader::kFlagOpacityTexture;
    // The surface has no code of its own for a texture: "sarg" 0 together with a map means the
    // map, and without one no surface channel.
    if (map3 && src.sarg == 0) flags |= VolumeShader::kFlagSurfaceTexture;
    if (map0 && modE != 0) flags |= VolumeShader::kFlagModEmission;
    if (map11 && modEt == 1) flags |= VolumeShader::kFlagModFireOpacity;
    if (map1 && modD != 0) flags |= VolumeShader::kFlagModDiffuse;
    if (map2 && modT != 0) flags |= VolumeShader::kFlagModOpacity;

    // 8. Curves.
    const bool colourEmission = src.earg == 5;
    // The shader borrows the record's tables and does not own them. Emission taken straight from
    // the colour channels needs no curve, so both fire curves stay null then.
    shader->emissionCurve = colourEmission || !record ? nullptr : record->emissionCurve;
    shader->fireOpacityCurve = colourEmission || !record ? nullptr : record->fireOpacityCurve;
    shader->diffuseGradient =
        src.darg == 5 || src.darg == 6 || (flags & VolumeShader::kFlagDiffuseTexture) || !record
            ? nullptr
            : record->colorGradient;
    shader->opacityCurve = src.targ == 0 || !record ? nullptr : record->opacityCurve;

    // 9. Emission and diffuse switches.
    if (src.darg != 0 && !(src.darg == 4 && !map1)) flags |= VolumeShader::kFlagDiffuse;
    if (src.earg != 0 && !(src.earg == 4 && !map0) && !(fireOpacityMode == 2 && modEt == 2 && !map11))
        flags |= VolumeShader::kFlagEmission;
    // A local copy, because an opacity texture without its map falls back to plain smoke here,
    // while src.targ still holds 4.
    int targ = src.targ;
    if (targ == 4 && !map2) {
        shader->opacityCurve = nullptr;
        targ = 0;
    }

    // 10, 11.
    if (fireLights) flags |= VolumeShader::kFlagFireLights;
    s.diffuseFromColorGrid = src.darg == 6;
    // With a gradient its first entry stands for the constant colour; "simple_color" applies for
    // the constant, colour-grid and texture sources, or without a record.
    if (shader->diffuseGradient) {
        s.constantColor = shader->diffuseGradient[0];
    } else {
        const Point3 c = p.p3(u"simple_color", true);
        s.constantColor = KUtils::Color(c.x, c.y, c.z);
    }

    // 12, 13. Remaps.
    for (int r = 0; r < 3; ++r) {
        // The second entry of a range is the span, not the maximum. For minimum 300 and span 1200
        // the scale is 1/1200 and the offset -0.25, so a value of 900 maps to 0.5.
        const float mn = record ? record->ranges[r][0] : 0.0f, range = record ? record->ranges[r][1] : 1.0f;
        const float scale = range > 0.0f && std::isfinite(range) ? 1.0f / range : 0.0f;
        const float offset = std::isfinite(mn) ? -scale * mn : 0.0f;
        shader->remaps[r] = VolumeShader::ChannelRemap{offset, scale};
    }
    int transparency = transparencyChannel(targ);
    if (targ == 0) {
        // Comes after the loop, which has just filled this entry from the record: smoke is used as
        // it is stored, without a range.
        shader->remaps[2] = VolumeShader::ChannelRemap{0.0f, 1.0f};
        transparency = GridChannels::ChSmoke;
    }
    // Mirrors the values around the surface level, so what lay below it now lies above. At level
    // 0.5 a value of 0.3 becomes 0.7, and 0.5 stays where it is.
    shader->remaps[3] = p.on(u"solidbelow", true) ? VolumeShader::ChannelRemap{2.0f * s.surfaceLevel, -1.0f}
                                                   : VolumeShader::ChannelRemap{0.0f, 1.0f};

    // 14. Channel slots.
    const uint32_t textureSources = VolumeShader::kFlagEmissionTexture | VolumeShader::kFlagFireOpacityTexture |
                                    VolumeShader::kFlagDiffuseTexture | VolumeShader::kFlagOpacityTexture;
    const uint32_t fireTextures = VolumeShader::kFlagEmissionTexture | VolumeShader::kFlagFireOpacityTexture;
    const bool colourChannels = src.darg == 6 || src.earg == 5 || (flags & textureSources) != 0;
    // False only when both emission and fire opacity come from textures; a single texture still
    // leaves the fire channel needed for the other.
    const bool emissionFromGrid = (flags & fireTextures) != fireTextures;
    if (frame) {
        // An isosurface gets no fire, diffuse or opacity slot; the surface slot below is attached
        // in every mode.
        if (!(flags & VolumeShader::kFlagIsosurface)) {
            if (emissionFromGrid && shader->emissionCurve && (flags & VolumeShader::kFlagEmission))
                attach(shader, frame, VolumeShader::kSlotFire, emissionChannel(src.earg));
            if (!(flags & VolumeShader::kFlagDiffuseTexture) && shader->diffuseGradient &&
                (flags & VolumeShader::kFlagDiffuse) && src.darg != 6)
                attach(shader, frame, VolumeShader::kSlotDiffuse, diffuseChannel(src.darg));
            if (!(flags & VolumeShader::kFlagOpacityTexture))
                attach(shader, frame, VolumeShader::kSlotOpacity, transparency);
        }
        if (!(flags & VolumeShader::kFlagSurfaceTexture))
            attach(shader, frame, VolumeShader::kSlotSurface, surfaceChannel(src.sarg));
        attach(shader, frame, VolumeShader::kSlotTexU, GridChannels::ChTexU);
        attach(shader, frame, VolumeShader::kSlotTexV, GridChannels::ChTexV);
        attach(shader, frame, VolumeShader::kSlotTexW, GridChannels::ChTexW);
        // A texture source also brings in the colour slots, even when no colour source is
        // selected.
        if (colourChannels) {
            attach(shader, frame, VolumeShader::kSlotRed, GridChannels::ChRed);
            attach(shader, frame, VolumeShader::kSlotGreen, GridChannels::ChGreen);
            attach(shader, frame, VolumeShader::kSlotBlue, GridChannels::ChBlue);
        }
    }

    // 15. Displacement.
    if (!skipDisplacement && p.on(u"displacement", true) && s.displacementMultiplier != 0.0f) {
        s.displacementMode = p.mode(u"displ2d", 0, 3, 0);
        // Stopping here skips the last settings, so volumeNormals, volumeZDepth and channelMask
        // still hold what they had before this call.
        if (shader->prepareDisplacement(quietDisplacement)) return true;
    }

    // 16.
    s.volumeNormals = p.i(u"volnorm");
    s.volumeZDepth = p.i(u"volzdepth");
    // Bit 1 stands for emission and bit 2 for diffuse, so a shader with both from the grid gets 3,
    // plus the colour slots when these are needed. It follows from the parameters alone and does
    // not show whether a frame was attached.
    uint32_t mask = 0;
    if ((flags & VolumeShader::kFlagDiffuse) && shader->diffuseGradient && !(flags & VolumeShader::kFlagDiffuseTexture))
        mask |= 2;
    if ((flags & VolumeShader::kFlagEmission) && emissionFromGrid) mask |= 1;
    if (colourChannels) mask |= VolumeShader::kSampleColorSlots;
    s.channelMask = mask;
    return false;
}
