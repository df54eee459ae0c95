// Parameter-block descriptors and blocks of the host SDK stand-in.
#include "max_internal.h"
#include "platform/max/max_hold.h"
#include "platform/max/max_io.h"

#include <algorithm>

using namespace maxstub;

namespace {

// Describes the parameters of a block and stores their values over time. The descriptor is built
// by a chain of calls, where Param adds a definition and the calls after it refine that last one;
// a mistake clears a valid flag instead of stopping the chain. A block keeps one slot per
// descriptor index, a slot holds one track or a table of them, and a track holds keys sorted by
// time. Setters first hand the old slot to the undo system, then store; getters look up the key in
// force. Save and Load carry the slots through chunks.
struct Def {
    ParamDef def;
    // Owns the text that def.int_name points to, so the pointer has to be renewed whenever this
    // string moves.
    WString name;
};

// Compares exactly, case included; a null name matches nothing.
bool sameName(const WString& a, const WCHAR* b) { return b && a == b; }

}  // namespace

struct ParamBlockDesc2::Impl {
    // The position in this table is the descriptor index, which blocks also use to find their
    // slots. Definitions are only appended, so an index stays the same once given.
    Vec<Def> defs;
    WString name;
};

ParamBlockDesc2::ParamBlockDesc2() : impl_(create<Impl>()), refs_(0), valid_(impl_ != nullptr) {}

ParamBlockDesc2::ParamBlockDesc2(BlockID id, const WCHAR* internalName, int localName, int flags, int refNo,
                                 int dialog, int title, ParamMap2UserDlgProc* proc)
    : ParamBlockDesc2() {
    id_ = id;
    localName_ = localName;
    flags_ = flags;
    refNo_ = refNo;
    dialog_ = dialog;
    title_ = title;
    proc_ = proc;
    // Without memory for the table the delegated constructor has already marked the descriptor
    // invalid.
    if (!impl_) return;
    try {
        impl_->name = copyName(internalName);
    } catch (const std::bad_alloc&) {
        valid_ = false;
    }
}

ParamBlockDesc2::~ParamBlockDesc2() { destroy(impl_); }

const WCHAR* ParamBlockDesc2::InternalName() const { return impl_ ? impl_->name.c_str() : u""; }

