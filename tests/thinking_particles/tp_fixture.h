// Scenes for the operator tests: simulator nodes whose base object answers the
// cache queries, .qer caches of analytic fields written by the cache writer,
// the main plug-in's frame loader over the real cache code, and reference
// transforms in double precision.
#pragma once

#include "platform/max/max_sdk.h"
#include "platform/tp/tp_network.h"
#include "platform/tp/tp_testing.h"
#include "tests/support/temp_dir.h"
#include "thinking_particles/tp_entry.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"
#include "tools/cachegen/qer_writer.h"
#include "tools/mainplugin/tp_frame_loader.h"
#include "tools/mainplugin/tp_simulator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace tptest {

// A 4x3 affine map in double: rows x, y, z, translation; p·M + t.
struct Affine {
    double m[12];

    static Affine identity() { return Affine{{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}}; }
    static Affine of(const float f[12]) {
        Affine a;
        for (int i = 0; i < 12; ++i) a.m[i] = f[i];
        return a;
    }
    std::array<double, 3> point(double x, double y, double z) const {
        return {x * m[0] + y * m[3] + z * m[6] + m[9], x * m[1] + y * m[4] + z * m[7] + m[10],
                x * m[2] + y * m[5] + z * m[8] + m[11]};
    }
    std::array<double, 3> vector(double x, double y, double z) const {
        return {x * m[0] + y * m[3] + z * m[6], x * m[1] + y * m[4] + z * m[7], x * m[2] + y * m[5] + z * m[8]};
    }
    Affine then(const Affine& b) const {
        Affine r;
        for (int row = 0; row < 3; ++row) {
            auto v = b.vector(m[3 * row], m[3 * row + 1], m[3 * row + 2]);
            for (int c = 0; c < 3; ++c) r.m[3 * row + c] = v[size_t(c)];
        }
        auto t = b.point(m[9], m[10], m[11]);
        for (int c = 0; c < 3; ++c) r.m[9 + c] = t[size_t(c)];
        return r;
    }
    // Gauss-Jordan on the 3x3 part.
    Affine inverse() const {
        double a[3][6];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 6; ++c) a[r][c] = c < 3 ? m[3 * r + c] : (c - 3 == r ? 1.0 : 0.0);
        for (int c = 0; c < 3; ++c) {
            int pivot = c;
            for (int r = c + 1; r < 3; ++r)
                if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
            for (int k = 0; k < 6; ++k) std::swap(a[c][k], a[pivot][k]);
            const double d = a[c][c];
            for (int k = 0; k < 6; ++k) a[c][k] /= d;
            for (int r = 0; r < 3; ++r) {
                if (r == c) continue;
                const double f = a[r][c];
                for (int k = 0; k < 6; ++k) a[r][k] -= f * a[c][k];
            }
        }
        Affine inv;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) inv.m[3 * r + c] = a[r][c + 3];
        inv.m[9] = inv.m[10] = inv.m[11] = 0.0;
        auto t = inv.vector(-m[9], -m[10], -m[11]);
        for (int c = 0; c < 3; ++c) inv.m[9 + c] = t[size_t(c)];
        return inv;
    }
    Affine linear() const {
        Affine r = *this;
        r.m[9] = r.m[10] = r.m[11] = 0.0;
        return r;
    }
    Matrix3 toMatrix3() const {
        return Matrix3(Point3(float(m[0]), float(m[1]), float(m[2])), Point3(float(m[3]), float(m[4]), float(m[5])),
                       Point3(float(m[6]), float(m[7]), float(m[8])), Point3(float(m[9]), float(m[10]), float(m[11])));
    }
};

// a + b·(x, y, z) in grid cells: trilinear sampling reproduces it exactly.
struct LinearField {
    double a, bx, by, bz;
    double at(double x, double y, double z) const { return a + bx * x + by * y + bz * z; }
};

// A .qer frame of linear fields on a grid of `size` cells.
struct AnalyticFrame {
    std::array<int32_t, 3> size{{8, 6, 5}};
    std::array<float, 12> transform{{2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 1, 1}};
    float secondsPerFrame = 1.0f / 30.0f;
    // File channel number and its field.
    std::vector<std::pair<int32_t, LinearField>> channels;

    bool write(const std::string& path) const {
        namespace qer = cachegen::qer;
        qer::FileContent c;
        c.gridSize = size;
        c.transform = transform;
        c.secondsPerFrame = secondsPerFrame;
        c.frameNumber = 0;
        for (const auto& ch : channels) {
            qer::GridChannel g;
            g.number = ch.first;
            g.values.resize(size_t(size[0]) * size_t(size[1]) * size_t(size[2]));
            for (int z = 0; z < size[2]; ++z)
                for (int y = 0; y < size[1]; ++y)
                    for (int x = 0; x < size[0]; ++x)
                        g.values[size_t(x + size[0] * (y + size[1] * z))] = float(ch.second.at(x, y, z));
            c.gridChannels.push_back(std::move(g));
        }
        return qer::writeQerFile(path, c);
    }
};

// The library's globals around each test: the frame loader set, the cache
// empty, registrations forgotten, the particle host at its start state.
class TPScene : public ::testing::Test {
protected:
    void SetUp() override {
        tpstub::resetHost();
        tplib::resetLibraryForTests();
        setFrameLoader(&loader);
    }
    void TearDown() override {
        releaseCachedFrames();
        EXPECT_EQ(loader.outstanding(), 0) << "frames still out";
        setFrameLoader(nullptr);
        tplib::resetLibraryForTests();
        for (INode* n : nodes) n->DeleteThis();
        nodes.clear();
    }

    // A simulator node with cache path `path` and world transform tm.
    INode* simulator(const std::string& path, const Matrix3& tm = Matrix3(),
                     mainplugin::TPSimulatorObject** object = nullptr) {
        INode* node = new INode(u"Simulator");
        auto* sim = new mainplugin::TPSimulatorObject(path.c_str());
        node->SetObjectRef(sim);
        node->SetNodeTM(0, tm);
        nodes.push_back(node);
        if (object) *object = sim;
        return node;
    }

    test_support::TempDir dir;
    mainplugin::TPFrameLoader loader;
    std::vector<INode*> nodes;
};

}  // namespace tptest
