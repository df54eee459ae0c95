// Cache frame loading for rendering and the host look-ups around it.
#include "kelto_render_max/host/render_frame.h"

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/cache/frame_loader.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/cache/time_mapping.h"
#include "kelto_render_max/host/volume_shader_3dsmax.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tools/mainplugin/plugin_records.h"

#include <climits>
#include <cmath>

using CDLUtils::CdlString;
using CDLUtils::logPrintf;

namespace {

const char* const kIdWarning =
    "The following particle systems must be simulated with an 'ID' channel or their playback will be choppy:\n    ";
const char* const kAgeWarning =
    "The following particle systems must be simulated with an 'Age' channel or their playback will be choppy:\n    ";
const char* const kVelocityWarning =
    "The frame sequence must be simulated with Grid Velocity or playback with Velocity Frame Blend will be choppy!";
const char* const kDamagedWarning =
    "The input .qer file is damaged, incomplete or in unsupported file format!\nIf the file was saved by Emberon "
    "2.2 or older, please simulate the scene again, but note that the results may differ.";
const char* const kDownsampledError =
    "The grid size of the imported file is too big and data was downsampled to lower the voxel count!\nPlease "
    "reduce the number of voxels below 2'147'483'647 if you want to avoid this!";

// Mute bits of the "dontshow" table.
const int kBitParticleChannels = 7;
// The bit number, not the text, identifies a message in the mute table. Two messages on one number
// would be muted together.
const int kBitField3DGzip = 11;
const int kBitDownsampled = 14;
const int kBitField3DMemory = 24;
const int kBitOpenVDBMemory = 25;
const int kBitGridVelocity = 32;
const int kBitDamaged = 34;
// Bits 35, 36 and 37 of the same table are used as plain numbers in newRenderInstance, so a new
// message needs a number that is free in both places.
const int kBitQerMemory = 40;

const int kKindWarning = 1;
const int kKindError = 2;

// Ties a loader error code to its text and mute bit. code is compared with the loader's lastError,
// not with the result code of the load.
struct ImportMessage {
    int code;
    int bit;
    const char* text;
};

// The import error codes of a failed single-file load that the user hears of.
const ImportMessage kImportMessages[] = {
    {6, kBitField3DGzip,
     "Field3D cache read failed! If the cache was exported from FumeFX, make sure that it uses gzip compression!"},
    {7, kBitField3DMemory, "Field3D cache read failed! Not enough memory!"},
    {9, kBitOpenVDBMemory, "OpenVDB cache read failed! Not enough memory!"},
    {5, kBitQerMemory, "QER cache read failed! Not enough memory!"},
};

// Sets both members, so a result reused from an earlier load does not keep its old message next to
// the new code.
void answer(CacheLoadResult* out, int code) {
    if (!out) return;
    out->code = code;
    out->message = "";
}

// A float parameter that must be a number: fallback, with a log line, when
// it is not.
float finiteParam(ICdlSimulator* sim, const WCHAR* name, double t, float fallback) {
    // The check catches infinities as well as NaN. Either would otherwise run on into the time
    // mapping, where no integer cache time can be made from it.
    const float v = sim->getParamFloat(name, t, 0);
    if (std::isfinite(v)) return v;
    logPrintf("[WARNING] loadRenderFrame: \"%s\" is not a number; %g is used\n", CdlString(name).c_str(),
              double(fallback));
    return fallback;
}

}  // namespace

bool simulatorIsRendering(ICdlSimulator* simulator) {
    if (!simulator) return false;
    const SimulatorFields& f = simulator->fields();
    return f.renderSwitch != 0 && (f.flags & kSimulatorNotRendering) == 0;
}

