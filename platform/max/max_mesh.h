// Host SDK subset: bit arrays and triangle meshes with smoothing groups and
// render normals.
#pragma once

#include "platform/max/max_types.h"

// A fixed-size array of bits on the C heap.
class MAXSTUB_API BitArray {
public:
    BitArray();
    explicit BitArray(int n);
    BitArray(const BitArray& o);
    BitArray& operator=(const BitArray& o);
    ~BitArray();

    // New bits are clear; with keep false every bit is cleared. False when
    // memory runs out (the array is then empty).
    bool SetSize(int n, int keep = 0);
    int GetSize() const { return size_; }
    void Set(int i);
    void Set(int i, int value) { value ? Set(i) : Clear(i); }
    void Clear(int i);
    void SetAll();
    void ClearAll();
    // Bits outside the array read as clear.
    int operator[](int i) const;
    int NumberSet() const;
    bool IsEmpty() const { return NumberSet() == 0; }

private:
    uint32_t* words_;
    int size_;
};

class MAXSTUB_API Face {
public:
    DWORD v[3];
    DWORD smGroup;  // smoothing groups: faces sharing a bit are smoothed together
    DWORD flags;
    Face() : v{0, 0, 0}, smGroup(0), flags(0) {}
    void setVerts(DWORD a, DWORD b, DWORD c) {
        v[0] = a;
        v[1] = b;
        v[2] = c;
    }
    DWORD getVert(int i) const { return v[i % 3]; }
    void setSmGroup(DWORD groups) { smGroup = groups; }
    DWORD getSmGroup() const { return smGroup; }
};

// One normal of a render vertex with the smoothing groups it serves.
struct RNormal {
    Point3 normal;
    DWORD smGroup;
};

// The render normals of one vertex: a single normal (normalCount 1) or one
// per group of smoothing-connected faces (normalCount above 1, in ern).
class MAXSTUB_API RVertex {
public:
    int normalCount = 0;
    Point3 rn;             // the single normal (unit length)
    RNormal* ern = nullptr;  // normalCount entries when normalCount > 1
};

// Mesh channels for DeepCopy.
typedef unsigned long ChannelMask;
const ChannelMask GEOM_CHANNEL = 0x2;
const ChannelMask TOPO_CHANNEL = 0x4;
const ChannelMask TEXMAP_CHANNEL = 0x80;
const ChannelMask MESH_COPY_CHANNELS = GEOM_CHANNEL | TOPO_CHANNEL | 0x1 | TEXMAP_CHANNEL;  // 135

// A triangle mesh on the C heap: vertices, faces and, after
// buildRenderNormals, the render normals.
class MAXSTUB_API Mesh {
public:
    Mesh();
    Mesh(const Mesh& o);
    Mesh& operator=(const Mesh& o);
    ~Mesh();

    // False when memory runs out (the mesh is then emptied). The render
    // normals are dropped.
    bool setNumVerts(int n, BOOL keep = FALSE);
    bool setNumFaces(int n, BOOL keep = FALSE);
    int getNumVerts() const { return numVerts; }
    int getNumFaces() const { return numFaces; }
    Point3& getVert(int i) { return verts[i]; }
    const Point3& getVert(int i) const { return verts[i]; }
    void setVert(int i, const Point3& p) { verts[i] = p; }

    // Copies the geometry and topology of another mesh (channels other than
    // these carry nothing here). False when memory runs out.
    bool DeepCopy(const Mesh* from, ChannelMask channels);
    void FreeAll();

    // The unnormalised face normal (e0 x e1).
    Point3 FaceNormal(int face) const;
    // Builds the render normals from the faces and their smoothing groups.
    // False when memory runs out (no render normals then).
    bool buildRenderNormals();
    bool hasRenderNormals() const { return rVerts_ != nullptr; }
    // Null before buildRenderNormals or outside the vertices.
    RVertex* getRVertPtr(int vertex);
    RVertex& getRVert(int vertex) { return *getRVertPtr(vertex); }
    Box3 getBoundingBox() const;
    // Edge 3 f + k (vertices k and k + 1 of face f) is set when no other
    // face has the same two vertices. False (edges empty) when memory runs
    // out.
    bool FindOpenEdges(BitArray& edges) const;

    int numVerts;
    int numFaces;
    Point3* verts;
    Face* faces;

private:
    void freeRenderNormals();
    RVertex* rVerts_;
};
