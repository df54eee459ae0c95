// Scenes of many small volumes for the instance tree tests: random rotated
// and scaled grids, their world boxes, random rays, and the brute-force
// answer of every instance a ray crosses.
#pragma once

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/render/qnd_tree.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "tests/support/brute_force_tree.h"
#include "tools/fixtures/procedural_grids.h"
#include "tests/support/render_image.h"
#include "tools/fixtures/test_volume_shader.h"
#include "tools/mainplugin/atmospheric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace qnd_test {

using KUtils::Box;
using KUtils::Transform;
using KUtils::Vector;

// The world box of a grid of n cells under grid-to-world g, a little larger
// than the exact one so that rounding never cuts a crossing.
inline Box worldBoxOf(const Transform& g, const int n[3]) {
    // The box starts inside out, so the first corner sets both bounds on every axis.
    Box b;
    b.pmin = Vector(1e30f, 1e30f, 1e30f);
    b.pmax = Vector(-1e30f, -1e30f, -1e30f);
    for (int c = 0; c < 8; ++c) {
        // Bits 0, 1 and 2 of c choose the far end on x, y and z: c = 5 gives the corner (n[0], 0,
        // n[2]). Under a rotation any of the eight can be the extreme one, so all are transformed.
        const Vector p(float((c & 1) ? n[0] : 0), float((c & 2) ? n[1] : 0), float((c & 4) ? n[2] : 0));
        const Vector w = volume_math::applyPoint(g, p);
        for (int a = 0; a < 3; ++a) {
            b.pmin[a] = std::min(b.pmin[a], w[a]);
            b.pmax[a] = std::max(b.pmax[a], w[a]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        // The margin grows with the coordinates because float rounding does: bounds of 99 and 101
        // give 1e-4 * 201, about 0.02, on each side.
        const float pad = 1e-4f * (1.0f + std::fabs(b.pmin[a]) + std::fabs(b.pmax[a]));
        b.pmin[a] -= pad;
        b.pmax[a] += pad;
    }
    return b;
}

// The vectors list and worldBoxes run in parallel, and list holds plain pointers into owned. The
// scene must therefore outlive any tree filled from it.
struct Scene {
    std::vector<std::unique_ptr<fixtures::TestVolumeShader>> owned;
    std::vector<VolumeShader*> list;
    std::vector<Box> worldBoxes;
    float extent = 100.0f;

    // A volume of n cells placed by grid-to-world g.
    VolumeShader* add(const Transform& g, const int n[3], float renderStep = 0.8f) {
        owned.emplace_back(new fixtures::TestVolumeShader);
        fixtures::TestVolumeShader* v = owned.back().get();
        // The shader is given world-to-grid, the inverse of the placement, while the world box
        // below needs the placement itself.
        const Transform w = volume_math::inverse(g);
        v->setNodeTransforms(w, w, fixtures::identityTransform());
        v->setGridSize(n);
        v->settings.renderStep = renderStep;
        list.push_back(v);
        worldBoxes.push_back(worldBoxOf(g, n));
        return v;
    }

    // count volumes of 1 to 4 cells per axis, rotated, scaled by 0.3 to 2,
    // spread over a cube whose side grows with the cube root of the count.
    static Scene random(int count, uint32_t seed) {
        Scene s;
        // The volume of the cube grows in step with the count, which keeps the crowding about
        // even: 1000 volumes give a side of 35, 3000 about 48.
        s.extent = 3.0f * std::cbrt(float(count)) + 5.0f;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f), sym(-1.0f, 1.0f);
        for (int i = 0; i < count; ++i) {
            // A random rotation from a unit quaternion.
            float q[4];
            float len = 0.0f;
            // Draws outside the unit ball are thrown away, so that the directions left are evenly
            // spread and not bunched towards the corners of the sample cube. Very short draws go
            // too, as the division below would blow up their rounding. Until the square root is
            // taken, len is the squared length.
            do {
                len = 0.0f;
                for (float& c : q) {
                    c = sym(rng);
                    len += c * c;
                }
            } while (len < 1e-3f || len > 1.0f);
            len = std::sqrt(len);
            for (float& c : q) c /= len;
            const float w = q[0], x = q[1], y = q[2], z = q[3];
            const float scale = 0.3f + 1.7f * unit(rng);
            Transform g;
            // The three vectors are the columns of the quaternion's rotation matrix, each of
            // length 1 before scaling, so scale is the edge of a grid cell in world units. The
            // quaternion (1, 0, 0, 0) gives the unrotated axes.
            g.m[0] = Vector(1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)) * scale;
            g.m[1] = Vector(2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)) * scale;
            g.m[2] = Vector(2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)) * scale;
            // This places the grid's corner (0, 0, 0), not its middle, so a volume near the border
            // can reach outside the cube.
            g.offs = Vector(unit(rng), unit(rng), unit(rng)) * s.extent;
            const int n[3] = {1 + int(rng() % 4), 1 + int(rng() % 4), 1 + int(rng() % 4)};
            s.add(g, n);
        }
        return s;
    }

    // Adds every volume to the tree (each once).
    void fill(QNDTreeKelto& tree) const {
        // A failed assertion leaves this function only. The calling test goes on with a partly
        // filled tree, and the failure is still reported.
        for (size_t i = 0; i < list.size(); ++i) ASSERT_TRUE(tree.addVolumeInstance(list[i], worldBoxes[i]));
    }
};