void loadRenderFrame(CacheLoadResult* out, ICdlSimulator* sim, TimeValue t, bool quiet) {
    CacheLoadResult local;
    // With a null out the local record takes its place, so the steps below can read result.code
    // without testing the pointer each time.
    CacheLoadResult& result = out ? *out : local;
    if (!sim) {
        answer(&result, kLoadNoFrame);
        return;
    }
    SimulatorFields& fields = sim->fields();
    CacheFrameLoader* loader = fields.loader;
    if (!loader) {
        logPrintf("[ERROR] loadRenderFrame: the simulator has no frame loader\n");
        answer(&result, kLoadNoFrame);
        return;
    }

    // 1. Without cache information there is no frame to render.
    ReferenceTarget* owner = fields.baseObject;
    // info is null both when the simulator has no base object and when that object does not answer
    // the interface. The two cases are handled alike below.
    ISimulatorCacheInfo* info =
        owner ? static_cast<ISimulatorCacheInfo*>(owner->GetInterface(SIMULATOR_CACHE_INTERFACE_ID)) : nullptr;
    if (!info) {
        // The pointers are cleared right after the release, so that a later call sees no held
        // frame and does not touch the released one. Leaving here skips the change marks, the
        // notification and the warnings.
        releaseFrameData(loader->current);
        loader->current = nullptr;
        loader->source = nullptr;
        answer(&result, kLoadNoFrame);
        return;
    }

    // 2. A quiet load of a rendering simulator may keep its frame.
    fields.lastRenderTime = t;
    // All four conditions must hold, and lastRenderTime has already taken t by then. The return
    // comes before smoothing and time mapping, so the loader keeps the settings that belong to the
    // frame it still holds.
    if (quiet && simulatorIsRendering(sim) && (fields.flags & kSimulatorKeepFrame) && t != loader->cacheTime) {
        answer(&result, kLoadUnchanged);
        return;
    }

    // 3. Blending and smoothing.
    const int blendMode = sim->getParamInt(u"frmblend", 0, 0);
    const int ticksPerFrame = GetTicksPerFrame();
    const WCHAR* const switches[5] = {u"enablesmoothtemp", u"enablesmoothsmoke", u"enablesmoothuvw",
                                      u"enablesmoothfuel", u"enablesmoothvel"};
    const WCHAR* const settings[5] = {u"smoothtemp", u"smoothsmoke", u"smoothuvw", u"smoothfuel", u"smoothvel"};
    // Index g ties the two name tables, these arrays and the argument order of setSmoothing
    // together: 0 temperature, 1 smoke, 2 UVW, 3 fuel, 4 velocity. For g = 2, "enablesmoothuvw"
    // goes to on[2] and "smoothuvw" to values[2]. Reordering one of them alone would apply a
    // channel's settings to another channel.
    bool on[5];
    float values[5][3];
    for (int g = 0; g < 5; ++g) {
        on[g] = sim->getParamInt(switches[g], 0, 0) != 0;
        const Point3 v = sim->getParamPoint3(settings[g], 0, 0);
        values[g][0] = v.x;
        values[g][1] = v.y;
        values[g][2] = v.z;
    }
    // A change of smoothing or blending marks the frame as changed even if the load below answers
    // kLoadUnchanged. The settings must reach the loader before loadFrame, which works with them.
    if (loader->setSmoothing(on[0], on[1], on[2], on[3], on[4], values[0], values[1], values[2], values[3],
                             values[4], blendMode, ticksPerFrame))
        fields.flags |= kSimulatorFrameChanged;

    // 4. Scene time to cache time.
    const bool playback = info->usePlaybackParams(kCacheInfoRenderer) != 0;
    // Most of these are read at time 0. "t2f" and "animmode" are read at t, so keys on those two
    // take effect from frame to frame.
    CacheTimeParams params;
    params.speed = finiteParam(sim, u"play_speed", 0, 1.0f);
    params.inputOffset = sim->getParamInt(u"inpoffset", 0, 0);
    params.playAt = sim->getParamInt(u"playat", 0, 0);
    params.length = sim->getParamInt(u"inplength", 0, 0);
    params.fixedFrame = finiteParam(sim, u"t2f", t, 0.0f);
    params.mode = sim->getParamInt(u"animmode", t, 0);
    params.loadNearest = sim->getParamInt(u"loadnearest", 0, 0);
    params.loopJoint = sim->getParamInt(u"loopjnt", 0, 0);
    // Clamped before the mapping, which gets the length through params. A length of -5 is logged
    // as such and then passed on as 0.
    if (params.length < 0) {
        logPrintf("[WARNING] loadRenderFrame: negative \"inplength\" %d; 0 is used\n", params.length);
        params.length = 0;
    }
    if (playback && (params.mode < kTimePlay || params.mode > kTimeLoop))
        logPrintf("[WARNING] loadRenderFrame: unknown \"animmode\" %d; the scene time is used\n", params.mode);
    // Besides returning the cache time, the call writes loopWeight and loopFrame into the loader,
    // so it has to run before loadFrame. t and ticksPerFrame are both in ticks.
    const int cacheTime =
        sceneTimeToCacheTime(t, ticksPerFrame, playback, &params, &loader->loopWeight, &loader->loopFrame);

    // 5. Whether a frame is held before the load.
    const bool hadFrame = loader->current != nullptr;

    // 6, 7. The load. The loop joint reaches the loader through loopWeight
    // and loopFrame above.
    CdlString path;
    info->getCachePath(&path, kCacheInfoRenderer);
    const CdlString mapping = sim->getParamString(u"usrchmap", 0, 0);
    const bool loadNearest = sim->getParamInt(u"loadnearest", 0, 0) != 0;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    // The loader's flag has the opposite sense of the parameter: "loadnearest" 0 is passed as
    // true. The path and mapping strings are locals that outlive the call, so their c_str()
    // pointers stay valid during it.
    loader->loadFrame(&result, cacheTime, path.c_str(), blendMode, ticksPerFrame, zero, 1.0f, true, false,
                      !loadNearest, 0, mapping.c_str());
    const int c = result.code;

    // 8. Marks.
    if ((c == kLoadNoFrame || c == kLoadDamaged) && hadFrame) fields.derivedDataTime = INT_MIN;
    // These four codes stamp the load and set the changed bits. kLoadBlendNoVelocity is not among
    // them, although it leads to a warning below. The performance counter does not run backwards,
    // so stamps of two loads can be compared for order.
    if (c == kLoadBlendFailed || c == kLoadBlendNoIds || c == kLoadBlendNoAge || c == kLoadOk) {
        LARGE_INTEGER now;
        now.QuadPart = 0;
        QueryPerformanceCounter(&now);
        fields.loadTimeStamp = now.QuadPart;
        fields.flags |= kSimulatorFrameChanged;
    }
    // kLoadBlendFailed is absent here: it stamps the load above but leaves derivedDataTime alone.
    // INT_MIN has the value of TIME_NegInfinity, so it lies before every finite scene time and
    // matches none of them.
    if (c == kLoadBlendNoIds || c == kLoadBlendNoAge || c == kLoadOk) fields.derivedDataTime = INT_MIN;

    // 9. Blend warnings.
    if (!quiet) {
        // quiet holds back just the blend warnings in this block. The damaged-file, import and
        // downsampling messages further down do not test it.
        if (c == kLoadBlendNoIds || c == kLoadBlendNoAge) {
            // Both prefixes end with a line break and an indent, so the loader's message, appended
            // as it is, starts on a line of its own.
            CdlString text(c == kLoadBlendNoIds ? kIdWarning : kAgeWarning);
            text += result.message;
            showMutedWarning(sim, text.c_str(), kBitParticleChannels, kKindWarning, nullptr, nullptr);
        } else if (c == kLoadBlendNoVelocity) {
            showMutedWarning(sim, kVelocityWarning, kBitGridVelocity, kKindWarning, nullptr, nullptr);
        }
    }

    // 10. The main plug-in hears of every load that changed something.
    if (c != kLoadUnchanged) sim->notifyFrameLoaded();

    // 11.
    if (c == kLoadDamaged) showMutedWarning(sim, kDamagedWarning, kBitDamaged, kKindWarning, nullptr, nullptr);

    // 12. The import error of a failed single-file load.
    if (c != kLoadOk && c != kLoadUnchanged) {
        // The first row whose code equals lastError is shown and ends the search. An error without
        // a row, such as 8, shows nothing here, though the damaged-file warning may already have
        // appeared for the same load.
        for (const ImportMessage& m : kImportMessages) {
            if (m.code != loader->lastError) continue;
            showMutedWarning(sim, m.text, m.bit, kKindError, nullptr, nullptr);
            break;
        }
    }

    // 13.
    if (c != kLoadUnchanged && loader->current && (loader->current->flags & CindralFrameDataMinimal::kFlagDownsampled))
        showMutedWarning(sim, kDownsampledError, kBitDownsampled, kKindError, nullptr, nullptr);
}

