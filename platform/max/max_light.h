// Host SDK subset: interface servers and the light descriptions through
// which the host asks a light to illuminate a shading point.
#pragma once

#include "platform/max/max_ref.h"
#include "platform/max/max_shade.h"

#include <vector>

class INode;

// Two-part id of a function-published interface.
struct Interface_ID {
    ULONG a = 0, b = 0;
    Interface_ID() = default;
    Interface_ID(ULONG pa, ULONG pb) : a(pa), b(pb) {}
    bool operator==(const Interface_ID& o) const { return a == o.a && b == o.b; }
    bool operator!=(const Interface_ID& o) const { return !(*this == o); }
};

class BaseInterface;

// Answers interfaces by id; none by default.
class InterfaceServer {
public:
    virtual ~InterfaceServer() = default;
    virtual BaseInterface* GetInterface(Interface_ID id) {
        (void)id;
        return nullptr;
    }
};

class BaseInterface : public InterfaceServer {
public:
    virtual Interface_ID GetID() { return Interface_ID(0, 0); }
};

// Lights excluded from or included in a light's effect, by node.
class ExclList {
public:
    int Count() const { return static_cast<int>(nodes_.size()); }
    INode* operator[](int i) const { return nodes_[static_cast<size_t>(i)]; }
    void Append(INode* n) { nodes_.push_back(n); }
    bool Contains(const INode* n) const {
        for (INode* m : nodes_)
            if (m == n) return true;
        return false;
    }
    bool TestFlag(DWORD f) const { return (flags_ & f) != 0; }
    void SetFlag(DWORD f, bool on = true) { flags_ = on ? (flags_ | f) : (flags_ & ~f); }

private:
    std::vector<INode*> nodes_;
    DWORD flags_ = 0;
};

// A light as a shader sees it.
class LightDesc : public InterfaceServer {
public:
    // The light arriving at sc's point: colour, direction to the light, its
    // cosine with the normal and the diffuse coefficient. False: no light.
    virtual BOOL Illuminate(ShadeContext& sc, Point3& normal, Color& color, Point3& dir, float& dotNL,
                            float& diffuseCoef) {
        (void)sc;
        (void)normal;
        (void)dir;
        (void)dotNL;
        (void)diffuseCoef;
        color = Color();
        return FALSE;
    }
    virtual Point3 LightPosition() { return Point3(); }
};

// The render-time description of a light node (host heap).
class ObjLightDesc : public LightDesc, public MaxHeapOperators {
public:
    explicit ObjLightDesc(INode* n) : inode(n) {}
    ~ObjLightDesc() override = default;
    Point3 LightPosition() override { return lightPos; }
    // Takes the node's state for t; non-zero on success.
    virtual int Update(TimeValue t) {
        (void)t;
        return 1;
    }
    virtual void UpdateGlobalLightLevel(Color level) { (void)level; }
    virtual int UpdateViewDepParams(const Matrix3& worldToCam) {
        (void)worldToCam;
        return 1;
    }
    virtual void DeleteThis() { delete this; }

    INode* inode;
    Point3 lightPos;   // world space
    ExclList exclusion;
};
