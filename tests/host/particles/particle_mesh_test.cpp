// The particle shader's cutter and glass objects: the mesh trees that the
// preparation keeps as the particle host's references 1 and 2, their node
// transforms at both shutter ends, the glass as the particle core hands it
// to the illuminator, missing and unusable nodes, shortages in the tree
// build, and the parameter log of each preparation.
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/mesh_tree_max.h"
#include "kelto_render_max/host/particle_render_data.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_interface_testing.h"
#include "tests/host/mesh_tree_fixture.h"
#include "tests/host/particles/particle_build_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/mainplugin/fake_particle_host.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using KUtils::Vector;
using mainplugin::FakeParticleHost;
using mainplugin::ParticleHost;
using mainplugin::ScriptedParticleGroup;
using particle_build_test::TestBuildShader;

namespace {

const TimeValue kF = 160;  // ticks per frame
// Tick 320, so the shutter's ends half a frame either side are ticks 240 and 400, where boxNode
// puts its transform keys.
const TimeValue kT = 2 * kF;

Matrix3 translation(float x, float y, float z) {
    Matrix3 m;
    m.SetTrans(Point3(x, y, z));
    return m;
}

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The tolerance is absolute and applies to each component on its own; a NaN in either vector fails
// the comparison.
bool near(const Vector& a, const Vector& b) {
    return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f && std::fabs(a.z - b.z) < 1e-4f;
}

// A node holding the box [-1, 1]^3 (or no object), translated by `at` before
// the shutter and by `later` after it.
std::unique_ptr<INode> boxNode(const WCHAR* name, const Point3& at, const Point3& later, bool object = true) {
    std::unique_ptr<INode> node(new INode(name));
    // The box is centred on the node's own origin, so a correct world-to-node transform takes the
    // node's position to (0, 0, 0). The tests check the stored transforms that way.
    if (object) node->SetObjectRef(host_test::makeBox(Point3(-1, -1, -1), Point3(1, 1, 1)));
    node->SetNodeTM(kT - kF / 2, translation(at.x, at.y, at.z));
    node->SetNodeTM(kT + kF / 2, translation(later.x, later.y, later.z));
    return node;
}

// What getPathState was handed, and the continuation it answers with.
class PathRecorder : public VolumeShader::Illuminator {
public:
    KUtils::Color& directLight(KUtils::Color& out, const Vector&, const float*, LightSampleList*,
                               KUtils::LightingResult*) override {
        out = KUtils::Color();
        return out;
    }
    bool getPathState(VolumeShader*, float, bool cutterTest, PathHit* hit, CDLUtils::CdlKDTree* tree,
                      const KUtils::Transform* pair, VolumeShader*, CindralFrameData*, const Vector&, bool&, int&,
                      float&) override {
        ++calls;
        seenTest = cutterTest;
        seenTree = tree;
        seenPair = pair;
        // Flags and distance are copied before the answer below adds 0x1, so they hold what the
        // caller passed. A null hit is recorded as flags 0 and distance -1.
        seenFlags = hit ? hit->flags : 0;
        seenDistance = hit ? hit->distance : -1.0f;
        // A colour ray through the glass faces leaves it: its colour beyond.
        if (!hit || !tree || !(hit->flags & 0x2)) return true;
        const float beyond[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        for (int i = 0; i < 4; ++i) {
            hit->colour[i] = beyond[i];
            hit->opacity[i] = 1.0f;
        }
        // Returning false with 0x1 set tells the caller that the ray is done and that the colour
        // and opacity filled in above are its result; returning true leaves the hit to the caller.
        hit->flags |= 0x1;
        return false;
    }

    int calls = 0;
    bool seenTest = false;
    CDLUtils::CdlKDTree* seenTree = nullptr;
    const KUtils::Transform* seenPair = nullptr;
    uint32_t seenFlags = 0;
    float seenDistance = 0.0f;
};

class ParticleMeshTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The render state is shared by the whole process, so a latch left set by another test
        // would change how this one's build behaves.
        getSharedRenderState()->outOfMemoryLatch = 0;
        getSharedRenderState()->skipSwitch = 0;
        // The cloud spans -5 to 5 on each axis. The tests' particle thresholds of 300 are measured
        // against the 400 asked for here.
        ScriptedParticleGroup::fillCloud(group, 400, 7, -5.0f, 5.0f, 0.2f, 0.5f, 1.0f);
        host.addSystem(&system, &group, "Splash");
        shader.renderData.node = &shaderNode;
        shader.motionBlurOn = true;
    }
    void TearDown() override {
        getSharedRenderState()->outOfMemoryLatch = 0;
        // The logger outlives the test, while the path set by the logging test lies in a temporary
        // directory whose owner is gone by now.
        getSharedRenderState()->paramLogger.logPath = "";
    }

