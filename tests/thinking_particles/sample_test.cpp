// The Sample operator on a .qer cache of linear fields, through a
// transformed simulator node.
#include "tests/thinking_particles/tp_fixture.h"

namespace {

using tptest::Affine;
using tptest::AnalyticFrame;
using tptest::LinearField;
using Op = tplib::ThinkingParticleSample;

// Evaluates the operator on channels that are linear in the grid position, which trilinear
// interpolation reproduces, so expected values come straight from the fields. The fixture writes
// the cache file, places a rotated, scaled and moved simulator node and wires every output.
// evaluateAt puts a world position on the input and runs the network; the results are then read
// from the operator's members. worldToGrid computes the expected mapping independently of the
// operator. Tests that change the node after an evaluation also move the time before they evaluate
// again.
const LinearField kTemperature{300, 10, -4, 2};
const LinearField kSmoke{0.25, 0.01, 0.02, 0.03};
// The components have different constants and slopes, so swapped axes would give wrong numbers.
const LinearField kVel[3] = {{1, 0.1, 0, 0}, {-2, 0, 0.2, 0.05}, {0.5, 0, 0, -0.1}};
const LinearField kRGB[3] = {{0.1, 0.01, 0, 0}, {0.2, 0, 0.01, 0}, {0.3, 0, 0, 0.01}};
const LinearField kFuel{0.9, -0.01, -0.01, -0.01};
const LinearField kVisc{2, 0, 0.1, 0};

class SampleOp : public tptest::TPScene {
protected:
    void SetUp() override {
        TPScene::SetUp();
        // Channels 4 to 6 hold the velocity and 7 to 9 the colour, one component each.
        frame.channels = {{1, kTemperature}, {2, kSmoke},  {4, kVel[0]}, {5, kVel[1]}, {6, kVel[2]},
                          {7, kRGB[0]},      {8, kRGB[1]}, {9, kRGB[2]}, {10, kFuel},  {22, kVisc}};
        path = dir.file("analytic.qer");
        ASSERT_TRUE(frame.write(path));
        // Rotated about z by 30 degrees, scaled by 1.5 and moved.
        const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
        // Nine numbers for the linear part, then three for the move. With c = 0.866 and s = 0.5
        // the first row is (1.299, 0.75, 0).
        nodeTM = Affine{{1.5 * c, 1.5 * s, 0, -1.5 * s, 1.5 * c, 0, 0, 0, 1.5, 4, -3, 2}};
        node = simulator(path, nodeTM.toMatrix3());
        op = new Op();
        op->pblock->SetValue(tplib::kSampleNode, 0, node);
        sample = net.add(op);
        ASSERT_NE(sample, nullptr);
        // Outputs that are not wired stay 0, so the tests start with all of them wired and switch
        // some off where that matters.
        for (int o = 0; o < Op::kOutputs; ++o) sample->MarkOutputWired(o, true);
        net.setTime(160);
    }
    void TearDown() override {
        op->DeleteThis();
        TPScene::TearDown();
    }

    // The inverse node transform comes first, then the frame's own transform; swapping them gives
    // another mapping. With an unmoved node, world 0.75 becomes grid 2 * 0.75 + 1 = 2.5.
    Affine worldToGrid() const { return nodeTM.inverse().then(Affine::of(frame.transform.data())); }
    // The world point at grid position g.
    Point3 worldAt(double gx, double gy, double gz) const {
        // Rounding to float shifts the point slightly, one reason why the tests compare with
        // tolerances.
        auto p = worldToGrid().inverse().point(gx, gy, gz);
        return Point3(float(p[0]), float(p[1]), float(p[2]));
    }
    void evaluateAt(const Point3& p) {
        net.wirePoint(sample, Op::kPosition, p);
        net.evaluate(sample, -1);
    }

