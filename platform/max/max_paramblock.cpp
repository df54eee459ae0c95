// Parameter-block descriptors and blocks of the host SDK stand-in.
#include "max_internal.h"
#include "platform/max/max_hold.h"

#include <algorithm>

using namespace maxstub;

namespace {

struct Def {
    ParamDef def;
    WString name;
};

bool sameName(const WString& a, const WCHAR* b) { return b && a == b; }

}  // namespace

struct ParamBlockDesc2::Impl {
    Vec<Def> defs;
};

ParamBlockDesc2::ParamBlockDesc2() : impl_(create<Impl>()), refs_(0) {}

ParamBlockDesc2::~ParamBlockDesc2() { destroy(impl_); }

bool ParamBlockDesc2::AddParam(ParamID id, const WCHAR* internalName, ParamType2 type) {
    if (!impl_ || !internalName || IdToIndex(id) >= 0 || NameToIndex(internalName) >= 0) return false;
    try {
        impl_->defs.push_back(Def{ParamDef{id, type, nullptr}, copyName(internalName)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Names move with the table: point every definition at its own again.
    for (Def& d : impl_->defs) d.def.int_name = d.name.c_str();
    return true;
}

int ParamBlockDesc2::Count() const { return impl_ ? int(impl_->defs.size()) : 0; }

int ParamBlockDesc2::NameToIndex(const WCHAR* internalName) const {
    for (int i = 0; i < Count(); ++i)
        if (sameName(impl_->defs[size_t(i)].name, internalName)) return i;
    return -1;
}

int ParamBlockDesc2::IdToIndex(ParamID id) const {
    for (int i = 0; i < Count(); ++i)
        if (impl_->defs[size_t(i)].def.id == id) return i;
    return -1;
}

ParamID ParamBlockDesc2::IndexToId(int index) const {
    return index >= 0 && index < Count() ? impl_->defs[size_t(index)].def.id : ParamID(-1);
}

const ParamDef* ParamBlockDesc2::GetParamDef(ParamID id) const {
    int i = IdToIndex(id);
    return i < 0 ? nullptr : &impl_->defs[size_t(i)].def;
}

namespace {

struct Value {
    int i = 0;
    float f = 0;
    float v[3] = {0, 0, 0};
    INode* node = nullptr;
    WString s;
};

struct Key {
    TimeValue t;
    Value value;
};

// The keys of one value, by time.
struct Track {
    Vec<Key> keys;

    const Value* at(TimeValue t) const {
        if (keys.empty()) return nullptr;
        const Key* found = &keys.front();
        for (const Key& k : keys)
            if (k.t <= t) found = &k;
        return &found->value;
    }

    void set(TimeValue t, Value value) {
        auto it = std::lower_bound(keys.begin(), keys.end(), t, [](const Key& k, TimeValue v) { return k.t < v; });
        if (it != keys.end() && it->t == t)
            it->value = std::move(value);
        else
            keys.insert(it, Key{t, std::move(value)});
    }
};

struct Slot {
    Vec<Track> tracks;  // one for a single value, one per entry of a table
};

}  // namespace

class ParamRestore;

struct IParamBlock2::Impl {
    Vec<Slot> slots;  // by descriptor index
    Vec<ParamRestore*> records;  // restore records of this block still held
};

// The state of one parameter before a change; undo puts it back and keeps
// the changed state for redo. A record outlives its block harmlessly.
class ParamRestore : public RestoreObj {
public:
    ParamRestore(IParamBlock2* block, size_t index, Slot before)
        : block_(block), index_(index), before_(std::move(before)) {}
    ~ParamRestore() override {
        if (!block_) return;
        auto& list = block_->impl_->records;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    void Restore(int) override {
        if (!block_) return;
        Slot& slot = block_->impl_->slots[index_];
        after_ = slot;
        slot = before_;
    }
    void Redo() override {
        if (block_) block_->impl_->slots[index_] = after_;
    }
    int Size() override { return int(sizeof *this); }
    const WCHAR* Description() override { return u"Parameter"; }
    void detach() { block_ = nullptr; }
    // Made with create (the C heap), deleted by the holder.
    static void operator delete(void* p) { std::free(p); }

private:
    IParamBlock2* block_;
    size_t index_;
    Slot before_, after_;
};

IParamBlock2::IParamBlock2(ParamBlockDesc2* desc) : impl_(create<Impl>()), desc_(desc) {}

IParamBlock2::~IParamBlock2() {
    if (impl_)
        for (ParamRestore* r : impl_->records) r->detach();
    destroy(impl_);
}

void IParamBlock2::hold(ParamID id) {
    if (!theHold.Holding() || !impl_ || !desc_) return;
    const int index = desc_->IdToIndex(id);
    if (index < 0) return;
    try {
        if (size_t(index) >= impl_->slots.size()) impl_->slots.resize(size_t(index) + 1);
        impl_->records.reserve(impl_->records.size() + 1);
        ParamRestore* record = create<ParamRestore>(this, size_t(index), impl_->slots[size_t(index)]);
        if (!record) return;
        impl_->records.push_back(record);
        theHold.Put(record);
    } catch (const std::bad_alloc&) {
    }
}

int IParamBlock2::NumParams() const { return desc_ ? desc_->Count() : 0; }

ParamBlockDesc2* IParamBlock2::GetDesc() {
    if (desc_) ++desc_->refs_;
    return desc_;
}

void IParamBlock2::ReleaseDesc(ParamBlockDesc2* desc) {
    if (desc && desc == desc_ && desc_->refs_ > 0) --desc_->refs_;
}

int IParamBlock2::GetParameterType(ParamID id) const {
    const ParamDef* def = desc_ ? desc_->GetParamDef(id) : nullptr;
    return def ? int(def->type) : -1;
}

namespace {

// The slot of a parameter, made on first use; null when absent.
Slot* slotOf(Vec<Slot>& slots, const ParamBlockDesc2* desc, ParamID id, bool make) {
    int index = desc ? desc->IdToIndex(id) : -1;
    if (index < 0) return nullptr;
    if (size_t(index) >= slots.size()) {
        if (!make) return nullptr;
        slots.resize(size_t(index) + 1);
    }
    Slot& slot = slots[size_t(index)];
    if (slot.tracks.empty() && !isTabType(desc->GetParamDef(id)->type)) {
        if (!make) return nullptr;
        slot.tracks.resize(1);
    }
    return &slot;
}

}  // namespace

int IParamBlock2::Count(ParamID id) const {
    const ParamDef* def = desc_ ? desc_->GetParamDef(id) : nullptr;
    if (!def || !isTabType(def->type) || !impl_) return -1;
    Slot* slot = slotOf(impl_->slots, desc_, id, false);
    return slot ? int(slot->tracks.size()) : 0;
}

bool IParamBlock2::SetCount(ParamID id, int count) {
    const ParamDef* def = desc_ ? desc_->GetParamDef(id) : nullptr;
    if (!def || !isTabType(def->type) || !impl_ || count < 0) return false;
    hold(id);
    try {
        Slot* slot = slotOf(impl_->slots, desc_, id, true);
        slot->tracks.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool IParamBlock2::Insert(ParamID id, int at, int count) {
    const ParamDef* def = desc_ ? desc_->GetParamDef(id) : nullptr;
    if (!def || !isTabType(def->type) || !impl_ || count < 0 || at < 0 || at > Count(id)) return false;
    hold(id);
    try {
        Slot* slot = slotOf(impl_->slots, desc_, id, true);
        slot->tracks.insert(slot->tracks.begin() + at, size_t(count), Track());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool IParamBlock2::Delete(ParamID id, int start, int count) {
    const ParamDef* def = desc_ ? desc_->GetParamDef(id) : nullptr;
    const int n = Count(id);
    if (!def || !isTabType(def->type) || !impl_ || count < 0 || start < 0 || start > n || count > n - start)
        return false;
    hold(id);
    Slot* slot = slotOf(impl_->slots, desc_, id, true);
    if (slot) slot->tracks.erase(slot->tracks.begin() + start, slot->tracks.begin() + start + count);
    return true;
}

bool IParamBlock2::CopyFrom(const IParamBlock2& other) {
    if (&other == this) return true;
    if (!impl_ || !other.impl_ || desc_ != other.desc_) return false;
    try {
        Vec<Slot> copy = other.impl_->slots;
        impl_->slots.swap(copy);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Writes a value into a parameter of one of the given base types.
namespace {

bool storeValue(Vec<Slot>& slots, ParamBlockDesc2* desc, ParamID id, TimeValue t, int tabIndex,
                       std::initializer_list<ParamType2> types, Value value) {
    const ParamDef* def = desc ? desc->GetParamDef(id) : nullptr;
    if (!def || std::find(types.begin(), types.end(), baseType(def->type)) == types.end()) return false;
    try {
        Slot* slot = slotOf(slots, desc, id, true);
        if (tabIndex < 0 || size_t(tabIndex) >= slot->tracks.size()) return false;
        slot->tracks[size_t(tabIndex)].set(t, std::move(value));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The value of a parameter of one of the given base types, or null.
const Value* readValue(Vec<Slot>* slots, const ParamBlockDesc2* desc, ParamID id, TimeValue t,
                              int tabIndex, std::initializer_list<ParamType2> types) {
    const ParamDef* def = desc ? desc->GetParamDef(id) : nullptr;
    if (!slots || !def || std::find(types.begin(), types.end(), baseType(def->type)) == types.end()) return nullptr;
    Slot* slot = slotOf(*slots, desc, id, false);
    if (!slot || tabIndex < 0 || size_t(tabIndex) >= slot->tracks.size()) return nullptr;
    return slot->tracks[size_t(tabIndex)].at(t);
}

}  // namespace

bool IParamBlock2::SetValue(ParamID id, TimeValue t, int value, int tabIndex) {
    Value v;
    v.i = value;
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_INT, TYPE_BOOL}, std::move(v));
}

bool IParamBlock2::SetValue(ParamID id, TimeValue t, float value, int tabIndex) {
    Value v;
    v.f = value;
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_FLOAT}, std::move(v));
}

bool IParamBlock2::SetValue(ParamID id, TimeValue t, const Point3& value, int tabIndex) {
    Value v;
    v.v[0] = value.x;
    v.v[1] = value.y;
    v.v[2] = value.z;
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_POINT3}, std::move(v));
}

bool IParamBlock2::SetValue(ParamID id, TimeValue t, const Color& value, int tabIndex) {
    Value v;
    v.v[0] = value.r;
    v.v[1] = value.g;
    v.v[2] = value.b;
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_RGBA}, std::move(v));
}

bool IParamBlock2::SetValue(ParamID id, TimeValue t, const WCHAR* value, int tabIndex) {
    Value v;
    try {
        v.s = copyName(value);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_STRING}, std::move(v));
}

bool IParamBlock2::SetValue(ParamID id, TimeValue t, INode* value, int tabIndex) {
    Value v;
    v.node = value;
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_INODE}, std::move(v));
}

int IParamBlock2::GetInt(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_INT, TYPE_BOOL});
    return v ? v->i : 0;
}

float IParamBlock2::GetFloat(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_FLOAT});
    return v ? v->f : 0.0f;
}

Point3 IParamBlock2::GetPoint3(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_POINT3});
    return v ? Point3(v->v[0], v->v[1], v->v[2]) : Point3();
}

Color IParamBlock2::GetColor(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_RGBA});
    return v ? Color(v->v[0], v->v[1], v->v[2]) : Color();
}

const WCHAR* IParamBlock2::GetStr(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_STRING});
    return v ? v->s.c_str() : u"";
}

INode* IParamBlock2::GetINode(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_INODE});
    return v ? v->node : nullptr;
}