    // A failed ASSERT_TRUE returns from this helper only, so the calling test carries on. A null
    // node is accepted, which gives the case of a switch that is on with nothing picked.
    static void use(FakeParticleHost& h, ParamID useId, ParamID nodeId, INode* node) {
        ASSERT_TRUE(h.params().SetValue(useId, 0, 1));
        ASSERT_TRUE(h.params().SetValue(nodeId, 0, node));
    }
    void frame(TimeValue t = kT) { frameOf(host, shader, t); }
    // The order matters: prepareRenderData sets the host's references to the trees, and
    // buildPerFrameData then installs in the shader whatever those references still hold.
    static void frameOf(FakeParticleHost& h, TestBuildShader& s, TimeValue t) {
        prepareRenderData(&h, &s, t);
        buildPerFrameData(&h, &s, t);
    }
    MeshTreeMax* treeOf(int ref) {
        ReferenceTarget* r = host.GetReference(ref);
        // A reference slot can hold any kind of target, so the class is checked before the cast;
        // an empty slot or another class gives null.
        return r && r->ClassID() == MeshTreeMax::classID() ? static_cast<MeshTreeMax*>(r) : nullptr;
    }
    static bool lockIsFree() {
        bool free = false;
        // The attempt is made from a second thread because a lock that its owner may re-enter
        // would look free from this one. A successful attempt is undone at once, and the join
        // comes before the result is read.
        std::thread other([&] {
            free = particlePrepareLock().tryEnter();
            if (free) particlePrepareLock().leave();
        });
        other.join();
        return free;
    }

    // The segments of the particle shader's volume part along +x through
    // (y, z), as (entry x, exit x), at the motion-blur time.
    std::vector<std::pair<float, float>> segments(float y, float z, float time) {
        // The pool is declared before the ray that takes its address, so it is destroyed after it.
        // The segments are copied to plain pairs because neither outlives this call.
        VolumeRay::SegmentPool pool;
        VolumeRay ray(true, false, nullptr, nullptr, &pool);
        VolumeShader* volumes[1] = {static_cast<VolumeShader*>(&shader)};
        const Vector a(-20, y, z), b(20, y, z);
        std::vector<std::pair<float, float>> out;
        // A true result means there is nothing to march, which callers see as an empty list.
        if (ray.BuildSegments(volumes, 1, a, b, time)) return out;
        // Positions are distances from the start at x = -20, so subtracting 20 gives world x: a
        // segment from 21 to 23 becomes (1, 3).
        for (VolumeSegment* s = ray.firstSegment; s; s = s->next) out.push_back({s->position - 20, s->exit - 20});
        return out;
    }

    INode shaderNode{u"PShader"};
    INode system{u"System01"};
    ScriptedParticleGroup group;
    FakeParticleHost host;
    TestBuildShader shader;
};

