/*
 * Holds the state one volume is rendered from and keeps its parts consistent: the grid size, the
 * channels attached to it, the motion-blur transforms and the data derived from them. The grid
 * size comes first, because attached channels are checked against it and the light cache is
 * allocated for it. Whatever removes a channel goes through emptySlot, which also gives back the
 * frame reference and invalidates the cached dense roads. Release puts most of the object back to
 * its constructed state, so one object can be filled again for another frame.
 */
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cmath>

using CDLUtils::logPrintf;
using KUtils::Color;
using KUtils::Transform;
using KUtils::Vector;

namespace {

VolumeShader::Matrix3 identityMatrix() {
    VolumeShader::Matrix3 m;
    m.m[0] = Vector(1, 0, 0);
    m.m[1] = Vector(0, 1, 0);
    m.m[2] = Vector(0, 0, 1);
    return m;
}

}  // namespace

VolumeShader::VolumeShader()
    : renderFlags(0),
      visibilityMask(0),
      emissionCurve(nullptr),
      fireOpacityCurve(nullptr),
      diffuseGradient(nullptr),
      opacityCurve(nullptr),
      gridBox(),
      gridSize{0, 0, 0},
      lightCache(nullptr),
      selfIllumSize{0, 0, 0},
      selfIllumReduction(1.0f),
      gizmoTree(nullptr),
      elementColor(),
      elementIndex(-1),
      hostObject(nullptr),
      material(nullptr),
      rendererData(nullptr),
      meanScale{1.0f, 1.0f},
      outOfMemory(false),
      giFlags(0),
      motionBlurInterface(false),
      lightCacheReady(false) {
    // Set here because releaseVolumeShaderInternal does not touch the gizmo transforms.
    for (int i = 0; i < 2; ++i) {
        gizmoInverse[i] = volume_math::identity();
        gizmoNormal[i] = identityMatrix();
    }
    // Must come before the release call below: emptySlot reads these pointers and would otherwise
    // hand an uninitialised one to releaseFrameData.
    for (int i = 0; i < kChannelSlots; ++i) channelFrames[i] = nullptr;
    for (int i = 0; i < kRemaps; ++i) remaps[i] = ChannelRemap{0.0f, 1.0f};
    releaseVolumeShaderInternal();
}

VolumeShader::~VolumeShader() { releaseVolumeShaderInternal(); }

// ---------------------------------------------------------------------------
// Virtual slots with plain bodies.

void VolumeShader::getGridSize(int out[3]) {
    for (int a = 0; a < 3; ++a) out[a] = gridSize[a];
}

// Gives grid-to-world at both ends of the interval, the inverse direction of the transforms
// setNodeTransforms takes.
void VolumeShader::getNodeTransforms(Transform& end0, Transform& end1) {
    end0 = gridToWorld[0];
    end1 = gridToWorld[1];
}

KUtils::ProgressCallback* VolumeShader::progressBegin() { return nullptr; }
void VolumeShader::progressSetText(const char*) {}
int VolumeShader::progressUpdate(int, int) { return 0; }
void VolumeShader::progressEnd() {}

KUtils::AColor VolumeShader::SampleTexture(int, const Vector&, const Vector&) { return KUtils::AColor(); }
bool VolumeShader::hasTexmap(int) { return false; }
bool VolumeShader::isOwnObject(void*) { return false; }

Vector& VolumeShader::getVelocity(Vector& out, const Vector&) {
    out = Vector(0, 0, 0);
    return out;
}

void* VolumeShader::getHostObject(int) { return nullptr; }

void VolumeShader::releaseVolumeShader() { releaseVolumeShaderInternal(); }

// ---------------------------------------------------------------------------
// Preparation.

long long VolumeShader::cellCount() const {
    // A negative result becomes 0, which channelFitsGrid refuses for dense channels.
    const long long n = cdlGridCellCount(gridSize, sizeof(float));
    return n < 0 ? 0 : n;
}

// A sparse channel needs equal dimensions and its grid. A dense one also needs a buffer of at
// least cellCount() values; a longer buffer is accepted, and a grid without cells accepts no dense
// channel.
bool VolumeShader::channelFitsGrid(const GridChannelProxy<float>& channel) const {
    const GridChannelData<float>* d = channel.data;
    if (!d) return false;
    for (int a = 0; a < 3; ++a)
        if (d->size[a] != gridSize[a]) return false;
    if (d->sparse) return d->sparseGrid != nullptr;
    const long long cells = cellCount();
    return cells > 0 && d->values.data && d->values.count >= cells;
}

