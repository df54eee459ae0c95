// The Birth operator on .qer caches of constant and linear fields: weights,
// rates, the order of random draws, seeds, announcements, notifications,
// save and load, and clone.
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/curves/diagram_control.h"
#include "thinking_particles/tp_birth.h"
#include "thinking_particles/tp_descriptors.h"

#include <climits>
#include <functional>
#include <limits>

namespace {

using tptest::AnalyticFrame;
using tptest::LinearField;
using Op = tplib::ThinkingParticleBirth;

struct CalcCall {
    tpstub::CalcListCall call;
    TP_CalculateList* list;
    InOutNode* node;
    int born;  // the born-particle output read during the call, or -2
};

class BirthOp : public tptest::TPScene {
protected:
    void SetUp() override {
        TPScene::SetUp();
        tpstub::setCalculateListHook(&BirthOp::hook, this);
        op = new Op();
        ASSERT_NE(op, nullptr);
        ASSERT_NE(op->pblock, nullptr);
        birth = net.add(op);
        ASSERT_NE(birth, nullptr);
        net.setTime(160);
    }
    void TearDown() override {
        tpstub::setCalculateListHook(nullptr, nullptr);
        theHold.Reset();
        if (op) op->DeleteThis();
        TPScene::TearDown();
    }

    static void hook(void* user, tpstub::CalcListCall call, TP_CalculateList* list, InOutNode* node, DYN*) {
        BirthOp* self = static_cast<BirthOp*>(user);
        int born = -2;
        if (call == tpstub::CalcListCall::Recalculate) self->op->Calculate(Op::kBornParticle, &born, node, nullptr);
        self->calls.push_back(CalcCall{call, list, node, born});
    }

    // A cache of constant temperature and smoke on a grid of `size` cells,
    // picked by the operator.
    void scene(std::array<int32_t, 3> size, double temperature, double smoke, double fuel = 0.5) {
        frame.size = size;
        frame.channels = {{1, LinearField{temperature, 0, 0, 0}},
                          {2, LinearField{smoke, 0, 0, 0}},
                          {10, LinearField{fuel, 0, 0, 0}}};
        const std::string path = dir.file("birth.qer");
        ASSERT_TRUE(frame.write(path));
        op->pblock->SetValue(tplib::kBirthNode, 0, simulator(path));
    }
    int evaluate() {
        calls.clear();
        return net.evaluate(birth, -1);
    }
    int born() { return net.particles().NumIds(); }
    // Grid position of a world point of the default frame (grid = 2 p + 1).
    static Point3 grid(const Point3& p) { return Point3(2 * p.x + 1, 2 * p.y + 1, 2 * p.z + 1); }
    void script(std::vector<float> draws) { op->random.script(draws.data(), int(draws.size())); }