struct Ray {
    Vector origin;
    Vector direction;  // unit
    // Distances from the origin in world units, since the direction has length 1.
    float tmin, tmax;
};

// Random rays through the scene's cube, every eighth along an axis.
inline std::vector<Ray> randomRays(const Scene& s, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), sym(-1.0f, 1.0f);
    std::vector<Ray> rays;
    for (int i = 0; i < count; ++i) {
        Ray r;
        // Each coordinate runs from -0.2 to 1.2 times the extent, so rays start both inside the
        // cube and outside it. For an extent of 100 that is -20 to 120.
        r.origin = Vector(unit(rng), unit(rng), unit(rng)) * (1.4f * s.extent) - Vector(1, 1, 1) * (0.2f * s.extent);
        Vector d(sym(rng), sym(rng), sym(rng));
        // Two components are exactly 0 here, a case the random directions practically never give
        // and one that slab tests dividing by the direction must cope with.
        if (i % 8 == 7) d = Vector(0, 0, 0), d[int(rng() % 3)] = (rng() & 1) ? 1.0f : -1.0f;
        const float l = volume_math::length(d);
        // A draw too short to normalise reliably falls back to the x axis.
        r.direction = l > 1e-3f ? d * (1.0f / l) : Vector(1, 0, 0);
        // Every fifth ray begins some way past its origin, so crossings before tmin have to be cut
        // or dropped.
        r.tmin = (i % 5 == 4) ? unit(rng) * s.extent * 0.3f : 0.0f;
        // The length is at least 0.2 extents, so the interval is never empty. At most it is 2.2
        // extents, longer than the cube's diagonal of about 1.73.
        r.tmax = r.tmin + (0.2f + 2.0f * unit(rng)) * s.extent;
        rays.push_back(r);
    }
    return rays;
}

// A crossing: volume, entry and exit.
struct Crossing {
    // Used as an identity to sort and compare by; the volume is not read through it.
    const void* volume;
    float entry, exit;
};

// Brings hits into an order that doesn't depend on how they were found: by volume address, then by
// entry. Both lists handed to sameCrossings must come through here, since it compares them index
// by index.
inline std::vector<Crossing> crossings(const VolumeHitRecord* hits, int n) {
    std::vector<Crossing> out;
    for (int i = 0; i < n; ++i) out.push_back(Crossing{hits[i].volume, hits[i].ray.entry, hits[i].ray.exit});
    std::sort(out.begin(), out.end(), [](const Crossing& a, const Crossing& b) {
        return a.volume != b.volume ? a.volume < b.volume : a.entry < b.entry;
    });
    return out;
}

// Every crossing of the ray, by testing each volume.
inline std::vector<Crossing> bruteForce(test_support::BruteForceTree& brute, const Ray& r) {
    int n = 0;
    VolumeHitRecord* hits = brute.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 0);
    // No hit array is taken as no crossings.
    return hits ? crossings(hits, n) : std::vector<Crossing>();
}

// Reports the first difference with its numbers, so that a failed expectation shows more than
// false.
inline ::testing::AssertionResult sameCrossings(const std::vector<Crossing>& got,
                                                const std::vector<Crossing>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " crossings, expected " << want.size();
    for (size_t i = 0; i < got.size(); ++i) {
        // The tolerance is relative to the expected exit, with a floor of 1e-4 for crossings near
        // the origin: an exit at 49 allows 0.005.
        const float tol = 1e-4f * (1.0f + std::fabs(want[i].exit));
        if (got[i].volume != want[i].volume || std::fabs(got[i].entry - want[i].entry) > tol ||
            std::fabs(got[i].exit - want[i].exit) > tol)
            return ::testing::AssertionFailure() << "crossing " << i << " differs: " << got[i].entry << ".."
                                                 << got[i].exit << " expected " << want[i].entry << ".."
                                                 << want[i].exit;
    }
    return ::testing::AssertionSuccess();
}

