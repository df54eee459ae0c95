// Host SDK subset: the host's core interface (main window, quiet mode, scene
// time, the current renderer, the atmospherics of the scene, the class
// directory of loaded plug-in modules) and its colour manager.
#pragma once

#include "platform/max/max_paramblock.h"
#include "platform/win/win32_threads.h"

class INode;
class Object;

// A plug-in class: what it is and how to make one.
class MAXSTUB_API ClassDesc {
public:
    virtual ~ClassDesc();
    // A new object in the host heap, or null.
    virtual void* Create(BOOL loading = FALSE) = 0;
    virtual const WCHAR* ClassName() = 0;
    virtual SClass_ID SuperClassID() = 0;
    virtual Class_ID ClassID() = 0;
};

// A class known to the host and the plug-in module that holds it.
class MAXSTUB_API ClassEntry {
public:
    ClassEntry(ClassDesc* desc, int dllNumber) : desc_(desc), dll_(dllNumber) {}
    ClassDesc* CD() const { return desc_; }
    // Index of the module in the DllDir.
    int DllNumber() const { return dll_; }

private:
    ClassDesc* desc_;
    int dll_;
};

class MAXSTUB_API ClassDirectory {
public:
    // The entry of a class, or null.
    ClassEntry* FindClass(SClass_ID superClass, Class_ID id);
    // Registers a class of module dllNumber (not owned); a class already
    // known keeps its first entry. False when memory runs out.
    bool AddClass(ClassDesc* desc, int dllNumber);
    // Forgets the classes of a module.
    void RemoveClasses(int dllNumber);
};

// One plug-in module: its file name and, while it is loaded, its handle.
class MAXSTUB_API DllDesc {
public:
    const WCHAR* FileName() const;
    // The module handle of the loaded module (GetModuleHandleW of the file
    // name); null when it is not loaded.
    HMODULE Handle() const;

private:
    friend class DllDir;
    const WCHAR* name_ = nullptr;
};

class MAXSTUB_API DllDir {
public:
    ClassDirectory& ClassDir();
    int Count() const;
    // The module of an index; null outside.
    const DllDesc* GetDllDescription(int i) const;
    // Adds a module by file name (or path) and returns its index; a name
    // already listed gives its index. -1 when memory runs out.
    int AddDll(const WCHAR* fileName);
};

// The renderer of the scene: a reference target with parameter blocks.
class MAXSTUB_API Renderer : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override;
};

class ShadeContext;

// An atmospheric effect of the scene.
class MAXSTUB_API Atmospheric : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override;
    // Whether the effect is on at t (SetActive; on by default).
    virtual BOOL Active(TimeValue t) {
        (void)t;
        return active_;
    }
    void SetActive(BOOL on) { active_ = on; }

    // The renderer hands the effect every ray segment p0..p1 (in the
    // context's camera space): colour holds the colour seen through the
    // segment and becomes what is seen with the effect; trans, the
    // transparency along the segment, is multiplied by the effect's. The
    // base leaves both.
    virtual void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, Color& colour, Color& trans,
                       BOOL isBackground = FALSE) {
        (void)sc;
        (void)p0;
        (void)p1;
        (void)colour;
        (void)trans;
        (void)isBackground;
    }

private:
    BOOL active_ = TRUE;
};

// The class id of the host's own default renderer.
const Class_ID kDefaultRendererClassID(0x1, 0);

// The host application as plug-ins see it.
class MAXSTUB_API Interface {
public:
    // True while the host runs without a user (batch or network rendering):
    // nothing may open a dialog then.
    bool GetQuietMode() const;
    // The host's main window; null when it has none.
    HWND GetMAXHWnd() const;

    TimeValue GetTime() const;
    void SetTime(TimeValue t);
    // Redraws the viewports at time t (counted: maxstub::viewRedraws).
    void RedrawViews(TimeValue t, DWORD flags = 0);
    Interval GetAnimRange() const { return ::GetAnimRange(); }

    // The current production renderer. When there is none and create is
    // set, one is made from the chosen renderer class (SetRendererClass;
    // the host's default renderer when that class is not in the directory).
    // Null when there is none or memory runs out.
    Renderer* GetCurrentRenderer(bool create = true);
    // Makes renderer the current one (owned; the old one is deleted). Null
    // clears it.
    void AssignCurrentRenderer(Renderer* renderer);
    // The class GetCurrentRenderer creates.
    void SetRendererClass(Class_ID id);

    // The atmospherics of the scene, in order (not owned).
    int NumAtmospheric() const;
    Atmospheric* GetAtmospheric(int i) const;
    bool AddAtmosphere(Atmospheric* atmos);
    void DeleteAtmosphere(int i);

    DllDir& GetDllDir();

    // A new object of a class of the class directory (its descriptor's
    // Create); null when the class is unknown or memory runs out.
    void* CreateInstance(SClass_ID superClass, Class_ID id);
    // A new scene node referencing obj, owned by the scene (deleted with it,
    // or by DeleteNode); null when memory runs out.
    INode* CreateObjectNode(Object* obj);
    // Deletes a node made by CreateObjectNode (and its scene-light entry).
    void DeleteNode(INode* node);
    // Lists a node as a light of the scene; false when memory runs out.
    bool AddLightToScene(INode* node);
    int NumSceneLights() const;
    INode* GetSceneLight(int i) const;
};

// The one core interface of the process; never null.
MAXSTUB_API Interface* GetCOREInterface();

// Colours of the host's user interface, by index.
typedef int ColorId;
const ColorId kColorBackground = 0;
const ColorId kColorText = 1;

class MAXSTUB_API IColorManager {
public:
    // The colour as 0x00BBGGRR; black for an index it does not know.
    COLORREF GetColor(ColorId id) const;
};

// The host's colour manager, or null when the host has none.
MAXSTUB_API IColorManager* GetColorManager();
