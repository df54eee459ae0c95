// A renderer made current for the queries, a recorded scene-transform
// interface, and transforms built so that their order shows.
#pragma once

#include "platform/kelto/krender/krender.h"
#include "platform/kelto/krender/krender_queries.h"
#include "platform/max/max_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace queries_test {

// Makes a renderer current for one test and restores ticks per frame.
class CurrentRenderer {
public:
    CurrentRenderer() : savedTicks(GetTicksPerFrame()) {
        KUtils::getRenderGlobalContext()->setCurrentRenderer(&renderer);
    }
    ~CurrentRenderer() {
        KUtils::getRenderGlobalContext()->setCurrentRenderer(nullptr);
        SetTicksPerFrame(savedTicks);
    }
    KUtils::KRenderer renderer;

private:
    int savedTicks;
};

// Answers fixed rows and records the times it was asked at.
class RecordedSceneTransform : public KUtils::SceneTransformInterface {
public:
    explicit RecordedSceneTransform(float tag) {
        rows[0] = KUtils::Vector(tag, 0, 0);
        rows[1] = KUtils::Vector(0, tag, 0);
        rows[2] = KUtils::Vector(0, 0, tag);
        rows[3] = KUtils::Vector(tag, 2 * tag, 3 * tag);
    }
    void getTransform(double t, KUtils::Vector out[4]) override {
        times.push_back(t);
        for (int i = 0; i < 4; ++i) out[i] = rows[i];
    }
    KUtils::Vector rows[4];
    std::vector<double> times;
};

inline ::testing::AssertionResult sameMatrix(const Matrix3& a, const Matrix3& b, float tolerance = 1e-4f) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) {
            const float x = a.GetRow(r)[c], y = b.GetRow(r)[c];
            if (std::fabs(x - y) > tolerance)
                return ::testing::AssertionFailure() << "row " << r << " column " << c << ": " << x << " vs " << y;
        }
    return ::testing::AssertionSuccess();
}

// A controller holding one value.
inline Control* constantControl(const Matrix3& value) {
    auto* control = new Control;
    control->SetValue(0, value);
    return control;
}

// An XForm modifier with the given gizmo and centre (null: no controller).
inline XFormModifier* xform(const Matrix3* gizmo, const Matrix3* centre) {
    auto* modifier = new XFormModifier;
    if (gizmo) modifier->ReplaceReference(0, constantControl(*gizmo));
    if (centre) modifier->ReplaceReference(1, constantControl(*centre));
    return modifier;
}

}  // namespace queries_test