// Both the id and the name must be new to the descriptor, because each serves as a lookup key. A
// refused or failed call adds no definition.
bool ParamBlockDesc2::AddParam(ParamID id, const WCHAR* internalName, ParamType2 type) {
    if (!impl_ || !internalName || IdToIndex(id) >= 0 || NameToIndex(internalName) >= 0) return false;
    try {
        Def d;
        d.def.id = id;
        d.def.type = type;
        d.name = copyName(internalName);
        impl_->defs.push_back(std::move(d));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Names move with the table: point every definition at its own again.
    for (Def& d : impl_->defs) d.def.int_name = d.name.c_str();
    return true;
}

// A failure shows only in valid_, which no later call of the chain sets back to true, so one check
// at the end covers the whole chain.
ParamBlockDesc2& ParamBlockDesc2::Param(ParamID id, const WCHAR* internalName, ParamType2 type, int flags,
                                        int localName) {
    if (!AddParam(id, internalName, type)) {
        valid_ = false;
        return *this;
    }
    // AddParam appends, so the last definition is the one just added.
    ParamDef& d = impl_->defs.back().def;
    d.flags = flags;
    d.local_name = localName;
    return *this;
}

// The parameter added last when its base type is one of the two; else the
// descriptor becomes invalid.
ParamDef* ParamBlockDesc2::last(ParamType2 base1, ParamType2 base2) {
    if (!impl_ || impl_->defs.empty()) {
        valid_ = false;
        return nullptr;
    }
    ParamDef& d = impl_->defs.back().def;
    // Judging by base type lets a table parameter take the same calls as a single value of that
    // type.
    const ParamType2 b = baseType(d.type);
    if (b != base1 && b != base2) {
        valid_ = false;
        return nullptr;
    }
    return &d;
}

// The literal picks the overload: Default(1) on a TYPE_FLOAT parameter lands here and makes the
// descriptor invalid, while Default(1.0f) is accepted.
ParamBlockDesc2& ParamBlockDesc2::Default(int value) {
    if (ParamDef* d = last(TYPE_INT, TYPE_BOOL)) d->def.i = value;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::Default(float value) {
    if (ParamDef* d = last(TYPE_FLOAT, TYPE_FLOAT)) d->def.f = value;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::Range(int low, int high) {
    ParamDef* d = low <= high ? last(TYPE_INT, TYPE_INT) : nullptr;
    if (!d) {
        valid_ = false;
        return *this;
    }
    d->hasRange = true;
    d->range_low.i = low;
    d->range_high.i = high;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::Range(float low, float high) {
    // A bound that is not a number fails this comparison too, so such a range is refused.
    ParamDef* d = low <= high ? last(TYPE_FLOAT, TYPE_FLOAT) : nullptr;
    if (!d) {
        valid_ = false;
        return *this;
    }
    d->hasRange = true;
    d->range_low.f = low;
    d->range_high.f = high;
    return *this;
}

namespace {

bool setControl(ParamDef* d, ControlType2 type, std::initializer_list<int> ids) {
    // A parameter takes one control only, with one to four ids. A null d comes from a failed
    // last() and is refused here, which lets callers pass that result straight in.
    if (!d || d->ctrl_type != TYPE_NOCONTROL || ids.size() == 0 || ids.size() > 4) return false;
    d->ctrl_type = type;
    d->ctrl_count = 0;
    for (int id : ids) d->ctrl_IDs[d->ctrl_count++] = id;
    return true;
}

}  // namespace

ParamBlockDesc2& ParamBlockDesc2::Spinner(EditSpinnerType type, int editId, int spinnerId, float scale) {
    ParamDef* d = last(TYPE_FLOAT, TYPE_INT);
    // The edit type must agree with the parameter: EDITTYPE_INT goes with a TYPE_INT base and with
    // nothing else. A mismatch turns d into null, so setControl refuses it.
    if (d && (type == EDITTYPE_INT) != (baseType(d->type) == TYPE_INT)) d = nullptr;
    if (!setControl(d, TYPE_SPINNER, {editId, spinnerId})) {
        valid_ = false;
        return *this;
    }
    // setControl has succeeded, so d cannot be null from here on.
    d->edit_type = type;
    d->scale = scale;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::Radio(std::initializer_list<int> buttonIds) {
    if (!setControl(last(TYPE_INT, TYPE_INT), TYPE_RADIO, buttonIds)) valid_ = false;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::CheckBox(int buttonId) {
    if (!setControl(last(TYPE_BOOL, TYPE_INT), TYPE_SINGLECHECKBOX, {buttonId})) valid_ = false;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::ComboBox(int comboId, std::initializer_list<int> itemStrings) {
    // The item limit is tested before setControl changes anything. As setControl accepts a
    // parameter only once, a second call cannot add more items.
    ParamDef* d = itemStrings.size() <= 8 ? last(TYPE_INT, TYPE_INT) : nullptr;
    if (!setControl(d, TYPE_INT_COMBOBOX, {comboId})) {
        valid_ = false;
        return *this;
    }
    for (int item : itemStrings) d->items[d->item_count++] = item;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::PickNode(int buttonId) {
    if (!setControl(last(TYPE_INODE, TYPE_INODE), TYPE_PICKNODEBUTTON, {buttonId})) valid_ = false;
    return *this;
}

ParamBlockDesc2& ParamBlockDesc2::Validator(PBValidator* validator) {
    if (ParamDef* d = last(TYPE_INODE, TYPE_INODE)) d->validator = validator;
    return *this;
}

// Searches in descriptor order and gives the first match. The pointer leads into the definition
// table, so adding a parameter can make it stale; the same goes for GetParamDef.
const ParamDef* ParamBlockDesc2::FindControl(int controlId) const {
    for (int i = 0; i < Count(); ++i) {
        const ParamDef& d = impl_->defs[size_t(i)].def;
        for (int k = 0; k < d.ctrl_count; ++k)
            if (d.ctrl_IDs[k] == controlId) return &d;
    }
    return nullptr;
}

// SetValue does not call this, so a stored value may lie outside the range. With a range of 0 to
// 1, 1.5 becomes 1 and -2 becomes 0; without a range the value comes back unchanged.
float ParamDef::clamp(float v) const {
    if (!hasRange) return v;
    if (!(v >= range_low.f)) return range_low.f;  // a value that is not a number takes the low end
    return v > range_high.f ? range_high.f : v;
}

int ParamDef::clamp(int v) const {
    if (!hasRange) return v;
    return v < range_low.i ? range_low.i : (v > range_high.i ? range_high.i : v);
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

// An index out of range gives ParamID(-1).
ParamID ParamBlockDesc2::IndexToId(int index) const {
    return index >= 0 && index < Count() ? impl_->defs[size_t(index)].def.id : ParamID(-1);
}

const ParamDef* ParamBlockDesc2::GetParamDef(ParamID id) const {
    int i = IdToIndex(id);
    return i < 0 ? nullptr : &impl_->defs[size_t(i)].def;
}

namespace {

// One type serves every parameter, and the base type decides which member counts. Points and
// colours share v, and the node is a plain pointer that is not owned.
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
    // Ascending by time with one key per time; set keeps this order.
    Vec<Key> keys;

    // Takes the last key not later than t, or the first key when t lies before them all. With keys
    // at 0 and 100, t = 99 gives the first, t = 100 the second and t = -5 the first again. The
    // pointer leads into the key table and may go stale with the next set.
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

// The records are listed but not owned. A record takes itself off the list when deleted, and the
// block detaches those left when it goes, so either side may go first.
struct IParamBlock2::Impl {
    Vec<Slot> slots;  // by descriptor index
    Vec<ParamRestore*> records;  // restore records of this block still held
};

// The state of one parameter before a change; undo puts it back and keeps
// the changed state for redo. A record outlives its block harmlessly.
class ParamRestore : public RestoreObj {
public:
    // Keeps an index rather than a pointer to the slot, because the slot table can be reallocated
    // while the record is held.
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
        // The changed state must be saved before it is overwritten, as Redo has no other source
        // for it.
        after_ = slot;
        slot = before_;
    }
    // Needs an earlier Restore, which fills after_.
    void Redo() override {
        if (block_) block_->impl_->slots[index_] = after_;
    }
    // Counts the record itself, not the tracks and keys that its slots hold on the heap.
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

IParamBlock2::IParamBlock2(ParamBlockDesc2* desc) : impl_(create<Impl>()), desc_(desc) {
    ResetAll();
}

IParamBlock2::~IParamBlock2() {
    // The records may outlive the block; detached, they do nothing on undo and no longer touch the
    // list that is destroyed next.
    if (impl_)
        for (ParamRestore* r : impl_->records) r->detach();
    destroy(impl_);
}

// Records the slot as it stands, so it must run before the change. It does nothing unless a hold
// is open, and when memory runs out the change goes ahead without a record.
void IParamBlock2::hold(ParamID id) {
    if (!theHold.Holding() || !impl_ || !desc_) return;
    const int index = desc_->IdToIndex(id);
    if (index < 0) return;
    try {
        if (size_t(index) >= impl_->slots.size()) impl_->slots.resize(size_t(index) + 1);
        // Room is made before the record exists, so the push_back below cannot throw and leave a
        // record that nobody deletes.
        impl_->records.reserve(impl_->records.size() + 1);
        ParamRestore* record = create<ParamRestore>(this, size_t(index), impl_->slots[size_t(index)]);
        if (!record) return;
        impl_->records.push_back(record);
        theHold.Put(record);
    } catch (const std::bad_alloc&) {
    }
}

int IParamBlock2::NumParams() const { return desc_ ? desc_->Count() : 0; }

// Each call adds to the descriptor's use count and is to be paired with ReleaseDesc.
ParamBlockDesc2* IParamBlock2::GetDesc() {
    if (desc_) ++desc_->refs_;
    return desc_;
}

void IParamBlock2::ReleaseDesc(ParamBlockDesc2* desc) {
    // Ignores a descriptor that is not this block's and never lets the count fall below zero.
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
        // A read passes make as false, so it never changes the slots and gets null instead.
        if (!make) return nullptr;
        slots.resize(size_t(index) + 1);
    }
    Slot& slot = slots[size_t(index)];
    // A single value needs exactly one track. A table may have none, so an empty table still
    // yields its slot.
    if (slot.tracks.empty() && !isTabType(desc->GetParamDef(id)->type)) {
        if (!make) return nullptr;
        slot.tracks.resize(1);
    }
    return &slot;
}

}  // namespace

// Tells apart a parameter that is no table or does not exist (-1) and a table without entries (0).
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
        // New entries have no keys and read as zero, an empty string or null until set. Shrinking
        // drops entries from the end.
        slot->tracks.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool IParamBlock2::Insert(ParamID id, int at, int count) {
    const ParamDef* def = desc_ ? desc_->GetParamDef(id) : nullptr;
    // Inserting at Count(id) appends; anything beyond that is refused.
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
    // Comparing count with n - start avoids the sum start + count, which could overflow. With five
    // entries and start 3, a count of 2 passes and 3 is refused.
    if (!def || !isTabType(def->type) || !impl_ || count < 0 || start < 0 || start > n || count > n - start)
        return false;
    hold(id);
    Slot* slot = slotOf(impl_->slots, desc_, id, true);
    if (slot) slot->tracks.erase(slot->tracks.begin() + start, slot->tracks.begin() + start + count);
    return true;
}

bool IParamBlock2::CopyFrom(const IParamBlock2& other) {
    if (&other == this) return true;
    // Slots are matched by index alone, so both blocks must share the same descriptor.
    if (!impl_ || !other.impl_ || desc_ != other.desc_) return false;
    try {
        // The copy is complete before the swap, so running out of memory leaves this block as it
        // was. Node pointers are copied as they are.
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
    // There is no conversion between types: an int offered to a float parameter is refused.
    if (!def || std::find(types.begin(), types.end(), baseType(def->type)) == types.end()) return false;
    try {
        Slot* slot = slotOf(slots, desc, id, true);
        // A table does not grow by writing past its end; SetCount or Insert has to make the entry
        // first. For a single value only index 0 passes.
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
    // Comes before the store because the record must copy the old slot.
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
    // A colour uses the same three floats as a point, but the TYPE_RGBA test keeps the two apart.
    v.v[0] = value.r;
    v.v[1] = value.g;
    v.v[2] = value.b;
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_RGBA}, std::move(v));
}

bool IParamBlock2::SetValue(ParamID id, TimeValue t, const WCHAR* value, int tabIndex) {
    Value v;
    // The text is copied before hold runs, so a lack of memory here ends the call with neither a
    // record nor a change.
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
    // Stores the bare pointer; this call makes no reference to the node.
    v.node = value;
    if (impl_) hold(id);
    return impl_ && storeValue(impl_->slots, desc_, id, t, tabIndex, {TYPE_INODE}, std::move(v));
}

// An unknown id, another type, an index out of range and an entry without keys all read as 0, so
// the result alone does not tell them from a stored 0.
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

// The text belongs to the block, so the pointer may go stale once the parameter is changed; copy
// it to keep it.
const WCHAR* IParamBlock2::GetStr(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_STRING});
    return v ? v->s.c_str() : u"";
}

INode* IParamBlock2::GetINode(ParamID id, TimeValue t, int tabIndex) const {
    const Value* v = readValue(impl_ ? &impl_->slots : nullptr, desc_, id, t, tabIndex, {TYPE_INODE});
    return v ? v->node : nullptr;
}

void IParamBlock2::ResetAll() {
    if (!impl_ || !desc_) return;
    try {
        Vec<Slot> fresh(size_t(desc_->Count()));
        for (int i = 0; i < desc_->Count(); ++i) {
            const ParamDef& d = *desc_->GetParamDef(desc_->IndexToId(i));
            // Tables start out empty, so a default given to a table parameter is not used here.
            if (isTabType(d.type)) continue;
            Value v;
            v.i = d.def.i;
            if (baseType(d.type) == TYPE_FLOAT) v.f = d.def.f;
            fresh[size_t(i)].tracks.resize(1);
            // A single key holds for all times, so the default applies everywhere. Setting a value
            // at time 0 replaces it, while setting one at 100 leaves the default in force up to
            // 99.
            fresh[size_t(i)].tracks[0].set(0, v);
        }
        // The old values go only once the new set is complete; if memory runs out, they stay.
        impl_->slots.swap(fresh);
    } catch (const std::bad_alloc&) {
    }
}

IParamBlock2* IParamBlock2::Clone(RemapDir& remap) {
    IParamBlock2* copy = new IParamBlock2(desc_);
    if (!copy) return nullptr;
    // A copy with missing values is deleted rather than returned. The clone shares the descriptor
    // with its source.
    if (!copy->impl_ || !copy->CopyFrom(*this)) {
        delete copy;
        return nullptr;
    }
    BaseClone(this, copy, remap);
    return copy;
}

// Chunks: one 0x10 per parameter that holds values: its id, its type, its
// entries and their keys. Keys: time, then by base type an int, a float,
// three floats, a reference id or a length and that many units.
namespace {

const unsigned short kParamChunk = 0x10;

// Writes the bytes of v as they lie in memory, so the type of the argument fixes the width in the
// file. Save and loadSlot must therefore use the same types in the same order.
template <class T>
bool put(ISave* s, const T& v) {
    ULONG n = 0;
    return s->Write(&v, sizeof v, &n) == IO_OK;
}

template <class T>
bool get(ILoad* l, T& v) {
    ULONG n = 0;
    return l->Read(&v, sizeof v, &n) == IO_OK;
}

}  // namespace

IOResult IParamBlock2::Save(ISave* isave) {
    if (!isave || !impl_ || !desc_) return IO_ERROR;
    for (size_t i = 0; i < impl_->slots.size() && int(i) < desc_->Count(); ++i) {
        const Slot& slot = impl_->slots[i];
        const ParamDef& d = *desc_->GetParamDef(desc_->IndexToId(int(i)));
        // A single value without a track has nothing to write, whereas an empty table is written
        // with zero entries.
        if (slot.tracks.empty() && !isTabType(d.type)) continue;
        isave->BeginChunk(kParamChunk);
        // Once one write fails, ok stays false and the remaining writes are skipped. A float with
        // one key takes 22 bytes: 2 for the id, then 4 each for type, entries, key count, time and
        // value.
        bool ok = put(isave, short(d.id)) && put(isave, int(d.type)) && put(isave, int(slot.tracks.size()));
        for (const Track& track : slot.tracks) {
            ok = ok && put(isave, int(track.keys.size()));
            for (const Key& k : track.keys) {
                ok = ok && put(isave, int(k.t));
                switch (baseType(d.type)) {
                    case TYPE_INT:
                    case TYPE_BOOL:
                        ok = ok && put(isave, k.value.i);
                        break;
                    case TYPE_FLOAT:
                        ok = ok && put(isave, k.value.f);
                        break;
                    case TYPE_POINT3:
                    case TYPE_RGBA:
                        ok = ok && put(isave, k.value.v);
                        break;
                    case TYPE_INODE:
                        // A pointer means nothing in a file, so the node goes out as a reference
                        // id that loading turns back into a pointer.
                        ok = ok && put(isave, ULONG(isave->GetRefID(k.value.node)));
                        break;
                    case TYPE_STRING: {
                        // The length counts units, not bytes, and no terminator is written.
                        const int n = int(k.value.s.size());
                        ULONG w = 0;
                        ok = ok && put(isave, n) &&
                             isave->Write(k.value.s.data(), ULONG(n) * ULONG(sizeof(WCHAR)), &w) == IO_OK;
                        break;
                    }
                    default:
                        break;
                }
            }
        }
        // Runs after a failed write too, so every BeginChunk has its match.
        isave->EndChunk();
        if (!ok) return IO_ERROR;
    }
    return IO_OK;
}

// Reads one parameter chunk into the slot of its id.
bool IParamBlock2::loadSlot(ILoad* iload, int) {
    short id = 0;
    int type = 0, entries = 0;
    if (!get(iload, id) || !get(iload, type) || !get(iload, entries) || entries < 0) return false;
    const ParamDef* d = desc_->GetParamDef(ParamID(id));
    const int index = desc_->IdToIndex(ParamID(id));
    // An unknown id, a type that differs from the descriptor or a single value without exactly one
    // entry fails the chunk, and with it the whole load.
    if (!d || int(d->type) != type || (!isTabType(type) && entries != 1)) return false;
    // The slot is built apart and moved in when complete, so a chunk that breaks off leaves no
    // half-read values.
    Slot slot;
    for (int e = 0; e < entries; ++e) {
        int keys = 0;
        if (!get(iload, keys) || keys < 0) return false;
        Track track;
        for (int k = 0; k < keys; ++k) {
            int t = 0;
            Value v;
            bool ok = get(iload, t);
            switch (baseType(type)) {
                case TYPE_INT:
                case TYPE_BOOL:
                    ok = ok && get(iload, v.i);
                    break;
                case TYPE_FLOAT:
                    ok = ok && get(iload, v.f);
                    break;
                case TYPE_POINT3:
                case TYPE_RGBA:
                    ok = ok && get(iload, v.v);
                    break;
                case TYPE_INODE: {
                    ULONG ref = 0;
                    ok = ok && get(iload, ref);
                    // The node slot is patched once the slot has its place.
                    v.i = int(ref);
                    break;
                }
                case TYPE_STRING: {
                    int n = 0;
                    ok = ok && get(iload, n) && n >= 0;
                    // Reading unit by unit lets the string grow only with data that was read; a
                    // length larger than the data ends at the first failed read.
                    for (int c = 0; ok && c < n; ++c) {
                        WCHAR unit = 0;
                        ok = get(iload, unit);
                        if (ok) v.s.push_back(unit);
                    }
                    break;
                }
                default:
                    ok = false;
                    break;
            }
            if (!ok) return false;
            // set sorts the keys whatever their order in the file; of two with the same time the
            // later one read wins.
            track.set(TimeValue(t), std::move(v));
        }
        slot.tracks.push_back(std::move(track));
    }
    impl_->slots[size_t(index)] = std::move(slot);
    // The loader is given the address of each node pointer, so this waits until the keys have
    // their final place. Resizing these tables before the patches are applied would leave those
    // addresses dangling.
    if (baseType(type) == TYPE_INODE)
        for (Track& track : impl_->slots[size_t(index)].tracks)
            for (Key& k : track.keys) {
                // Going through unsigned brings back the id without sign extension where ULONG is
                // wider than int.
                const ULONG ref = ULONG(unsigned(k.value.i));
                // The node reads as null until the patch is applied.
                k.value.node = nullptr;
                iload->RecordBackpatch(ref, reinterpret_cast<void**>(&k.value.node));
            }
    return true;
}

IOResult IParamBlock2::Load(ILoad* iload) {
    if (!iload || !impl_ || !desc_) return IO_ERROR;
    try {
        // Every slot in place first: the node patches point into them.
        Vec<Slot> fresh(size_t(desc_->Count()));
        // The previous values are dropped here, before any chunk is read, so a failed load does
        // not bring them back.
        impl_->slots.swap(fresh);
        IOResult res;
        while ((res = iload->OpenChunk()) == IO_OK) {
            // Chunks with another id are passed over and closed, and do not count as errors.
            const bool ok = iload->CurChunkID() != kParamChunk || loadSlot(iload, 0);
            iload->CloseChunk();
            if (!ok) return IO_ERROR;
        }
        // IO_END is the normal way out of the loop; any other result is handed to the caller.
        return res == IO_END ? IO_OK : res;
    } catch (const std::bad_alloc&) {
        return IO_ERROR;
    }
}
