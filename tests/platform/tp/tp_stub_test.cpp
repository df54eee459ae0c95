// The particle system stand-in: the generator, particles, ports and the
// network's step.
#include "platform/tp/tp_network.h"
#include "platform/tp/tp_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Random48, FollowsTheFortyEightBitRecurrence) {
    TP_Random48 r;
    r.srand48(1);
    // x0 = 0x1330E; x1 = (0x5DEECE66D x0 + 11) mod 2^48, top 24 bits / 2^24.
    const uint64_t x1 = (0x5DEECE66DULL * 0x1330EULL + 11) & ((1ULL << 48) - 1);
    // The top 24 bits fit a float exactly, so the result can be compared for equality without a
    // tolerance.
    EXPECT_EQ(r.drand48(), float(x1 >> 24) / 16777216.0f);
    TP_Random48 a, b;
    a.srand48(77);
    b.srand48(77);
    for (int i = 0; i < 1000; ++i) {
        const float v = a.drand48();
        ASSERT_EQ(v, b.drand48());
        ASSERT_GE(v, 0.0f);
        // The largest draw is (2^24 - 1) / 2^24, which a float holds without rounding up to 1.
        ASSERT_LT(v, 1.0f);
    }
    EXPECT_EQ(a.draws(), 1000);
    // Counts calls of srand48, not draws, so a test can tell whether code reseeded the generator.
    EXPECT_EQ(a.seedCalls(), 1);
}

TEST(Random48, ScriptedDrawsComeFirst) {
    TP_Random48 r, plain;
    r.srand48(3);
    plain.srand48(3);
    const float script[] = {0.25f, 0.0f};
    r.script(script, 2);
    EXPECT_EQ(r.drand48(), 0.25f);
    EXPECT_EQ(r.drand48(), 0.0f);
    // Scripted values do not advance the generator: the third draw of r equals the first draw of
    // an unscripted one with the same seed.
    EXPECT_EQ(r.drand48(), plain.drand48());
}

TEST(MasterSystem, ParticlesByIdAndDeadOnesStayReadable) {
    MasterSystem ms;
    const int a = ms.CreateParticle(), b = ms.CreateParticle();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    ms.SetPosition(b, Point3(1, 2, 3));
    ms.SetMass(b, 4);
    ms.Die(b);
    // Killing a particle twice must count once; otherwise NumAlive would drop to 0 here.
    ms.Die(b);
    EXPECT_EQ(ms.NumAlive(), 1);
    EXPECT_FALSE(ms.Alive(b));
    EXPECT_EQ(ms.Position(b), Point3(1, 2, 3));
    // No particle 7 exists. Reads with an unknown id give a neutral value, zero mass or a default
    // matrix, and a write such as the one to id -1 is ignored.
    EXPECT_EQ(ms.Mass(7), 0.0f);
    ms.SetVelocity(-1, Point3(1, 1, 1));
    EXPECT_TRUE(ms.Alignment(42) == Matrix3());
    DYN dyn;
    dyn.ms = &ms;
    int ids[3];
    ASSERT_TRUE(dyn.CreateParticles(3, ids));
    // Ids 0 and 1 are taken, so the batch gets 2, 3 and 4. The id of the dead particle is not used
    // again.
    EXPECT_EQ(ids[2], 4);
    EXPECT_FALSE(dyn.CreateParticles(2, nullptr));
}

