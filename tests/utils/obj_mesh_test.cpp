// The OBJ mesh writer, read back by a plain OBJ parser.
#include "kelto_render_max/utils/obj_mesh.h"

#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"
#include "tests/utils/comma_locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using KUtils::Box;
using KUtils::ObjMesh;
using KUtils::Vector;

namespace {

// What a plain OBJ reader makes of a file: positions, texture coordinates,
// normals and faces of corners (1-based indices, 0 where a part is absent),
// with the section comments in order.
struct Obj {
    struct Corner {
        int v = 0, vt = 0, vn = 0;
    };
    std::vector<Vector> v, vt, vn;
    std::vector<std::vector<Corner>> faces;
    std::vector<std::string> comments;
    std::vector<std::string> faceTexts;  // the corner texts, as written
    // Once cleared it stays cleared, yet parsing goes on, so a test can still inspect the lists of
    // a rejected text.
    bool ok = true;

    static Obj parse(const std::string& text) {
        Obj obj;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            // A new stream takes the global C++ locale, so the classic one is set to accept only a
            // point as decimal mark. A line "v 0,500000 ..." then reads x as 0, fails at the comma
            // and clears ok.
            in.imbue(std::locale::classic());
            std::string tag;
            in >> tag;
            if (tag == "#") {
                obj.comments.push_back(line);
            } else if (tag == "v" || tag == "vt" || tag == "vn") {
                Vector p;
                std::string rest;
                // Exactly three numbers are required, for vt as well: a missing one fails the
                // first test, and a fourth token makes the read of rest succeed. The point is
                // stored either way, which keeps later indices aligned.
                if (!(in >> p.x >> p.y >> p.z) || (in >> rest)) obj.ok = false;
                (tag == "v" ? obj.v : tag == "vt" ? obj.vt : obj.vn).push_back(p);
            } else if (tag == "f") {
                std::vector<Corner> face;
                std::string corner;
                while (in >> corner) {
                    obj.faceTexts.push_back(corner);
                    Corner c;
                    // The order of the patterns matters. "4//4" stops the first after one number
                    // and matches the second; "4/4" fails both and is taken by the third, which
                    // also accepts a bare "4". Parts that are absent keep their 0.
                    if (std::sscanf(corner.c_str(), "%d/%d/%d", &c.v, &c.vt, &c.vn) == 3 ||
                        std::sscanf(corner.c_str(), "%d//%d", &c.v, &c.vn) == 2) {
                    } else if (std::sscanf(corner.c_str(), "%d/%d", &c.v, &c.vt) < 1) {
                        obj.ok = false;
                    }
                    face.push_back(c);
                }
                obj.faces.push_back(face);
            } else if (!tag.empty()) {
                // Blank lines pass because their tag is empty; a tag other than #, v, vt, vn or f
                // rejects the text.
                obj.ok = false;
            }
        }
        return obj;
    }
};

