// Particles dragged through the sample plume follow its velocity.
#include "tests/thinking_particles/tp_fixture.h"
#include "tools/cachegen/procedural_plume.h"

#include <random>

namespace {

using Op = tplib::ThinkingParticleForce;

// Trilinear sample of a plume channel at a grid position (inside the grid).
double trilinear(const cachegen::PlumeFrame& f, const std::vector<float>& c, double x, double y, double z) {
    const int nx = f.size[0], ny = f.size[1];
    const int ix = int(std::floor(x)), iy = int(std::floor(y)), iz = int(std::floor(z));
    const double fx = x - ix, fy = y - iy, fz = z - iz;
    auto at = [&](int a, int b, int d) { return double(c[size_t(a + nx * (b + ny * d))]); };
    double v = 0;
    for (int k = 0; k < 8; ++k) {
        const int dx = k & 1, dy = (k >> 1) & 1, dz = (k >> 2) & 1;
        v += at(ix + dx, iy + dy, iz + dz) * (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
    }
    return v;
}

class ForcePlume : public tptest::TPScene {};

TEST_F(ForcePlume, ParticlesDraggedThroughThePlumeFollowItsVelocity) {
    cachegen::PlumeOptions options;
    options.size = {{48, 48, 64}};
    options.frame = 3;
    cachegen::PlumeFrame plume;
    ASSERT_TRUE(cachegen::makePlume(options, &plume));
    const std::string path = dir.file("plume.qer");
    ASSERT_TRUE(cachegen::writePlumeFrame(path, plume));

    INode* node = simulator(path);
    Op op;
    op.pblock->SetValue(tplib::kForceNode, 0, node);
    op.pblock->SetValue(tplib::kForceInfluence, 0, 99.999f);
    op.pblock->SetValue(tplib::kForceDeleteOutside, 0, 1);
    ParticleNetwork net;
    InOutNode* force = net.add(&op);
    net.wireParticle(force, Op::kParticle);
    net.setTime(160);

    // The plume's world box: width along x, floor at z = 0.
    const double s = plume.transform[0];
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.3, 0.7);
    for (int i = 0; i < 300; ++i) {
        const double gx = u(rng) * (plume.size[0] - 1), gy = u(rng) * (plume.size[1] - 1);
        const double gz = u(rng) * 0.5 * (plume.size[2] - 1);
        net.spawn(Point3(float((gx - plume.transform[9]) / s), float((gy - plume.transform[10]) / s), float(gz / s)));
    }

    // The field's velocity at a particle, in host units: the grid vector
    // carried to world (1 / s per cell) and scaled by seconds per frame over
    // the step.
    auto fieldAt = [&](const Point3& p) {
        const double gx = p.x * s + plume.transform[9], gy = p.y * s + plume.transform[10], gz = p.z * s;
        const double k = plume.secondsPerFrame / double(net.dyn().step) / s;
        return std::array<double, 3>{trilinear(plume, plume.velX, gx, gy, gz) * k,
                                     trilinear(plume, plume.velY, gx, gy, gz) * k,
                                     trilinear(plume, plume.velZ, gx, gy, gz) * k};
    };
    // Particles that moved out of the grid die at their next evaluation.
    auto inside = [&](const Point3& p) {
        const double g[3] = {p.x * s + plume.transform[9], p.y * s + plume.transform[10], p.z * s};
        for (int a = 0; a < 3; ++a)
            if (!(g[a] >= 0 && g[a] < plume.size[size_t(a)] - 1)) return false;
        return true;
    };
    // Positions at which the operator last evaluated the particles.
    std::vector<Point3> at;
    auto remember = [&] {
        at.clear();
        for (int id = 0; id < net.particles().NumIds(); ++id) at.push_back(net.particles().Position(id));
    };
    auto meanGap = [&] {
        double gap = 0, size = 0;
        int n = 0;
        MasterSystem& ms = net.particles();
        for (int id = 0; id < ms.NumIds(); ++id) {
            if (!ms.Alive(id) || !inside(at[size_t(id)])) continue;
            const Point3 v = ms.Velocity(id);
            const auto f = fieldAt(at[size_t(id)]);
            gap += std::sqrt((v.x - f[0]) * (v.x - f[0]) + (v.y - f[1]) * (v.y - f[1]) + (v.z - f[2]) * (v.z - f[2]));
            size += std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
            ++n;
        }
        return n ? gap / size : 1e9;
    };

    // Particles held in place: the gap to the field shrinks by the step
    // weight, 1 - (1 - 0.99999)^(160 / 4800), every step.
    remember();
    ASSERT_GT(meanGap(), 0.99) << "particles start at rest";
    std::vector<double> gaps;
    for (int step = 0; step < 12; ++step) {
        net.step(false);
        gaps.push_back(meanGap());
    }
    const double keep = std::pow(1e-5, 160.0 / 4800);
    for (size_t i = 1; i < gaps.size(); ++i) EXPECT_NEAR(gaps[i] / gaps[i - 1], keep, 0.01) << "step " << i;
    EXPECT_LT(gaps.back(), 0.02);

    // At influence 100 moving particles take the field's velocity where they
    // are evaluated, step after step, and the mean velocity is the field's.
    op.pblock->SetValue(tplib::kForceInfluence, 0, 100.0f);
    for (int step = 0; step < 6; ++step) {
        remember();
        net.step();
        EXPECT_LT(meanGap(), 2e-3) << "step " << step;
    }
    EXPECT_GT(net.particles().NumAlive(), 100);
    double mv[3] = {0, 0, 0}, mf[3] = {0, 0, 0};
    MasterSystem& ms = net.particles();
    for (int id = 0; id < ms.NumIds(); ++id) {
        if (!ms.Alive(id) || !inside(at[size_t(id)])) continue;
        const Point3 v = ms.Velocity(id);
        const auto f = fieldAt(at[size_t(id)]);
        mv[0] += v.x, mv[1] += v.y, mv[2] += v.z;
        mf[0] += f[0], mf[1] += f[1], mf[2] += f[2];
    }
    const double norm = std::sqrt(mf[0] * mf[0] + mf[1] * mf[1] + mf[2] * mf[2]);
    ASSERT_GT(norm, 0);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(mv[a], mf[a], 2e-3 * norm) << "axis " << a;
}

}  // namespace
