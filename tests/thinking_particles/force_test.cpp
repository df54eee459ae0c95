// The Force operator on analytic velocity fields.
#include "tests/thinking_particles/tp_fixture.h"

namespace {

using tptest::AnalyticFrame;
using tptest::LinearField;
using Op = tplib::ThinkingParticleForce;

// Cells are world units: a 10^3 grid from the origin.
class ForceOp : public tptest::TPScene {
protected:
    void SetUp() override {
        TPScene::SetUp();
        frame.size = {{10, 10, 10}};
        // Three identity rows and a zero offset, so world and grid positions are the same numbers
        // and the tests can reason in cells.
        frame.transform = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
        frame.secondsPerFrame = 0.04f;
    }
    // The operator is null when a test stopped before build() made it.
    void TearDown() override {
        if (op) op->DeleteThis();
        TPScene::TearDown();
    }
    // Writes the velocity field and wires a Force operator to it.
    void build(const LinearField& vx, const LinearField& vy, const LinearField& vz) {
        frame.channels = {{4, vx}, {5, vy}, {6, vz}};
        const std::string path = dir.file("flow.qer");
        ASSERT_TRUE(frame.write(path));
        node = simulator(path);
        op = new Op();
        op->pblock->SetValue(tplib::kForceNode, 0, node);
        force = net.add(op);
        ASSERT_NE(force, nullptr);
        net.wireParticle(force, Op::kParticle);
        // Deletion does nothing at scene time 0, so the tests start one frame later; the box test
        // goes back to 0 on purpose.
        net.setTime(160);
    }
    // A LinearField is a constant followed by its slopes along x, y and z, so zero slopes give the
    // same velocity everywhere.
    void uniform(float x, float y, float z) { build({x, 0, 0, 0}, {y, 0, 0, 0}, {z, 0, 0, 0}); }
    // Velocity (-w (y - 4.5), w (x - 4.5), 0): a turn about z, curl 2w.
    void rotating(float w) { build({4.5 * w, 0, -w, 0}, {-4.5 * w, w, 0, 0}, {0, 0, 0, 0}); }
    int particle(const Point3& p, const Point3& v = Point3(), float mass = 1.0f) { return net.spawn(p, v, mass); }
    // Passing false holds the particles in place while time goes on, so repeated runs evaluate a
    // particle at the same position and only its velocity and alignment change.
    void run() { net.step(false); }
    // Turns a fluid velocity per second into host units per tick: 0.04 s per frame over a step of
    // 160 ticks is 0.00025, so a flow of 3 becomes 0.00075.
    float timeScale() { return frame.secondsPerFrame / float(net.dyn().step); }
    void set(tplib::ForceParam id, float v) { op->pblock->SetValue(id, 0, v); }
    void set(tplib::ForceParam id, int v) { op->pblock->SetValue(id, 0, v); }
    MasterSystem& ms() { return net.particles(); }
    // The angle of an alignment that turns about z.
    float zAngle(int id) {
        // Row 0 is where the x axis ends up. A quarter turn gives (0, 1, 0), and atan2(1, 0) is
        // half of pi.
        const Matrix3 m = ms().Alignment(id);
        return std::atan2(m.GetRow(0).y, m.GetRow(0).x);
    }