// Records what it reads per evaluation.
class Probe : public DynOP {
public:
    // On and Time already occupy inputs 0 and 1, so the two added here are read as 2 and 3 in
    // Calculate and wired by those numbers.
    void InitInOutputs(InOutNode* node) override {
        node->AddInput(TP_TYPE_PARTICLE, 12);
        node->AddInput(TP_TYPE_POSITION, 4);
        node->AddOutput(TP_TYPE_FLOAT, 6);
    }
    const WCHAR* GetInOutputName(InOutNode*, int, bool) override { return nullptr; }
    int EnumDyn(INode*, int notification, void*) override {
        notes.push_back(notification);
        return 0;
    }
    // Serves two kinds of call. A type of 0 or more asks for an output, which answers with the
    // last id seen. A negative type is the node's own evaluation, which reads the inputs and
    // records them.
    int Calculate(int type, void* out, InOutNode* node, DYN* dyn) override {
        if (type >= 0) {
            *static_cast<float*>(out) = float(last);
            return 1;
        }
        int id = -1;
        // GetInValue fails for an unwired input, so a probe without a particle still counts the
        // call but records no id.
        if (node->GetInValue(2, &id, dyn)) {
            last = id;
            seen.push_back(id);
            // Gives the particle a velocity, so that the test can see whether the network moves it
            // after the evaluation.
            dyn->ms->SetVelocity(id, Point3(1, 0, 0));
        }
        Point3 p;
        if (node->GetInValue(3, &p, dyn)) positions.push_back(p);
        ++calls;
        return 1;
    }
    const WCHAR* GetName() override { return u"Probe"; }
    std::vector<int> seen, notes;
    std::vector<Point3> positions;
    int calls = 0, last = -1;
};

TEST(ParticleNetwork, EvaluatesParticleDrivenNodesPerParticleAndMovesThem) {
    ParticleNetwork net;
    Probe perParticle, once;
    InOutNode* a = net.add(&perParticle);
    InOutNode* b = net.add(&once);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->NumInputs(), 4) << "On, Time, then the operator's own";
    EXPECT_EQ(a->InputType(0), TP_TYPE_ONOFF);
    net.wireParticle(a, 2);
    net.wireParticlePosition(a, 3);
    net.spawn(Point3(0, 0, 0));
    net.spawn(Point3(5, 0, 0));
    // Particle 2 is dead before the first step, so it must be missing from the ids the probe sees.
    net.particles().Die(net.spawn(Point3(9, 9, 9)));
    net.setStep(10);
    net.step();
    EXPECT_EQ(perParticle.seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(perParticle.positions[1], Point3(5, 0, 0));
    // A node with no particle wired in runs once per step, however many particles are alive.
    EXPECT_EQ(once.calls, 1);
    // The probe set a velocity of 1 along x and the step is 10, so 5 becomes 15.
    EXPECT_EQ(net.particles().Position(1), Point3(15, 0, 0)) << "moved by velocity x step";
    EXPECT_EQ(net.dyn().time, 10);
    EXPECT_EQ(net.dyn().elapsed, 10);

    // Outputs wired into another node are read after their own evaluation.
    ParticleNetwork chain;
    Probe source, reader;
    InOutNode* s = chain.add(&source);
    InOutNode* r = chain.add(&reader);
    chain.wireParticle(s, 2);
    EXPECT_FALSE(s->OutputConect(0));
    chain.wireOutput(r, 3, s, 0);
    EXPECT_TRUE(s->OutputConect(0));
    // reader has no particle wire of its own; it becomes particle driven through the output of
    // source.
    EXPECT_TRUE(r->particleDriven());
    chain.spawn(Point3());
    chain.step(false);
    ASSERT_EQ(reader.positions.size(), 1u);
    chain.notify(TP_NOTIFY_RESET, nullptr);
    EXPECT_EQ(reader.notes, (std::vector<int>{TP_NOTIFY_RESET}));
}

TEST(ParticleHost, VersionAndSubClassManagerFollowTheTestControls) {
    tpstub::setVersion(7, 1, 2, 3);
    int v[4] = {0, 0, 0, 0};
    TP_GetTPVersion(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[3], 3);
    tpstub::setSubClassManagerPresent(false);
    EXPECT_EQ(GetSubClassManager(), nullptr);
    // The version and the manager switch are global to the process, so they are put back before
    // the defaults are checked and later tests run.
    tpstub::resetHost();
    ASSERT_NE(GetSubClassManager(), nullptr);
    EXPECT_EQ(GetSubClassManager()->NumRegistered(), 0);
    // One frame is 160 ticks. The quotient has no exact binary form, hence the small tolerance.
    EXPECT_NEAR(FRAMEPERTICKS(), 1.0f / 160.0f, 1e-9);
}

}  // namespace
