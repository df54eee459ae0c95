/*
 * Answers questions about the current render by fetching the renderer from the global context on
 * each call and reading its settings or interfaces. Without a renderer the queries fall back to
 * defaults or leave their outputs alone. The transform query can pass its result through the XForm
 * modifier walk, and the transparency export feeds the renderer's level count to a warning test
 * that depends on its arguments alone.
 */
#include "kelto_render_max/host/renderer_queries.h"

#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/host/volume_render_data.h"
#include "tools/mainplugin/plugin_records.h"

#include "kelto_render_max/utils/cdl_string.h"
#include "platform/kelto/kelto_assets.h"
#include "platform/kelto/krender/krender.h"
#include "platform/kelto/krender/krender_queries.h"

#include <cstdio>
#include <string>

// C linkage keeps the exported names undecorated, and the attribute keeps them visible even in a
// build that hides symbols by default.
#define QUERY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const int kVelocityElementType = 113;

KUtils::KRenderer* currentRenderer() {
    KUtils::KeltoRenderGlobalContext* global = KUtils::getRenderGlobalContext();
    return global ? global->getCurrentRenderer() : nullptr;
}

// The index of the last element of the list with the type; -1 without one.
int findElementOfType(const std::vector<KUtils::RenderElementInfo>* list, int typeId) {
    if (!list) return -1;
    // The index is unsigned, so it is tested before the decrement: a list of 3 visits 2, 1, 0, and
    // an empty list visits nothing.
    for (size_t i = list->size(); i-- > 0;)
        if ((*list)[i].typeId == typeId) return int(i);
    return -1;
}

Matrix3 controllerValue(Control* control, TimeValue t) {
    Matrix3 value;
    if (!control) return value;
    Interval valid = FOREVER;
    control->GetValue(t, value, valid);
    return value;
}

Control* referencedControl(ReferenceTarget* owner, int i) {
    ReferenceTarget* target = owner->GetReference(i);
    // The superclass is checked before the downcast, so an empty reference or one of another kind
    // gives null.
    return target && target->SuperClassID() == CTRL_MATRIX3_CLASS_ID ? static_cast<Control*>(target) : nullptr;
}

}  // namespace

void applyXFormModifiers(Matrix3& out, INode* node, TimeValue t, Matrix3 transform) {
    Object* object = node ? node->GetObjectRef() : nullptr;
    while (object && object->SuperClassID() == GEN_DERIVOB_CLASS_ID) {
        auto* derived = static_cast<IDerivedObject*>(object);
        for (int i = 0; i < derived->NumModifiers(); ++i) {
            Modifier* modifier = derived->GetModifier(i);
            if (!modifier || modifier->ClassID() != xformModifierClassID || modifier->TestAFlag(A_MOD_DISABLED))
                continue;
            Matrix3 gizmo = controllerValue(referencedControl(modifier, 0), t);
            Matrix3 centre = controllerValue(referencedControl(modifier, 1), t);
            // Later modifiers go further left: two of them give gizmo1 * centre1 * gizmo0 *
            // centre0 * transform. With the host's row vectors, the leftmost matrix acts on a
            // point first.
            transform = gizmo * centre * transform;
        }
        object = derived->GetObjRef();
    }
    out = transform;
}

int keltoMaxTranspLevels() {
    KUtils::KRenderer* renderer = currentRenderer();
    return renderer ? renderer->getMaxTranspLevels() : -1;
}

const char kInstanceTreeTranspWarning[] =
    "To get better results with Volumetric mode rendering for many instances,\nyou may need to increase the Max "
    "transparency levels of Kelto above %d.";

bool transpWarningLevel(int maxTransp, int levelsDivisor, bool instanceTreeOn, int shaderCount, int& level) {
    // Without a renderer there are no levels to raise.
    if (maxTransp < 0 || !instanceTreeOn || shaderCount <= 10) return false;
    // With 100 levels, divisor 4 and 30 shaders, n is 25; 30 exceeds it, so the warning is due and
    // suggests 128 * 100 / 25 = 512, which the same divisor turns into 128. Clamping n to 1 keeps
    // the later division off zero, and the 64-bit product cannot overflow.
    const int levels = maxTransp / (levelsDivisor < 1 ? 1 : levelsDivisor);
    const int n = levels > 1 ? levels : 1;
    if (n >= 128 || shaderCount <= n) return false;
    level = int(128LL * maxTransp / n);
    return true;
}

QUERY_EXPORT bool acquireMotionBlurSettingsKelto(TimeValue t, INode* node, int* shutterStart, int* shutterEnd,
                                                 bool* velocityElement) {
    *velocityElement = false;
    *shutterStart = t;
    *shutterEnd = t;
    KUtils::KRenderer* renderer = currentRenderer();
    if (!renderer) return false;
    const KUtils::KRendererSettings& settings = renderer->getSettings();

    // The interface comes back as an untyped pointer, so the cast relies on this id standing for a
    // vector of RenderElementInfo.
    auto* elements = static_cast<std::vector<KUtils::RenderElementInfo>*>(
        renderer->getSettingsInterface(KUtils::kSettingsElementListInterface));
    if (findElementOfType(elements, kVelocityElementType) >= 0) *velocityElement = true;
    const bool motionBlur = settings.motionBlur != 0;

    double start = 0, end = 0;
    // The node's own interval takes precedence, then the renderer's, and last one computed from
    // the settings. The double bounds are cut to whole ticks toward zero.
    if (node && KUtils::getMoblurInterval(node, renderer, start, end)) {
        *shutterStart = int(start);
        *shutterEnd = int(end);
    } else if (const KUtils::KRenderer::MotionBlurInterval* interval = renderer->getMotionBlurInterval()) {
        *shutterStart = int(interval->start);
        *shutterEnd = int(interval->end);
    } else {
        // Centre and duration are in frames around t. At 160 ticks per frame, centre 0.5 and
        // duration 0.5 give t + 40 to t + 120.
        const float ticksPerFrame = float(GetTicksPerFrame());
        *shutterStart = t + int((settings.mbCentre - settings.mbDuration / 2) * ticksPerFrame);
        *shutterEnd = t + int((settings.mbCentre + settings.mbDuration / 2) * ticksPerFrame);
    }
    // The result is the renderer's switch alone; the shutter is filled in even when blur is off.
    return motionBlur;
}

