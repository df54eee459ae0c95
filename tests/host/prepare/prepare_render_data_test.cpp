// The volume frame preparation over a .qer cache, driven as the frame begin
// drives it: channels, transforms with and without motion blur, the cutter,
// the light cache, the preparation flags, the warnings with their mute bits,
// the fire-opacity fallback, the fire-light test, and every shortage road
// under allocation-failure injection.
#include "tests/host/render_data/render_data_fixture.h"

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/mesh_tree_max.h"
#include "kelto_render_max/host/prepare_render_data.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_procmaps.h"
#include "tests/host/mesh_tree_fixture.h"
#include "kelto_render_max/host/renderer_lookup.h"
#include "tests/support/alloc_check.h"
#include "tools/fixtures/host_volume_shader.h"
#include "tools/mainplugin/atmospheric_effect.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace render_data_test;
using fixtures::HostVolumeShader;
using mainplugin::Simulator;

using CDLUtils::CdlString;

namespace {

// Bits 0, 2 and 8. The flag table further down shows how they differ from the odd bits: these hold
// back displacement, the cutter and the messages while the simulator is not rendering, whereas
// 0x2aa does so even during a render.
const int kFlagsFrameBegin = 0x105;
// Frame 2. The log text expected below prints it as 320, so a frame is 160 ticks and the tests can
// step two frames on and still find a cache file.
const TimeValue kT = 2 * kTicks;

// Frame n with temperature, smoke and (when velocity) a velocity field that
// moves everything along +x by 3 cells per second.
bool writeFrame(const CacheSequence& seq, int n, bool velocity) {
    std::vector<float> t(kCells), s(kCells);
    for (int i = 0; i < kCells; ++i) {
        t[size_t(i)] = temperatureOf(n, i);
        s[size_t(i)] = smokeOf(i);
    }
    qer::FileContent c = CacheSequence::qerContent(n, t, s);
    if (velocity) {
        // The mask is dereferenced unchecked, so qerContent has to supply one. Its own bits are
        // kept, and channels 4 to 6 add 0x70; the values and the mask must name the same channels.
        int mask = *c.channelMask;
        for (int ch = 4; ch <= 6; ++ch) {
            qer::GridChannel g;
            g.number = ch;
            // Channel 4 carries the x component, so a later sample of the velocity has just its
            // first component to check against zero.
            g.values.assign(kCells, ch == 4 ? 3.0f : 0.0f);
            c.gridChannels.push_back(g);
            mask |= 1 << ch;
        }
        c.channelMask = mask;
    }
    return qer::writeQerFile(seq.path(n), c);
}

// The current renderer of the host: a plain one of class id.
class ClassRenderer : public Renderer {
public:
    explicit ClassRenderer(Class_ID id) : id_(id) {}
    Class_ID ClassID() override { return id_; }

private:
    Class_ID id_;
};

Matrix3 translation(float x, float y, float z) {
    Matrix3 m;
    m.SetTrans(Point3(x, y, z));
    return m;
}

// Compares all four rows with an absolute tolerance per element. Row 3 is the translation, so a
// shift in position counts as much as a turn.
bool same(const Matrix3& a, const Matrix3& b, float tol = 1e-5f) {
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 3; ++k)
            if (std::fabs(a[r][k] - b[r][k]) > tol) return false;
    return true;
}

// The same test for the library's own transform, whose offset is held apart from the 3x3 part. The
// tolerance is wider than for Matrix3, because these values come from interpolated or inverted
// transforms.
bool sameTransform(const KUtils::Transform& a, const KUtils::Transform& b, float tol = 1e-4f) {
    for (int r = 0; r < 3; ++r)
        if (std::fabs(a.m[r].x - b.m[r].x) > tol || std::fabs(a.m[r].y - b.m[r].y) > tol ||
            std::fabs(a.m[r].z - b.m[r].z) > tol)
            return false;
    return std::fabs(a.offs.x - b.offs.x) <= tol && std::fabs(a.offs.y - b.offs.y) <= tol &&
           std::fabs(a.offs.z - b.offs.z) <= tol;
}

