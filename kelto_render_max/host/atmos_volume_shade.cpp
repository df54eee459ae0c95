// The atmospheric shading entry over the renderer's shading context.
#include "kelto_render_max/host/atmos_volume_shade.h"

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/volume_shader_3dsmax.h"
#include "kelto_render_max/render/atmos_context_kelto.h"
#include "kelto_render_max/render/qnd_tree.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "platform/max/max_light.h"
#include "tools/mainplugin/atmospheric_records.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

const DWORD kExclusionInclude = 0x1;
const DWORD kExclusionShadows = 0x4;
const int kTreeThreshold = 10;

KUtils::Vector toVector(const Point3& p) { return KUtils::Vector(p.x, p.y, p.z); }

bool finitePoint(const Point3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// The segment as the marchers take it.
struct Segment {
    // Borrowed pointers: the arrays and the colour belong to atmosVolumeShadeKelto's frame or to
    // the effect, so a Segment must not outlive that call.
    ICdlAtmospheric* atmos;
    QNDTree* tree;
    KUtils::Vector start, end;
    KUtils::Color* colour;  // null for a shadow segment
    KUtils::Color alpha;
    float time;
    VolumeShader** shaders;
    int count;
    int disabled;
    // Volumes to ignore among the tree's hits, sorted by address; only the first excludedCount
    // entries are valid.
    const VolumeShader* const* excluded;
    int excludedCount;
};

// Callback for withAtmosIlluminator; user must be a Segment. The sample count is worked out here
// because it depends on the illuminator's ray flags. Opacity and colour come back through the
// Segment.
void shadeSegment(VolumeShader::Illuminator* il, void* user) {
    Segment& s = *static_cast<Segment*>(user);
    const int samples = atmosphericSamples(s.atmos, il->rayFlags);
    shadeVolumeList(s.tree, s.start, s.end, s.colour, &s.alpha, il, s.time, s.shaders, s.count, s.disabled,
                    s.atmos->power(), samples, s.excluded, s.excludedCount);
}

}  // namespace

bool isExcludedFromShadows(const ExclList& list, const INode* node) {
    const bool notFound = !list.Contains(node);
    const bool include = list.TestFlag(kExclusionInclude);
    // True when notFound equals include. A listed node in an exclude list gives false and false,
    // so it is excluded; the same node in an include list gives false and true, so it still casts.
    return list.TestFlag(kExclusionShadows) && !(notFound ^ include);
}

int atmosphericSamples(ICdlAtmospheric* atmos, uint32_t illuminatorFlags) {
    Animatable* owner = atmos ? atmos->settingsOwner() : nullptr;
    // An effect without an owner or a parameter block counts as having probabilistic shading off.
    IParamBlock2* pb = owner && owner->NumParamBlocks() > 0 ? owner->GetParamBlock(0) : nullptr;
    if (!pb || pb->GetInt(kAtmosProbabilistic, 0) == 0) return 0;
    const bool gi = (illuminatorFlags & (VolumeShader::Illuminator::kRayCamera |
                                         VolumeShader::Illuminator::kRayProbabilistic)) != 0;
    const int n = pb->GetInt(gi ? kAtmosGISamples : kAtmosSamples, 0);
    return n < 1 ? 1 : n;
}