QUERY_EXPORT void getKeltoMotionBlurTime(ShadeContext& sc, float* out) {
    // The class id is what makes the downcast valid; a context of another class is left before the
    // cast.
    if (sc.ClassID() != KUtils::kKeltoShadeContextClassID) return;
    *out = float(static_cast<KUtils::KeltoShadeContext&>(sc).rayTime);
}

QUERY_EXPORT void getKeltoThreadIndex(ShadeContext& sc, int* out) {
    if (sc.ClassID() != KUtils::kKeltoShadeContextClassID) return;
    KUtils::KeltoContext* context = static_cast<KUtils::KeltoShadeContext&>(sc).context;
    KUtils::KeltoThreadData* thread = context ? context->getThreadData() : nullptr;
    if (thread) *out = thread->getThreadIndex();
}

QUERY_EXPORT bool isKeltoDRServer() {
    KUtils::KRenderer* renderer = currentRenderer();
    return renderer && renderer->getSettings().drServer != 0;
}

QUERY_EXPORT void getSimulatorTFormIncludingXFormKelto(INode* node, TimeValue t, Matrix3* out) {
    if (!out) return;
    if (!node) {
        out->IdentityMatrix();
        return;
    }
    KUtils::KRenderer* renderer = currentRenderer();
    if (renderer) {
        // The first id that yields an interface decides the matrix outright: its rows are copied,
        // and neither the scene offset nor the XForm modifiers are applied on top.
        for (int64_t id : KUtils::kSceneTransformInterfaceIds) {
            auto* scene = static_cast<KUtils::SceneTransformInterface*>(renderer->getInterface(id));
            if (!scene) continue;
            KUtils::Vector rows[4];
            scene->getTransform(0, rows);
            for (int i = 0; i < 4; ++i) out->SetRow(i, Point3(rows[i].x, rows[i].y, rows[i].z));
            return;
        }
    }
    Matrix3 transform = node->GetObjectTM(t);
    if (const KUtils::KRenderer::SceneOffset* offset = renderer ? renderer->getSceneOffset() : nullptr) {
        Point3 p = transform.GetRow(3);
        // Row 3 is the translation. Subtracting in double before narrowing keeps small remainders:
        // 1000000.5 less an offset of 1000000 gives 0.5.
        p = Point3(float(double(p.x) - offset->offset[0]), float(double(p.y) - offset->offset[1]),
                   float(double(p.z) - offset->offset[2]));
        transform.SetRow(3, p);
    }
    applyXFormModifiers(*out, node, t, transform);
}

QUERY_EXPORT void checkKeltoAssetPath(CDLUtils::CdlString* path) {
    if (!path || !currentRenderer()) return;
    std::string resolved;
    KUtils::getKeltoAssetManager()->resolvePath(path->c_str() ? path->c_str() : "", resolved);
    *path = resolved.c_str();
}

// Hands the renderer's transparency levels to the atmospheric effect and warns
// when they are too few for the instances the tree marches one step per level.
QUERY_EXPORT void setVolumeInstanceTreeMaxTransp(ICdlSimulator* simulator) {
    ICdlAtmospheric* atmospheric = findCindralAtmospheric();
    if (!atmospheric) return;
    CdlAtmosphericFields& fields = atmospheric->atmosphericFields();
    // Stored before the simulator is checked, so a call with null still updates the effect.
    fields.maxTranspLevels = keltoMaxTranspLevels();
    if (!simulator) return;
    int level = 0;
    if (!transpWarningLevel(fields.maxTranspLevels, fields.transpLevelsDivisor, fields.instanceTreeOn != 0,
                            simulator->fields().shaderCount, level))
        return;
    // The number takes at most 11 characters, so 16 bytes beyond the format's own size hold the
    // finished text.
    char text[sizeof kInstanceTreeTranspWarning + 16];
    std::snprintf(text, sizeof text, kInstanceTreeTranspWarning, level);
    showMutedWarning(simulator, text, kInstanceTreeTranspWarningBit, 1, nullptr, nullptr);
}

bool motionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override, int* shutterStart,
                        int* shutterEnd, bool* velocityElement) {
    // An override bypasses the renderer, and here each output may be null. The renderer path below
    // writes through all three pointers, so they must be valid when there is no override.
    if (override) {
        if (velocityElement) *velocityElement = false;
        if (shutterStart) *shutterStart = override->start;
        if (shutterEnd) *shutterEnd = override->end;
        return override->on != 0;
    }
    return acquireMotionBlurSettingsKelto(t, node, shutterStart, shutterEnd, velocityElement);
}