TEST_F(ParticleMeshTest, CutterKeepsTheParticlesInsideItAtBothShutterEnds) {
    frame();
    // The run without a cutter checks that the line crosses the whole cloud as one segment; its
    // two ends serve again below as the outer ends of the inverted case.
    const auto uncut = segments(0.1f, 0.2f, 0.0f);
    ASSERT_EQ(uncut.size(), 1u);
    EXPECT_LT(uncut[0].first, -4.5f);
    EXPECT_GT(uncut[0].second, 4.5f);

    // The cutter moves from x = 2 to x = -2 over the shutter.
    auto gizmo = boxNode(u"Cutter01", Point3(2, 0, 0), Point3(-2, 0, 0));
    use(host, FakeParticleHost::kUseGizmo, FakeParticleHost::kGizmo, gizmo.get());
    test_support::LogCapture log;
    frame();
    MeshTreeMax* tree = MeshTreeMax::get(gizmo.get(), false, MeshTreeMax::kModeCutter);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(treeOf(ParticleHost::kRefCutter), tree);
    EXPECT_EQ(shader.gizmoTree, static_cast<CDLUtils::CdlKDTree*>(tree));
    EXPECT_EQ(occurrences(log.text(), "[INFO] Setting Particle Shader Cutter\n"), 1);
    EXPECT_GT(shader.getParticleCount(), 300) << "the cutter hides particles, it removes none from the frame";
    // Each inverse must take the cutter's centre at its own shutter end to the origin. With the
    // two ends swapped, (2, 0, 0) would land on (4, 0, 0).
    EXPECT_TRUE(near(volume_math::applyPoint(shader.gizmoInverse[0], Vector(2, 0, 0)), Vector()));
    EXPECT_TRUE(near(volume_math::applyPoint(shader.gizmoInverse[1], Vector(-2, 0, 0)), Vector()));

    struct Case {
        float time;
        bool inverted;
        std::vector<std::pair<float, float>> kept;
    };
    // The cutter reaches one unit either side of its centre: centre 2 at time 0 keeps x from 1 to
    // 3, and centre -2 at time 1 keeps -3 to -1. Inverting it at time 0 cuts that middle out, so
    // two segments remain.
    const Case cases[] = {
        {0.0f, false, {{1, 3}}},
        {1.0f, false, {{-3, -1}}},
        {0.0f, true, {{uncut[0].first, 1}, {3, uncut[0].second}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << (c.inverted ? " inverted" : ""));
        host.values[u"invgizmo"] = c.inverted ? 1.0f : 0.0f;
        // The shader takes the inversion switch from the host while a frame is prepared and built,
        // so changing the value alone would leave the earlier result in place.
        frame();
        const auto kept = segments(0.1f, 0.2f, c.time);
        // The counts must agree before the loop indexes both lists by the same position.
        ASSERT_EQ(kept.size(), c.kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_NEAR(kept[i].first, c.kept[i].first, 1e-3f);
            EXPECT_NEAR(kept[i].second, c.kept[i].second, 1e-3f);
        }
    }
    // Inversion goes off again first, since an inverted cutter would keep this line. At y = 3 the
    // line is still within the cloud but outside the cutter's -1 to 1, so an empty result comes
    // from the cutter.
    host.values[u"invgizmo"] = 0.0f;
    frame();
    EXPECT_TRUE(segments(3.0f, 0.2f, 0.0f).empty()) << "outside the cutter nothing is marched";
}

TEST_F(ParticleMeshTest, GlassIsTheCoresGlassObjectAndItsFacesReachTheIlluminator) {
    auto glass = boxNode(u"Glass01", Point3(0, 3, 0), Point3(0, 4, 0));
    use(host, FakeParticleHost::kUseGlass, FakeParticleHost::kGlass, glass.get());
    test_support::LogCapture log;
    frame();
    MeshTreeMax* tree = MeshTreeMax::get(glass.get(), false, MeshTreeMax::kModeGlass);
    ASSERT_NE(tree, nullptr);
    // Trees are kept per node and mode: a node that serves as glass does not thereby own a cutter
    // tree.
    EXPECT_EQ(MeshTreeMax::get(glass.get(), false, MeshTreeMax::kModeCutter), nullptr);
    EXPECT_EQ(treeOf(ParticleHost::kRefGlass), tree);
    EXPECT_EQ(treeOf(ParticleHost::kRefCutter), nullptr);
    EXPECT_EQ(shader.gizmoTree, nullptr);
    EXPECT_EQ(occurrences(log.text(), "[INFO] Setting Particle Shader Glass\n"), 1);
    // The shader's glass pointer leads to its own glassMesh member, which in turn refers to the
    // tree held by the host's reference. Both links are checked.
    ASSERT_EQ(shader.glassTree, static_cast<IParticleGlassMesh*>(&shader.glassMesh));
    EXPECT_EQ(shader.glassMesh.tree(), tree);

    // World to glass space at each shutter end, then the glass's own tests.
    const KUtils::Transform* pair = shader.glassTransforms;
    EXPECT_TRUE(near(volume_math::applyPoint(pair[0], Vector(0, 3, 0)), Vector()));
    EXPECT_TRUE(near(volume_math::applyPoint(pair[1], Vector(0, 4, 0)), Vector()));
    // At the first shutter end the glass is centred on y = 3, so world y 3.5 becomes 0.5, inside
    // the box, while 4.5 becomes 1.5, past its top at 1.
    EXPECT_TRUE(shader.glassTree->isInside(volume_math::applyPoint(pair[0], Vector(0.5f, 3.5f, 0.2f)), 0.0f));
    EXPECT_FALSE(shader.glassTree->isInside(volume_math::applyPoint(pair[0], Vector(0.5f, 4.5f, 0.2f)), 0.0f));
    // This value goes in as the farthest distance allowed and comes back as the distance of the
    // hit. From x = -5 the face at x = -1 is 4 away.
    float t = 100.0f;
    Vector n;
    ASSERT_TRUE(shader.glassTree->firstHit(Vector(-5, 0.1f, 0.2f), Vector(1, 0, 0), 0.0f, t, &n, 0.0f));
    EXPECT_NEAR(t, 4.0f, 1e-4f);
    EXPECT_LT(n.x, 0.0f) << "the outward normal of the face met";
    // A limit of 3.5 ends short of the face at distance 4, so the same ray must now report no hit.
    t = 3.5f;
    EXPECT_FALSE(shader.glassTree->firstHit(Vector(-5, 0.1f, 0.2f), Vector(1, 0, 0), 0.0f, t, &n, 0.0f));

    // A sphere hit asks the illuminator with the glass faces and transforms;
    // a colour ray that leaves the glass is finished with the colour beyond.
    struct Case {
        uint32_t rayFlags;
        bool skipped;
    } cases[] = {{ParticleRayRecord::kDirect, true}, {0, false}};
    // The shader's answer is the opposite of the recorder's: when getPathState returns false the
    // hit counts as skipped and the ray is marked finished; when it returns true the ray stays
    // open.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rayFlags);
        // A new recorder for each case keeps the expected call count at exactly one and lets no
        // values carry over from the case before.
        PathRecorder il;
        ParticleRayRecord ray;
        ray.flags = c.rayFlags;
        // This distance has to arrive in the illuminator's hit record unchanged, which is checked
        // against 2.5 below.
        ray.nearT = 2.5f;
        ParticleHitPair hits;
        float ri = 1.33f, factor = 0.0f;
        bool iface = false;
        int kind = 0, bounce = 0;
        EXPECT_EQ(shader.shadeLiquidHit(&il, ray, hits, Vector(0, 3, 0), 0.0f, true, ri, iface, kind, bounce, factor),
                  c.skipped);
        ASSERT_EQ(il.calls, 1);
        EXPECT_TRUE(il.seenTest);
        EXPECT_EQ(il.seenTree, static_cast<CDLUtils::CdlKDTree*>(tree));
        EXPECT_EQ(il.seenPair, pair);
        // The direct flag must arrive in the hit as the 0x2 bit that the recorder tests, or the
        // first case would not be finished.
        EXPECT_EQ(il.seenFlags, c.rayFlags & ParticleRayRecord::kDirect);
        EXPECT_EQ(il.seenDistance, 2.5f);
        EXPECT_EQ((ray.flags & ParticleRayRecord::kFinished) != 0, c.skipped);
        if (c.skipped) {
            // The recorder's answer is copied back into the ray: 0.5 is the second entry of its
            // colour beyond the glass, and its opacity of 1 becomes the weight.
            EXPECT_EQ(ray.colour[1], 0.5f);
            EXPECT_EQ(ray.weight[0], 1.0f);
        }
    }
}