// Wires one simulator, one node and one host shader to the library globals, then leaves each test
// to change settings and call prepare(). The preparation remembers its time, so a test that
// prepares twice at kT has to release the shader in between.
class PrepareTest : public RenderDataTest {
protected:
    void SetUp() override {
        RenderDataTest::SetUp();
        cdlKeltoInitKeltoSpecificGlobals();
        // The library gets the address of this fixture's state, so a test can write a switch there
        // or read the latch without passing the globals again.
        cdlKeltoPassGlobals(nullptr, &state, &frames, &ids);
        CDLUtils::setLogFilePath(log.path().c_str());
        // velocity() is virtual and is called here rather than in a constructor, so the override
        // of a derived fixture decides what the files hold. Frames 0 to 4 cover kT and the two
        // frames after it.
        for (int n = 0; n <= 4; ++n) ASSERT_TRUE(writeFrame(seq, n, velocity()));
        use(seq, sim);
        // The 41 keys made below span ten frames. At kT (key 8) the node stands at x = 20; half a
        // frame to either side (keys 6 and 10) gives 15 and 25, the numbers the shutter tests
        // expect.
        node = std::make_unique<INode>(u"Emberon01");
        // The simulator node moves 10 units along x per frame (a key every
        // quarter frame).
        for (int k = 0; k <= 40; ++k)
            ASSERT_TRUE(node->SetNodeTM(k * kTicks / 4, translation(2.5f * float(k), 0, 0)));
        shader = std::make_unique<HostVolumeShader>(node.get());
        ASSERT_TRUE(sim.addShader(shader.get()));
        sim.fields().renderSwitch = 1;
        setInts({{u"earg", 1}, {u"darg", 2}, {u"lightcache", 1}});
    }
    // Takes things down against the order of their use: the shaders hold the raw node pointer, and
    // reference 0 of the simulator points at the cutter's tree, so it is cleared before the gizmo
    // node goes. The state pointer is withdrawn from the library while the member still exists.
    void TearDown() override {
        shader.reset();
        other.reset();
        if (gizmo) sim.ReplaceReference(0, nullptr);
        gizmo.reset();
        freeChannelBuffers(&sim.curves());
        cdlKeltoPassGlobals(nullptr, nullptr, &frames, &ids);
        cdlKeltoReleaseKeltoSpecificGlobals();
        RenderDataTest::TearDown();
    }
    virtual bool velocity() const { return true; }

    // A failed assertion leaves this helper but not the calling test, which runs on with the
    // remaining values unset. The same holds for useGizmo.
    void setInts(std::initializer_list<std::pair<const WCHAR*, int>> values) {
        for (const auto& v : values) ASSERT_TRUE(sim.setInt(v.first, v.second)) << CdlString(v.first).c_str();
    }
    // False has two meanings: the shader was already prepared for this time, or the preparation
    // failed. Tests tell them apart by the log, by outOfMemory or by the latch.
    bool prepare(int flags = kFlagsFrameBegin, TimeValue t = kT, bool volumetric = true) {
        return prepareRenderData(&sim, shader.get(), t, volumetric, flags);
    }
    // A closed box, or a box with one face missing, as the cutter.
    void useGizmo(bool open) {
        // The closed box has 12 triangles. Keeping 11 of them leaves three edges with a single
        // face, which is what the open-edge warning looks for.
        TriObject* box = host_test::makeBox(Point3(-1, -1, -1), Point3(1, 1, 1));
        ASSERT_NE(box, nullptr);
        if (open) box->GetMesh().setNumFaces(11, TRUE);
        // Assigning here destroys the node of an earlier call, so a test that calls this again
        // clears the simulator's reference 0 first.
        gizmo = std::make_unique<INode>(u"Cutter01");
        gizmo->SetObjectRef(box);
        // The offset (1, 2, 3) differs on each axis, so a swapped axis or a missing inverse shows
        // when the world-to-cutter transform is compared with (-1, -2, -3).
        ASSERT_TRUE(gizmo->SetNodeTM(0, translation(1, 2, 3)));
        ASSERT_TRUE(sim.params().SetValue(paramId(u"gizmo"), 0, gizmo.get()));
        setInts({{u"usegizmo", 1}});
    }
    ParamID paramId(const WCHAR* name) {
        IParamBlock2* block = nullptr;
        ParamID id = -1;
        EXPECT_TRUE(sim.findParam(name, &block, &id));
        return id;
    }
    VolumeShader& core() { return shader->core; }
    // Read as a count and not as a yes or no, so that the shortage test can also catch a render
    // stopped twice.
    int64_t latch() const { return state.outOfMemoryLatch.load(); }
    // The frame channel a slot shares; 0 for an empty slot.
    int slotChannel(int slot) {
        const GridChannelProxy<float>& s = core().channels[slot];
        CindralFrameData* f = current();
        if (!s.valid || !s.data || !f) return 0;
        // Finds the channel by its data pointer, which proves that the slot shares the frame's
        // buffer and holds no copy. The scan starts at 1 because 0 already means empty; -1 means
        // the data belongs to no channel of the current frame.
        for (int ch = 1; ch < GridChannels::kFrameSlots; ++ch)
            if (f->channels[ch].data == s.data) return ch;
        return -1;
    }

