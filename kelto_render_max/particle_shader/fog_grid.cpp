// The fog of mode 4: the staged particles splatted as hollow shells into a
// dense density grid that the shader's volume part renders.
#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_callback.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

using CDLUtils::logPrintf;
using CDLUtils::CdlArray;
using KUtils::Transform;
using KUtils::Vector;

namespace {

// A particle is spread over at most this many copies along its path.
const long long kMaxFogMotionSteps = 4096;

}  // namespace

// Sizes the grid and sets the volume's render settings and world-to-grid transform. It has to run
// before buildFog, which reads all of these back. The bounds hold the three minima, then the three
// maxima; the raised maxima are written back once every axis has passed, so a refused call leaves
// them alone.
bool ParticleShaderCommon::setupFogGrid(VolumeShader* volume, const char* name, float bounds[6], float voxelSize,
                                        float renderStep) {
    if (!name) name = "";
    if (!(voxelSize > 0.0f) || !std::isfinite(voxelSize)) {
        logPrintf("[ERROR] Particle Shader %s - Fog Voxel Size %f is not a positive number, Fog disabled.\n", name,
                  double(voxelSize));
        return false;
    }
    for (int a = 0; a < 3; ++a) {
        // Written so that NaN fails as well. Equal minimum and maximum are accepted, as the raise
        // by 1 below still gives the axis an extent.
        if (!(bounds[a] <= bounds[3 + a]) || !std::isfinite(bounds[a]) || !std::isfinite(bounds[3 + a])) {
            logPrintf("[ERROR] Particle Shader %s - no particle bounds for the Fog, Fog disabled.\n", name);
            return false;
        }
    }
    fogVoxelSize = voxelSize;
    int size[3];
    float raised[3];
    for (int a = 0; a < 3; ++a) {
        raised[a] = bounds[3 + a] + 1.0f;
        // Bounds 0 to 9 with voxel size 2 are raised to 10 and give ceil(5) + 1 = 6 voxels. The
        // limit is tested in double, before the conversion to int could overflow.
        const double n = std::ceil((double(raised[a]) - double(bounds[a])) / double(voxelSize)) + 1.0;
        if (!(n <= double(INT_MAX))) {
            logPrintf("[ERROR] Particle Shader %s - Fog Voxel Size %f gives too many voxels, Fog disabled.\n", name,
                      double(voxelSize));
            return false;
        }
        size[a] = int(n);
    }
    for (int a = 0; a < 3; ++a) bounds[3 + a] = raised[a];
    volume->setGridSize(size);
    volume->settings.renderStep = renderStep;
    volume->settings.shadowStep = 3.0f;
    volume->settings.smokeLogTransmittance = -0.6931472f;
    volume->settings.skipThreshold = 0.001f;
    // The transform set below is not the identity, so the flag that says so has to go.
    volume->renderFlags &= ~uint32_t(VolumeShader::kFlagIdentityTransforms);
    volume->renderFlags |= VolumeShader::kFlagDiffuse;
    if ((volume->renderFlags & VolumeShader::kFlagAtmospheric) && liquidShader)
        volume->renderFlags |= VolumeShader::kFlagAttenuate;
    else
        volume->renderFlags &= ~uint32_t(VolumeShader::kFlagAttenuate);
    Transform w;
    for (int a = 0; a < 3; ++a) {
        // The real cell size comes from the rounded voxel count, not from voxelSize: 10 units over
        // 6 voxels make 1.667. The lower bound maps to grid 0 and the raised upper bound to the
        // voxel count.
        const float s = (bounds[3 + a] - bounds[a]) / float(size[a]);
        w.m[a] = Vector();
        w.m[a][a] = 1.0f / s;
        w.offs[a] = -bounds[a] / s;
    }
    volume->setNodeTransforms(w, w, volume_math::identity());
    return true;
}