// Channels that still fit the new size stay attached. The light cache is only created here;
// allocateGridLightCache sizes it later, so it has to be called after this.
void VolumeShader::setGridSize(const int size[3]) {
    renderFlags |= kFlagDataPresent;
    for (int a = 0; a < 3; ++a) gridSize[a] = size[a] < 0 ? 0 : size[a];
    logPrintf("VolumeShader::setGridSize: %d %d %d\n", gridSize[0], gridSize[1], gridSize[2]);
    CDLUtils::deleteAndClear(&lightCache);
    lightCacheReady = false;
    lightCache = createGridLightCache();
    // A new frame's grid: the previous frame's empty-cell map and motion-blur
    // grid and self-illumination map no longer describe it.
    transpMap.clear();
    motionBlurVelocity.release();
    selfIllumMap.release();
    // The box is in grid units, so a grid of 64 cells along x spans 0 to 64.
    gridBox.pmin = Vector(0, 0, 0);
    gridBox.pmax = Vector(float(gridSize[0]), float(gridSize[1]), float(gridSize[2]));
    // A channel attached for another size would be read past its end.
    for (int i = 0; i < kChannelSlots; ++i) {
        if (!channels[i].valid || channelFitsGrid(channels[i])) continue;
        logPrintf(
            "[WARNING] VolumeShader::setGridSize: channel slot %d does not fit the new grid and is emptied\n", i);
        emptySlot(i);
    }
}

void VolumeShader::setNodeTransforms(const Transform& worldToGrid0, const Transform& worldToGrid1,
                                     const Transform& frame) {
    worldToGrid[0] = worldToGrid0;
    worldToGrid[1] = worldToGrid1;
    frameTransform = frame;
    for (int e = 0; e < 2; ++e) {
        gridToWorld[e] = volume_math::inverse(worldToGrid[e]);
        const Transform& w = worldToGrid[e];
        // The mean length of the world axes measured in the grid, that is, cells per world unit.
        // Cells 0.5 world units wide give three lengths of 2 and a mean of 2.
        meanScale[e] = (volume_math::length(w.m[0]) + volume_math::length(w.m[1]) + volume_math::length(w.m[2])) *
                       0.33333334f;
    }
    motionTranslation = gridToWorld[1].offs - gridToWorld[0].offs;

    // The rotation over the interval: the mean of the turns of the three grid
    // axes, as an angle times the unit axis.
    Vector a[3], b[3];
    Vector omega(0, 0, 0);
    // For a turn by angle t about a unit axis n, with unscaled axes, the three cross products add
    // up to 2 sin(t) n, so the halved sum has length sin(t). Only its direction is kept below. An
    // axis collapsed to zero length at the end is skipped, as it would divide by zero.
    for (int i = 0; i < 3; ++i) {
        a[i] = gridToWorld[0].m[i];
        b[i] = gridToWorld[1].m[i];
        const float bb = KUtils::dot(b[i], b[i]);
        if (bb > 0.0f) omega += volume_math::cross(a[i], b[i]) * (1.0f / bb);
    }
    omega = omega * 0.5f;
    const float len = volume_math::length(omega);
    // Below this length the direction is mostly rounding noise, so the interval counts as having
    // no rotation.
    if (len >= 1e-4f) {
        omega = omega * (1.0f / len);
        Vector crossSum(0, 0, 0);
        float dotSum = 0.0f;
        // Removing the part along the rotation axis leaves what actually turns. For a quarter turn
        // about z, the x and y axes each add (0, 0, 1) to crossSum and 0 to dotSum, and z adds
        // nothing; atan2(2, 0) then gives pi/2.
        for (int i = 0; i < 3; ++i) {
            a[i] = a[i] - omega * KUtils::dot(a[i], omega);
            b[i] = b[i] - omega * KUtils::dot(b[i], omega);
            crossSum += volume_math::cross(a[i], b[i]);
            dotSum += KUtils::dot(a[i], b[i]);
        }
        omega = omega * std::atan2(KUtils::dot(omega, crossSum), dotSum);
    } else {
        omega = Vector(0, 0, 0);
    }
    // Each entry is the angle vector crossed with a starting grid axis, so applying the matrix to
    // a grid position gives its first-order world displacement by rotation over the interval.
    // motionTranslation holds the grid origin's share.
    for (int i = 0; i < 3; ++i) motionRotation.m[i] = volume_math::cross(omega, gridToWorld[0].m[i]);
}