    CdlSharedRenderState state;
    CacheSequence seq{Format::Qer};
    // Declared before the shaders, so it is destroyed after them and their node pointer stays
    // valid to the end.
    std::unique_ptr<INode> node;
    std::unique_ptr<INode> gizmo;
    std::unique_ptr<HostVolumeShader> shader;
    std::unique_ptr<HostVolumeShader> other;
};

// --- the main road ----------------------------------------------------------------------

TEST_F(PrepareTest, MotionBlurredFrameWithCutterAndLightCache) {
    // Two switches are needed for the whole motion-blur road: this one makes the transforms move,
    // and "mbgrid" adds the pass over the velocity grid.
    shader->motionBlur = true;
    setInts({{u"mbgrid", 1}});
    useGizmo(false);
    ASSERT_TRUE(prepare());

    // Channels: fire, smoke colour, smoke opacity, and the velocity in slot 7.
    ASSERT_NE(current(), nullptr);
    EXPECT_EQ(slotChannel(0), 1);
    EXPECT_EQ(slotChannel(1), 2);
    EXPECT_EQ(slotChannel(2), 2);
    EXPECT_EQ(slotChannel(7), 4);
    EXPECT_EQ(core().channelFrames[7], current());

    // Grid to world at both shutter ends (the node moves 10 units a frame,
    // the shutter is half a frame either side).
    VolumeRenderData& r = shader->data;
    EXPECT_EQ(r.preparedTime, kT);
    EXPECT_TRUE(core().settings.moving);
    // A duration of one frame centred on 0 means the shutter runs from kT - 80 to kT + 80 ticks,
    // that is from 240 to 400.
    EXPECT_FLOAT_EQ(core().settings.motionBlurDuration, 1.0f);
    EXPECT_FLOAT_EQ(core().settings.motionBlurCenter, 0.0f);
    EXPECT_TRUE(same(r.gridToWorld, translation(15, 0, 0))) << "the shutter start";
    KUtils::Transform end;
    // The time is relative to the shutter: 0 is its start and 1 its end, whatever the frame time
    // is.
    core().getGridToWorldAtTime(1.0f, end);
    EXPECT_TRUE(sameTransform(end, toTransform(translation(25, 0, 0)))) << "the shutter end";
    EXPECT_TRUE(shader->boundsMotionBlur);
    EXPECT_TRUE(same(shader->boundsFirst, translation(15, 0, 0)));
    EXPECT_TRUE(same(shader->boundsSecond, translation(25, 0, 0)));

    // The motion-blur grid saw the velocity of slot 7.
    EXPECT_EQ(shader->motionBlurPasses, 1);
    ASSERT_TRUE(core().motionBlurVelocity.valid);
    KUtils::Color v;
    // The pass could be counted and still have seen no data, so a sample is taken as well. It
    // would be zero if slot 7 had not been filled before the pass ran.
    core().sampleMotionBlurVelocity(v, KUtils::Vector(2, 1.5f, 1));
    EXPECT_NE(v.r, 0.0f) << "the pass ran with the frame's velocity";

    // The cutter: the gizmo node's tree, reference 0 of the simulator.
    MeshTreeMax* tree = MeshTreeMax::get(gizmo.get(), false, MeshTreeMax::kModeCutter);
    ASSERT_NE(tree, nullptr);
    // The tree is reached through two base classes, whose addresses may differ within one object.
    // The casts convert to the base in question before the pointers are compared.
    EXPECT_EQ(core().gizmoTree, static_cast<CDLUtils::CdlKDTree*>(tree));
    EXPECT_EQ(sim.GetReference(0), static_cast<ReferenceTarget*>(tree));
    EXPECT_EQ(tree->faceCount(), 12);
    KUtils::Transform toCutter;
    core().getGizmoInverseAtTime(0.0f, toCutter);
    EXPECT_TRUE(sameTransform(toCutter, toTransform(translation(-1, -2, -3))));
    EXPECT_EQ(MeshTreeMax::get(gizmo.get(), false, MeshTreeMax::kModeGlass), nullptr) << "the glass keeps its own";

    // Light cache, the calls of the host shader, no message.
    EXPECT_TRUE(core().usesGridLightCache());
    EXPECT_EQ(shader->fireLightBuilds, 1);
    EXPECT_EQ(shader->propertyReads, 1);
    EXPECT_EQ(shader->threadDataInits, 1);
    EXPECT_TRUE(shader->threadDataAllocated);
    // With 4800 ticks a second, a frame of 160 ticks lasts 1/30 of a second.
    EXPECT_FLOAT_EQ(core().settings.frameDuration, float(GetTicksPerFrame()) / 4800.0f);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(latch(), 0);

    // The same time again: the skip line, nothing touched.
    ASSERT_NE(log.text().find("prepareRenderData() of Emberon01 320"), std::string::npos);
    // Here false means nothing was left to do: the prepared time equals the asked one. The
    // unchanged counters below confirm that the host shader was not called.
    EXPECT_FALSE(prepare());
    EXPECT_NE(log.text().find("skip prepareRenderData() preparedTime:320 t:320"), std::string::npos);
    EXPECT_EQ(shader->fireLightBuilds, 1);
    EXPECT_EQ(shader->threadDataInits, 1);
    // Released data prepares again.
    core().releaseVolumeShader();
    EXPECT_TRUE(prepare());
    EXPECT_EQ(shader->fireLightBuilds, 2);
}