    AnalyticFrame frame;
    Op* op = nullptr;
    ParticleNetwork net;
    InOutNode* birth = nullptr;
    std::vector<CalcCall> calls;
};

TEST_F(BirthOp, PortsIdentityAndDefaults) {
    const int inputTypes[] = {-1, 23, 1, 2, 25, 27, 27, 25, 25, 25, 25, 25};
    const char16_t* inputs[] = {u"Time", u"On",   u"Particle",       u"Position", u"Birth Rate",
                                u"Seed", u"Lifespan", u"Lifespan Variation", u"Size", u"Size Variation",
                                u"Mass", u"Mass Variation"};
    ASSERT_EQ(birth->NumInputs(), 12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(std::u16string(op->GetInOutputName(birth, i, true)), inputs[i]);
        if (i == 0) continue;
        EXPECT_EQ(birth->InputType(i), inputTypes[i]) << i;
        EXPECT_EQ(birth->InputFlags(i), 4) << i;
    }
    const char16_t* outputs[] = {u"*Born Particle", u"*Particle Frame Counter", u"*Particle Animation Counter"};
    const int outputTypes[] = {1, 27, 27};
    ASSERT_EQ(birth->NumOutputs(), 3);
    for (int o = 0; o < 3; ++o) {
        EXPECT_EQ(std::u16string(op->GetInOutputName(birth, o, false)), outputs[o]);
        EXPECT_EQ(birth->OutputType(o), outputTypes[o]);
        EXPECT_EQ(birth->OutputFlags(o), 6);
    }
    EXPECT_EQ(op->GetInOutputName(birth, 12, true), nullptr);
    EXPECT_EQ(op->GetInOutputName(birth, 3, false), nullptr);
    EXPECT_EQ(op->ClassID(), Class_ID(0x752a4041, 0xb72d7b7f));
    EXPECT_EQ(std::u16string(op->GetName()), u"Emberon TP Birth");
    EXPECT_EQ(op->Type(), 7);
    EXPECT_EQ(op->Version(), 1);
    EXPECT_EQ(op->AutoOnOffInput(), 0);
    EXPECT_EQ(op->NumSubs(), 1);
    EXPECT_EQ(op->NumRefs(), 1);
    EXPECT_EQ(op->NumParamBlocks(), 1);
    EXPECT_EQ(op->GetParamBlock(3), op->pblock);
    EXPECT_EQ(op->GetParamBlockByID(0x1234), op->pblock);
    EXPECT_EQ(op->GetParamBlockByID(0x1438), nullptr);
    EXPECT_EQ(std::u16string(op->SubAnimName(0)), u"Parameter");
    EXPECT_TRUE(op->reseed);
    EXPECT_EQ(op->bornId, -1);
    EXPECT_NE(op->clist, nullptr);

    // Default curves: keys at 0.4, 0.5, 0.6 of the range with handles a
    // fortieth of it long; only the middle key at 1.
    const float ranges[4] = {1800, 1, 100, 1};
    for (int d = 0; d < 4; ++d) {
        const ParamID id = tplib::kBirthDiagrams[d].curve;
        ASSERT_EQ(op->pblock->Count(id), 9);
        for (int i = 0; i < 9; ++i) {
            const Point3 p = op->pblock->GetPoint3(id, 0, i);
            const float key = (0.4f + 0.1f * float(i / 3)) * ranges[d];
            EXPECT_NEAR(p.x, key + float(i % 3 - 1) * ranges[d] / 40.0f, 1e-4f * ranges[d]) << d << " " << i;
            EXPECT_EQ(p.y, i >= 3 && i <= 5 ? 1.0f : 0.0f);
            EXPECT_EQ(p.z, 0.0f);
        }
    }
    // The block defaults.
    EXPECT_EQ(op->pblock->GetInt(tplib::kBirthRateType), 0);
    EXPECT_EQ(op->pblock->GetFloat(tplib::kBirthRatePercent), 100.0f);
    EXPECT_EQ(op->pblock->GetFloat(tplib::kBirthRatePerSec), 25.0f);
    EXPECT_EQ(op->pblock->GetInt(tplib::kBirthLifespan), 25);
    EXPECT_EQ(op->pblock->GetInt(tplib::kBirthUseT), 1);
    EXPECT_EQ(op->pblock->GetInt(tplib::kBirthUseS), 1);
    EXPECT_EQ(op->pblock->GetInt(tplib::kBirthUseV), 0);
    EXPECT_EQ(op->pblock->GetInt(tplib::kBirthUseF), 0);
}

TEST_F(BirthOp, DescriptorAndDiagramFactoryCreateTheRealObjects) {
    void* made = tplib::birthClassDesc()->Create(FALSE);
    ASSERT_NE(made, nullptr);
    DynOP* dyn = static_cast<DynOP*>(made);
    EXPECT_EQ(dyn->ClassID(), tplib::kBirthClassID);
    EXPECT_NE(dynamic_cast<Op*>(dyn), nullptr);
    dyn->DeleteThis();
    CDLUtils::CIWnd* control = tplib::createDiagramControl();
    ASSERT_NE(control, nullptr);
    EXPECT_NE(dynamic_cast<CDLUtils::CDiagramControl*>(control), nullptr);
    delete control;
}

// With the default block (T and S, Add) a voxel at 900 degrees and smoke 0.5
// weighs about 2 and is born at 100 percent whatever the draw.
TEST_F(BirthOp, DefaultCurvesBirthEveryVoxelOfTheHotSmokyGrid) {
    scene({{8, 6, 5}}, 900, 0.5);
    EXPECT_EQ(evaluate(), 1);
    ASSERT_EQ(born(), 8 * 6 * 5);
    const MasterSystem& ms = net.particles();
    for (int id = 0; id < born(); ++id) {
        const Point3 g = grid(ms.Position(id));
        // x fastest, then y, then z; jitter keeps the point inside the voxel.
        const int voxel[3] = {id % 8, (id / 8) % 6, id / 48};
        const float gv[3] = {g.x, g.y, g.z};
        for (int a = 0; a < 3; ++a) EXPECT_EQ(int(std::floor(gv[a] + 0.5f)), voxel[a]) << id;
        EXPECT_EQ(ms.Life(id), 25 * GetTicksPerFrame());
        EXPECT_EQ(ms.Size(id), 1.0f);
        EXPECT_EQ(ms.Mass(id), 1.0f);
    }
    EXPECT_EQ(op->frameCounter, 240);
    EXPECT_EQ(op->animationCounter, 240);
    // 4 draws per accepted voxel, 3 per particle.
    EXPECT_EQ(op->random.draws(), 240 * 7);
}

// The draws in their order: the test, then z, y, x jitter for each voxel;
// then life, size, mass for each particle.
TEST_F(BirthOp, ScriptedDrawsPinTheOrderOfDraws) {
    scene({{2, 1, 1}}, 900, 0);
    op->pblock->SetValue(tplib::kBirthUseS, 0, 0);
    op->pblock->SetValue(tplib::kBirthRatePercent, 0, 50.0f);
    op->pblock->SetValue(tplib::kBirthLifespanVariation, 0, 100.0f);
    op->pblock->SetValue(tplib::kBirthSizeVariation, 0, 100.0f);
    op->pblock->SetValue(tplib::kBirthMassVariation, 0, 50.0f);
    op->pblock->SetValue(tplib::kBirthSize, 0, 2.0f);
    // Weight about 1 x factor 0.5: 0.45 passes, 0.55 fails.
    script({0.45f, 0.75f, 0.25f, 0.5f, 0.55f, 0.5f, 0.25f, 0.75f});
    evaluate();
    ASSERT_EQ(born(), 1);
    const MasterSystem& ms = net.particles();
    const Point3 g = grid(ms.Position(0));
    EXPECT_NEAR(g.x, 0.0f, 1e-6f);
    EXPECT_NEAR(g.y, -0.25f, 1e-6f);
    EXPECT_NEAR(g.z, 0.25f, 1e-6f);
    EXPECT_EQ(ms.Life(0), 25 * GetTicksPerFrame() / 2);
    EXPECT_FLOAT_EQ(ms.Size(0), 2.0f - 0.25f * 2.0f);
    EXPECT_FLOAT_EQ(ms.Mass(0), 1.0f - 0.75f * 0.5f);
    EXPECT_EQ(op->random.draws(), 8);
}

// Per second at 25 from 1000 accepted candidates after 4800 ticks: 25
// particles, from every 40th candidate; later, what is still owed.
TEST_F(BirthOp, PerSecondRateTakesEveryFortiethCandidateAndCarriesTheShortfall) {
    scene({{10, 10, 10}}, 900, 0.5);
    op->pblock->SetValue(tplib::kBirthRateType, 0, 1);
    net.dyn().elapsed = 4800;
    evaluate();
    ASSERT_EQ(born(), 25);
    for (int j = 0; j < 25; ++j) {
        const Point3 g = grid(net.particles().Position(j));
        const int c = 40 * j;
        EXPECT_EQ(int(std::floor(g.x + 0.5f)), c % 10);
        EXPECT_EQ(int(std::floor(g.y + 0.5f)), (c / 10) % 10);
        EXPECT_EQ(int(std::floor(g.z + 0.5f)), c / 100);
    }
    // Nothing owed at the same elapsed time.
    evaluate();
    EXPECT_EQ(born(), 25);
    // Owed 2500 - 25: all 1000 candidates, the rest later.
    net.dyn().elapsed = 4800 * 100;
    evaluate();
    EXPECT_EQ(born(), 1025);
    evaluate();
    EXPECT_EQ(born(), 2025);
    evaluate();
    EXPECT_EQ(born(), 2500);
    evaluate();
    EXPECT_EQ(born(), 2500);
}

TEST_F(BirthOp, RatesOutsideTheirRangeCreateNothingOrTheCandidates) {
    scene({{4, 4, 4}}, 900, 0.5);
    op->pblock->SetValue(tplib::kBirthRateType, 0, 1);
    net.dyn().elapsed = 4800;
    op->pblock->SetValue(tplib::kBirthRatePerSec, 0, -1e9f);
    evaluate();
    EXPECT_EQ(born(), 0) << "a negative owed count reserves nothing and births nothing";
    op->pblock->SetValue(tplib::kBirthRatePerSec, 0, 1e30f);
    evaluate();
    EXPECT_EQ(born(), 64) << "a huge owed count is clamped, never overflows";
    net.wireFloat(birth, Op::kBirthRate, std::numeric_limits<float>::quiet_NaN());
    evaluate();
    EXPECT_EQ(born(), 64) << "a NaN rate counts as 0";
    // Percent mode, NaN rate: factor 0 takes only draws of exactly 0.
    op->pblock->SetValue(tplib::kBirthRateType, 0, 0);
    evaluate();
    EXPECT_EQ(born(), 64);
}

struct WeightCase {
    int combine;
    bool useS;
    double temperature, smoke;
    float weight;  // expected combined weight (factor 1)
};

class BirthWeights : public BirthOp, public ::testing::WithParamInterface<WeightCase> {};

// One voxel; a draw just under the weight passes, one just over fails.
TEST_P(BirthWeights, CombinedWeightDecidesTheDraw) {
    const WeightCase& c = GetParam();
    scene({{1, 1, 1}}, c.temperature, c.smoke);
    op->pblock->SetValue(tplib::kBirthCombine, 0, c.combine);
    op->pblock->SetValue(tplib::kBirthUseS, 0, c.useS ? 1 : 0);
    const float under = c.weight > 0.02f ? c.weight - 0.02f : 0.0f;
    script({under, 0.5f, 0.5f, 0.5f});
    evaluate();
    EXPECT_EQ(born(), 1) << "draw " << under;
    if (c.weight >= 0.98f) return;
    script({c.weight + 0.02f});
    evaluate();
    EXPECT_EQ(born(), 1) << "draw " << c.weight + 0.02f;
}

INSTANTIATE_TEST_SUITE_P(Combine, BirthWeights,
                         ::testing::Values(WeightCase{0, true, 900, 0.5, 2.0f},    // Add
                                           WeightCase{0, true, 0, 0, 0.0f},        // Add, both at 0
                                           WeightCase{1, false, 0, 0, 0.0f},       // Multiply by 0
                                           WeightCase{1, true, 900, 0.5, 1.0f},    // Multiply 1 x 1
                                           WeightCase{1, true, 900, 0.0, 0.0f},    // Multiply 1 x 0
                                           WeightCase{2, true, 900, 0.0, 1.0f},    // Biggest
                                           WeightCase{2, true, 810, 0.55, 0.5f},   // Biggest of 0.5, 0.5
                                           WeightCase{3, true, 900, 0.5, 0.0f}));  // unknown: e stays 0

// Below the curve's smallest x the first entry, above its largest the last;
// NaN cache values count as 0.
TEST_F(BirthOp, OutOfRangeAndNaNSamplesUseTheEndEntries) {
    op->pblock->SetValue(tplib::kBirthUseS, 0, 0);
    // Rising from 0.25 at x = 0 to 0.75 at x = 10, flat handles.
    const float pts[6][2] = {{-1, 0.25f}, {0, 0.25f}, {1, 0.25f}, {9, 0.75f}, {10, 0.75f}, {11, 0.75f}};
    op->pblock->SetCount(tplib::kBirthTD, 6);
    for (int i = 0; i < 6; ++i) op->pblock->SetValue(tplib::kBirthTD, 0, Point3(pts[i][0], pts[i][1], 0), i);
    struct Case {
        double temperature;
        float weight;
    };
    const Case cases[] = {{-1e30, 0.25f}, {1e30, 0.75f}, {std::numeric_limits<double>::quiet_NaN(), 0.25f}};
    for (const Case& c : cases) {
        releaseCachedFrames();
        net.particles().Clear();
        scene({{1, 1, 1}}, c.temperature, 0);
        script({c.weight - 0.01f, 0.5f, 0.5f, 0.5f, 0, 0, 0, c.weight + 0.01f});
        evaluate();
        EXPECT_EQ(born(), 1) << c.temperature;
        evaluate();
        EXPECT_EQ(born(), 1) << c.temperature;
        for (int id = 0; id < born(); ++id) {
            const Point3 p = net.particles().Position(id);
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        }
    }
}

// Keys at one x, a curve emptied by the editor and a non-finite point.
TEST_F(BirthOp, DegenerateCurvesGiveFiniteWeightsOrAreSkipped) {
    scene({{2, 2, 2}}, 900, 0.5);
    op->pblock->SetValue(tplib::kBirthCombine, 0, 1);  // Multiply
    // All nine points of T at x = 5.
    for (int i = 0; i < 9; ++i) op->pblock->SetValue(tplib::kBirthTD, 0, Point3(5, 1, 0), i);
    // S emptied: left out, so Multiply keeps T's weight alone.
    op->pblock->SetCount(tplib::kBirthSD, 0);
    evaluate();
    EXPECT_EQ(born(), 8);
    for (int id = 0; id < born(); ++id) {
        const Point3 p = net.particles().Position(id);
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
    // A NaN point is left out of the curve: eight points, no whole key
    // triple, weight 0.
    op->pblock->SetValue(tplib::kBirthTD, 0, Point3(std::numeric_limits<float>::quiet_NaN(), 1, 0), 4);
    evaluate();
    EXPECT_EQ(born(), 8);
    // Both emptied: no diagram, Multiply gives 1, Add 0.
    op->pblock->SetCount(tplib::kBirthTD, 0);
    evaluate();
    EXPECT_EQ(born(), 16);
    op->pblock->SetValue(tplib::kBirthCombine, 0, 0);
    script({0.001f});
    evaluate();
    EXPECT_EQ(born(), 16);
}

TEST_F(BirthOp, PositionInputWinsOverTheParticleInputAndIsNotJittered) {
    scene({{8, 6, 5}}, 900, 0.5);
    const int source = net.spawn(Point3(0.5f, 0.5f, 0.5f));
    net.wireParticle(birth, Op::kParticle);
    net.wirePoint(birth, Op::kPosition, Point3(1.25f, 0.75f, 1.0f));
    calls.clear();
    net.evaluate(birth, source);
    ASSERT_EQ(born(), 2);
    EXPECT_EQ(net.particles().Position(1), Point3(1.25f, 0.75f, 1.0f));
    EXPECT_EQ(op->random.draws(), 1 + 3);
    // Without Position: the particle's own position.
    birth->Disconnect(Op::kPosition);
    net.evaluate(birth, source);
    ASSERT_EQ(born(), 3);
    EXPECT_EQ(net.particles().Position(2), Point3(0.5f, 0.5f, 0.5f));
    // An unreadable Position input gives no candidate.
    net.wireUnreadable(birth, Op::kPosition);
    net.evaluate(birth, source);
    EXPECT_EQ(born(), 3);
}

TEST_F(BirthOp, NothingHappensWithoutNodeOnFrameOrReadableRate) {
    scene({{2, 2, 2}}, 900, 0.5);
    INode* sim = op->pblock->GetINode(tplib::kBirthNode);
    struct Case {
        const char* what;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        {"no node", [&] { op->pblock->SetValue(tplib::kBirthNode, 0, static_cast<INode*>(nullptr)); }},
        {"On 0", [&] { net.wireInt(birth, Op::kOn, 0); }},
        {"On unreadable", [&] { net.wireUnreadable(birth, Op::kOn); }},
        {"rate unreadable", [&] { net.wireUnreadable(birth, Op::kBirthRate); }},
        {"no frame", [&] { op->pblock->SetValue(tplib::kBirthNode, 0, simulator(dir.file("missing.qer"))); }},
    };
    for (const Case& c : cases) {
        c.setUp();
        evaluate();
        EXPECT_EQ(born(), 0) << c.what;
        EXPECT_TRUE(calls.empty()) << c.what;
        EXPECT_EQ(op->frameCounter, 0) << c.what;
        for (int i = 0; i < birth->NumInputs(); ++i) birth->Disconnect(i);
        op->pblock->SetValue(tplib::kBirthNode, 0, sim);
    }
    net.wireInt(birth, Op::kOn, 1);
    evaluate();
    EXPECT_EQ(born(), 8);
}

// Each birth is announced with its id readable on the outputs; then the
// list's end; outside an announcement the outputs are left alone.
TEST_F(BirthOp, BirthsAreAnnouncedThroughTheCalculateList) {
    scene({{3, 1, 1}}, 900, 0.5);
    evaluate();
    ASSERT_EQ(born(), 3);
    ASSERT_EQ(calls.size(), 4u);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(calls[size_t(j)].call, tpstub::CalcListCall::Recalculate);
        EXPECT_EQ(calls[size_t(j)].list, op->clist);
        EXPECT_EQ(calls[size_t(j)].node, birth);
        EXPECT_EQ(calls[size_t(j)].born, j);
    }
    EXPECT_EQ(calls[3].call, tpstub::CalcListCall::Finish);
    EXPECT_EQ(birth->recalculateCalls, 4);
    EXPECT_EQ(net.dyn().clist, op->clist);
    EXPECT_EQ(op->bornId, -1);
    int out = 77;
    EXPECT_EQ(op->Calculate(Op::kBornParticle, &out, birth, &net.dyn()), 1);
    EXPECT_EQ(out, 77);
    op->bornId = 5;
    op->Calculate(Op::kFrameCounter, &out, birth, &net.dyn());
    EXPECT_EQ(out, 3);
    op->Calculate(Op::kAnimationCounter, &out, birth, &net.dyn());
    EXPECT_EQ(out, 3);
    op->bornId = -1;
    // No candidate: only the end is announced.
    op->pblock->SetValue(tplib::kBirthUseT, 0, 0);
    op->pblock->SetValue(tplib::kBirthUseS, 0, 0);
    evaluate();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, tpstub::CalcListCall::Finish);
}