// A tree that answers every query with all its crossings.
inline mainplugin::InstanceTreeSettings wideSettings(int mode, bool allocateAll = false) {
    mainplugin::InstanceTreeSettings s;
    s.buildMode = mode;
    s.allocateAll = allocateAll;
    // Far above the size of the scenes, so that a limit on levels doesn't shorten the lists being
    // compared with brute force.
    s.maxTranspLevels = 1 << 30;
    // Covers the thread indices 0 to 15 that the tests pass to the queries.
    s.threadCount = 16;
    return s;
}

// count small emitting smoke cubes (4 cells of 0.1 to 0.25 world units) over
// a 40 x 20 x 30 slab, sharing one frame.
struct ShadedCrowd {
    std::vector<std::unique_ptr<fixtures::TestVolumeShader>> owned;
    std::vector<VolumeShader*> list;
    std::vector<Box> boxes;
    // The shaders keep a pointer to this vector's storage, so it gets its full size in the
    // constructor and must not be resized afterwards.
    std::vector<KUtils::Color> emission;
    CindralFrameData* frame = nullptr;
    bool ready = false;

    ShadedCrowd(int count, uint32_t seed) : emission(8000) {
        const int size[3] = {4, 4, 4};
        const int lo[3] = {0, 0, 0}, hi[3] = {3, 3, 3};
        frame = fixtures::makeUniformBox(size, lo, hi, 0.8f, {GridChannels::ChT, GridChannels::ChSmoke});
        // Without a frame ready stays false and the lists stay empty, so a test has to check ready
        // before using the crowd.
        if (!frame) return;
        for (size_t i = 0; i < emission.size(); ++i) {
            // A linear ramp from black to just under (0.3, 0.2, 0.05); entry 4000 is (0.15, 0.1,
            // 0.025).
            const float t = float(i) / 8000.0f;
            emission[i] = KUtils::Color(0.3f * t, 0.2f * t, 0.05f * t);
        }
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        ready = true;
        for (int i = 0; i < count; ++i) {
            owned.emplace_back(new fixtures::TestVolumeShader);
            fixtures::ShaderSetup setup;
            setup.frame = frame;
            setup.slotChannel[VolumeShader::kSlotFire] = GridChannels::ChT;
            setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
            setup.settings.fireOpacityMode = 1;
            setup.settings.channelMask = 0x5;
            setup.settings.smokeLogTransmittance = -0.3f;
            setup.settings.renderStep = 1.0f;
            setup.renderFlags = VolumeShader::kFlagEmission | VolumeShader::kFlagDiffuse;
            // Four cells of this size give cubes with edges of 0.4 to 1 world unit, axis-aligned
            // and unrotated.
            const float cell = 0.1f + 0.15f * unit(rng);
            Transform g = fixtures::identityTransform();
            g.m[0] = Vector(cell, 0, 0);
            g.m[1] = Vector(0, cell, 0);
            g.m[2] = Vector(0, 0, cell);
            g.offs = Vector(40 * unit(rng), 20 * unit(rng), 30 * unit(rng));
            setup.worldToGrid[0] = setup.worldToGrid[1] = volume_math::inverse(g);
            // The call stands before ready so that it still runs after an earlier failure; one
            // failure keeps ready false for good.
            ready = fixtures::prepareShader(*owned.back(), setup) && ready;
            owned.back()->emissionCurve = emission.data();
            list.push_back(owned.back().get());
            boxes.push_back(worldBoxOf(g, size));
        }
    }
    ~ShadedCrowd() {
        // Members are destroyed only after this body, so the shaders set up with the frame are
        // cleared by hand before it is released.
        owned.clear();
        if (frame) releaseFrameData(frame);
    }
    // A copy would release the same frame a second time.
    ShadedCrowd(const ShadedCrowd&) = delete;
    ShadedCrowd& operator=(const ShadedCrowd&) = delete;

    // Constant light on camera rays.
    static void light(fixtures::TestIlluminator& il) {
        il.mode = fixtures::TestIlluminator::kConstant;
        il.rayFlags = VolumeShader::Illuminator::kRayCamera;
    }
};

}  // namespace qnd_test