TEST_F(PrepareTest, StaticTransformsFollowTheYZTurnAndTheExplicitShutter) {
    struct Row {
        const char* name;
        bool motionBlur, velocityElement, explicitOn, ifyz;
        bool moving;
        bool slot7;
    };
    // The third row separates two things that often go together: a velocity render element needs
    // the velocity channel in slot 7 although nothing moves. In the last row the explicit record
    // turns on both, with the shader's own switch off.
    const Row rows[] = {
        {"no motion blur", false, false, false, false, false, false},
        {"no motion blur, Y/Z turned", false, false, false, true, false, false},
        {"velocity element only", false, true, false, false, false, true},
        {"the explicit record turns it on", false, false, true, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row prepares at the same kT, so without this release the second row would be
        // skipped and would check the first row's results.
        core().releaseVolumeShader();
        shader->motionBlur = row.motionBlur;
        shader->velocityElement = row.velocityElement;
        // The record is heap memory taken with vmalloc, so it goes back through vfree. Clearing
        // the pointer afterwards lets rows without a record follow the shader's own switches.
        vfree(shader->data.explicitMotionBlur);
        shader->data.explicitMotionBlur = nullptr;
        if (row.explicitOn) {
            auto* mb = static_cast<CdlMotionBlurOverride*>(vmalloc(sizeof(CdlMotionBlurOverride)));
            ASSERT_NE(mb, nullptr);
            *mb = CdlMotionBlurOverride{1, kT, kT + kTicks};
            // The shutter now opens at kT and closes a frame later, so the node goes from x = 20
            // to x = 30 and the centre lies at 0.5 frames instead of 0.
            shader->data.explicitMotionBlur = mb;
        }
        setInts({{u"ifyz", row.ifyz ? 1 : 0}});
        ASSERT_TRUE(prepare());
        EXPECT_EQ(core().settings.moving, row.moving);
        EXPECT_EQ(slotChannel(7), row.slot7 ? 4 : 0);
        const Matrix3 grid = renderGridTransform(&sim, current(), &sim.curves());
        const Matrix3 start = node->GetObjectTM(row.explicitOn ? kT : kT);
        EXPECT_TRUE(same(shader->data.gridToObject, Inverse(grid)));
        // Matrix3 works on row vectors, so the left factor applies first: out of the grid into the
        // object, then from the object to the world.
        EXPECT_TRUE(same(shader->data.gridToWorld, Inverse(grid) * start));
        if (row.ifyz) {
            EXPECT_FALSE(same(grid, Matrix3())) << "turned on the copy";
        }
        if (row.explicitOn) {
            KUtils::Transform end;
            core().getGridToWorldAtTime(1.0f, end);
            EXPECT_TRUE(sameTransform(end, toTransform(Inverse(grid) * node->GetObjectTM(kT + kTicks))));
            EXPECT_FLOAT_EQ(core().settings.motionBlurCenter, 0.5f);
        }
    }
    EXPECT_FALSE(current()->yzSwapped) << "the shared frame is never turned";
}

// --- flags --------------------------------------------------------------------------------

TEST_F(PrepareTest, FrameBeginFlagsActWhileTheSimulatorIsNotRendering) {
    CheckerTexmap displacementMap;
    ASSERT_TRUE(sim.setTexmap(u"displ2", &displacementMap));
    // Displacement needs its switch, the 2D switch and a map before the displaced flag can be set;
    // with one missing, the rows that expect it would fail whatever the flags say.
    setInts({{u"displacement", 1}, {u"displ2d", 1}});
    struct Row {
        const char* name;
        int renderSwitch;
        uint32_t simFlags;
        int prepareFlags;
        bool displaced, cutter, silent;
    };
    // Rows two and three reach "not rendering" by different ways, the switch and the flag bit. The
    // last row has the switch off as well but passes no flags, and each step still runs: the
    // simulator's state alone suppresses nothing.
    const Row rows[] = {
        {"rendering: every step", 1, 0, kFlagsFrameBegin, true, true, false},
        {"render switch off", 0, 0, kFlagsFrameBegin, false, false, true},
        {"not rendering by flag bit 4", 1, kSimulatorNotRendering, kFlagsFrameBegin, false, false, true},
        {"odd bits act always", 1, 0, 0x2aa, false, false, true},
        {"no flags", 0, 0, 0, true, true, false},
    };
    useGizmo(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        core().releaseVolumeShader();
        // Cleared by hand so that a tree left from the row before cannot pass for one set by this
        // preparation.
        core().gizmoTree = nullptr;
        sim.fields().renderSwitch = row.renderSwitch;
        sim.fields().flags = row.simFlags;
        const int builds = shader->fireLightBuilds;
        ASSERT_TRUE(prepare(row.prepareFlags));
        EXPECT_EQ((core().renderFlags & VolumeShader::kFlagDisplaced) != 0, row.displaced);
        EXPECT_EQ(core().gizmoTree != nullptr, row.cutter);
        EXPECT_EQ(shader->settingsSilent, row.silent);
        // Bit 5 (0x20) holds back the fire lights. It is part of 0x2aa but not of 0x105, so the
        // lights are built even in the rows that do not render.
        EXPECT_EQ(shader->fireLightBuilds, builds + ((row.prepareFlags & 0x20) ? 0 : 1));
    }
}

// --- warnings -------------------------------------------------------------------------------

TEST_F(PrepareTest, OpenCutterEdgesWarnOncePerPreparationUnlessMuted) {
    useGizmo(true);
    ASSERT_TRUE(prepare());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].find("The Render Cutter Geometry has open edges!"), 0u);
    EXPECT_NE(core().gizmoTree, nullptr) << "the gizmo still cuts";
    // A new time gives a new preparation without a release, and with it a second message: the
    // warning is not remembered between frames.
    EXPECT_TRUE(prepare(kFlagsFrameBegin, kT + kTicks));
    EXPECT_EQ(boxes.size(), 2u);
    // Bit 10 belongs to the open-edge warning. It silences the message but leaves the cutter in
    // place, as the tree check after it shows.
    mute(10);
    EXPECT_TRUE(prepare(kFlagsFrameBegin, kT + 2 * kTicks));
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_NE(core().gizmoTree, nullptr);
    // Without "usegizmo" the cutter goes.
    setInts({{u"usegizmo", 0}});
    // Going back to kT works without a release, since the last prepared time is two frames later.
    EXPECT_TRUE(prepare(kFlagsFrameBegin, kT));
    EXPECT_EQ(core().gizmoTree, nullptr);
}