TEST_F(BirthOp, SeedIsTakenOnTheFirstEvaluationAndAfterAReset) {
    scene({{2, 1, 1}}, 900, 0.5);
    op->pblock->SetValue(tplib::kBirthSeed, 0, 7);
    evaluate();
    EXPECT_EQ(op->random.seedCalls(), 1);
    EXPECT_EQ(op->random.lastSeed(), 7);
    EXPECT_FALSE(op->reseed);
    net.wireInt(birth, Op::kSeedInput, 42);
    evaluate();
    EXPECT_EQ(op->random.seedCalls(), 1) << "the Seed input is read only when reseeding";
    net.notify(TP_NOTIFY_RESET, nullptr);
    EXPECT_TRUE(op->reseed);
    EXPECT_EQ(op->animationCounter, 0);
    evaluate();
    EXPECT_EQ(op->random.seedCalls(), 2);
    EXPECT_EQ(op->random.lastSeed(), 42);
    EXPECT_EQ(op->seed, 42);
    // An unreadable Seed input leaves the parameter's seed.
    net.wireUnreadable(birth, Op::kSeedInput);
    net.notify(TP_NOTIFY_RESET, nullptr);
    evaluate();
    EXPECT_EQ(op->random.lastSeed(), 7);

    // The same seed, cache and settings give the same particles.
    std::vector<Point3> first;
    for (int id = 0; id < born(); ++id) first.push_back(net.particles().Position(id));
    Op other;
    other.pblock->SetValue(tplib::kBirthNode, 0, op->pblock->GetINode(tplib::kBirthNode));
    other.pblock->SetValue(tplib::kBirthSeed, 0, 7);
    ParticleNetwork net2;
    InOutNode* n2 = net2.add(&other);
    net2.setTime(160);
    net2.evaluate(n2, -1);
    ASSERT_EQ(net2.particles().NumIds(), 2);
    EXPECT_EQ(net2.particles().Position(0), first[first.size() - 2]);
    EXPECT_EQ(net2.particles().Position(1), first[first.size() - 1]);
}

