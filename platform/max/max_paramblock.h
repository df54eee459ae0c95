// Host SDK subset: nodes, objects with parameter blocks, parameter-block
// descriptors and blocks of named, typed parameters whose values may change
// over time.
#pragma once

#include "platform/max/max_ref.h"

#include <initializer_list>

typedef int IOResult;

class INode;
typedef short ParamID;

enum ParamType2 {
    TYPE_FLOAT = 0,
    TYPE_INT = 1,
    TYPE_BOOL = 2,
    TYPE_RGBA = 3,    // colour
    TYPE_POINT3 = 4,
    TYPE_STRING = 5,
    TYPE_INODE = 6,
    TYPE_TAB = 0x100,  // a table of the base type
    TYPE_FLOAT_TAB = TYPE_FLOAT | TYPE_TAB,
    TYPE_INT_TAB = TYPE_INT | TYPE_TAB,
    TYPE_BOOL_TAB = TYPE_BOOL | TYPE_TAB,
    TYPE_RGBA_TAB = TYPE_RGBA | TYPE_TAB,
    TYPE_POINT3_TAB = TYPE_POINT3 | TYPE_TAB,
    TYPE_STRING_TAB = TYPE_STRING | TYPE_TAB,
    TYPE_INODE_TAB = TYPE_INODE | TYPE_TAB,
};

inline bool isTabType(int type) { return (type & TYPE_TAB) != 0; }
inline ParamType2 baseType(int type) { return ParamType2(type & ~TYPE_TAB); }

// A value as parameter maps and validators pass it.
union PB2Value {
    int i;
    float f;
    ReferenceTarget* r;  // node and reference parameters
};

class PBValidator;
class ParamMap2UserDlgProc;
class ClassDesc2;
class ISave;
class ILoad;
class RemapDir;
typedef short BlockID;

// Parameter flags.
const int P_ANIMATABLE = 0x0001;
// Block descriptor flags: the owner's descriptor makes the block as a
// reference of the owner (MakeAutoParamBlocks); the block has a rollout made
// from its controls.
const int P_AUTO_CONSTRUCT = 0x0001;
const int P_AUTO_UI = 0x0002;

// The control a parameter map shows a parameter with.
enum ControlType2 {
    TYPE_NOCONTROL = 0,
    TYPE_SPINNER,           // an edit box and a spinner
    TYPE_RADIO,             // radio buttons; the value is the index
    TYPE_SINGLECHECKBOX,    // a check box
    TYPE_INT_COMBOBOX,      // a combo box; the value is the selection
    TYPE_PICKNODEBUTTON,    // a button that picks a node
};
enum EditSpinnerType { EDITTYPE_FLOAT = 0, EDITTYPE_INT = 1 };
// The spinner scale chosen from the value.
const float SPIN_AUTOSCALE = -1.0f;

struct ParamDef {
    ParamID id;
    ParamType2 type;
    const WCHAR* int_name;  // internal name
    int flags = 0;
    int local_name = 0;     // string resource id of the shown name; 0 for none
    PB2Value def = {0};     // default (int or float by type)
    bool hasRange = false;
    PB2Value range_low = {0}, range_high = {0};
    ControlType2 ctrl_type = TYPE_NOCONTROL;
    int ctrl_count = 0;     // control ids in ctrl_IDs
    int ctrl_IDs[4] = {0, 0, 0, 0};
    EditSpinnerType edit_type = EDITTYPE_FLOAT;
    float scale = 0;
    int item_count = 0;     // combo items: string resource ids
    int items[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    PBValidator* validator = nullptr;

    // v limited to the range (unchanged without one).
    float clamp(float v) const;
    int clamp(int v) const;
};

// The parameters of a block: ids, internal names, types, defaults, ranges
// and controls, by index. The builder calls after Param describe the
// parameter added last; a call that cannot be honoured (a taken id or name,
// a wrong kind of value, memory) marks the descriptor invalid.
class MAXSTUB_API ParamBlockDesc2 {
public:
    ParamBlockDesc2();
    ParamBlockDesc2(BlockID id, const WCHAR* internalName, int localName, int flags, int refNo = 0, int dialog = 0,
                    int title = 0, ParamMap2UserDlgProc* proc = nullptr);
    ~ParamBlockDesc2();
    ParamBlockDesc2(const ParamBlockDesc2&) = delete;
    ParamBlockDesc2& operator=(const ParamBlockDesc2&) = delete;

    // False when the id or the name is taken, or memory runs out.
    bool AddParam(ParamID id, const WCHAR* internalName, ParamType2 type);

    // The builder.
    ParamBlockDesc2& Param(ParamID id, const WCHAR* internalName, ParamType2 type, int flags = 0,
                           int localName = 0);
    ParamBlockDesc2& Default(int value);
    ParamBlockDesc2& Default(float value);
    ParamBlockDesc2& Range(int low, int high);
    ParamBlockDesc2& Range(float low, float high);
    ParamBlockDesc2& Spinner(EditSpinnerType type, int editId, int spinnerId, float scale = SPIN_AUTOSCALE);
    ParamBlockDesc2& Radio(std::initializer_list<int> buttonIds);
    ParamBlockDesc2& CheckBox(int buttonId);
    ParamBlockDesc2& ComboBox(int comboId, std::initializer_list<int> itemStrings);
    ParamBlockDesc2& PickNode(int buttonId);
    ParamBlockDesc2& Validator(PBValidator* validator);
    // Every builder call so far was honoured.
    bool Valid() const { return valid_; }

