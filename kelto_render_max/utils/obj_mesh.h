// A small mesh of triangles and quads written as a Wavefront OBJ text, used to
// look at boxes (such as the nodes of an instance tree) in a modelling tool.
// Indices are 0-based in memory and written 1-based.
#pragma once

#include "kelto_render_max/utils/step_table.h"
#include "platform/kelto/kutils_math.h"

#include <cstdio>

namespace KUtils {

class ObjMesh {
public:
    struct Triangle {
        int v[3];
    };
    struct Quad {
        int v[4];
    };

    ObjMesh(bool withUVs, bool withNormals);

    // Each face gets vertices of its own (and, when kept, (0, 0, 0) UVs and
    // normals). False when memory runs out; the mesh is then unchanged.
    bool addTriangle(const Vector& p0, const Vector& p1, const Vector& p2);
    bool addQuad(const Vector& p0, const Vector& p1, const Vector& p2, const Vector& p3);
    // The six faces of a box as quads (24 vertices), wound counter-clockwise
    // seen from outside.
    bool addBox(const Box& box);
    bool addBox(const Vector& pmin, const Vector& pmax);

    // Vertices, UVs, normals, triangles, then quads. Numbers are written with
    // a '.' whatever the locale. False for a null file or a failed write.
    bool writeObj(FILE* file) const;

    int withUVs;
    int withNormals;
    StepTable<Vector> vertices;
    StepTable<Vector> uvs;
    StepTable<Vector> normals;
    StepTable<Triangle> triangleVertices;
    StepTable<Triangle> triangleUVs;
    StepTable<Triangle> triangleNormals;
    StepTable<Quad> quadVertices;
    StepTable<Quad> quadUVs;
    StepTable<Quad> quadNormals;

private:
    struct Counts {
        int n[9];
    };
    Counts counts() const;
    // Back to earlier counts (the blocks stay).
    void rollBack(const Counts& old);
    // Appends one face of n corners (3 or 4) with its own vertices.
    bool addFace(const Vector* points, int n);
};

}  // namespace KUtils