// Allocates the grid, splats each particle as a shell and attaches the result as the opacity
// channel. It returns false for a bad voxel size or lack of memory. A user abort still attaches
// the fog built so far and returns true.
bool ParticleShaderCommon::buildFog(VolumeShader* volume, const char* name, float voxelSize, float multiplier,
                                    const CdlArray<Vector, long long>& positions,
                                    const CdlArray<Vector, long long>& velocities,
                                    const CdlArray<float, long long>& sizes, KUtils::ProgressCallback* callback,
                                    bool buildTransparencyMap, int transparencyArgument) {
    if (!name) name = "";
    const long long count = positions.count < sizes.count ? positions.count : sizes.count;
    logPrintf("Particle Shader %s - Fog Voxel Size:%f Particles:%d", name, double(voxelSize), int(sizes.count));
    if (callback)
        callback->printInfo("Particle Shader %s - Fog Voxel Size:%f Particles:%d", name, double(voxelSize),
                            int(sizes.count));
    if (!(voxelSize > 0.0f) || !std::isfinite(voxelSize)) {
        logPrintf("[ERROR] Particle Shader %s - Fog Voxel Size %f is not a positive number, Fog disabled.\n", name,
                  double(voxelSize));
        return false;
    }
    int n[3];
    volume->getGridSize(n);
    // Widened before multiplying, since the product of three int sizes can exceed 32 bits.
    const long long cells = (long long)n[0] * n[1] * n[2];
    if (n[0] < 1 || n[1] < 1 || n[2] < 1 || !fogGrid.allocate(n)) {
        fogGrid.release();
        const double mb = double(n[0]) * double(n[1]) * double(n[2]) * 4.0 / 1048576.0;
        logPrintf("Particle Shader %s - Insufficient Memory! Trying to allocate %.1fMB, Fog disabled.", name, mb);
        if (callback) callback->error("Particle Shader %s - Insufficient Memory! Trying to allocate %.1fMB, Fog disabled.",
                                      name, mb);
        return false;
    }
    fogGrid.valid = true;
    if (callback) {
        char text[512];
        std::snprintf(text, sizeof(text), "Particle Shader %s - Building Fog (%dx%dx%d voxels)", name, n[0], n[1],
                      n[2]);
        callback->setStatusText(text);
        callback->setAbort(0);
        callback->setTotal(int(count < INT_MAX ? count : INT_MAX));
        callback->setProgress(0);
        callback->open();
        callback->update();
    }
    float* values = fogGrid.denseValues();
    for (long long i = 0; i < cells; ++i) values[i] = 0.0f;
    // Inverse of the log transmittance set in setupFogGrid, about 1.4427 for that value; it scales
    // the density of every particle.
    const float k0 = -1.0f / volume->settings.smokeLogTransmittance;
    float lo = 0.0f, hi = 0.0f;

    Transform M, G;
    volume->getWorldToGridAtTime(0.0f, M);
    volume->getGridToWorldAtTime(0.0f, G);
    // The grid's real cell size (world units per voxel) on every axis and
    // their mean, which measures the shell's radius and thickness.
    double cell[3];
    for (int a = 0; a < 3; ++a) cell[a] = volume_math::length(G.m[a]);
    const double meanCell = (cell[0] + cell[1] + cell[2]) / 3.0;
    const VolumeRenderSettings& vs = volume->settings;
    // Blur needs a velocity for every particle; with fewer, all of them are splatted at rest.
    const bool moving = vs.motionBlur && velocities.count >= count;
    bool aborted = false;
    for (long long j = 0; j < count; ++j) {
        if (callback && j % 100 == 0) {
            callback->setProgress(int(j < INT_MAX ? j : INT_MAX));
            callback->update();
            if (callback->getAbort()) {
                aborted = true;
                break;
            }
        }
        const double size = sizes.data[j];
        if (!(size > 0.0) || !(meanCell > 0.0)) continue;
        const double D = size / meanCell;
        const double DD = D * D;
        // Fades out particles that are small against a voxel: a size of 3 voxels keeps 0.9 of the
        // full amount, 1 voxel 0.5 and half a voxel 0.2.
        const float amount = float(DD / (DD + 1.0) * double(k0) * double(multiplier));
        Vector P, O;
        long long e = 1;
        if (moving) {
            const Vector v = velocities.data[j] * vs.velocityScale;
            P = volume_math::applyVector(M, v * vs.motionBlurDuration);
            // The path starts half the blur duration before the blur centre, so the copies spread
            // around that centre.
            O = volume_math::applyVector(M, v * (vs.motionBlurCenter - vs.motionBlurDuration * 0.5f));
            const double len = volume_math::length(P);
            if (!std::isfinite(len) || !std::isfinite(O.x + O.y + O.z)) continue;
            const double steps = std::ceil(len);
            // About one copy per voxel of path: 3.4 voxels give 4 copies 0.85 apart. The cap
            // bounds the work for very fast particles.
            e = steps > 1.0 ? (steps < double(kMaxFogMotionSteps) ? (long long)steps : kMaxFogMotionSteps) : 1;
        }
        Vector c = volume_math::applyPoint(M, positions.data[j]) + O;
        if (!std::isfinite(c.x + c.y + c.z)) continue;
        // Dividing by the copy count keeps a moving particle's total density in line with a
        // resting one.
        const float share = amount / float(e);
        const Vector stepVector = P * (1.0f / float(e));
        for (long long s = 0; s < e; ++s, c += stepVector) {
            long long from[3], to[3];
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                const double r = size / cell[a];
                // Clamped as double before the casts, so a particle far outside cannot overflow an
                // integer. A range that ends before it starts misses the grid, and the copy is
                // skipped.
                double f = std::trunc(double(c[a]) - r), t = std::trunc(double(c[a]) + r);
                if (f < 0.0) f = 0.0;
                if (t > double(n[a] - 1)) t = double(n[a] - 1);
                if (!(f <= t)) inside = false;
                from[a] = (long long)f;
                to[a] = (long long)t;
            }
            if (!inside) continue;
            for (long long z = from[2]; z <= to[2]; ++z)
                for (long long y = from[1]; y <= to[1]; ++y)
                    for (long long x = from[0]; x <= to[0]; ++x) {
                        const Vector g(float(x) - c.x, float(y) - c.y, float(z) - c.z);
                        const double world = volume_math::length(volume_math::applyVector(G, g));
                        // Distance from the sphere's surface in mean cells. The density peaks on
                        // the surface and falls to 0 one cell away: with size 3 and cell 1, a
                        // voxel at 2.5 gets half the share and the centre none, which makes the
                        // shell hollow.
                        const double r = std::fabs(world - size) / meanCell;
                        if (!(r < 1.0)) continue;
                        // x runs fastest: in a grid 10 wide and 8 high, voxel (2, 3, 1) is at 2 +
                        // 10 * (3 + 8 * 1) = 112.
                        float& voxel = values[x + (long long)n[0] * (y + (long long)n[1] * z)];
                        voxel += float(1.0 - r) * share;
                        if (voxel < lo) lo = voxel;
                        if (voxel > hi) hi = voxel;
                    }
        }
    }
    // Both limits started at 0, so the range also covers the voxels that no particle touched.
    fogGrid.data->min = lo;
    fogGrid.data->max = hi;
    fogGrid.min = lo;
    fogGrid.max = hi;
    volume->attachChannel(nullptr, VolumeShader::kSlotOpacity, fogGrid);
    volume->remaps[VolumeShader::kSlotOpacity].offset = 0.0f;
    volume->remaps[VolumeShader::kSlotOpacity].scale = 1.0f;
    // The blur is already in the grid through the spread copies; left on, it would be applied
    // again.
    volume->settings.motionBlur = false;
    // Built after the channel is attached and its remap set to identity, and left out for an
    // aborted, partial grid.
    if (buildTransparencyMap && !aborted) volume->buildTranspMap(transparencyArgument);
    if ((volume->renderFlags & VolumeShader::kFlagLightCache) && volume->lightCache) {
        // Running out of memory here costs just the light cache; the fog itself stays.
        if (!volume->allocateGridLightCache()) {
            volume->renderFlags &= ~uint32_t(VolumeShader::kFlagLightCache);
            logPrintf("Particle Shader %s - Insufficient Memory for Volume Light Cache! Fog Light Cache disabled.",
                      name);
        }
    }
    if (callback) callback->close();
    return true;
}
