// Host SDK subset: geometric objects, their evaluation and conversion to a
// triangle mesh, derived objects with modifiers (the XForm modifier among
// them) and transform controllers.
#pragma once

#include "platform/max/max_mesh.h"
#include "platform/max/max_ref.h"

class Object;

// The evaluated state of an object: the object to use and its validity.
class ObjectState {
public:
    ObjectState() : obj(nullptr) {}
    explicit ObjectState(Object* o) : obj(o) {}
    Interval Validity(TimeValue t) const;
    Object* obj;
};

const Class_ID triObjectClassID(0x0009, 0);
const Class_ID derivObjClassID(0x0A2B, 0);
const Class_ID xformModifierClassID(0x25215824, 0);
const Class_ID matrixControlClassID(0x2005, 0);

// A geometric object. Evaluating it gives itself; it converts only to its
// own class.
class MAXSTUB_API Object : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override;
    bool DeletedWhenUnreferenced() override { return true; }
    virtual ObjectState Eval(TimeValue t);
    // FOREVER by default (SetValidity changes it).
    virtual Interval ObjectValidity(TimeValue t);
    virtual int CanConvertToType(Class_ID id);
    // This object, a new temporary object of that class, or null.
    virtual Object* ConvertToType(TimeValue t, Class_ID id);
    void SetValidity(const Interval& valid) { validity_ = valid; }

private:
    Interval validity_;
};

// An object that is a triangle mesh.
class MAXSTUB_API TriObject : public Object {
public:
    Class_ID ClassID() override;
    int CanConvertToType(Class_ID id) override;
    Object* ConvertToType(TimeValue t, Class_ID id) override;
    Mesh& GetMesh() { return mesh; }
    Mesh mesh;
};

// A new empty TriObject in the host heap, or null.
MAXSTUB_API TriObject* CreateNewTriObject();

// A transform controller: matrices keyed by time (a key holds from its time
// on; before the first key the first holds; identity without keys).
class MAXSTUB_API Control : public ReferenceTarget {
public:
    Control();
    ~Control() override;
    Class_ID ClassID() override;
    SClass_ID SuperClassID() override;
    bool DeletedWhenUnreferenced() override { return true; }
    // The value at t; valid is narrowed to the span of the key in use.
    virtual void GetValue(TimeValue t, Matrix3& value, Interval& valid);
    // False when memory runs out.
    virtual bool SetValue(TimeValue t, const Matrix3& value);

private:
    struct Impl;
    Impl* impl_;
};

// A modifier of a derived object. Enabled unless A_MOD_DISABLED is set.
class MAXSTUB_API Modifier : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override;
    bool DeletedWhenUnreferenced() override { return true; }
    bool IsEnabled() const { return !TestAFlag(A_MOD_DISABLED); }
    void DisableMod() { SetAFlag(A_MOD_DISABLED); }
    void EnableMod() { ClearAFlag(A_MOD_DISABLED); }
    // Changes the mesh of the evaluated object at t; the base does nothing.
    virtual void ModifyObject(TimeValue t, TriObject& object, Interval& valid);
};

// The host's XForm modifier: reference 0 is its gizmo transform controller,
// reference 1 its centre transform controller (either may be missing). It
// moves the vertices by gizmo x centre.
class MAXSTUB_API XFormModifier : public Modifier {
public:
    XFormModifier();
    ~XFormModifier() override;
    Class_ID ClassID() override;
    int NumRefs() override { return 2; }
    RefTargetHandle GetReference(int i) override;
    void ModifyObject(TimeValue t, TriObject& object, Interval& valid) override;

    Control* gizmo() { return gizmo_; }
    Control* centre() { return centre_; }

protected:
    void SetReference(int i, RefTargetHandle target) override;

private:
    Control* gizmo_;
    Control* centre_;
};

// A derived object: a base object and a list of modifiers. Modifier 0 is the
// first of the list (the top of the stack, applied last). Evaluation applies
// the enabled modifiers from the last to the first to a mesh copy of the base.
class MAXSTUB_API IDerivedObject : public Object {
public:
    IDerivedObject();
    ~IDerivedObject() override;
    Class_ID ClassID() override;
    SClass_ID SuperClassID() override;
    ObjectState Eval(TimeValue t) override;
    Interval ObjectValidity(TimeValue t) override;
    int CanConvertToType(Class_ID id) override;
    Object* ConvertToType(TimeValue t, Class_ID id) override;

    int NumRefs() override;
    RefTargetHandle GetReference(int i) override;

    Object* GetObjRef() { return base_; }
    // The base is a reference; false when memory runs out.
    bool SetObjRef(Object* base);
    int NumModifiers() const;
    Modifier* GetModifier(int index) const;
    // Adds at the end of the list (below the modifiers already there).
    bool AddModifier(Modifier* modifier);

protected:
    void SetReference(int i, RefTargetHandle target) override;

private:
    struct Impl;
    Impl* impl_;
    Object* base_;
};

MAXSTUB_API IDerivedObject* CreateDerivedObject(Object* base = nullptr);
