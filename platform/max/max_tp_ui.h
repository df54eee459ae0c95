// Host SDK subset for the particle operators: class descriptors, the
// rotation from an axis and an angle, and rollouts of parameter maps with
// placeholders of the host's custom controls.
#pragma once

#include "platform/max/max_pbvalidator.h"
#include "platform/max/max_sdk.h"
#include "platform/win/win32_user.h"

#include <cmath>
#include <new>

// The rotation by angle radians around the unit axis, right-handed, as a
// host matrix (rows the images of the axes).
inline Matrix3 RotAngleAxisMatrix(const Point3& axis, float angle) {
    const float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
    const float x = axis.x, y = axis.y, z = axis.z;
    return Matrix3(Point3(t * x * x + c, t * x * y + s * z, t * x * z - s * y),
                   Point3(t * x * y - s * z, t * y * y + c, t * y * z + s * x),
                   Point3(t * x * z + s * y, t * y * z - s * x, t * z * z + c), Point3(0, 0, 0));
}

// A plug-in class with what the host's panels and scene files ask of it
// beyond ClassDesc, and the parameter-block descriptors of its objects.
class ClassDesc2 : public ClassDesc {
public:
    virtual int IsPublic() = 0;
    virtual int OkToCreate() { return 1; }
    virtual const WCHAR* Category() = 0;
    virtual DWORD InitialRollupPageState() { return 0x7fffffff; }
    virtual const WCHAR* InternalName() { return nullptr; }
    virtual HINSTANCE HInstance() { return nullptr; }

    // Registers a block descriptor of this class (not owned); false when
    // four are registered or its id is taken.
    bool AddParamBlockDesc(ParamBlockDesc2* desc) {
        if (!desc || descCount_ >= 4 || GetParamBlockDescByID(desc->ID())) return false;
        desc->SetClassDesc(this);
        descs_[descCount_++] = desc;
        return true;
    }
    int NumParamBlockDescs() const { return descCount_; }
    ParamBlockDesc2* GetParamBlockDesc(int i) const { return i >= 0 && i < descCount_ ? descs_[i] : nullptr; }
    ParamBlockDesc2* GetParamBlockDescByID(BlockID id) const {
        for (int i = 0; i < descCount_; ++i)
            if (descs_[i]->ID() == id) return descs_[i];
        return nullptr;
    }
    // Gives owner a new block with the defaults for every auto-construct
    // descriptor, as its reference RefNo(). A block that cannot be made or
    // referenced is left out.
    void MakeAutoParamBlocks(ReferenceMaker* owner) {
        if (!owner) return;
        for (int i = 0; i < descCount_; ++i) {
            if (!(descs_[i]->Flags() & P_AUTO_CONSTRUCT)) continue;
            IParamBlock2* block = new IParamBlock2(descs_[i]);
            if (block && !owner->ReplaceReference(descs_[i]->RefNo(), block)) delete block;
        }
    }

private:
    ParamBlockDesc2* descs_[4] = {nullptr, nullptr, nullptr, nullptr};
    int descCount_ = 0;
};

// The host's panel interfaces handed to BeginEditParams; opaque here.
class IObjParam;
class IRendParams;
class ParamMap2UserDlgProc;

// Messages of the host's custom-control placeholders. The spinner holds a
// float between its limits; a user's change (CC_SPINNER_USERVALUE, the
// stand-in's way of typing or dragging) is limited, stored and sent to the
// dialog as WM_COMMAND with the code CC_SPINNER_CHANGE. The pick button
// sends BN_CLICKED on BM_CLICK.
const UINT CC_SPINNER_SETVALUE = WM_USER + 0x300;   // lParam: const float*
const UINT CC_SPINNER_GETVALUE = WM_USER + 0x301;   // lParam: float*
const UINT CC_SPINNER_SETLIMITS = WM_USER + 0x302;  // lParam: const float[2]
const UINT CC_SPINNER_USERVALUE = WM_USER + 0x303;  // lParam: const float*
const WORD CC_SPINNER_CHANGE = 0x0C00;

// A rollout of a parameter block. When the block's dialog template is found
// in the resources of instance, the map builds the dialog, shows every
// parameter of the descriptor that has a control, writes the user's changes
// into the block (one undo step each) and passes every message on to the
// user dialog procedure; otherwise it only records what it was made from.
// Maps live in the host heap.
class MAXSTUB_API IParamMap2 : public MaxHeapOperators {
public:
    IParamMap2();
    ~IParamMap2();
    IParamMap2(const IParamMap2&) = delete;
    IParamMap2& operator=(const IParamMap2&) = delete;

    int mapId = 0;
    IParamBlock2* block = nullptr;
    IRendParams* panel = nullptr;
    HINSTANCE instance = nullptr;
    int dialogId = 0;
    WCHAR title[128] = {};
    int flags = 0;
    ParamMap2UserDlgProc* proc = nullptr;
    int category = 0;

    // Points the map at another block of the descriptor and shows it.
    void SetParamBlock(IParamBlock2* b);
    IParamBlock2* GetParamBlock() { return block; }
    void SetUserDlgProc(ParamMap2UserDlgProc* p) { proc = p; }
    // The rollout dialog; null when none was built.
    HWND GetHWnd() const { return hwnd_; }
    // The controls show the block's values at time t, then the user
    // procedure's Update runs.
    void UpdateUI(TimeValue t);
    void Invalidate();
    // Enables or disables the controls of a parameter.
    void Enable(ParamID id, BOOL onOff);
    bool IsEnabled(ParamID id) const;
    // The host's node pick for a pick button's parameter: refused (false)
    // when the parameter has no pick button or its validator says no.
    bool PickNode(ParamID id, INode* node);

    // Builds the dialog from the template; false when there is none.
    bool build(HWND panelWindow);
    INT_PTR handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

private:
    void setFromUser(const ParamDef& def, PB2Value value);
    void showParam(const ParamDef& def, TimeValue t);
    HWND hwnd_ = nullptr;
    static const int kMaxDisabled = 32;
    ParamID disabled_[kMaxDisabled];
    int disabledCount_ = 0;
};

// A rollout in the render panel; null when memory runs out.
MAXSTUB_API IParamMap2* CreateRParamMap2(int mapId, IParamBlock2* block, IRendParams* panel, HINSTANCE instance,
                                         int dialogId, const WCHAR* title, int flags, ParamMap2UserDlgProc* proc,
                                         HWND oldRollup, int category);
MAXSTUB_API void DestroyRParamMap2(IParamMap2* map);