TEST_F(ParticleMeshTest, MissingUnusableSwitchedOffAndDeletedNodes) {
    struct Case {
        const char* name;
        bool cutterNode, glassNode, objects;
        bool cutterTree, glassTree;
        bool marched;  // segments through the particles
    };
    const Case cases[] = {
        {"switched on without nodes", false, false, true, false, false, true},
        // No triangles: the cutter keeps nothing, the glass has no faces.
        {"nodes without objects", true, true, false, true, true, false},
        {"both objects", true, true, true, true, true, true},
    };
    // The nodes are declared outside the loop because those of the last case, with real boxes, are
    // used again after it for the deletion check.
    std::unique_ptr<INode> cutter, glass;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a new pointer destroys the node of the previous case while the host may still
        // refer to it, so every pass after the first also exercises that release.
        cutter = c.cutterNode ? boxNode(u"Cutter01", Point3(), Point3(), c.objects) : nullptr;
        glass = c.glassNode ? boxNode(u"Glass01", Point3(), Point3(), c.objects) : nullptr;
        use(host, FakeParticleHost::kUseGizmo, FakeParticleHost::kGizmo, cutter.get());
        use(host, FakeParticleHost::kUseGlass, FakeParticleHost::kGlass, glass.get());
        frame();
        EXPECT_EQ(treeOf(ParticleHost::kRefCutter) != nullptr, c.cutterTree);
        EXPECT_EQ(treeOf(ParticleHost::kRefGlass) != nullptr, c.glassTree);
        EXPECT_EQ(shader.gizmoTree != nullptr, c.cutterTree);
        EXPECT_EQ(shader.glassTree != nullptr, c.glassTree);
        if (shader.glassTree) {
            // A node without an object still yields an installed glass, but one whose face tree is
            // null. Code that uses the glass has to check both pointers.
            EXPECT_EQ(shader.glassTree->faceTree() != nullptr, c.objects);
        }
        EXPECT_GT(shader.getParticleCount(), 300);
        EXPECT_EQ(!segments(0.1f, 0.2f, 0.0f).empty(), c.marched);
    }

    // Switched off: last frame's trees go with the references.
    ASSERT_TRUE(host.params().SetValue(FakeParticleHost::kUseGizmo, 0, 0));
    // With the switches off the nodes stay assigned, so the switch alone must be enough to drop
    // the reference and the shader's pointer.
    ASSERT_TRUE(host.params().SetValue(FakeParticleHost::kUseGlass, 0, 0));
    frame();
    EXPECT_EQ(host.GetReference(ParticleHost::kRefCutter), nullptr);
    EXPECT_EQ(host.GetReference(ParticleHost::kRefGlass), nullptr);
    EXPECT_EQ(shader.gizmoTree, nullptr);
    EXPECT_EQ(shader.glassTree, nullptr);
    EXPECT_EQ(segments(0.1f, 0.2f, 0.0f).size(), 1u);

    // Nodes deleted between the two steps take their trees and the
    // references with them.
    use(host, FakeParticleHost::kUseGizmo, FakeParticleHost::kGizmo, cutter.get());
    use(host, FakeParticleHost::kUseGlass, FakeParticleHost::kGlass, glass.get());
    // The two steps are called separately here, because frame() leaves no gap in which to delete
    // the nodes.
    prepareRenderData(&host, &shader, kT);
    ASSERT_NE(host.GetReference(ParticleHost::kRefCutter), nullptr);
    ASSERT_NE(host.GetReference(ParticleHost::kRefGlass), nullptr);
    // The references have to be empty as soon as the nodes are gone. If one lasted into the build,
    // the shader would be given a tree that no longer exists.
    cutter.reset();
    glass.reset();
    EXPECT_EQ(host.GetReference(ParticleHost::kRefCutter), nullptr);
    EXPECT_EQ(host.GetReference(ParticleHost::kRefGlass), nullptr);
    buildPerFrameData(&host, &shader, kT);
    EXPECT_EQ(shader.gizmoTree, nullptr);
    EXPECT_EQ(shader.glassTree, nullptr);
    EXPECT_GT(shader.getParticleCount(), 300);
    // A build that finds its trees gone must still leave the preparation lock released, or the
    // next preparation would wait for it.
    EXPECT_TRUE(lockIsFree());
}

