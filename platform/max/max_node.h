// Host SDK subset: scene nodes: name and handle, user properties (lines of
// "key = value"), the transform controller and object offset, the object
// reference with world-state evaluation, and the render queries.
#pragma once

#include "platform/max/max_object.h"

// A material of the scene.
class MAXSTUB_API Mtl : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override;
};

// Node references: 0 the transform controller, 1 the object.
class MAXSTUB_API INode : public ReferenceTarget {
public:
    explicit INode(const WCHAR* name);
    ~INode() override;

    Class_ID ClassID() override;
    SClass_ID SuperClassID() override;
    int NumRefs() override { return 2; }
    RefTargetHandle GetReference(int i) override;

    const WCHAR* GetName() const;
    ULONG GetHandle() const { return handle_; }

    // User properties. The buffer is the text as it stands; reading it never
    // changes it. The typed reads look for a line whose key (before '=',
    // blanks trimmed) equals key, ignoring case; they leave value untouched
    // and answer false when there is none or the value does not parse
    // ("true"/"false", "yes"/"no" or a number for bools).
    void GetUserPropBuffer(MSTR& out) const;
    void SetUserPropBuffer(const WCHAR* text);
    bool UserPropExists(const WCHAR* key) const;
    bool GetUserPropBool(const WCHAR* key, BOOL& value) const;
    bool GetUserPropInt(const WCHAR* key, int& value) const;
    bool GetUserPropFloat(const WCHAR* key, float& value) const;
    // Sets "key = value" (the line of key replaced, else appended).
    void SetUserPropInt(const WCHAR* key, int value);
    // Writes of the user-property text so far (SetUserPropBuffer calls).
    int userPropWrites() const { return propWrites_; }

    // The transform controller (reference 0; may be missing: identity).
    Control* GetTMController() { return tm_; }
    bool SetTMController(Control* control) { return ReplaceReference(0, control); }
    // The node transform at t (the controller's value).
    Matrix3 GetNodeTM(TimeValue t, Interval* valid = nullptr);
    // Sets a key on the node's controller, creating one when missing.
    bool SetNodeTM(TimeValue t, const Matrix3& tm);
    // The object offset, applied before the node transform.
    void SetObjOffsetTM(const Matrix3& offset) { objOffset_ = offset; }
    Matrix3 GetObjOffsetTM() const { return objOffset_; }
    // Object offset x node transform.
    Matrix3 GetObjectTM(TimeValue t, Interval* valid = nullptr);
    Matrix3 GetObjTMAfterWSM(TimeValue t, Interval* valid = nullptr) { return GetObjectTM(t, valid); }
    Matrix3 GetObjTMBeforeWSM(TimeValue t, Interval* valid = nullptr) { return GetObjectTM(t, valid); }

    // The object (reference 1; a derived object or a plain one).
    Object* GetObjectRef() { return object_; }
    bool SetObjectRef(Object* object) { return ReplaceReference(1, object); }
    // The object at the end of the pipeline at t; null without an object.
    ObjectState EvalWorldState(TimeValue t, BOOL evalHidden = TRUE);

    // The node's material (not owned; none for a new node).
    Mtl* GetMtl() const { return mtl_; }
    void SetMtl(Mtl* mtl) { mtl_ = mtl; }

    // Render queries, all on (visibility 1) for a new node.
    int Renderable() const { return renderable_; }
    void SetRenderable(BOOL on) { renderable_ = on ? 1 : 0; }
    bool IsHidden(DWORD hideFlags = 0, BOOL forRenderer = FALSE) const;
    void Hide(BOOL on) { hidden_ = on != 0; }
    float GetVisibility(TimeValue t, Interval* valid = nullptr) const;
    void SetVisibility(float value) { visibility_ = value; }
    BOOL GetPrimaryVisibility() const { return primary_; }
    void SetPrimaryVisibility(BOOL on) { primary_ = on ? TRUE : FALSE; }
    BOOL GetSecondaryVisibility() const { return secondary_; }
    void SetSecondaryVisibility(BOOL on) { secondary_ = on ? TRUE : FALSE; }
    BOOL CastShadows() const { return castShadows_; }
    void SetCastShadows(BOOL on) { castShadows_ = on ? TRUE : FALSE; }
    BOOL RcvShadows() const { return rcvShadows_; }
    void SetRcvShadows(BOOL on) { rcvShadows_ = on ? TRUE : FALSE; }
    BOOL GetMotBlurOnOff(TimeValue t) const;
    void SetMotBlurOnOff(BOOL on) { motionBlur_ = on ? TRUE : FALSE; }

protected:
    void SetReference(int i, RefTargetHandle target) override;

private:
    bool findProp(const WCHAR* key, MSTR& value) const;

    WCHAR* name_;
    ULONG handle_;
    MSTR props_;
    int propWrites_;
    Control* tm_;
    Object* object_;
    Mtl* mtl_ = nullptr;
    Matrix3 objOffset_;
    int renderable_;
    bool hidden_;
    float visibility_;
    BOOL primary_, secondary_, castShadows_, rcvShadows_, motionBlur_;
};

// The live node of a handle, or null.
MAXSTUB_API INode* GetINodeByHandle(ULONG handle);