void VolumeShader::setGizmoTransform(const Transform& gizmo0, const Transform& gizmo1) {
    const Transform* z[2] = {&gizmo0, &gizmo1};
    for (int e = 0; e < 2; ++e) {
        gizmoInverse[e] = volume_math::inverse(*z[e]);
        Vector c[3];
        // Normals transform by the inverse transpose, which is the cofactor matrix divided by the
        // determinant. Only the sign of the determinant is applied, so a mirrored gizmo keeps its
        // normals on the correct side, but the results are not unit length: a scale of (2, 1, 1)
        // gives the diagonal (1, 2, 2).
        const double det = volume_math::cofactors(*z[e], c);
        const float sign = det < 0.0 ? -1.0f : 1.0f;
        for (int i = 0; i < 3; ++i) gizmoNormal[e].m[i] = c[i] * sign;
    }
}

// The stored pointer is cleared before the reference is given back, so emptying a slot twice
// releases its frame once.
void VolumeShader::emptySlot(int slot) {
    CindralFrameData* frame = channelFrames[slot];
    channelFrames[slot] = nullptr;
    if (frame) releaseFrameData(frame);
    channels[slot].release();
    dropDenseRoads();
}

// Marks every entry free with no ordering, so it must not run while another thread is inside
// denseTrilinearRoad or still uses a road it returned.
void VolumeShader::dropDenseRoads() {
    for (DenseRoad& r : denseRoads) r.state.store(0, std::memory_order_relaxed);
}

// Finds or prepares the dense sampling slots for a channel mask without locks. An entry's state is
// 0 when free, 1 while one thread fills it and 2 when it may be read; the release store of 2 pairs
// with the acquire load, so a reader sees the entry complete. Null means there is no dense road
// for this mask. The result may point into scratch, which must then outlive its use.
const DenseTrilinearSlots* VolumeShader::denseTrilinearRoad(uint32_t selected, DenseTrilinearSlots& scratch) const {
    selected &= 0xFF;
    if (!selected) return nullptr;
    // One more than the highest selected slot: mask 0x14 has bits 2 and 4, so count is 5.
    const int count = 32 - __builtin_clz(selected);
    for (DenseRoad& r : denseRoads) {
        int state = r.state.load(std::memory_order_acquire);
        if (state == 2) {
            if (r.selected != selected) continue;
            // A failed preparation is remembered too, so the same mask is not tried again until
            // the roads are dropped.
            if (!r.ready) return nullptr;
            // The grids read are still the slots' own.
            bool same = true;
            for (int k = 0; k < r.slots.slots; ++k) {
                const GridChannelData<float>* d = channels[r.slots.slot[k]].data;
                same = same && d && d->values.data == r.slots.data[k];
            }
            // Other threads may be reading this entry, so it is not rewritten; the call falls back
            // to scratch.
            if (!same) break;
            return &r.slots;
        }
        // A thread that loses the exchange moves on to the next entry instead of waiting, so two
        // entries can end up holding the same mask.
        if (state == 0 && r.state.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
            r.selected = selected;
            r.ready = r.slots.prepare(channels, count, selected);
            r.state.store(2, std::memory_order_release);
            return r.ready ? &r.slots : nullptr;
        }
    }
    // Every entry taken or being written: prepared for this call alone.
    return scratch.prepare(channels, count, selected) ? &scratch : nullptr;
}

// Apart from a bad slot number, every refusal still empties the slot, so false means that no old
// channel remains there. A null frame is allowed; the channel is then attached without a frame
// reference.
bool VolumeShader::attachChannel(CindralFrameData* frame, int slot, const GridChannelProxy<float>& channel) {
    if (slot < 0 || slot >= kChannelSlots) {
        logPrintf("[ERROR] VolumeShader::attachChannel: no channel slot %d\n", slot);
        return false;
    }
    // A copy first: channel may be the slot itself, or storage that only the
    // slot keeps alive.
    GridChannelProxy<float> incoming(channel);
    bool accept = incoming.valid && incoming.data;
    if (accept && !channelFitsGrid(incoming)) {
        const int32_t* n = incoming.data->size;
        logPrintf(
            "[ERROR] VolumeShader::attachChannel: the channel of slot %d has %d x %d x %d cells, the grid "
            "%d x %d x %d; not attached\n",
            slot, n[0], n[1], n[2], gridSize[0], gridSize[1], gridSize[2]);
        accept = false;
    }
    // The new reference before the old one goes, so that re-attaching a
    // frame that only this slot holds does not delete it in between.
    CindralFrameData* held = nullptr;
    if (accept && frame) {
        held = acquireFrameData(frame);
        if (!held) {
            logPrintf("[ERROR] VolumeShader::attachChannel: no frame reference for slot %d; not attached\n", slot);
            accept = false;
        }
    }
    emptySlot(slot);
    if (!accept) return false;
    channels[slot] = incoming;
    channelFrames[slot] = held;
    dropDenseRoads();
    return true;
}