std::string written(const ObjMesh& mesh) {
    test_support::TempDir dir;
    std::string path = dir.file("mesh.obj");
    FILE* file = std::fopen(path.c_str(), "w");
    EXPECT_TRUE(mesh.writeObj(file));
    // Closing flushes the stdio buffer, so it has to come before the file is read back.
    std::fclose(file);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// With this operand order (1,0,0) and (0,1,0) give (0,0,1), so corners that run counter-clockwise
// seen from outside give an outward normal.
Vector cross(const Vector& a, const Vector& b) {
    return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Each of the faces from first on is one side of the box, wound outward.
void expectBoxFaces(const Obj& obj, size_t first, const Box& box) {
    const Vector centre = (box.pmin + box.pmax) * 0.5f;
    std::set<std::pair<int, int>> sides;  // (axis, max side)
    for (size_t f = first; f < first + 6; ++f) {
        const auto& face = obj.faces[f];
        ASSERT_EQ(face.size(), 4u);
        Vector p[4];
        for (int k = 0; k < 4; ++k) {
            // Indices are 1-based, and these bounds protect the lookup in obj.v below. A failed
            // ASSERT leaves only this helper, not the calling test.
            ASSERT_GE(face[k].v, 1);
            ASSERT_LE(face[k].v, int(obj.v.size()));
            p[k] = obj.v[size_t(face[k].v - 1)];
        }
        Vector normal = cross(p[1] - p[0], p[2] - p[1]);
        Vector mid = (p[0] + p[1] + p[2] + p[3]) * 0.25f;
        // The dot product is positive when the normal points away from the centre. For the z = 1
        // side of a unit box, mid - centre is (0, 0, 0.5) and the normal (0, 0, 1), giving 0.5.
        EXPECT_GT(KUtils::dot(normal, mid - centre), 0.0f) << "face " << f << " points outward";
        // The four corners lie on one side plane and are the four corners of it.
        int axis = std::fabs(normal.x) > 0 ? 0 : std::fabs(normal.y) > 0 ? 1 : 2;
        bool high = normal[axis] > 0;
        std::set<std::pair<float, float>> corners;
        for (const Vector& q : p) {
            // Exact comparison works because the coordinates used in these boxes, such as 0.5 and
            // 1.25, survive both float and six printed decimals unchanged.
            EXPECT_EQ(q[axis], high ? box.pmax[axis] : box.pmin[axis]);
            // The other two axes identify a corner within the plane: for axis 2 they are 0 and 1.
            // A repeated corner would leave fewer than four pairs.
            corners.insert({q[(axis + 1) % 3], q[(axis + 2) % 3]});
        }
        EXPECT_EQ(corners.size(), 4u);
        sides.insert({axis, high});
    }
    // A side written twice would collapse in the set and leave fewer than six.
    EXPECT_EQ(sides.size(), 6u);
}

TEST(ObjMesh, OneBoxReadsBack) {
    ObjMesh mesh(false, false);
    // The extents differ on each axis (4, 0.75 and 2), so coordinates put on the wrong axis would
    // show.
    const Box box{Vector(-1, 0.5f, 2), Vector(3, 1.25f, 4)};
    ASSERT_TRUE(mesh.addBox(box));
    const std::string text = written(mesh);
    Obj obj = Obj::parse(text);
    ASSERT_TRUE(obj.ok) << text;
    EXPECT_EQ(obj.comments, (std::vector<std::string>{"# Vertices", "# Faces", "# Quad Faces"}));
    EXPECT_NE(text.find("# Faces\n# Quad Faces\n"), std::string::npos);  // no triangles
    EXPECT_EQ(obj.v.size(), 24u);
    ASSERT_EQ(obj.faces.size(), 6u);
    std::vector<int> indices;
    for (const auto& face : obj.faces)
        for (const auto& c : face) indices.push_back(c.v);
    // Every side has four vertices of its own, none shared between sides, so the faces use 1 to 24
    // in order.
    std::vector<int> expected(24);
    for (int i = 0; i < 24; ++i) expected[size_t(i)] = i + 1;
    EXPECT_EQ(indices, expected);
    expectBoxFaces(obj, 0, box);
    EXPECT_NE(text.find("v -1.000000 0.500000 2.000000\n"), std::string::npos);
}

TEST(ObjMesh, SecondBoxContinuesTheIndices) {
    ObjMesh mesh(false, false);
    const Box first{Vector(0, 0, 0), Vector(1, 1, 1)};
    const Box second{Vector(5, 5, 5), Vector(6, 7, 8)};
    ASSERT_TRUE(mesh.addBox(first));
    ASSERT_TRUE(mesh.addBox(second.pmin, second.pmax));
    Obj obj = Obj::parse(written(mesh));
    ASSERT_TRUE(obj.ok);
    ASSERT_EQ(obj.faces.size(), 12u);
    // The first box takes vertices 1 to 24, so the second runs from 25 to 48.
    EXPECT_EQ(obj.faces[6][0].v, 25);
    EXPECT_EQ(obj.faces[11][3].v, 48);
    expectBoxFaces(obj, 0, first);
    expectBoxFaces(obj, 6, second);
}

// Rows with fewer than five headings are padded with null pointers, which the loop over sections
// skips.
TEST(ObjMesh, CornerFormsWithUVsAndNormals) {
    const struct {
        bool uvs, normals;
        const char* corner;      // the first corner of the triangle
        const char* sections[5];
    } cases[] = {
        {false, false, "1", {"# Vertices", "# Faces", "# Quad Faces"}},
        {true, false, "1/1", {"# Vertices", "# UVs", "# Faces", "# Quad Faces"}},
        {false, true, "1//1", {"# Vertices", "# Normals", "# Faces", "# Quad Faces"}},
        {true, true, "1/1/1", {"# Vertices", "# UVs", "# Normals", "# Faces", "# Quad Faces"}},
    };
    for (const auto& c : cases) {
        ObjMesh mesh(c.uvs, c.normals);
        ASSERT_TRUE(mesh.addTriangle(Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)));
        ASSERT_TRUE(mesh.addQuad(Vector(0, 0, 1), Vector(1, 0, 1), Vector(1, 1, 1), Vector(0, 1, 1)));
        Obj obj = Obj::parse(written(mesh));
        ASSERT_TRUE(obj.ok);
        std::vector<std::string> sections;
        for (const char* s : c.sections)
            if (s) sections.push_back(s);
        EXPECT_EQ(obj.comments, sections);
        EXPECT_EQ(obj.v.size(), 7u);
        EXPECT_EQ(obj.vt.size(), c.uvs ? 7u : 0u);
        EXPECT_EQ(obj.vn.size(), c.normals ? 7u : 0u);
        // No normals are passed to addTriangle or addQuad, yet each vertex still gets an entry, a
        // zero vector, so the corner indices stay valid.
        for (const Vector& n : obj.vn) EXPECT_TRUE(n == Vector(0, 0, 0));
        ASSERT_EQ(obj.faces.size(), 2u);
        ASSERT_EQ(obj.faces[0].size(), 3u);
        ASSERT_EQ(obj.faces[1].size(), 4u);
        EXPECT_EQ(obj.faceTexts[0], c.corner);
        const auto& quad = obj.faces[1];
        // The triangle used 1 to 3, so the quad has 4 to 7, with the same number for position, UV
        // and normal.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(quad[size_t(k)].v, 4 + k);
            EXPECT_EQ(quad[size_t(k)].vt, c.uvs ? 4 + k : 0);
            EXPECT_EQ(quad[size_t(k)].vn, c.normals ? 4 + k : 0);
        }
        EXPECT_TRUE(obj.v[3] == Vector(0, 0, 1));
    }
}