Matrix3 renderGridTransform(ICdlSimulator* sim, const CindralFrameData* frame, const RenderCurveRecord* record) {
    // The frame wins when both are given. Without either, m is null and a default Matrix3 is
    // returned.
    const float* m = frame ? frame->transform : record ? record->transform : nullptr;
    if (!m) return Matrix3();
    // Twelve floats, row by row: m[0] to m[8] are the three axes and m[9] to m[11] the
    // translation.
    Matrix3 g(Point3(m[0], m[1], m[2]), Point3(m[3], m[4], m[5]), Point3(m[6], m[7], m[8]),
              Point3(m[9], m[10], m[11]));
    // Only a frame tells whether its axes are swapped, so the record's transform is returned as
    // stored, whatever "ifyz" says.
    if (!frame || !sim) return g;
    const bool wanted = sim->getParamInt(u"ifyz", 0, 0) != 0;
    if (frame->yzSwapped == wanted) return g;
    // The frame's own swap, on the copy: rows 1 and 2 change places and row
    // 1 (a frame not swapped yet) or row 2 (a swapped one) is negated.
    const Point3 row1 = g.GetRow(1);
    g.SetRow(1, g.GetRow(2));
    g.SetRow(2, row1);
    // Swapping two rows mirrors the axes and negating one mirrors them back, so handedness is
    // kept. Rows 1 and 2 of (0,1,0) and (0,0,1) become (0,0,-1) and (0,1,0) for a frame not
    // swapped yet. The other case, applied to that result, restores the first pair, so the two
    // turns are inverses. Row 0 and the translation stay.
    const int negate = frame->yzSwapped ? 2 : 1;
    g.SetRow(negate, -g.GetRow(negate));
    return g;
}