// Every allocation of a build with both trees, then every host-heap
// allocation of a frame, fails once: a tree whose build ran short stays out
// of the frame, everything else goes on or takes the build's own shortage
// road, and nothing is left behind.
TEST_F(ParticleMeshTest, ShortageInTheTreeBuildGoesOnWithoutTheTreeAndLeaksNothing) {
    // skip: the failing allocation of the build (-1 none); hostFailure: the
    // failing host allocation of the frame (-1 none).
    const auto once = [this](int skip, long hostFailure, int* treeShortages, bool checkLeaks) {
        // Both counts are taken before the inner scope opens and compared after it closes, so
        // nodes, host and shader are all destroyed by then and whatever remains is a leak.
        const test_support::LiveBlocks start;
        const long hostStart = maxstub::hostHeapLiveBlocks();
        bool injected = false;
        {
            auto cutter = boxNode(u"Cutter01", Point3(1, 0, 0), Point3(1, 0, 0));
            auto glass = boxNode(u"Glass01", Point3(0, 1, 0), Point3(0, 1, 0));
            FakeParticleHost h;
            h.addSystem(&system, &group, "Splash");
            h.values[u"cntmul"] = 1.5f;
            h.values[u"optimize"] = 1.0f;
            use(h, FakeParticleHost::kUseGizmo, FakeParticleHost::kGizmo, cutter.get());
            use(h, FakeParticleHost::kUseGlass, FakeParticleHost::kGlass, glass.get());
            TestBuildShader s;
            s.renderData.node = &shaderNode;
            s.recordTexts = false;
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            // The two kinds of failure cover different stretches: a host failure is armed across
            // both steps, while the allocation fault is armed after the preparation, so its count
            // starts with the build.
            if (hostFailure >= 0) {
                maxstub::failHostAllocation(hostFailure);
                frameOf(h, s, kT);
                maxstub::failHostAllocation(-1);
            } else {
                prepareRenderData(&h, &s, kT);
                if (skip >= 0) kelto_test::failAllocations(1, skip);
                buildPerFrameData(&h, &s, kT);
                kelto_test::clearFaults();
            }
            // No change in the count means the fault lay beyond the build's last allocation. The
            // caller uses this to learn that every allocation has had its turn.
            injected = kelto_test::stats().failedAllocs != failedBefore;
            EXPECT_EQ(h.heldProvider, nullptr);
            EXPECT_EQ(h.liveProviders.load(), 0);
            EXPECT_EQ(h.begins, h.ends);
            EXPECT_TRUE(lockIsFree());
            // Running short while building a tree must not raise the render's out-of-memory latch,
            // since that frame goes on without the tree.
            EXPECT_EQ(getSharedRenderState()->outOfMemoryLatch.load(), 0);
            MeshTreeMax* trees[2] = {MeshTreeMax::get(cutter.get(), false, MeshTreeMax::kModeCutter),
                                     MeshTreeMax::get(glass.get(), false, MeshTreeMax::kModeGlass)};
            const bool installed[2] = {s.gizmoTree != nullptr, s.glassTree != nullptr};
            for (int k = 0; k < 2; ++k) {
                // A box has 6 sides of 2 triangles, hence 12 faces. The comparison below works
                // both ways: a usable tree must be installed, and a failed or incomplete one must
                // not be.
                const bool usable = trees[k] && !trees[k]->buildFailed() && trees[k]->faceCount() == 12;
                if (trees[k] && trees[k]->buildFailed()) ++*treeShortages;
                EXPECT_EQ(installed[k], usable) << (k ? "glass" : "cutter");
            }
            // (A provider the host could not make is the host's to tell.)
            if (s.rendererLogs == 0 && h.madeProviders > 0) {
                EXPECT_GT(s.getParticleCount(), 0);
            }
            // The frame data is released while the host and the nodes are still alive, and before
            // the blocks are counted.
            s.releaseFrameData();
        }
        if (checkLeaks) {
            EXPECT_EQ(start.blocksSinceStart(), 0) << "blocks leaked";
            EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostStart) << "host blocks leaked";
        }
        return injected;
    };
    int shortages = 0;
    // This first run is not checked for leaks, because blocks that stay for the life of the
    // process would otherwise be blamed on the first failing run.
    once(-1, -1, &shortages, false);  // what the first frame leaves for the process
    // Each round lets one more allocation succeed before the failure. If a build made 40
    // allocations, rounds 0 to 39 would each fail one and round 40 would inject nothing and end
    // the loop.
    for (int skip = 0;; ++skip) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << skip);
        if (!once(skip, -1, &shortages, true)) break;
        // An upper bound, so that a build whose number of allocations kept growing could not keep
        // the loop running for good.
        ASSERT_LT(skip, 5000);
    }
    // Without this the loop could pass although no failure had ever landed inside a tree build.
    EXPECT_GT(shortages, 0) << "no tree build ran short";
    // The result of once() does not end this loop, so it covers a fixed 16 positions. Shortages of
    // the trees are not counted here, but leaks are.
    for (long n = 0; n < 16; ++n) {
        SCOPED_TRACE(testing::Message() << "failing host allocation " << n);
        int ignored = 0;
        once(-1, n, &ignored, true);
    }
}