TEST(ObjMesh, WritesDecimalPointsWhateverTheLocale) {
    test_support::ScopedCommaLocale comma;
    SKIP_WITHOUT_COMMA_LOCALE(comma);
    ObjMesh mesh(false, false);
    ASSERT_TRUE(mesh.addQuad(Vector(0.5f, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0), Vector(0, 1, 0)));
    std::string text = written(mesh);
    EXPECT_NE(text.find("v 0.500000 0.000000 0.000000\n"), std::string::npos) << text;
    EXPECT_TRUE(Obj::parse(text).ok);
    // The comma must still be in force after writing: the writer may not leave a changed locale
    // behind.
    EXPECT_EQ(test_support::formatted(0.5), "0,5");
}

TEST(ObjMesh, MemoryShortageLeavesTheMeshAsItWas) {
    test_support::LiveBlocks blocks;
    int refused = 0;
    for (int skip = 0; skip < 40; ++skip) {
        ObjMesh mesh(true, true);
        ASSERT_TRUE(mesh.addBox(Box{Vector(0, 0, 0), Vector(1, 1, 1)}));
        bool ok;
        {
            // The inner block ends the fault before the checks, which allocate memory themselves
            // when they write and parse the mesh.
            kelto_test::FaultScope fault(1, skip);
            ok = mesh.addBox(Box{Vector(2, 2, 2), Vector(3, 3, 3)});
        }
        // The second box is added whole or not at all: 12 quads with 48 vertices, or still 6 with
        // 24. Anything between would mean a half-finished add.
        const int quads = ok ? 12 : 6;
        refused += ok ? 0 : 1;
        EXPECT_EQ(mesh.vertices.count, quads * 4);
        EXPECT_EQ(mesh.uvs.count, quads * 4);
        EXPECT_EQ(mesh.normals.count, quads * 4);
        EXPECT_EQ(mesh.quadVertices.count, quads);
        EXPECT_EQ(mesh.quadUVs.count, quads);
        EXPECT_EQ(mesh.quadNormals.count, quads);
        Obj obj = Obj::parse(written(mesh));
        EXPECT_TRUE(obj.ok);
        EXPECT_EQ(obj.faces.size(), size_t(quads));
    }
    // Without at least one refused add, the loop would never have exercised the failure path.
    EXPECT_GT(refused, 0);
    // Each mesh is destroyed at the end of its pass, so none is alive here.
    blocks.expectLeakFree();
}

TEST(ObjMesh, NoFileNoWrite) {
    ObjMesh mesh(false, false);
    EXPECT_FALSE(mesh.writeObj(nullptr));
}

}  // namespace
