// The particle shader's glass object over the host mesh tree of its node:
// inside tests, first hits and the faces the renderer walks, all in the
// glass node's object space. The tree belongs to its node; the adapter only
// points at it.
#pragma once

#include "kelto_render_max/particle_shader/glass_mesh.h"

class MeshTreeMax;

class GlassMeshMax : public IParticleGlassMesh {
public:
    explicit GlassMeshMax(MeshTreeMax* tree = nullptr) : tree_(tree) {}

    void setTree(MeshTreeMax* tree) { tree_ = tree; }
    MeshTreeMax* tree() const { return tree_; }

    bool isInside(const KUtils::Vector& p, float time) override;
    bool firstHit(const KUtils::Vector& o, const KUtils::Vector& d, float tmin, float& tmax,
                  KUtils::Vector* normal, float time) override;
    CDLUtils::CdlKDTree* faceTree() override;

private:
    MeshTreeMax* tree_;
};