// Tests that can refuse the segment come before the shading, and both outputs are written only
// after the last of them, so every false return leaves the caller's opacity and colour as they
// were. The volume list is then filtered for the light, packed into a Segment and shaded through
// the callback.
extern "C" __attribute__((visibility("default"))) bool atmosVolumeShadeKelto(ICdlAtmospheric* atmos,
                                                                                ShadeContext& sc, Point3 start,
                                                                                Point3 end, Color* opacity,
                                                                                Color* colour) {
    AtmosRayInfo ray;
    if (!atmos || !readAtmosRay(sc, ray)) return false;

    // 1, 2. The ends in world space; a shadow segment without a hit object
    // runs from its end back.
    const bool shadow = ray.shadow;
    Point3 a = sc.PointTo(start, REF_WORLD);
    Point3 b = sc.PointTo(end, REF_WORLD);
    if (shadow && !ray.hasHitObject) std::swap(a, b);
    if (!finitePoint(a) || !finitePoint(b)) return false;

    // 3.
    Point3 dir = b - a;
    const float len2 = dir.x * dir.x + dir.y * dir.y + dir.z * dir.z;
    // A segment shorter than about 1e-6 has no usable direction, and dividing by its length would
    // blow up.
    if (!(len2 >= 1e-12f)) return false;
    const float length = std::sqrt(len2);
    dir = dir * (1.0f / length);

    // 4. Above 10 volumes a built tree rejects the segment, else the effect.
    CDLUtils::CdlArray<VolumeShader*>* list = atmos->shaderList();
    VolumeShader** shaders = list ? list->data : nullptr;
    // A list without data counts as empty, so the loops and copies below never touch a null array.
    int count = list && list->data ? list->count : 0;
    if (count < 0) count = 0;
    QNDTreeKelto* tree = atmos->instanceTree();
    if (tree && tree->isBuilt() && count > kTreeThreshold) {
        const int hit = tree->anyHit(toVector(a), toVector(dir), 0.0f, length, ray.threadIndex);
        // Tested before hit, since after a failure the query's answer can't be relied on to mean
        // that the segment misses.
        if (tree->failure) {
            reportVolumeOutOfMemory();
            return false;
        }
        if (!hit) return false;
    } else if (!atmos->segmentTest(ray.time, &a, &dir, length)) {
        return false;
    }

    // 6. A volume casts no shadow for its own fire lights.
    int disabled = 0;
    // The first pair whose shader claims the light ends the call. Otherwise, whatever
    // isFireLightsNode left in disabled travels on to shadeVolumeList.
    if (shadow || ray.lightRay) {
        const CDLUtils::CdlArray<CdlLightPair>* pairs = atmos->lightPairs();
        for (int i = 0; pairs && pairs->data && i < pairs->count; ++i) {
            const CdlLightPair& p = pairs->data[i];
            if (p.node && p.shader && p.shader->isFireLightsNode(ray.light, &disabled)) return false;
        }
    }

    // 9. The volumes the light's list keeps from casting shadows go, from
    // the list and from the tree's hits alike.
    CDLUtils::CdlArray<VolumeShader*> kept;
    CDLUtils::CdlArray<const VolumeShader*> excluded;
    int excludedCount = 0;
    if (ray.exclusion) {
        // Both arrays get room for the whole list, as every volume may be excluded; the second is
        // needed only for shadows. The count is checked along with the result before anything is
        // copied in.
        if (count > 0 && (!kept.setSize(count, nullptr, true) || kept.count != count ||
                          (shadow && (!excluded.setSize(count, nullptr, true) || excluded.count != count)))) {
            CDLUtils::logPrintf("[ERROR] atmosVolumeShadeKelto: no memory for the volume list\n");
            return false;
        }
        // Filtering works on a copy because the effect's own list is shared by the render threads
        // and the removal below reorders entries.
        std::copy(shaders, shaders + count, kept.data);
        int n = count;
        if (shadow) {
            // Runs backwards so that the entry moved into a hole has already been tested. With
            // four volumes and 1 and 3 excluded, 3 is dropped first, then 2 moves into slot 1,
            // leaving 0 and 2.
            for (int i = n - 1; i >= 0; --i) {
                VolumeShader* v = kept.data[i];
                // Null entries stay in the list, as they have no host object to look up.
                if (!v || !isExcludedFromShadows(*ray.exclusion, static_cast<INode*>(v->getHostObject(0))))
                    continue;
                excluded.data[excludedCount++] = v;
                kept.data[i] = kept.data[--n];
            }
            // std::less gives a total order even for pointers into unrelated objects, which a
            // plain < doesn't guarantee.
            std::sort(excluded.data, excluded.data + excludedCount, std::less<const VolumeShader*>());
        }
        shaders = kept.data;
        count = n;
    }

    // 5, 7, 8, 10, 11.
    KUtils::Color c = colour ? KUtils::Color(colour->r, colour->g, colour->b) : KUtils::Color();
    // The initialisers follow the member order of Segment, so a new member must be added in both
    // places. The colour pointer is null for shadows or when the caller passed none, which also
    // skips the write back below.
    Segment seg{atmos, tree, toVector(a), toVector(b), shadow || !colour ? nullptr : &c, KUtils::Color(),
                ray.time, shaders, count, disabled, excluded.data, excludedCount};
    // Must finish before seg is read, because alpha and c hold the results.
    withAtmosIlluminator(sc, ray, shadeSegment, &seg);
    if (opacity) *opacity = Color(seg.alpha.r, seg.alpha.g, seg.alpha.b);
    if (seg.colour) *colour = Color(c.r, c.g, c.b);
    return true;
}