TEST_F(BirthOp, LifespanClampsAndVariation) {
    scene({{4, 4, 4}}, 900, 0.5);
    op->pblock->SetValue(tplib::kBirthLifespanVariation, 0, 100.0f);
    evaluate();
    const int lifeTicks = 25 * GetTicksPerFrame();
    for (int id = 0; id < born(); ++id) {
        EXPECT_GE(net.particles().Life(id), 0);
        EXPECT_LE(net.particles().Life(id), lifeTicks);
    }
    net.particles().Clear();
    net.wireInt(birth, Op::kLifespanInput, INT_MAX);
    net.wireFloat(birth, Op::kLifespanVariationInput, -500.0f);
    evaluate();
    for (int id = 0; id < born(); ++id) EXPECT_GT(net.particles().Life(id), 0) << "no overflow";
    net.particles().Clear();
    net.wireInt(birth, Op::kLifespanInput, -10);
    net.wireFloat(birth, Op::kSizeInput, 3.0f);
    net.wireFloat(birth, Op::kMassInput, 4.0f);
    evaluate();
    ASSERT_GT(born(), 0);
    for (int id = 0; id < born(); ++id) {
        EXPECT_EQ(net.particles().Life(id), 0);
        EXPECT_EQ(net.particles().Size(id), 3.0f);
        EXPECT_EQ(net.particles().Mass(id), 4.0f);
    }
}