    BlockID ID() const { return id_; }
    const WCHAR* InternalName() const;
    int LocalName() const { return localName_; }
    int Flags() const { return flags_; }
    int RefNo() const { return refNo_; }
    int DialogId() const { return dialog_; }
    int TitleId() const { return title_; }
    ParamMap2UserDlgProc* UserDlgProc() const { return proc_; }
    // The class descriptor that registered this block descriptor.
    ClassDesc2* ClassDesc() const { return cd_; }
    void SetClassDesc(ClassDesc2* cd) { cd_ = cd; }

    int Count() const;
    // -1 when absent.
    int NameToIndex(const WCHAR* internalName) const;
    int IdToIndex(ParamID id) const;
    // -1 outside 0..Count() - 1.
    ParamID IndexToId(int index) const;
    // Null when absent.
    const ParamDef* GetParamDef(ParamID id) const;
    // The parameter shown by a control id, or null.
    const ParamDef* FindControl(int controlId) const;

    // Descriptors handed out by IParamBlock2::GetDesc and not yet released.
    int OutstandingRefs() const { return refs_; }

private:
    friend class IParamBlock2;
    ParamDef* last(ParamType2 base1, ParamType2 base2);
    struct Impl;
    Impl* impl_;
    int refs_;
    bool valid_ = true;
    BlockID id_ = 0;
    int localName_ = 0, flags_ = 0, refNo_ = 0, dialog_ = 0, title_ = 0;
    ParamMap2UserDlgProc* proc_ = nullptr;
    ClassDesc2* cd_ = nullptr;
};

// Values of the parameters of a descriptor. A value holds from the time it
// is set at on; before its first time it has its earliest value. A new block
// has the descriptor's defaults; values without one are 0, empty or null. A
// table starts empty (SetCount). A block is a reference target that is
// deleted when its last dependent drops it.
class MAXSTUB_API IParamBlock2 : public ReferenceTarget {
public:
    explicit IParamBlock2(ParamBlockDesc2* desc);  // not owned
    ~IParamBlock2() override;
    bool DeletedWhenUnreferenced() override { return true; }
    // Every value back to the descriptor's defaults (tables emptied).
    void ResetAll();
    // A new block of the same descriptor with a copy of every value; null
    // when memory runs out.
    IParamBlock2* Clone(RemapDir& remap);
    // The values, chunked; nodes by the scene's reference ids (patched when
    // the load ends).
    IOResult Save(ISave* isave);
    IOResult Load(ILoad* iload);
    IParamBlock2(const IParamBlock2&) = delete;
    IParamBlock2& operator=(const IParamBlock2&) = delete;

    int NumParams() const;
    // The descriptor, counted until ReleaseDesc.
    ParamBlockDesc2* GetDesc();
    void ReleaseDesc(ParamBlockDesc2* desc);
    // -1 when absent.
    int GetParameterType(ParamID id) const;

    // Entries of a table; -1 for an absent parameter or one that is no table.
    int Count(ParamID id) const;
    bool SetCount(ParamID id, int count);

    // False for an absent parameter, a value of another type, an index
    // outside the table (0 for a single value) or a memory shortage. Ints set
    // both int and bool parameters.
    bool SetValue(ParamID id, TimeValue t, int value, int tabIndex = 0);
    bool SetValue(ParamID id, TimeValue t, float value, int tabIndex = 0);
    bool SetValue(ParamID id, TimeValue t, const Point3& value, int tabIndex = 0);
    bool SetValue(ParamID id, TimeValue t, const Color& value, int tabIndex = 0);
    bool SetValue(ParamID id, TimeValue t, const WCHAR* value, int tabIndex = 0);
    bool SetValue(ParamID id, TimeValue t, INode* value, int tabIndex = 0);

    int GetInt(ParamID id, TimeValue t = 0, int tabIndex = 0) const;
    float GetFloat(ParamID id, TimeValue t = 0, int tabIndex = 0) const;
    Point3 GetPoint3(ParamID id, TimeValue t = 0, int tabIndex = 0) const;
    Color GetColor(ParamID id, TimeValue t = 0, int tabIndex = 0) const;
    // Valid until the parameter changes; "" when unset.
    const WCHAR* GetStr(ParamID id, TimeValue t = 0, int tabIndex = 0) const;
    INode* GetINode(ParamID id, TimeValue t = 0, int tabIndex = 0) const;

    // Takes every value of a block of the same descriptor (a clone's copy);
    // false, unchanged, for another descriptor or when memory runs out.
    bool CopyFrom(const IParamBlock2& other);

    // Table edits: count empty entries inserted at index at (0 .. Count), or
    // count entries removed from start. False for a bad parameter or range
    // or a memory shortage.
    bool Insert(ParamID id, int at, int count);
    bool Delete(ParamID id, int start, int count);

    // While theHold is holding, every change of a parameter (values, counts,
    // inserts, deletes) puts a restore record of that parameter.

private:
    friend class ParamRestore;
    void hold(ParamID id);
    bool loadSlot(ILoad* iload, int index);
    struct Impl;
    Impl* impl_;
    ParamBlockDesc2* desc_;
};

// Nodes (and with them objects, modifiers and controllers) come with the
// parameter blocks.
#include "platform/max/max_node.h"
