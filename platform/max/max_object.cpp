// Objects, controllers, modifiers, derived objects and texture maps of the
// host SDK stand-in.
#include "max_internal.h"
#include "platform/max/max_texmap.h"

#include <algorithm>

using namespace maxstub;

// Evaluates scene objects down to a triangle mesh and supplies the keyed matrices and texture map
// lists that go with them. A plain object evaluates to itself; a derived object evaluates its
// base, copies the mesh into a result object it owns and lets the enabled modifiers change that
// copy. Validity travels along as an interval that keyed controllers narrow, so a caller learns
// how long a result holds. The base, the modifiers and their controllers are references, so their
// pointers are set in SetReference, which ReplaceReference relies on.
Interval ObjectState::Validity(TimeValue t) const { return obj ? obj->ObjectValidity(t) : NEVER; }

// Object

SClass_ID Object::SuperClassID() { return GEOMOBJECT_CLASS_ID; }
ObjectState Object::Eval(TimeValue) { return ObjectState(this); }
Interval Object::ObjectValidity(TimeValue) { return validity_; }
int Object::CanConvertToType(Class_ID id) { return id == ClassID() ? 1 : 0; }
Object* Object::ConvertToType(TimeValue, Class_ID id) { return id == ClassID() ? this : nullptr; }

Class_ID TriObject::ClassID() { return triObjectClassID; }
int TriObject::CanConvertToType(Class_ID id) { return id == triObjectClassID ? 1 : 0; }
Object* TriObject::ConvertToType(TimeValue, Class_ID id) { return id == triObjectClassID ? this : nullptr; }

TriObject* CreateNewTriObject() { return new TriObject; }

// Control

namespace {
struct MatrixKey {
    TimeValue t;
    Matrix3 value;
};
}  // namespace

struct Control::Impl {
    // Sorted by time, with no two keys at the same time; SetValue keeps it so and GetValue relies
    // on it.
    Vec<MatrixKey> keys;
};

Control::Control() : impl_(create<Impl>()) {}
Control::~Control() {
    NotifyTargetDeleted();
    destroy(impl_);
}
Class_ID Control::ClassID() { return matrixControlClassID; }
SClass_ID Control::SuperClassID() { return CTRL_MATRIX3_CLASS_ID; }

// Steps from key to key without blending. With keys at 0 and 100, t = 50 gives the first matrix
// and cuts valid to end at 99, while t = 100 gives the second with a span that starts at 100 and
// has no end. Without keys the value is identity and valid stays as it was passed in.
void Control::GetValue(TimeValue t, Matrix3& value, Interval& valid) {
    value.IdentityMatrix();
    if (!impl_ || impl_->keys.empty()) return;
    const auto& keys = impl_->keys;
    size_t k = 0;
    while (k + 1 < keys.size() && keys[k + 1].t <= t) ++k;
    value = keys[k].value;
    TimeValue start = k == 0 ? TIME_NegInfinity : keys[k].t;
    TimeValue end = k + 1 < keys.size() ? keys[k + 1].t - 1 : TIME_PosInfinity;
    valid &= Interval(start, end);
}

bool Control::SetValue(TimeValue t, const Matrix3& value) {
    if (!impl_) return false;
    auto& keys = impl_->keys;
    // Finds the first key not earlier than t: either the key to overwrite or the place where an
    // insertion keeps the order.
    auto it = std::lower_bound(keys.begin(), keys.end(), t, [](const MatrixKey& k, TimeValue v) { return k.t < v; });
    try {
        if (it != keys.end() && it->t == t)
            it->value = value;
        else
            keys.insert(it, MatrixKey{t, value});
    } catch (const std::bad_alloc&) {
        return false;
    }
    NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
    return true;
}

// Modifiers

SClass_ID Modifier::SuperClassID() { return OSM_CLASS_ID; }
void Modifier::ModifyObject(TimeValue, TriObject&, Interval&) {}

XFormModifier::XFormModifier() : gizmo_(nullptr), centre_(nullptr) {}
XFormModifier::~XFormModifier() {
    NotifyTargetDeleted();
    // The references go here because GetReference and SetReference no longer resolve to this class
    // once the base destructor runs.
    DeleteAllRefs();
}
Class_ID XFormModifier::ClassID() { return xformModifierClassID; }

RefTargetHandle XFormModifier::GetReference(int i) {
    if (i == 0) return gizmo_;
    if (i == 1) return centre_;
    return nullptr;
}

void XFormModifier::SetReference(int i, RefTargetHandle target) {
    if (i == 0) gizmo_ = static_cast<Control*>(target);
    if (i == 1) centre_ = static_cast<Control*>(target);
}

void XFormModifier::ModifyObject(TimeValue t, TriObject& object, Interval& valid) {
    Matrix3 g, c;
    if (gizmo_) gizmo_->GetValue(t, g, valid);
    if (centre_) centre_->GetValue(t, c, valid);
    // Vertices are row vectors multiplied from the left, so the gizmo acts first and the centre
    // second.
    Matrix3 m = g * c;
    Mesh& mesh = object.GetMesh();
    for (int i = 0; i < mesh.numVerts; ++i) mesh.verts[i] = mesh.verts[i] * m;
}

// Derived objects

struct IDerivedObject::Impl {
    Vec<Modifier*> mods;
    TriObject* result = nullptr;  // the last evaluation, owned
};

IDerivedObject::IDerivedObject() : impl_(create<Impl>()), base_(nullptr) {}

IDerivedObject::~IDerivedObject() {
    NotifyTargetDeleted();
    DeleteAllRefs();
    if (impl_ && impl_->result) impl_->result->DeleteThis();
    destroy(impl_);
}