TEST_F(BirthOp, Notifications) {
    PGroup root(u"root", nullptr, 1);
    PGroup child(u"child", &root, 2);
    PGroup other(u"other", nullptr, 3);

    // 20: a default group only for an operator without one.
    net.notify(TP_NOTIFY_DEFAULT_GROUP, &child);
    EXPECT_EQ(op->group, &child);
    net.notify(TP_NOTIFY_DEFAULT_GROUP, &other);
    EXPECT_EQ(op->group, &child);

    // 1042: the group in use is appended.
    Tab<PGroup*> used;
    PGroup* first = &other;
    used.Append(1, &first);
    net.notify(TP_NOTIFY_USED_GROUPS, &used);
    ASSERT_EQ(used.Count(), 2);
    EXPECT_EQ(used[1], &child);

    // 1: deleting another group leaves it; deleting its parent drops it,
    // undoably while the holder is holding.
    PGroup* gone = &other;
    net.notify(TP_NOTIFY_GROUP_DELETE, &gone);
    EXPECT_EQ(op->group, &child);
    gone = &root;
    theHold.Begin();
    net.notify(TP_NOTIFY_GROUP_DELETE, &gone);
    EXPECT_EQ(op->group, nullptr);
    EXPECT_EQ(theHold.PendingRecords(), 1);
    theHold.Accept(u"Delete group");
    ASSERT_TRUE(theHold.Undo());
    EXPECT_EQ(op->group, &child);
    ASSERT_TRUE(theHold.Redo());
    EXPECT_EQ(op->group, nullptr);
    ASSERT_TRUE(theHold.Undo());
    EXPECT_EQ(op->group, &child);
    // Not holding: no record.
    net.notify(TP_NOTIFY_GROUP_DELETE, &gone);
    EXPECT_EQ(op->group, nullptr);
    EXPECT_EQ(theHold.PendingRecords(), 0);
    net.notify(TP_NOTIFY_USED_GROUPS, &used);
    EXPECT_EQ(used.Count(), 2) << "no group, nothing appended";

    // 1054: a replaced group follows when it is the operator's.
    op->group = &child;
    TP_GroupChange change{&other, &root};
    net.notify(TP_NOTIFY_GROUP_CHANGED, &change);
    EXPECT_EQ(op->group, &child);
    change.oldGroup = &child;
    net.notify(TP_NOTIFY_GROUP_CHANGED, &change);
    EXPECT_EQ(op->group, &root);

    // 1004: the frame counter, and the context's list is cleared for its node.
    op->frameCounter = 9;
    op->animationCounter = 9;
    TP_FrameStartInfo info{{nullptr, nullptr}, &net.dyn()};
    net.dyn().clist = op->clist;
    net.dyn().node = birth;
    calls.clear();
    net.notify(TP_NOTIFY_FRAME_START, &info);
    EXPECT_EQ(op->frameCounter, 0);
    EXPECT_EQ(op->animationCounter, 9);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, tpstub::CalcListCall::Clear);
    EXPECT_EQ(calls[0].node, birth);
    net.dyn().clist = nullptr;
    net.notify(TP_NOTIFY_FRAME_START, &info);
    net.notify(TP_NOTIFY_FRAME_START, nullptr);
    EXPECT_EQ(calls.size(), 1u);

    // 1013: the cached evaluation times.
    op->calcTime[0] = op->calcTime[1] = 5;
    net.notify(TP_NOTIFY_INVALIDATE, nullptr);
    EXPECT_EQ(op->calcTime[0], INT_MIN);
    EXPECT_EQ(op->calcTime[1], INT_MIN);
    // Other codes and null data do nothing.
    for (int code : {1, 20, 1042, 1054, 3, 9999}) EXPECT_EQ(op->EnumDyn(nullptr, code, nullptr), 0);

    // SetInReCalculate clears the context's list for the node passed.
    net.dyn().clist = op->clist;
    calls.clear();
    EXPECT_EQ(op->SetInReCalculate(birth, &net.dyn()), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].node, birth);
    net.dyn().clist = nullptr;
    EXPECT_EQ(op->SetInReCalculate(birth, &net.dyn()), 1);
    op->group = nullptr;
}

