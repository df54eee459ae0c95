// The OBJ mesh writer.
#include "obj_mesh.h"

#include "param_logger.h"

namespace KUtils {

namespace {

// Collects triangles and quads in parallel tables and prints them as OBJ text. addBox becomes six
// addQuad calls, and addQuad and addTriangle both end in addFace, which grows every table the face
// needs before fillFace writes into the new tail entries. A failed growth is undone by going back
// to the counts taken beforehand. The UV and normal tables grow in step with the vertex tables, so
// writeObj can read face f and corner c from each of them.
template<class Face>
void fillFace(StepTable<Vector>& points, StepTable<Face>& faces, const Vector* values, int n) {
    // Both tables must already have grown, because the new points are taken to be the last n. With
    // 8 points after growth and n = 4, base is 4 and the face gets 4, 5, 6, 7.
    const int base = points.count - n;
    Face& face = faces.items[faces.count - 1];
    for (int i = 0; i < n; ++i) {
        points.items[base + i] = values ? values[i] : Vector(0, 0, 0);
        face.v[i] = base + i;
    }
}

bool writePoints(FILE* file, const char* tag, const StepTable<Vector>& points) {
    for (int i = 0; i < points.count; ++i) {
        const Vector& p = points.items[i];
        if (std::fprintf(file, "%s %f %f %f\n", tag, double(p.x), double(p.y), double(p.z)) < 0) return false;
    }
    return true;
}

template<class Face>
bool writeFaces(FILE* file, int corners, const StepTable<Face>& vertices, const StepTable<Face>* uvs,
                const StepTable<Face>* normals) {
    for (int f = 0; f < vertices.count; ++f) {
        if (std::fputc('f', file) == EOF) return false;
        for (int c = 0; c < corners; ++c) {
            // One corner comes out as 5, 5/5, 5//5 or 5/5/5 for a stored index of 4; the double
            // slash leaves the UV place empty when only normals are kept. A negative result skips
            // the rest of the corner.
            int ok = std::fprintf(file, " %d", vertices.items[f].v[c] + 1);
            if (ok >= 0 && uvs) ok = std::fprintf(file, "/%d", uvs->items[f].v[c] + 1);
            if (ok >= 0 && normals) ok = std::fprintf(file, uvs ? "/%d" : "//%d", normals->items[f].v[c] + 1);
            if (ok < 0) return false;
        }
        if (std::fputc('\n', file) == EOF) return false;
    }
    return true;
}

}  // namespace

ObjMesh::ObjMesh(bool uv, bool normal) : withUVs(uv ? 1 : 0), withNormals(normal ? 1 : 0) {}

ObjMesh::Counts ObjMesh::counts() const {
    // rollBack reads these by position, so the order must stay the same in both.
    return Counts{{vertices.count, uvs.count, normals.count, triangleVertices.count, triangleUVs.count,
                   triangleNormals.count, quadVertices.count, quadUVs.count, quadNormals.count}};
}

void ObjMesh::rollBack(const Counts& old) {
    // Shrinking within the capacity cannot fail.
    vertices.setCount(old.n[0]);
    uvs.setCount(old.n[1]);
    normals.setCount(old.n[2]);
    triangleVertices.setCount(old.n[3]);
    triangleUVs.setCount(old.n[4]);
    triangleNormals.setCount(old.n[5]);
    quadVertices.setCount(old.n[6]);
    quadUVs.setCount(old.n[7]);
    quadNormals.setCount(old.n[8]);
}

bool ObjMesh::addFace(const Vector* points, int n) {
    const bool triangle = n == 3;
    const Counts old = counts();
    bool ok = vertices.setCount(vertices.count + n);
    ok = ok && (!withUVs || uvs.setCount(uvs.count + n));
    ok = ok && (!withNormals || normals.setCount(normals.count + n));
    if (triangle) {
        ok = ok && triangleVertices.setCount(triangleVertices.count + 1);
        ok = ok && (!withUVs || triangleUVs.setCount(triangleUVs.count + 1));
        ok = ok && (!withNormals || triangleNormals.setCount(triangleNormals.count + 1));
    } else {
        ok = ok && quadVertices.setCount(quadVertices.count + 1);
        ok = ok && (!withUVs || quadUVs.setCount(quadUVs.count + 1));
        ok = ok && (!withNormals || quadNormals.setCount(quadNormals.count + 1));
    }
    if (!ok) {
        rollBack(old);
        return false;
    }
    if (triangle) {
        fillFace(vertices, triangleVertices, points, n);
        if (withUVs) fillFace(uvs, triangleUVs, nullptr, n);
        if (withNormals) fillFace(normals, triangleNormals, nullptr, n);
    } else {
        fillFace(vertices, quadVertices, points, n);
        if (withUVs) fillFace(uvs, quadUVs, nullptr, n);
        if (withNormals) fillFace(normals, quadNormals, nullptr, n);
    }
    return true;
}

bool ObjMesh::addTriangle(const Vector& p0, const Vector& p1, const Vector& p2) {
    const Vector points[3] = {p0, p1, p2};
    return addFace(points, 3);
}

bool ObjMesh::addQuad(const Vector& p0, const Vector& p1, const Vector& p2, const Vector& p3) {
    const Vector points[4] = {p0, p1, p2, p3};
    return addFace(points, 4);
}

bool ObjMesh::addBox(const Box& box) { return addBox(box.pmin, box.pmax); }

bool ObjMesh::addBox(const Vector& a, const Vector& b) {
    // a must be the lower corner and b the upper one, as nothing sorts them. In a unit box the
    // first quad starts with the edges (0, 1, 0) and (1, 0, 0), whose cross product (0, 0, -1)
    // points out; one swapped axis would turn the faces inward.
    const float x0 = a.x, y0 = a.y, z0 = a.z, x1 = b.x, y1 = b.y, z1 = b.z;
    const Vector faces[6][4] = {
        {{x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0}},  // -z
        {{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}},  // +z
        {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}},  // -y
        {{x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0}},  // +y
        {{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0}},  // -x
        {{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}},  // +x
    };
    // All six or none.
    const Counts old = counts();
    for (const auto& face : faces) {
        if (!addQuad(face[0], face[1], face[2], face[3])) {
            // addQuad has already undone its own face; this also drops the box's earlier ones,
            // such as three quads and 12 vertices when the fourth fails.
            rollBack(old);
            return false;
        }
    }
    return true;
}