// The same scene over files without channels 4 to 6, so motion blur finds no velocity to share.
class PrepareNoVelocityTest : public PrepareTest {
protected:
    bool velocity() const override { return false; }
};

TEST_F(PrepareNoVelocityTest, MotionBlurWithoutGridVelocityWarnsAndStillMoves) {
    shader->motionBlur = true;
    ASSERT_TRUE(prepare());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].find("Emberon01: There is no Grid Velocity channel in the cache"), 0u) << boxes[0];
    EXPECT_TRUE(core().settings.moving);
    // The warning concerns the grid alone. The blur from the node's movement is still set up and
    // reaches x = 25 at the shutter end.
    EXPECT_TRUE(same(shader->boundsSecond, translation(25, 0, 0)));
    EXPECT_EQ(slotChannel(7), 0);
    // This warning has a mute bit of its own, 3, apart from the cutter's 10.
    mute(3);
    ASSERT_TRUE(prepare(kFlagsFrameBegin, kT + kTicks));
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(PrepareTest, MotionBlurGridOnlyOutsideModesFourToSixAndWithoutTheSkipSwitch) {
    shader->motionBlur = true;
    setInts({{u"mbgrid", 1}});
    struct Row {
        int mode;
        uint8_t skip;
        int passes;
    };
    // The last row repeats mode 1, which otherwise runs the pass, so its missing pass can come
    // from the skip switch alone.
    const Row rows[] = {{1, 0, 1}, {2, 0, 1}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {1, 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        core().releaseVolumeShader();
        setInts({{u"rendMode", row.mode}});
        state.skipSwitch = row.skip;
        // The counter runs on over the rows, so each row checks its own difference.
        const int before = shader->motionBlurPasses;
        ASSERT_TRUE(prepare());
        EXPECT_EQ(shader->motionBlurPasses - before, row.passes);
        // What the mode and the switch take away is the grid pass; the moving transforms stay.
        EXPECT_TRUE(core().settings.moving);
    }
}

TEST_F(PrepareTest, FireOpacityFallbackUnderProbabilisticShading) {
    mainplugin::AtmosphericEffect atmos;
    GetCOREInterface()->AddAtmosphere(&atmos);
    struct Row {
        const char* name;
        int mode, earg, fireOpacity, probabilistic;
        bool gpu, quiet;
        bool warns, fallsBack;
    };
    // Each row after the first three changes one condition of the first and so shows that this
    // condition is needed. The GPU row stands last because its renderer stays assigned until the
    // scene is reset.
    const Row rows[] = {
        {"falls back", 1, 1, 1, 1, false, false, true, true},
        {"mode 0", 0, 1, 1, 1, false, false, true, true},
        {"quiet: no warning, still falls back", 1, 1, 1, 1, false, true, false, true},
        {"mode 2", 2, 1, 1, 1, false, false, false, false},
        {"no emission", 1, 0, 1, 1, false, false, false, false},
        {"not probabilistic", 1, 1, 1, 0, false, false, false, false},
        {"smoke opacity mode", 1, 1, 0, 1, false, false, false, false},
        {"GPU renderer", 1, 1, 1, 1, true, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.gpu) GetCOREInterface()->AssignCurrentRenderer(new ClassRenderer(keltoGpuRendererClass()));
        atmos.block.SetValue(kAtmosProbabilistic, 0, row.probabilistic);
        setInts({{u"rendMode", row.mode}, {u"earg", row.earg}, {u"fire_opacity_mode", row.fireOpacity}});
        ASSERT_TRUE(prepare());
        // Drops whatever the preparation itself reported, so the count below belongs to the direct
        // call.
        boxes.clear();
        checkFireOpacityMode(&shader->data, &sim, row.quiet);
        EXPECT_EQ(boxes.size(), row.warns ? 1u : 0u);
        if (row.warns) {
            EXPECT_EQ(boxes[0].find("Emberon01: The 'Fully Visible' Fire Opacity Mode"), 0u);
        }
        // Falling back means that the shader's setting becomes 0 while the simulator's parameter
        // is left for the next row to set. Without a fallback the setting keeps the row's value.
        EXPECT_EQ(core().settings.fireOpacityMode, row.fallsBack ? 0 : row.fireOpacity);
        EXPECT_EQ(shader->settingsSilent, row.quiet);
        core().releaseVolumeShader();
    }
    // The scene still holds the address of the local atmosphere and the assigned GPU renderer.
    // Both have to go before this function returns, or later tests would inherit them.
    maxstub::resetScene();
}

TEST_F(PrepareTest, FireLightsApplyToVisibleOrPersistentFireInModesZeroAndOne) {
    struct Row {
        const char* name;
        bool renderable, hidden;
        int persist, earg, mode, lights;
        bool wanted;
    };
    // Persistence stands in for visibility and covers a hidden node as well as a non-renderable
    // one. Emission, the light switch and a mode of 0 or 1 are asked for separately.
    const Row rows[] = {
        {"visible fire", true, false, 0, 1, 1, 1, true},
        {"mode 0", true, false, 0, 1, 0, 1, true},
        {"mode 2", true, false, 0, 1, 2, 1, false},
        {"no emission", true, false, 0, 0, 1, 1, false},
        {"lights off", true, false, 0, 1, 1, 0, false},
        {"hidden", true, true, 0, 1, 1, 1, false},
        {"hidden but persistent", true, true, 1, 1, 1, 1, true},
        {"not renderable but persistent", false, false, 1, 1, 1, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        node->SetRenderable(row.renderable);
        node->Hide(row.hidden);
        setInts({{u"persistlights", row.persist}, {u"earg", row.earg}, {u"rendMode", row.mode},
                 {u"al_enable", row.lights}});
        EXPECT_EQ(needsFireLights(&shader->data, &sim), row.wanted);
    }
    // Without a node there is nothing that could be visible, so with persistence off the answer is
    // no; a null record gives the same answer.
    VolumeRenderData noNode(&core(), shader.get(), nullptr, nullptr);
    setInts({{u"persistlights", 0}});
    EXPECT_FALSE(needsFireLights(&noNode, &sim));
    EXPECT_FALSE(needsFireLights(nullptr, &sim));
}

// --- missing pieces --------------------------------------------------------------------

TEST_F(PrepareTest, WithoutFrameTheCurveRecordGivesSizeAndTransform) {
    // No file matches this pattern, so the loader has no current frame and the preparation has to
    // turn to the curve record.
    sim.setCachePath(seq.dir.file("missing_####.qer").c_str());
    RenderCurveRecord& rc = sim.curves();
    rc.gridSize[0] = 5;
    rc.gridSize[1] = 6;
    rc.gridSize[2] = 7;
    // The record stores four rows of three floats, so index 9 is the x translation (3 * 3 + 0).
    // The grid-to-object transform is its inverse, hence the expected -4.
    rc.transform[9] = 4.0f;
    shader->motionBlur = true;
    ASSERT_TRUE(prepare());
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(core().gridSize[0], 5);
    EXPECT_EQ(core().gridSize[2], 7);
    for (int slot = 0; slot < VolumeShader::kChannelSlots; ++slot) EXPECT_EQ(core().channelFrames[slot], nullptr);
    EXPECT_TRUE(same(shader->data.gridToObject, translation(-4, 0, 0)));
    EXPECT_EQ(shader->settingsChecks, 0) << "the settings check needs a frame";
    EXPECT_EQ(latch(), 0);
}

TEST_F(PrepareTest, MissingShaderOrRecordPreparesNothing) {
    EXPECT_FALSE(prepareRenderData(&sim, nullptr, kT, true, 0));
    EXPECT_FALSE(prepareRenderData(nullptr, shader.get(), kT, true, 0));
    // The helpers are also called by themselves, so each has to accept a null record: this one
    // reports false, and the two after it stay silent.
    EXPECT_FALSE(setupMotionBlur(nullptr, &sim, kT, nullptr));
    warnNoGridVelocity(nullptr, &sim, false);
    checkFireOpacityMode(nullptr, &sim, false);
    EXPECT_TRUE(boxes.empty());
}

// --- shortages ------------------------------------------------------------------------------

TEST_F(PrepareTest, LightCacheShortageKeepsTheCurvesOtherShadersRead) {
    struct Row {
        const char* name;
        bool instance;  // a second shader of the simulator reads the curves
        bool curvesStay;
    };
    const Row rows[] = {{"alone", false, false}, {"with an instance", true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        other.reset();
        // Cuts the simulator's list back to the first shader, so that the second one destroyed
        // just above is not counted as a reader of the curves.
        sim.fields().shaderCount = 1;
        if (row.instance) {
            other = std::make_unique<HostVolumeShader>(node.get());
            ASSERT_TRUE(sim.addShader(other.get()));
            // The second shader prepares first and takes its curve pointers from the simulator.
            // From then on the buffers have a reader that the failing shader must not pull them
            // from.
            ASSERT_TRUE(prepareRenderData(&sim, other.get(), kT, true, kFlagsFrameBegin));
            ASSERT_NE(other->core.emissionCurve, nullptr);
        }
        core().releaseVolumeShader();
        // A full preparation without the fault first shows that the light cache can be built in
        // this setup, so the failure that follows comes from the injected fault.
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(core().usesGridLightCache());
        core().releaseVolumeShader();
        const int builds = shader->fireLightBuilds;
        shader->core.lightCacheFails = true;
        EXPECT_FALSE(prepare());
        shader->core.lightCacheFails = false;
        EXPECT_TRUE(core().outOfMemory);
        EXPECT_FALSE(core().renderFlags & VolumeShader::kFlagLightCache);
        // The failed shader lets go of its own pointers in both rows. Whether the buffers behind
        // them are freed depends on the other shader, which is checked next.
        EXPECT_EQ(core().emissionCurve, nullptr);
        EXPECT_EQ(core().diffuseGradient, nullptr);
        EXPECT_EQ(sim.curves().emissionCurve != nullptr, row.curvesStay);
        if (row.instance) {
            // Equal pointers show that the other shader still reads the simulator's buffer itself,
            // so freeing it here would have left that shader with a dangling pointer.
            EXPECT_EQ(other->core.emissionCurve, sim.curves().emissionCurve);
        }
        EXPECT_EQ(shader->fireLightBuilds, builds) << "no fire lights after the shortage";
        EXPECT_EQ(latch(), 0) << "the caller reports it";
    }
}

// Every allocation of a preparation failed in turn (renderer allocator,
// then the host heap): the render stops once with at most one message, a
// failed preparation always stops the render, and nothing leaks.
TEST_F(PrepareTest, EveryShortageStopsTheRenderOnceWithoutLeaks) {
    shader->motionBlur = true;
    // Lets the host shader run the fire-light build for real, so that its allocations are among
    // those made to fail.
    shader->runFireLights = true;
    setInts({{u"mbgrid", 1}, {u"al_enable", 1}});

    auto prepareOnce = [&]() {
        const bool ok = prepare();
        // The frame begin's part: a shader that reports the shortage.
        if (!ok && core().outOfMemory) reportVolumeOutOfMemory();
        return ok;
    };
    // Everything of the last preparation goes; the cutter tree is built
    // (its storage counts as the baseline's) and the preparation builds it
    // again.
    auto reset = [&]() {
        core().releaseVolumeShader();
        sim.ReplaceReference(0, nullptr);
        sim.loader()->releaseAll();
        freeChannelBuffers(&sim.curves());
        shader->data.fireLights.freeData();
        // The latch and the boxes outlive a preparation. Left as they were, the next round would
        // fail its check of at most one because of the round before.
        state.outOfMemoryLatch.store(0);
        boxes.clear();
        if (MeshTreeMax* tree = MeshTreeMax::get(gizmo.get(), false, MeshTreeMax::kModeCutter)) {
            tree->markOutOfDate();
            tree->Update(kT);
            tree->markOutOfDate();
        }
    };

    useGizmo(false);
    // A whole preparation's allocations, counted first; what the first
    // preparation leaves for the process (pools, registries) stays.
    reset();
    const int64_t before = kelto_test::stats().totalAllocs;
    ASSERT_TRUE(prepareOnce());
    const int64_t total = kelto_test::stats().totalAllocs - before;
    // Guards the sweep itself: with hardly any allocation counted, the loop below would pass
    // without testing much.
    ASSERT_GT(total, 10);
    reset();
    {
        SCOPED_TRACE("the trace stack's own storage");
    }
    boxes.reserve(4);  // the test's own record of the boxes
    // Taken straight after a reset, and each check ends with a reset too, so both counts describe
    // the same released state and a difference is a leak.
    const test_support::LiveBlocks start;
    auto check = [&](bool ok) {
        EXPECT_LE(boxes.size(), 1u);
        // One stop at most holds for successful preparations as well, because some shortages are
        // survived by leaving a step out.
        EXPECT_LE(latch(), 1);
        if (!ok) {
            EXPECT_EQ(latch(), 1) << "a failed preparation stops the render";
        }
        reset();
    };

    int failures = 0;
    // With n allocations counted, skip takes the values 0 to n. The last round aims past the final
    // counted allocation and should run like an undisturbed one.
    for (int64_t skip = 0; skip <= total; ++skip) {
        bool ok;
        {
            // The fault ends with this block, so the reset and the test framework's own
            // allocations in check() are not hit by it.
            kelto_test::FaultScope fault(1, int(skip));
            ok = prepareOnce();
        }
        failures += ok ? 0 : 1;
        {
            // The trace lives in a block of its own, so its storage is gone before the leak count.
            SCOPED_TRACE(skip);
            check(ok);
        }
        EXPECT_EQ(start.blocksSinceStart(), 0) << "blocks leaked, allocation " << skip;
    }
    // Without this the loop could pass even if the injected faults had reached nothing that
    // matters.
    EXPECT_GT(failures, 0);
    // The host heap holds the cutter trees: each try on a new cutter node.
    for (long n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        sim.ReplaceReference(0, nullptr);
        useGizmo(false);
        // Counted after the new node and box exist, so that just the tree made by the preparation
        // can add to it.
        const long hostBefore = maxstub::hostHeapLiveBlocks();
        maxstub::failHostAllocation(n);
        const bool ok = prepareOnce();
        // -1 disarms the fault. This comes before check(), whose reset may rebuild the cutter tree
        // on the same heap.
        maxstub::failHostAllocation(-1);
        check(ok);
        sim.ReplaceReference(0, nullptr);
        MeshTreeMax* tree = MeshTreeMax::get(gizmo.get(), false, MeshTreeMax::kModeCutter);
        // One extra block is allowed if the tree was made and still belongs to the node, none if
        // the failure struck its creation.
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), hostBefore + (tree ? 1 : 0));
    }
}

}  // namespace
