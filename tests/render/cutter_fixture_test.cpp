// A cutter box for the path-state tests, built where the core's tree headers
// do not meet the renderer's (this file holds no tests of its own).
#include "tests/support/procedural_grids.h"

namespace illum_test {

CDLUtils::CdlKDTree* newCutterBox(const KUtils::Vector& lo, const KUtils::Vector& hi) {
    auto* mesh = new test_support::GizmoMesh;
    mesh->addBox(lo, hi);
    if (!mesh->build()) {
        delete mesh;
        return nullptr;
    }
    return mesh;
}

void deleteCutterBox(CDLUtils::CdlKDTree* tree) { delete static_cast<test_support::GizmoMesh*>(tree); }

}  // namespace illum_test