    AnalyticFrame frame;
    std::string path;
    Affine nodeTM;
    INode* node = nullptr;
    Op* op = nullptr;
    ParticleNetwork net;
    InOutNode* sample = nullptr;
};

TEST_F(SampleOp, PortsAndNames) {
    ASSERT_EQ(sample->NumInputs(), 3);
    EXPECT_EQ(sample->InputType(Op::kPosition), TP_TYPE_POSITION);
    EXPECT_EQ(sample->InputFlags(Op::kPosition), 12);
    // These tables are indexed by output number, so they also pin the order of the outputs.
    const int types[] = {3, 25, 25, 25, 20, 25, 25};
    const int flags[] = {6, 6, 22, 22, 22, 22, 22};
    const char16_t* names[] = {u"Velocity", u"Smoke", u"Temperature", u"Fuel", u"Color", u"Viscosity", u"Speed"};
    ASSERT_EQ(sample->NumOutputs(), 7);
    for (int o = 0; o < 7; ++o) {
        EXPECT_EQ(sample->OutputType(o), types[o]);
        EXPECT_EQ(sample->OutputFlags(o), flags[o]);
        EXPECT_EQ(std::u16string(op->GetInOutputName(sample, o, false)), names[o]);
    }
    EXPECT_EQ(std::u16string(op->GetInOutputName(sample, 2, true)), u"Position");
    // Input 3 and output 7 are the first indexes past the end, and they give null instead of a
    // name.
    EXPECT_EQ(op->GetInOutputName(sample, 3, true), nullptr);
    EXPECT_EQ(op->GetInOutputName(sample, 7, false), nullptr);
    // The operator has a block, but it is not offered to the host through these calls.
    EXPECT_EQ(op->NumParamBlocks(), 0);
    EXPECT_EQ(op->GetParamBlockByID(tplib::kSampleBlockId), nullptr);
}

TEST_F(SampleOp, ExactValuesAtPositionsThroughTheTransformedNode) {
    const double points[][3] = {{1.25, 2.5, 3.75}, {0.01, 0.01, 0.01}, {6.9, 4.9, 3.9}, {3.5, 1.0, 0.5}};
    for (const auto& g : points) {
        SCOPED_TRACE(testing::Message() << "grid " << g[0] << " " << g[1] << " " << g[2]);
        evaluateAt(worldAt(g[0], g[1], g[2]));
        const double tol = 2e-4;
        // The first point gives 300 + 12.5 - 10 + 7.5 = 310. The tolerance is scaled to 0.06, as a
        // slope of 10 per cell enlarges small errors in position.
        EXPECT_NEAR(op->temperature, kTemperature.at(g[0], g[1], g[2]), 300 * tol);
        EXPECT_NEAR(op->smoke, kSmoke.at(g[0], g[1], g[2]), tol);
        EXPECT_NEAR(op->fuel, kFuel.at(g[0], g[1], g[2]), tol);
        EXPECT_NEAR(op->viscosity, kVisc.at(g[0], g[1], g[2]), tol);
        EXPECT_NEAR(op->color.x, kRGB[0].at(g[0], g[1], g[2]), tol);
        EXPECT_NEAR(op->color.y, kRGB[1].at(g[0], g[1], g[2]), tol);
        EXPECT_NEAR(op->color.z, kRGB[2].at(g[0], g[1], g[2]), tol);
        // Velocity: the grid vector carried to world by the inverse of W's
        // 3x3 part, times seconds per frame over the step.
        const Affine m = worldToGrid().linear().inverse();
        auto w = m.vector(kVel[0].at(g[0], g[1], g[2]), kVel[1].at(g[0], g[1], g[2]), kVel[2].at(g[0], g[1], g[2]));
        const double k = frame.secondsPerFrame / double(net.dyn().step);
        EXPECT_NEAR(op->velocity.x, w[0] * k, 1e-7);
        EXPECT_NEAR(op->velocity.y, w[1] * k, 1e-7);
        EXPECT_NEAR(op->velocity.z, w[2] * k, 1e-7);
        // Velocity is wired here, so Speed is the length of the converted velocity and not the
        // frame's own channel.
        EXPECT_NEAR(op->speed, std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * k, 1e-7);
        // The host reads what the evaluation stored.
        float out[3];
        ASSERT_EQ(op->Calculate(Op::kColor, out, sample, &net.dyn()), 1);
        // Comparing the last component shows that all three floats of the colour were written.
        EXPECT_EQ(out[2], op->color.z);
        ASSERT_EQ(op->Calculate(Op::kSmoke, out, sample, &net.dyn()), 1);
        EXPECT_EQ(out[0], op->smoke);
    }
}

TEST_F(SampleOp, TheUpperFaceAndBeyondAreOutside) {
    // An unmoved node: world p is grid 2p + 1, exact in floats.
    nodes.back()->SetNodeTM(0, Matrix3());
    net.setTime(320);
    // The inverse of 2p + 1: grid 5 becomes world 2. Without rotation and a scale of 1.5 the faces
    // are hit exactly instead of to within rounding.
    auto world = [](double gx, double gy, double gz) {
        return Point3(float((gx - 1) / 2), float((gy - 1) / 2), float((gz - 1) / 2));
    };
    const int n[3] = {frame.size[0], frame.size[1], frame.size[2]};
    // The last cell has index n - 1 and no neighbour above it to interpolate with, so the inside
    // is 0 <= g < n - 1 on each axis.
    const double cases[][3] = {{double(n[0] - 1), 1, 1},
                               {1, double(n[1] - 1), 1},
                               {1, 1, double(n[2] - 1)},
                               {-0.01, 1, 1},
                               {1, 1, 1e6},
                               {1, -1, 1}};
    for (const auto& g : cases) {
        evaluateAt(world(g[0], g[1], g[2]));
        EXPECT_EQ(op->temperature, 0.0f) << g[0] << " " << g[1] << " " << g[2];
        EXPECT_EQ(op->velocity, Point3());
        EXPECT_EQ(op->speed, 0.0f);
    }
    evaluateAt(world(0, 0, 0));
    EXPECT_NEAR(op->temperature, kTemperature.a, 1e-3) << "g = 0 is inside";
    // Just below the upper face, where a value is still expected.
    evaluateAt(world(n[0] - 1.001, 0, 0));
    EXPECT_NEAR(op->temperature, kTemperature.at(n[0] - 1.001, 0, 0), 1e-2);
    const float nan = std::nanf("");
    evaluateAt(Point3(nan, 0, 0));
    // Comparisons with NaN are false, so it has to be treated as outside explicitly or by the way
    // the range test is written. The previous point gave a temperature, so 0 also shows that old
    // results are cleared.
    EXPECT_EQ(op->temperature, 0.0f);
}

TEST_F(SampleOp, WithNothingOnPositionTheWorldOriginIsSampled) {
    // The node is moved so that the world origin falls inside the grid: 2 * 1.25 + 1 = 3.5 in x
    // and y, 2 * 0.75 + 1 = 2.5 in z. The temperature there is 300 + 35 - 14 + 5 = 326.
    nodeTM = Affine{{1, 0, 0, 0, 1, 0, 0, 0, 1, -1.25, -1.25, -0.75}};
    nodes.back()->SetNodeTM(0, nodeTM.toMatrix3());
    auto g = worldToGrid().point(0, 0, 0);
    ASSERT_GT(g[0], 0);
    ASSERT_LT(g[0], frame.size[0] - 1);
    ASSERT_GT(g[1], 0);
    ASSERT_LT(g[1], frame.size[1] - 1);
    ASSERT_GT(g[2], 0);
    ASSERT_LT(g[2], frame.size[2] - 1);
    // Called directly, because evaluateAt would wire the position.
    net.evaluate(sample, -1);
    EXPECT_NEAR(op->temperature, kTemperature.at(g[0], g[1], g[2]), 0.05);
}

TEST_F(SampleOp, SpeedIsTheRawChannelUntilVelocityIsWired) {
    for (int o = 0; o < Op::kOutputs; ++o) sample->MarkOutputWired(o, o == Op::kSpeed);
    const double g[3] = {2.5, 1.5, 2.0};
    evaluateAt(worldAt(g[0], g[1], g[2]));
    const float raw = op->speed;
    // The frame's speed channel: the length of the velocity at each cell,
    // interpolated.
    double expected = 0;
    // The bits of k choose the corner: k = 5 is one cell up in x and z, (3, 1, 3). As z is exactly
    // 2, the four upper corners weigh 0 and the others 0.25 each. Lengths are interpolated because
    // the length of a linear vector field is not itself linear.
    for (int k = 0; k < 8; ++k) {
        const double cx = std::floor(g[0]) + (k & 1), cy = std::floor(g[1]) + ((k >> 1) & 1),
                     cz = std::floor(g[2]) + ((k >> 2) & 1);
        const double wgt = (1 - std::fabs(g[0] - cx)) * (1 - std::fabs(g[1] - cy)) * (1 - std::fabs(g[2] - cz));
        const double vx = kVel[0].at(cx, cy, cz), vy = kVel[1].at(cx, cy, cz), vz = kVel[2].at(cx, cy, cz);
        expected += wgt * std::sqrt(vx * vx + vy * vy + vz * vz);
    }
    EXPECT_NEAR(raw, expected, 1e-4);
    EXPECT_EQ(op->velocity, Point3());
    EXPECT_EQ(op->temperature, 0.0f) << "an output that is not wired stays 0";

    // Scaling the node leaves the raw speed alone.
    for (int i = 0; i < 9; ++i) nodeTM.m[i] *= 3;
    // nodeTM and the node have to change together, or worldAt would no longer lead to the same
    // grid position.
    nodes.back()->SetNodeTM(0, nodeTM.toMatrix3());
    net.setTime(320);
    evaluateAt(worldAt(g[0], g[1], g[2]));
    EXPECT_NEAR(op->speed, raw, 1e-5);

    // With Velocity wired, Speed is the converted and scaled velocity's length.
    sample->MarkOutputWired(Op::kVelocity, true);
    // Time and position are unchanged, so the new value comes from the wiring alone.
    evaluateAt(worldAt(g[0], g[1], g[2]));
    EXPECT_GT(std::fabs(op->speed - raw), 1.0f);
    EXPECT_NEAR(
        op->speed,
        std::sqrt(op->velocity.x * op->velocity.x + op->velocity.y * op->velocity.y + op->velocity.z * op->velocity.z),
        1e-9);
}

TEST_F(SampleOp, ScalingTheNodeScalesTheVelocity) {
    sample->MarkOutputWired(Op::kSpeed, false);
    const Point3 origin = worldAt(3, 2, 2);
    evaluateAt(origin);
    const Point3 v1 = op->velocity;
    // Twice the node scale: grid cells are twice as large in world space.
    Affine scaled = nodeTM;
    for (int i = 0; i < 9; ++i) scaled.m[i] *= 2;
    nodes.back()->SetNodeTM(0, scaled.toMatrix3());
    net.setTime(320);
    // Assigned before worldAt is called again, so both evaluations read the same grid vector and
    // differ only in how it is carried to world.
    nodeTM = scaled;
    evaluateAt(worldAt(3, 2, 2));
    EXPECT_NEAR(op->velocity.x, 2 * v1.x, 1e-6);
    EXPECT_NEAR(op->velocity.y, 2 * v1.y, 1e-6);
    EXPECT_NEAR(op->velocity.z, 2 * v1.z, 1e-6);
}

TEST_F(SampleOp, EveryMissingPieceLeavesAllOutputsZero) {
    const Point3 inside = worldAt(2, 2, 2);
    evaluateAt(inside);
    // Makes sure the point has a value to lose (300 + 20 - 8 + 4 = 316); otherwise the zeros below
    // would prove nothing.
    ASSERT_NE(op->temperature, 0.0f);
    // On off, then unreadable.
    net.wireInt(sample, Op::kOn, 0);
    evaluateAt(inside);
    EXPECT_EQ(op->temperature, 0.0f);
    EXPECT_EQ(op->velocity, Point3());
    net.wireUnreadable(sample, Op::kOn);
    evaluateAt(inside);
    EXPECT_EQ(op->temperature, 0.0f);
    net.wireInt(sample, Op::kOn, 1);
    evaluateAt(inside);
    // Shows that the operator recovers, so the zeros that follow come from the next missing piece
    // and not from this input.
    EXPECT_NE(op->temperature, 0.0f);
    // No frame loader.
    releaseCachedFrames();
    // The frames were released first, while the loader they came from was still set.
    setFrameLoader(nullptr);
    evaluateAt(inside);
    EXPECT_EQ(op->temperature, 0.0f) << "no frame loader";
    // Restored so that the missing node is the sole reason for the next zero.
    setFrameLoader(&loader);
    // No simulator node.
    op->pblock->SetValue(tplib::kSampleNode, 0, static_cast<INode*>(nullptr));
    evaluateAt(inside);
    EXPECT_EQ(op->temperature, 0.0f);
}

TEST_F(SampleOp, AStepOfZeroDividesNothing) {
    net.setStep(0);
    evaluateAt(worldAt(2, 2, 2));
    // Velocity is divided by the step, so a step of 0 has to give 0 and not infinity. Temperature
    // does not depend on the step and keeps its value.
    EXPECT_EQ(op->velocity, Point3());
    EXPECT_EQ(op->speed, 0.0f);
    EXPECT_NE(op->temperature, 0.0f);
    net.setStep(-160);
    evaluateAt(worldAt(2, 2, 2));
    EXPECT_TRUE(std::isfinite(op->velocity.x) && std::isfinite(op->speed));
}

TEST_F(SampleOp, ASingularNodeTransformGivesNoGridPosition) {
    // The second row is zero, so the determinant is 0 and no inverse exists to take a world point
    // to the grid.
    nodes.back()->SetNodeTM(0, Affine{{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}.toMatrix3());
    net.setTime(320);
    evaluateAt(Point3(1, 1, 1));
    EXPECT_EQ(op->temperature, 0.0f);
    EXPECT_EQ(op->velocity, Point3());
}

TEST_F(SampleOp, TheRolloutCarriesTheOperatorsOwnName) {
    tplib::ThinkingParticleForce other;
    // The previous object is an operator of another class; the title still has to come from this
    // one.
    op->BeginEditParams(nullptr, 0, &other);
    ASSERT_NE(op->pmap, nullptr);
    EXPECT_EQ(std::u16string(op->pmap->title), u"Emberon TP Sample");
    EXPECT_EQ(op->pmap->dialogId, 1507);
    EXPECT_EQ(op->pmap->category, 4000);
    EXPECT_EQ(op->pmap->block, op->pblock);
    IParamMap2* map = op->pmap;
    op->BeginEditParams(nullptr, 0, nullptr);
    EXPECT_EQ(op->pmap, map) << "an open rollout is pointed at the block again";
    // With flag 0 the rollout stays open and keeps its map; flag 1 closes it and clears pmap.
    op->EndEditParams(nullptr, 0, nullptr);
    EXPECT_EQ(op->pmap, map);
    op->EndEditParams(nullptr, 1, nullptr);
    EXPECT_EQ(op->pmap, nullptr);
}

}  // namespace