int showMutedWarning(ICdlSimulator* sim, const char* text, int bit, int kind, const char* linkCaption,
                     const char* linkTarget) {
    IParamBlock2* block = nullptr;
    ParamID id = -1;
    // block is set back to null when the look-up fails, so a pointer left by a failed search is
    // not used. The message call is still made, then without a table.
    if (!sim || !sim->findParam(u"dontshow", &block, &id)) block = nullptr;
    return CDLUtils::showMessageUnlessMuted(text, block, id, bit, kind, linkCaption, linkTarget);
}

ICdlSimulator* getSimulatorFromNode(INode* node) {
    if (!node) return nullptr;
    // This is the top of the modifier stack, a derived object once modifiers are applied. The walk
    // below strips them without evaluating the stack, and its limit of 1000 levels ends it even if
    // the chain never does.
    Object* object = node->GetObjectRef();
    // Through the derived objects down to the base object.
    for (int depth = 0; object && object->SuperClassID() == GEN_DERIVOB_CLASS_ID && depth < 1000; ++depth)
        object = static_cast<IDerivedObject*>(object)->GetObjRef();
    if (!object) return nullptr;
    return static_cast<ICdlSimulator*>(object->GetInterface(SIMULATOR_INTERFACE_ID));
}

ICdlAtmospheric* findCindralAtmospheric() {
    Interface* ip = GetCOREInterface();
    const int n = ip->NumAtmospheric();
    for (int i = 0; i < n; ++i) {
        Atmospheric* a = ip->GetAtmospheric(i);
        // The class ID match is what makes the downcast valid, so the two must stay together.
        if (a && a->ClassID() == CINDRAL_ATMOSPHERIC_CLASS_ID) return static_cast<ICdlAtmospheric*>(a);
    }
    return nullptr;
}

void copyAtmosphericSettings(ICdlSimulator* sim) {
    ICdlAtmospheric* atmos = findCindralAtmospheric();
    if (!atmos || !sim) return;
    // The kAtmos parameter indices used below belong to block 0 of the effect.
    IParamBlock2* pb = atmos->NumParamBlocks() > 0 ? atmos->GetParamBlock(0) : nullptr;
    if (!pb) {
        logPrintf("[ERROR] copyAtmosphericSettings: the atmospheric effect has no parameter block\n");
        return;
    }
    sim->setParamInt(u"exportasvolgrid", 0, 0, pb->GetInt(kAtmosExportAsVolumeGrid, 0));
    const float gamma = pb->GetFloat(kAtmosGamma, 0);
    sim->setParamFloat(u"gamma_mult", 0, 0, gamma);
    // Reduced to 0 or 1, unlike the sample counts, which are copied as they are.
    sim->setParamInt(u"prob_rend", 0, 0, pb->GetInt(kAtmosProbabilistic, 0) != 0 ? 1 : 0);
    sim->setParamInt(u"prob_samples", 0, 0, pb->GetInt(kAtmosSamples, 0));
    sim->setParamInt(u"prob_samples_gi", 0, 0, pb->GetInt(kAtmosGISamples, 0));

    // A gamma of 2.2 gives about 0.4545. At 0.0001 or below, zero and negatives included, the
    // value is kept instead of being inverted, which avoids a division by zero and huge results.
    // NaN fails the comparison too, passes through, and is caught by the next test.
    float inverse = gamma > 0.0001f ? 1.0f / gamma : gamma;
    if (!std::isfinite(inverse)) {
        logPrintf("[WARNING] copyAtmosphericSettings: the gamma is not a number; an inverse gamma of 1 is used\n");
        inverse = 1.0f;
    }
    atmos->atmosphericFields().inverseGamma = inverse;
    const SimulatorFields& fields = sim->fields();
    // A simulator may have no shader array, and an entry may be null or lack a core shader. Each
    // is skipped, while the effect itself has already got the value.
    for (int i = 0; fields.shaders && i < fields.shaderCount; ++i) {
        IVolumeShader3dsMax* shader = fields.shaders[i];
        VolumeShader* core = shader ? shader->getVolumeShader() : nullptr;
        if (core) core->settings.inverseGamma = inverse;
    }
}