// Drops the channels but keeps the grid size, transforms and light cache. A slot that holds only a
// frame reference is emptied as well.
void VolumeShader::releaseChannels() {
    for (int i = 0; i < kChannelSlots; ++i)
        if (channels[i].valid || channelFrames[i]) emptySlot(i);
}

// May be called repeatedly; the constructor, the destructor and releaseVolumeShader all use it.
// The light cache is owned and deleted, while the curves, gradient, material and host pointers are
// only forgotten.
void VolumeShader::releaseVolumeShaderInternal() {
    if (renderFlags & kFlagDataPresent) logPrintf("VolumeShader::releaseVolumeShaderInternal\n");
    displacementSource.freeData();
    displacementNormals.freeData();
    for (GridChannelProxy<float>& g : displacementWork) g.release();
    CDLUtils::deleteAndClear(&lightCache);
    lightCacheReady = false;
    transpMap.clear();
    selfIllumMap.release();
    motionBlurVelocity.release();
    // With a size of zero, a channel that has cells fails channelFitsGrid until setGridSize is
    // called again.
    for (int a = 0; a < 3; ++a) gridSize[a] = 0;
    // Every slot, valid or not, and every frame reference still held.
    for (int i = 0; i < kChannelSlots; ++i) emptySlot(i);
    gizmoTree = nullptr;
    hostObject = nullptr;
    material = nullptr;
    rendererData = nullptr;
    motionTranslation = Vector(0, 0, 0);
    for (int i = 0; i < 3; ++i) motionRotation.m[i] = Vector(0, 0, 0);
    visibilityMask = kVisibleToCamera | kVisibleToLights;
    renderFlags = kFlagsReleased;
    settings = VolumeRenderSettings();
    emissionCurve = nullptr;
    fireOpacityCurve = nullptr;
    diffuseGradient = nullptr;
    opacityCurve = nullptr;
    elementIndex = -1;
    for (int e = 0; e < 2; ++e) {
        worldToGrid[e] = volume_math::identity();
        gridToWorld[e] = volume_math::identity();
        meanScale[e] = 1.0f;
    }
    frameTransform = volume_math::identity();
    for (int i = 0; i < kRemaps; ++i) remaps[i] = ChannelRemap{0.0f, 1.0f};
    outOfMemory = false;
}

// True means the cache is ready or not needed. Both failures clear kFlagLightCache, so a later
// call returns true at the first test; only a failed allocation also sets outOfMemory.
bool VolumeShader::allocateGridLightCache() {
    if (!(renderFlags & kFlagLightCache) || (renderFlags & kFlagIsosurface)) return true;
    if (!lightCache) {
        // Never unlit: without a cache the samples are lit directly.
        logPrintf(
            "[WARNING] VolumeShader::allocateGridLightCache: no volume light cache; the volume is lit "
            "directly\n");
        renderFlags &= ~uint32_t(kFlagLightCache);
        return false;
    }
    lightCacheReady = lightCache->allocateGridLightCache(this, gridSize);
    if (!lightCacheReady) {
        renderFlags &= ~uint32_t(kFlagLightCache);
        outOfMemory = true;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Transforms at a time.

void VolumeShader::getWorldToGridAtTime(float time, Transform& out) const {
    // The identity flag wins over motion. A volume that is not moving uses the first end whatever
    // the time.
    if (renderFlags & kFlagIdentityTransforms)
        out = volume_math::identity();
    else if (settings.moving)
        out = volume_math::blend(worldToGrid[0], worldToGrid[1], time);
    else
        out = worldToGrid[0];
}

void VolumeShader::getGridToWorldAtTime(float time, Transform& out) const {
    // Blends the stored inverses instead of inverting the blended world-to-grid transform, so
    // between the two ends the result need not be the exact inverse of getWorldToGridAtTime.
    if (renderFlags & kFlagIdentityTransforms)
        out = volume_math::identity();
    else if (settings.moving)
        out = volume_math::blend(gridToWorld[0], gridToWorld[1], time);
    else
        out = gridToWorld[0];
}

void VolumeShader::getGizmoInverseAtTime(float weight, Transform& out) const {
    // Unlike the two node transforms, this one does not look at kFlagIdentityTransforms.
    out = settings.moving ? volume_math::blend(gizmoInverse[0], gizmoInverse[1], weight) : gizmoInverse[0];
}