bool ObjMesh::writeObj(FILE* file) const {
    if (!file) return false;
    char locale[CDLUtils::kNumericLocaleSaveSize];
    // fprintf takes the decimal point from the locale, so the switch comes before any number. From
    // here on a failure travels in ok instead of returning, so that the restore below is reached.
    CDLUtils::saveNumericLocale(locale);
    bool ok = std::fputs("# Vertices\n", file) >= 0 && writePoints(file, "v", vertices);
    if (ok && withUVs) ok = std::fputs("# UVs\n", file) >= 0 && writePoints(file, "vt", uvs);
    if (ok && withNormals) ok = std::fputs("# Normals\n", file) >= 0 && writePoints(file, "vn", normals);
    ok = ok && std::fputs("# Faces\n", file) >= 0 &&
         writeFaces(file, 3, triangleVertices, withUVs ? &triangleUVs : nullptr,
                    withNormals ? &triangleNormals : nullptr);
    // Quads index the same points as triangles: after one triangle, the first quad has the vertex
    // numbers 4 5 6 7.
    ok = ok && std::fputs("# Quad Faces\n", file) >= 0 &&
         writeFaces(file, 4, quadVertices, withUVs ? &quadUVs : nullptr, withNormals ? &quadNormals : nullptr);
    CDLUtils::restoreNumericLocale(locale);
    return ok;
}

}  // namespace KUtils
