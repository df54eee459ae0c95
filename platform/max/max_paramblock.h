// Host SDK subset: nodes, objects with parameter blocks, parameter-block
// descriptors and blocks of named, typed parameters whose values may change
// over time.
#pragma once

#include "platform/max/max_ref.h"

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

struct ParamDef {
    ParamID id;
    ParamType2 type;
    const WCHAR* int_name;  // internal name
};

// The parameters of a block: ids, internal names and types, by index.
class MAXSTUB_API ParamBlockDesc2 {
public:
    ParamBlockDesc2();
    ~ParamBlockDesc2();
    ParamBlockDesc2(const ParamBlockDesc2&) = delete;
    ParamBlockDesc2& operator=(const ParamBlockDesc2&) = delete;

    // False when the id or the name is taken, or memory runs out.
    bool AddParam(ParamID id, const WCHAR* internalName, ParamType2 type);
    int Count() const;
    // -1 when absent.
    int NameToIndex(const WCHAR* internalName) const;
    int IdToIndex(ParamID id) const;
    // -1 outside 0..Count() - 1.
    ParamID IndexToId(int index) const;
    // Null when absent.
    const ParamDef* GetParamDef(ParamID id) const;

    // Descriptors handed out by IParamBlock2::GetDesc and not yet released.
    int OutstandingRefs() const { return refs_; }

private:
    friend class IParamBlock2;
    struct Impl;
    Impl* impl_;
    int refs_;
};

// Values of the parameters of a descriptor. A value holds from the time it
// is set at on; before its first time it has its earliest value. Values that
// were never set are 0, empty or null. A table starts empty (SetCount).
class MAXSTUB_API IParamBlock2 {
public:
    explicit IParamBlock2(ParamBlockDesc2* desc);  // not owned
    ~IParamBlock2();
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
    struct Impl;
    Impl* impl_;
    ParamBlockDesc2* desc_;
};

// Nodes (and with them objects, modifiers and controllers) come with the
// parameter blocks.
#include "platform/max/max_node.h"
