// A cutter box for the path-state tests, built where the core's tree headers
// do not meet the renderer's (this file holds no tests of its own).
#include "tools/fixtures/procedural_grids.h"

#include <vector>

namespace illum_test {

CDLUtils::CdlKDTree* newCutterBox(const KUtils::Vector& lo, const KUtils::Vector& hi) {
    auto* mesh = new fixtures::GizmoMesh;
    mesh->addBox(lo, hi);
    if (!mesh->build()) {
        delete mesh;
        return nullptr;
    }
    return mesh;
}

// Boxes lo[i]..hi[i] in one mesh.
CDLUtils::CdlKDTree* newCutterBoxes(const std::vector<KUtils::Vector>& lo, const std::vector<KUtils::Vector>& hi) {
    auto* mesh = new fixtures::GizmoMesh;
    for (size_t i = 0; i < lo.size() && i < hi.size(); ++i) mesh->addBox(lo[i], hi[i]);
    if (!mesh->build()) {
        delete mesh;
        return nullptr;
    }
    return mesh;
}

void deleteCutterBox(CDLUtils::CdlKDTree* tree) { delete static_cast<fixtures::GizmoMesh*>(tree); }

}  // namespace illum_test
