// Memory shortage inside the operators and the frame cache: evaluations end
// quietly, nothing leaks.
#include "tests/thinking_particles/tp_fixture.h"

#include "platform/max/max_interface_testing.h"
#include "tests/support/alloc_check.h"
#include "thinking_particles/tp_birth.h"

namespace {

// Starves the particle operators of memory in two ways. Two tests refuse memory from construction
// on and expect operators that stay inert; the other two repeat one evaluation while the failing
// allocation moves one step further on per pass. The block baseline is taken before the faults
// start, in the sweeps after a warm-up run, and the leak check comes once the scopes holding the
// faults have closed.
class Shortage : public tptest::TPScene {};

TEST_F(Shortage, OperatorsWithoutTheirBlocksOrGeneratorDoNothing) {
    test_support::LiveBlocks blocks;
    {
        // Declared first in the block and so destroyed last: the network and the operators are
        // torn down under the fault too.
        kelto_test::FaultScope fail(-1);
        // The blocks come from the host heap.
        maxstub::failHostAllocation(0);
        tplib::ThinkingParticleForce force;
        // Armed again for the second constructor, because both parameter blocks are expected to be
        // null.
        maxstub::failHostAllocation(0);
        tplib::ThinkingParticleSample sample;
        EXPECT_EQ(force.pblock, nullptr);
        EXPECT_EQ(force.random, nullptr);
        EXPECT_EQ(sample.pblock, nullptr);
        ParticleNetwork net;
        InOutNode* f = net.add(&force);
        InOutNode* s = net.add(&sample);
        ASSERT_TRUE(f && s);
        net.wireParticle(f, tplib::ThinkingParticleForce::kParticle);
        const int id = net.spawn(Point3(1, 1, 1), Point3(0.5f, 0, 0));
        net.step(false);
        // The spawn velocity comes back unchanged, so a force without its block and generator adds
        // nothing during the step.
        EXPECT_EQ(net.particles().Velocity(id), Point3(0.5f, 0, 0));
        EXPECT_EQ(sample.temperature, 0.0f);
        maxstub::failHostAllocation(0);
        force.BeginEditParams(nullptr, 0, nullptr);
        EXPECT_EQ(force.pmap, nullptr) << "no rollout without memory";
    }
    blocks.expectLeakFree();
}

TEST_F(Shortage, EveryFailingAllocationOfAnEvaluationGivesZerosOrTheValue) {
    tptest::AnalyticFrame frame;
    frame.channels = {{1, {300, 10, 0, 0}}};
    const std::string path = dir.file("analytic.qer");
    ASSERT_TRUE(frame.write(path));
    INode* node = simulator(path);
    tplib::ThinkingParticleSample op;
    op.pblock->SetValue(tplib::kSampleNode, 0, node);
    ParticleNetwork net;
    InOutNode* in = net.add(&op);
    in->MarkOutputWired(tplib::ThinkingParticleSample::kTemperature, true);
    // The frame's default transform takes x = 0.75 to 0.75 * 2 + 1 = 2.5 cells, and the field
    // there is 300 + 10 * 2.5 = 325.
    net.wirePoint(in, tplib::ThinkingParticleSample::kPosition, Point3(0.75f, 0, 0));
    // Once through, so that the loader's and the registry's own records
    // exist before the count starts.
    net.evaluate(in, -1);
    ASSERT_NEAR(op.temperature, 325.0f, 1e-3);
    // The warm-up frame must go before the baseline is taken, and the first pass must load the
    // file again.
    releaseCachedFrames();

    test_support::LiveBlocks blocks;
    int zeros = 0, values = 0;
    for (int skip = 0; skip < 2000; ++skip) {
        const int64_t failedBefore = kelto_test::stats().failedAllocs;
        {
            // Lets `skip` allocations through and then fails one, so successive passes hit
            // successive allocations of the load and the evaluation.
            kelto_test::FaultScope fail(1, skip);
            net.evaluate(in, -1);
        }
        const bool failed = kelto_test::stats().failedAllocs != failedBefore;
        // Without this a frame cached by one pass would spare the next one its loading, and those
        // allocations would go untested.
        releaseCachedFrames();
        // The road either ends with zeros or gives the right value.
        if (op.temperature == 0.0f) {
            ++zeros;
        } else {
            EXPECT_NEAR(op.temperature, 325.0f, 1e-3) << "skip " << skip;
            ++values;
        }
        if (!failed) break;  // the whole road ran before the failure came
    }
    EXPECT_GT(zeros, 0);
    // The pass that runs without a failure is counted before the break, so a completed sweep has
    // at least one value.
    EXPECT_GT(values, 0);
    blocks.expectLeakFree();
}

TEST_F(Shortage, BirthWithoutBlockOrListDoesNothing) {
    test_support::LiveBlocks blocks;
    {
        kelto_test::FaultScope fail(-1);
        maxstub::failHostAllocation(0);
        tplib::ThinkingParticleBirth birth;
        EXPECT_EQ(birth.pblock, nullptr);
        ParticleNetwork net;
        InOutNode* in = net.add(&birth);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(net.evaluate(in, -1), 1);
        EXPECT_EQ(net.particles().NumIds(), 0);
        PGroup group(u"g");
        PGroup* gone = &group;
        birth.group = &group;
        theHold.Begin();
        // The notification carries the address of a pointer to the group, not the group itself.
        birth.EnumDyn(nullptr, TP_NOTIFY_GROUP_DELETE, &gone);
        EXPECT_EQ(birth.group, nullptr);
        theHold.Cancel();
        // Clears whatever the cancelled hold may have put back: `group` is declared after `birth`,
        // so it is destroyed while `birth` still exists.
        birth.group = nullptr;
    }
    blocks.expectLeakFree();
}

// Every failing allocation of a Birth evaluation (tables, candidates, ids)
// births fewer particles or all of them, all finite, and nothing leaks.
TEST_F(Shortage, EveryFailingAllocationOfABirthEvaluation) {
    tptest::AnalyticFrame frame;
    // 4 * 3 * 2 = 24 cells with constant fields; the undisturbed run below gives as many ids.
    frame.size = {{4, 3, 2}};
    frame.channels = {{1, {900, 0, 0, 0}}, {2, {0.5, 0, 0, 0}}};
    const std::string path = dir.file("birth.qer");
    ASSERT_TRUE(frame.write(path));
    INode* node = simulator(path);
    tplib::ThinkingParticleBirth op;
    op.pblock->SetValue(tplib::kBirthNode, 0, node);
    ParticleNetwork net;
    InOutNode* in = net.add(&op);
    net.evaluate(in, -1);
    ASSERT_EQ(net.particles().NumIds(), 24);
    releaseCachedFrames();

    test_support::LiveBlocks blocks;
    int fewer = 0;
    for (int skip = 0; skip < 2000; ++skip) {
        // Starts the pass at zero ids, so that NumIds counts this evaluation's births alone.
        net.particles().Clear();
        const int64_t failedBefore = kelto_test::stats().failedAllocs;
        {
            kelto_test::FaultScope fail(1, skip);
            // The return value stays 1 even when an allocation fails; a shortage shows in the
            // number of ids.
            EXPECT_EQ(net.evaluate(in, -1), 1);
        }
        const bool failed = kelto_test::stats().failedAllocs != failedBefore;
        releaseCachedFrames();
        const int n = net.particles().NumIds();
        EXPECT_LE(n, 24);
        if (n < 24) ++fewer;
        for (int id = 0; id < n; ++id) {
            const Point3 p = net.particles().Position(id);
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        }
        if (!failed) break;
    }
    EXPECT_GT(fewer, 0);
    blocks.expectLeakFree();
}

}  // namespace