Class_ID IDerivedObject::ClassID() { return derivObjClassID; }
SClass_ID IDerivedObject::SuperClassID() { return GEN_DERIVOB_CLASS_ID; }

// Reference 0 is the base and modifier i is reference i + 1, so this count grows with the list.
int IDerivedObject::NumRefs() { return 1 + NumModifiers(); }

RefTargetHandle IDerivedObject::GetReference(int i) {
    if (i == 0) return base_;
    return GetModifier(i - 1);
}

void IDerivedObject::SetReference(int i, RefTargetHandle target) {
    if (i == 0) {
        base_ = static_cast<Object*>(target);
    } else if (impl_ && i - 1 < int(impl_->mods.size())) {
        impl_->mods[size_t(i - 1)] = static_cast<Modifier*>(target);
    }
}

bool IDerivedObject::SetObjRef(Object* base) { return ReplaceReference(0, base); }

int IDerivedObject::NumModifiers() const { return impl_ ? int(impl_->mods.size()) : 0; }

Modifier* IDerivedObject::GetModifier(int index) const {
    return index >= 0 && index < NumModifiers() ? impl_->mods[size_t(index)] : nullptr;
}

bool IDerivedObject::AddModifier(Modifier* modifier) {
    if (!impl_ || !modifier) return false;
    try {
        // The empty slot comes first, since SetReference writes only into slots that exist. With
        // two modifiers present the new one gets slot 2, NumModifiers() becomes 3, and reference 3
        // maps back to slot 2.
        impl_->mods.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!ReplaceReference(NumModifiers(), modifier)) {
        impl_->mods.pop_back();
        return false;
    }
    NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
    return true;
}

// Works without building a mesh: GetValue is called only to narrow valid, and the matrix it yields
// is dropped.
Interval IDerivedObject::ObjectValidity(TimeValue t) {
    Interval valid = base_ ? base_->ObjectValidity(t) : NEVER;
    for (int i = 0; i < NumModifiers(); ++i) {
        Modifier* m = GetModifier(i);
        XFormModifier* x = m && m->ClassID() == xformModifierClassID ? static_cast<XFormModifier*>(m) : nullptr;
        if (!x || !x->IsEnabled()) continue;
        Matrix3 scratch;
        if (x->gizmo()) x->gizmo()->GetValue(t, scratch, valid);
        if (x->centre()) x->centre()->GetValue(t, scratch, valid);
    }
    return valid;
}

// With no modifiers, or a base that cannot become a mesh, the state of the base passes through
// unchanged. Otherwise the one result object is reused, so the next evaluation overwrites the mesh
// an earlier one returned.
ObjectState IDerivedObject::Eval(TimeValue t) {
    if (!impl_ || !base_) return ObjectState();
    ObjectState base = base_->Eval(t);
    if (!base.obj || NumModifiers() == 0) return base;
    Object* mesh = base.obj->ConvertToType(t, triObjectClassID);
    if (!mesh) return base;
    TriObject* result = impl_->result;
    if (!result) result = impl_->result = new TriObject;
    bool copied = result && result->GetMesh().DeepCopy(&static_cast<TriObject*>(mesh)->GetMesh(), MESH_COPY_CHANNELS);
    // A mesh other than the evaluated object itself is a temporary of the conversion, and its data
    // has been copied by now.
    if (mesh != base.obj) mesh->DeleteThis();
    if (!copied) return ObjectState();
    Interval valid = base.obj->ObjectValidity(t);
    // Three modifiers run as 2, 1, 0, each on the mesh the one before left, and each may narrow
    // valid further.
    for (int i = NumModifiers() - 1; i >= 0; --i) {
        Modifier* m = GetModifier(i);
        if (m && m->IsEnabled()) m->ModifyObject(t, *result, valid);
    }
    result->SetValidity(valid);
    return ObjectState(result);
}

int IDerivedObject::CanConvertToType(Class_ID id) {
    return id == ClassID() || (base_ && base_->CanConvertToType(id)) ? 1 : 0;
}

Object* IDerivedObject::ConvertToType(TimeValue t, Class_ID id) {
    if (id == ClassID()) return this;
    ObjectState os = Eval(t);
    return os.obj ? os.obj->ConvertToType(t, id) : nullptr;
}

IDerivedObject* CreateDerivedObject(Object* base) {
    IDerivedObject* d = new IDerivedObject;
    if (d && base && !d->SetObjRef(base)) {
        delete d;
        return nullptr;
    }
    return d;
}

// Texmap

struct Texmap::Impl {
    Vec<Texmap*> subs;
};

Texmap::Texmap() : impl_(create<Impl>()), loads_(0), updates_(0), lastTime_(TIME_NegInfinity) {}
Texmap::~Texmap() {
    NotifyTargetDeleted();
    destroy(impl_);
}
SClass_ID Texmap::SuperClassID() { return TEXMAP_CLASS_ID; }
int Texmap::NumSubTexmaps() { return impl_ ? int(impl_->subs.size()) : 0; }
Texmap* Texmap::GetSubTexmap(int i) { return i >= 0 && i < NumSubTexmaps() ? impl_->subs[size_t(i)] : nullptr; }

bool Texmap::SetSubTexmap(int i, Texmap* map) {
    if (!impl_ || i < 0) return false;
    try {
        // Setting index 3 on an empty list makes four entries, with 0 to 2 null, so users of the
        // list must expect null maps.
        if (size_t(i) >= impl_->subs.size()) impl_->subs.resize(size_t(i) + 1, nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    impl_->subs[size_t(i)] = map;
    return true;
}

int Texmap::LoadMapFiles(TimeValue) {
    ++loads_;
    return 1;
}

void Texmap::Update(TimeValue t, Interval& valid) {
    ++updates_;
    lastTime_ = t;
    valid &= validity_;
}