TEST_F(BirthOp, SaveAndLoadRoundTripWithTheBackPatchedGroup) {
    PGroup group(u"fire", nullptr, 1);
    op->group = &group;
    ISave save;
    save.AddObject(op);
    const ULONG groupId = save.AddObject(&group);
    ASSERT_EQ(op->Save(&save), IO_OK);
    // Chunk 1 (version 1), chunk 2 (the group's reference id).
    ASSERT_EQ(save.size(), 20u);
    const unsigned char* b = save.data();
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[2], 4);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(b[10], 2);
    EXPECT_EQ(b[16], groupId);

    Op loaded;
    ILoad load(save.data(), save.size());
    ASSERT_EQ(loaded.Load(&load), IO_OK);
    EXPECT_EQ(loaded.group, nullptr) << "patched only when the load ends";
    PGroup reloaded(u"fire", nullptr, 1);
    load.SetObject(groupId, &reloaded);
    load.FinishLoad();
    EXPECT_EQ(loaded.group, &reloaded);

    // Without a group only chunk 1.
    op->group = nullptr;
    ISave bare;
    ASSERT_EQ(op->Save(&bare), IO_OK);
    EXPECT_EQ(bare.size(), 10u);
    Op plain;
    ILoad bareLoad(bare.data(), bare.size());
    EXPECT_EQ(plain.Load(&bareLoad), IO_OK);
    EXPECT_EQ(plain.group, nullptr);

    // Failed writes are returned.
    op->group = &group;
    for (long limit : {0L, 4L}) {
        ISave failing;
        failing.setWriteLimit(limit);
        EXPECT_EQ(op->Save(&failing), IO_ERROR) << limit;
    }
    op->group = nullptr;

    // Every truncation fails cleanly or loads what is whole; a foreign chunk
    // is an error.
    for (size_t n = 0; n < save.size(); ++n) {
        Op cut;
        ILoad cutLoad(save.data(), n);
        const IOResult r = cut.Load(&cutLoad);
        EXPECT_TRUE(r == IO_OK ? n == 0 || n == 10 : r == IO_ERROR) << n;
        cutLoad.FinishLoad();
        EXPECT_EQ(cut.group, nullptr);
    }
    ISave foreign;
    foreign.BeginChunk(9);
    foreign.EndChunk();
    Op f;
    ILoad foreignLoad(foreign.data(), foreign.size());
    EXPECT_EQ(f.Load(&foreignLoad), IO_ERROR);
}