TEST_F(ParticleMeshTest, EachPreparationLogsItsLineAndTheChangedParameters) {
    test_support::TempDir dir;
    const std::string path = dir.file("params.log");
    getSharedRenderState()->paramLogger.logPath = path.c_str();
    auto glass = boxNode(u"Glass01", Point3(), Point3());
    ASSERT_TRUE(host.params().SetValue(FakeParticleHost::kGlass, 0, glass.get()));
    ASSERT_TRUE(host.params().SetValue(FakeParticleHost::kUseGlass, 0, 0));
    // The switch is keyed off at tick 0 and on at tick 320, so of the three frames below only the
    // last one has glass.
    ASSERT_TRUE(host.params().SetValue(FakeParticleHost::kUseGlass, 2 * kF, 1));

    test_support::LogCapture log;
    for (int f = 0; f < 3; ++f) frame(f * kF);
    const std::string text = log.text();
    char line[128];
    // The line carries the address of the host's ParticleHost part. The cast is needed because a
    // base class may lie at a different address from the whole object.
    std::snprintf(line, sizeof line, "#prepareRenderData of %llx PShader\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(static_cast<ParticleHost*>(&host))));
    EXPECT_EQ(occurrences(text, line), 3) << text;
    EXPECT_EQ(occurrences(text, "[INFO] Setting Particle Shader Glass\n"), 1);

    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    const std::string params = s.str();
    EXPECT_EQ(params.find("_____________________F0\nPShader\n"), 0u) << params;
    // A block is written only when some parameter differs from the preparation before: frame 0
    // writes the first values, frame 1 nothing, and frame 2 the switch.
    EXPECT_EQ(occurrences(params, "_____________________F"), 2) << "frame 1 changed nothing: " << params;
    EXPECT_EQ(occurrences(params, "useglass=0\n"), 1);
    // The node's name is logged at frame 0 although its switch is off, and not again at frame 2,
    // because the node itself has not changed.
    EXPECT_EQ(occurrences(params, "glass=Glass01\n"), 1);
    const size_t second = params.find("_____________________F2\nPShader\n");
    ASSERT_NE(second, std::string::npos) << params;
    // Comparing everything from the second heading to the end of the file proves that useglass is
    // the only value in that block and that nothing follows it.
    EXPECT_EQ(params.substr(second), "_____________________F2\nPShader\nuseglass=1\n");
}

}  // namespace