    AnalyticFrame frame;
    INode* node = nullptr;
    Op* op = nullptr;
    ParticleNetwork net;
    InOutNode* force = nullptr;
};

TEST_F(ForceOp, PortsAndNames) {
    uniform(1, 0, 0);
    ASSERT_EQ(force->NumInputs(), 5);
    const int types[] = {23, 27, 1, 25, 27};
    const char16_t* names[] = {u"On", u"Time", u"Particle", u"Influence", u"Seed"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(force->InputType(i), types[i]);
        EXPECT_EQ(std::u16string(op->GetInOutputName(force, i, true)), names[i]);
    }
    EXPECT_EQ(force->InputFlags(Op::kParticle), 12);
    EXPECT_EQ(force->InputFlags(Op::kInfluence), 4);
    EXPECT_EQ(force->NumOutputs(), 0);
    // There are no outputs, so index 0 is already out of range; 5 is one past the last input. Both
    // have to give null instead of a name.
    EXPECT_EQ(op->GetInOutputName(force, 0, false), nullptr);
    EXPECT_EQ(op->GetInOutputName(force, 5, true), nullptr);
}

TEST_F(ForceOp, InfluenceBlendsTowardsTheScaledFluidVelocity) {
    uniform(3, -2, 1);
    const Point3 v0(0.01f, 0.02f, -0.03f);
    const struct {
        float influence;
        float weight;  // 1 - (1 - U)^(step / 4800)
    } cases[] = {{100, 1.0f}, {0, 0.0f}, {50, float(1 - std::pow(0.5, 160.0 / 4800))}};
    // The weight makes influence a share per second that does not depend on the step length. At 50
    // one step of 160 ticks takes 1 - 0.5^(1/30), about 0.0228, and thirty such steps add up to
    // one half. The rest of the velocity is the particle's own.
    for (const auto& c : cases) {
        ms().Clear();
        const int id = particle(Point3(5, 5, 5), v0);
        set(tplib::kForceInfluence, c.influence);
        run();
        const Point3 v = ms().Velocity(id);
        const float t = timeScale();
        EXPECT_NEAR(v.x, 3 * t * c.weight + v0.x * (1 - c.weight), 1e-7) << c.influence;
        EXPECT_NEAR(v.y, -2 * t * c.weight + v0.y * (1 - c.weight), 1e-7) << c.influence;
        EXPECT_NEAR(v.z, 1 * t * c.weight + v0.z * (1 - c.weight), 1e-7) << c.influence;
    }
}

TEST_F(ForceOp, VariationLowersTheInfluenceByTheDraw) {
    uniform(1, 0, 0);
    set(tplib::kForceInfluence, 50.0f);
    set(tplib::kForceInfluenceVariation, 100.0f);
    // With influence 50 and variation 100 the draws give influences of 0.5, 0.25 and 0.0005, so
    // the variation can lower the set value but not raise it.
    const float draws[] = {0.0f, 0.5f, 0.999f};
    op->random->script(draws, 3);
    const float t = timeScale();
    const double stepSeconds = 160.0 / 4800;
    for (float r : draws) {
        // One particle and one run in each pass use up exactly one scripted draw, which keeps the
        // script in step with r. A particle left from the previous pass would take a draw of its
        // own.
        ms().Clear();
        const int id = particle(Point3(5, 5, 5));
        run();
        const double u = 0.5 - r * 0.5;
        EXPECT_NEAR(ms().Velocity(id).x, t * (1 - std::pow(1 - u, stepSeconds)), 1e-8) << r;
        EXPECT_LE(u, 0.5);
    }
}

TEST_F(ForceOp, TheInfluenceInputReplacesTheParameter) {
    uniform(1, 0, 0);
    set(tplib::kForceInfluence, 0.0f);
    // The parameter is 0, which leaves particles at rest, so the full flow velocity can only come
    // from the wired input.
    net.wireFloat(force, Op::kInfluence, 100.0f);
    const int a = particle(Point3(5, 5, 5));
    run();
    EXPECT_NEAR(ms().Velocity(a).x, timeScale(), 1e-8);
    net.wireUnreadable(force, Op::kInfluence);
    const int b = particle(Point3(5, 5, 5));
    run();
    EXPECT_EQ(ms().Velocity(b).x, 0.0f) << "an unreadable input leaves the parameter";
}

TEST_F(ForceOp, IgnoringThePlaySpeedUsesAThirtiethOfASecond) {
    uniform(2, 0, 0);
    set(tplib::kForceIgnorePlaySpeed, 1);
    const int id = particle(Point3(5, 5, 5));
    run();
    // The literal 0.03333 matters: with an exact 1/30 the result would differ by about 4e-8, far
    // more than the tolerance.
    EXPECT_NEAR(ms().Velocity(id).x, 2 * 0.03333f / 160.0f, 1e-9);
}

TEST_F(ForceOp, TheSeedIsReadOnlyAfterConstructionOrReset) {
    uniform(1, 0, 0);
    set(tplib::kForceSeed, 11);
    particle(Point3(5, 5, 5));
    run();
    EXPECT_EQ(op->random->seedCalls(), 1);
    EXPECT_EQ(op->random->lastSeed(), 11);
    // The new seed is wired but must wait for the reset. Seeding again at every run would start
    // the random sequence over and repeat the same draws.
    net.wireInt(force, Op::kSeed, 42);
    run();
    EXPECT_EQ(op->random->seedCalls(), 1);
    net.notify(TP_NOTIFY_RESET, nullptr);
    run();
    EXPECT_EQ(op->random->seedCalls(), 2);
    EXPECT_EQ(op->random->lastSeed(), 42);
    EXPECT_EQ(op->seed, 42);
    net.notify(TP_NOTIFY_FRAME_START, nullptr);
    run();
    EXPECT_EQ(op->random->seedCalls(), 2) << "only notification 1007 reseeds";
}

TEST_F(ForceOp, BoxFacesArePushedAndParticlesBeyondDieOnlyWhenAsked) {
    uniform(1, 0, 0);
    // Ten samples along an axis span 0 to 9. This particle lies on two faces, x = 9 and z = 0, and
    // counts as inside; 9.01 and -0.01 do not.
    const int face = particle(Point3(9, 5, 0));
    const int beyond = particle(Point3(9.01f, 5, 5));
    const int below = particle(Point3(5, -0.01f, 5));
    run();
    EXPECT_GT(ms().Velocity(face).x, 0.0f);
    EXPECT_TRUE(ms().Alive(beyond));
    EXPECT_EQ(ms().Velocity(beyond), Point3());
    EXPECT_EQ(op->random->draws(), 1) << "one draw per particle inside, none outside";

    set(tplib::kForceDeleteOutside, 1);
    net.setTime(0);
    // This run still evaluates at time 0. Time has moved on by the next one, and then the deletion
    // takes effect.
    run();
    EXPECT_TRUE(ms().Alive(beyond)) << "nothing dies at scene time 0";
    run();
    EXPECT_FALSE(ms().Alive(beyond));
    EXPECT_FALSE(ms().Alive(below));
    EXPECT_TRUE(ms().Alive(face));
}

TEST_F(ForceOp, TheDrawIsTakenAlsoWithoutVariation) {
    uniform(1, 0, 0);
    for (int i = 0; i < 5; ++i) particle(Point3(1.0f + i, 5, 5));
    run();
    // A draw for each particle whatever the variation is means that turning variation on does not
    // shift the random sequence.
    EXPECT_EQ(op->random->draws(), 5);
}

TEST_F(ForceOp, AUniformFlowDoesNotTurn) {
    uniform(3, 1, -2);
    const int id = particle(Point3(4.2f, 5.5f, 6.1f));
    run();
    // The neighbours move just as the particle does, so their contributions are zero and the
    // alignment has to stay exactly the identity, not merely close to it.
    EXPECT_TRUE(ms().Alignment(id) == Matrix3());
}

TEST_F(ForceOp, TheCurlTurnsTheParticleInverselyToItsMass) {
    const float w = 0.5f;
    rotating(w);
    const int light = particle(Point3(4, 5, 5), Point3(), 1.0f);
    const int heavy = particle(Point3(4, 5, 5), Point3(), 2.0f);
    // At the box corner only the neighbours inside count: half the sum.
    const int corner = particle(Point3(0, 0, 5), Point3(), 1.0f);
    run();
    // Sum over the four x and y neighbours: 4w about z; angle = |S| / (0.4 m)
    // x step / 4800 x the weight (1 at influence 100).
    const float expected = 4 * w / 0.4f * (160.0f / 4800.0f);
    // With w = 0.5 this is 2 / 0.4 / 30, about 0.167 radians. Each neighbour adds w because its
    // velocity is taken relative to the particle's own; the corner, with two neighbours left,
    // shows this, as raw velocities would not cancel there.
    EXPECT_NEAR(zAngle(light), expected, 1e-5);
    EXPECT_NEAR(zAngle(heavy), expected / 2, 1e-5);
    EXPECT_NEAR(zAngle(corner), expected / 2, 1e-5);
    EXPECT_NEAR(ms().Alignment(light).GetRow(2).z, 1.0f, 1e-6);
    set(tplib::kForceRotate, 0);
    run();
    EXPECT_NEAR(zAngle(light), expected, 1e-5) << "rotate off leaves the alignment";
}

TEST_F(ForceOp, NanPositionsMassZeroAndStepZeroLeaveParticlesFinite) {
    rotating(0.5f);
    // Comparisons with NaN are false, so the box test has to be one that a particle must pass to
    // be inside, not one that it must fail to be outside.
    const float nan = std::nanf("");
    const int lost = particle(Point3(nan, 5, 5), Point3(0.1f, 0, 0));
    // The turn divides by the mass, so zero, negative and NaN masses are tried here. The drag does
    // not use the mass and goes on working.
    const int massless = particle(Point3(4, 5, 5), Point3(), 0.0f);
    const int negative = particle(Point3(4, 5, 5), Point3(), -1.0f);
    const int nanMass = particle(Point3(4, 5, 5), Point3(), nan);
    const int normal = particle(Point3(4, 4, 5));
    run();
    auto finite = [&](int id) {
        const Point3 v = ms().Velocity(id);
        const Matrix3 m = ms().Alignment(id);
        bool ok = std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
        for (int r = 0; r < 4; ++r) {
            const Point3 row = m.GetRow(r);
            ok = ok && std::isfinite(row.x) && std::isfinite(row.y) && std::isfinite(row.z);
        }
        return ok;
    };
    for (int id : {lost, massless, negative, nanMass, normal}) EXPECT_TRUE(finite(id)) << id;
    EXPECT_EQ(ms().Velocity(lost), Point3(0.1f, 0, 0)) << "a NaN position is outside";
    EXPECT_TRUE(ms().Alignment(massless) == Matrix3());
    EXPECT_NE(ms().Velocity(massless), Point3()) << "mass 0 is still dragged";
    // Without this the checks above could pass merely because nothing turned at all.
    EXPECT_FALSE(ms().Alignment(normal) == Matrix3());

    set(tplib::kForceDeleteOutside, 1);
    run();
    EXPECT_FALSE(ms().Alive(lost));

    // The time scale divides by the step and the weight uses it as an exponent, so a zero or
    // negative step has to leave velocity and alignment as they were.
    for (TimeValue step : {0, -160}) {
        net.setStep(step);
        const Point3 before = ms().Velocity(normal);
        const Matrix3 turned = ms().Alignment(normal);
        run();
        EXPECT_EQ(ms().Velocity(normal), before) << "step " << step;
        EXPECT_TRUE(ms().Alignment(normal) == turned);
        EXPECT_TRUE(finite(normal));
    }
}

TEST_F(ForceOp, ParametersAreReadAtTheirTimes) {
    rotating(0.5f);
    // From time 160 on: influence 100 and the fixed time scale, rotate off and
    // no simulator. Influence and time scale are read at the current time,
    // the others at time 0.
    op->pblock->SetValue(tplib::kForceInfluence, 0, 0.0f);
    op->pblock->SetValue(tplib::kForceInfluence, 160, 100.0f);
    op->pblock->SetValue(tplib::kForceIgnorePlaySpeed, 160, 1);
    op->pblock->SetValue(tplib::kForceRotate, 160, 0);
    op->pblock->SetValue(tplib::kForceNode, 160, static_cast<INode*>(nullptr));
    const int id = particle(Point3(4, 5, 5));
    // Each wrong read time would show: influence at time 0 gives no drag, and the node at 160
    // gives no simulator. With the play speed option read at time 0, x would be -0.25 * 0.00025
    // instead of about -0.000052.
    run();
    // The flow at (4, 5, 5) is (-0.25, -0.25, 0).
    EXPECT_NEAR(ms().Velocity(id).x, -0.25f * 0.03333f / 160.0f, 1e-9);
    EXPECT_GT(zAngle(id), 0.0f) << "rotate read at time 0";
}

TEST_F(ForceOp, MissingPiecesLeaveTheParticleUntouched) {
    uniform(1, 0, 0);
    const int id = particle(Point3(5, 5, 5));
    net.wireInt(force, Op::kOn, 0);
    run();
    EXPECT_EQ(ms().Velocity(id), Point3());
    // An unreadable On counts as off, unlike an unreadable Influence, which falls back to its
    // parameter.
    net.wireUnreadable(force, Op::kOn);
    run();
    EXPECT_EQ(ms().Velocity(id), Point3());
    net.wireInt(force, Op::kOn, 1);
    force->Disconnect(Op::kParticle);
    net.evaluate(force, id);
    EXPECT_EQ(ms().Velocity(id), Point3());
    net.wireParticle(force, Op::kParticle);
    op->pblock->SetValue(tplib::kForceNode, 0, static_cast<INode*>(nullptr));
    run();
    EXPECT_EQ(ms().Velocity(id), Point3());
    // The count covers all four cases above, so seeding comes after the checks of On, the particle
    // and the simulator.
    EXPECT_EQ(op->random->seedCalls(), 0) << "no simulator: no reseed";
}

TEST_F(ForceOp, ASingularNodeTransformCountsAsOutside) {
    uniform(1, 0, 0);
    // The first two rows are parallel, so the matrix has no inverse and a world position cannot be
    // carried into the grid.
    node->SetNodeTM(0, Matrix3(Point3(1, 0, 0), Point3(2, 0, 0), Point3(0, 0, 1), Point3()));
    set(tplib::kForceDeleteOutside, 1);
    const int id = particle(Point3(5, 5, 5));
    run();
    EXPECT_FALSE(ms().Alive(id));
    EXPECT_EQ(ms().Velocity(id), Point3());
}

TEST_F(ForceOp, TheRolloutCarriesTheOperatorsOwnName) {
    uniform(1, 0, 0);
    tplib::ThinkingParticleSample previous;
    // The previous object is of another operator type, so its title must not carry over to this
    // rollout.
    op->BeginEditParams(nullptr, 0, &previous);
    ASSERT_NE(op->pmap, nullptr);
    EXPECT_EQ(std::u16string(op->pmap->title), u"Emberon TP Force");
    EXPECT_EQ(op->pmap->dialogId, 1509);
    op->EndEditParams(nullptr, 1, nullptr);
    EXPECT_EQ(op->pmap, nullptr);
}

TEST_F(ForceOp, ChangeMessagesOfItsParticleSystemResetTheEvaluationTimes) {
    uniform(1, 0, 0);
    // The node stands for the particle system because the handler only has to recognise the
    // reference by its identity.
    ReferenceTarget* system = node;
    op->dynTarget = system;
    op->calcTime[0] = op->calcTime[1] = 160;
    PartID part = PART_ALL;
    // A change of any other reference must leave the times alone.
    op->NotifyRefChanged(Interval(), node->GetObjectRef(), part, REFMSG_CHANGE, TRUE);
    EXPECT_EQ(op->calcTime[0], 160);
    op->NotifyRefChanged(Interval(), system, part, REFMSG_CHANGE, TRUE);
    // INT_MIN is no time that an evaluation uses, so the next one cannot be taken for already
    // done.
    EXPECT_EQ(op->calcTime[0], INT_MIN);
    EXPECT_EQ(op->calcTime[1], INT_MIN);
}

}  // namespace