TEST_F(BirthOp, CloneCopiesTheBlockAndPatchesTheGroup) {
    PGroup group(u"fire", nullptr, 1);
    PGroup groupCopy(u"fire copy", nullptr, 2);
    op->group = &group;
    op->pblock->SetValue(tplib::kBirthSeed, 0, 123);
    op->pblock->SetValue(tplib::kBirthSize, 480, 2.5f);
    op->pblock->SetCount(tplib::kBirthVD, 3);
    op->pblock->SetValue(tplib::kBirthVD, 0, Point3(1, 2, 0), 2);
    op->reseed = false;
    op->animationCounter = 4;

    {
        RemapDir remap;
        Op* copy = op->Clone(remap);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(remap.FindMapping(static_cast<ReferenceTarget*>(op)), static_cast<ReferenceTarget*>(copy));
        EXPECT_EQ(copy->group, &group) << "a group that was not cloned stays";
        EXPECT_NE(copy->pblock, op->pblock);
        EXPECT_EQ(copy->pblock->GetInt(tplib::kBirthSeed), 123);
        EXPECT_EQ(copy->pblock->GetFloat(tplib::kBirthSize, 480), 2.5f);
        EXPECT_EQ(copy->pblock->GetFloat(tplib::kBirthSize, 0), 1.0f);
        EXPECT_EQ(copy->pblock->Count(tplib::kBirthVD), 3);
        EXPECT_EQ(copy->pblock->GetPoint3(tplib::kBirthVD, 0, 2), Point3(1, 2, 0));
        EXPECT_EQ(copy->pblock->Count(tplib::kBirthTD), 9);
        EXPECT_TRUE(copy->reseed);
        EXPECT_EQ(copy->animationCounter, 0);
        EXPECT_NE(copy->clist, op->clist);
        // The copy's block is its own.
        copy->pblock->SetValue(tplib::kBirthSeed, 0, 5);
        EXPECT_EQ(op->pblock->GetInt(tplib::kBirthSeed), 123);
        copy->DeleteThis();
    }
    {
        // A group cloned in the same operation is patched, also when it is
        // cloned afterwards.
        RemapDir remap;
        Op* copy = op->Clone(remap);
        ASSERT_NE(copy, nullptr);
        remap.AddEntry(&group, &groupCopy);
        remap.Backpatch();
        EXPECT_EQ(copy->group, &groupCopy);
        copy->DeleteThis();
    }
    op->group = nullptr;
    const int lists = tpstub::liveCalculateLists();
    Op* temp = new Op();
    EXPECT_EQ(tpstub::liveCalculateLists(), lists + 1);
    temp->DeleteThis();
    EXPECT_EQ(tpstub::liveCalculateLists(), lists) << "the destructor frees the list";
}

}  // namespace
