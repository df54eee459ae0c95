// The host's core interface, class directory and colour manager of the host
// SDK stand-in.
#include "max_internal.h"
#include "platform/max/max_interface.h"
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_node.h"

#include <atomic>
#include <mutex>

using namespace maxstub;

namespace {

// These settings are separate atomics, read without hostLock. A reader may therefore see a new
// background with an old text colour while setUiColors runs.
std::atomic<bool> g_quiet{false};
std::atomic<HWND> g_mainWindow{nullptr};
std::atomic<bool> g_hasColorManager{true};
std::atomic<COLORREF> g_background{maxstub::kDefaultBackground};
std::atomic<COLORREF> g_text{maxstub::kDefaultText};
std::atomic<TimeValue> g_time{0};

Interface g_core;
IColorManager g_colorManager;
DllDir g_dllDir;
ClassDirectory g_classDir;

// Guards what host() returns. Like sceneLock it is not destroyed at exit, and it is not recursive:
// code holding it must not call FindClass or another method that locks it.
std::mutex& hostLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}

// Allocated one by one, so the entry pointer that FindClass returns stays valid when the class
// list grows.
struct ClassSlot {
    ClassEntry entry;
};

// dlls and dllNames run in parallel: index i in both is the same module. Atmospherics are not
// owned either.
struct HostState {
    Vec<ClassSlot*> classes;
    Vec<DllDesc*> dlls;
    Vec<WString*> dllNames;
    Vec<Atmospheric*> atmospherics;
    Vec<INode*> sceneNodes;   // made by CreateObjectNode, owned
    Vec<INode*> sceneLights;  // not owned
    Renderer* renderer = nullptr;
    Class_ID rendererClass = kDefaultRendererClassID;
};

// Callers must hold hostLock for as long as they use the reference.
HostState& host() {
    static auto* state = new (std::malloc(sizeof(HostState))) HostState;
    return *state;
}

// The host's own renderer.
class DefaultRenderer : public Renderer {
public:
    Class_ID ClassID() override { return kDefaultRendererClassID; }
};

}  // namespace

ClassDesc::~ClassDesc() {}

SClass_ID Renderer::SuperClassID() { return RENDERER_CLASS_ID; }
SClass_ID Atmospheric::SuperClassID() { return ATMOSPHERIC_CLASS_ID; }

// Class directory and modules

ClassEntry* ClassDirectory::FindClass(SClass_ID superClass, Class_ID id) {
    std::lock_guard<std::mutex> lock(hostLock());
    for (ClassSlot* slot : host().classes)
        if (slot->entry.CD()->SuperClassID() == superClass && slot->entry.CD()->ClassID() == id) return &slot->entry;
    return nullptr;
}

bool ClassDirectory::AddClass(ClassDesc* desc, int dllNumber) {
    if (!desc) return false;
    // A class already registered counts as success: the first descriptor and module number stay.
    // FindClass takes hostLock itself, so this check has to come before the lock below.
    if (FindClass(desc->SuperClassID(), desc->ClassID())) return true;
    ClassSlot* slot = create<ClassSlot>(ClassSlot{ClassEntry(desc, dllNumber)});
    if (!slot) return false;
    std::lock_guard<std::mutex> lock(hostLock());
    try {
        host().classes.push_back(slot);
    } catch (const std::bad_alloc&) {
        destroy(slot);
        return false;
    }
    return true;
}

void ClassDirectory::RemoveClasses(int dllNumber) {
    std::lock_guard<std::mutex> lock(hostLock());
    auto& classes = host().classes;
    // Runs from the back, so an erase shifts only entries already checked and none is skipped.
    for (size_t i = classes.size(); i-- > 0;)
        if (classes[i]->entry.DllNumber() == dllNumber) {
            destroy(classes[i]);
            classes.erase(classes.begin() + long(i));
        }
}

const WCHAR* DllDesc::FileName() const { return name_ ? name_ : u""; }

// In Win32 a null name asks GetModuleHandleW for the process's own executable, so a missing name
// is answered here instead.
HMODULE DllDesc::Handle() const { return name_ ? GetModuleHandleW(name_) : nullptr; }

ClassDirectory& DllDir::ClassDir() { return g_classDir; }

int DllDir::Count() const {
    std::lock_guard<std::mutex> lock(hostLock());
    return int(host().dlls.size());
}

const DllDesc* DllDir::GetDllDescription(int i) const {
    std::lock_guard<std::mutex> lock(hostLock());
    return i >= 0 && size_t(i) < host().dlls.size() ? host().dlls[size_t(i)] : nullptr;
}

// Returns the module's index, or -1 for a null name or a failed allocation. Adding "a", "b" and
// "a" again gives 0, 1 and 0. Names compare exactly, case included.
int DllDir::AddDll(const WCHAR* fileName) {
    if (!fileName) return -1;
    std::lock_guard<std::mutex> lock(hostLock());
    HostState& h = host();
    for (size_t i = 0; i < h.dllNames.size(); ++i)
        if (*h.dllNames[i] == fileName) return int(i);
    WString* name = nullptr;
    DllDesc* desc = nullptr;
    try {
        name = create<WString>(fileName);
        desc = create<DllDesc>();
        if (!name || !desc) throw std::bad_alloc();
        h.dllNames.push_back(name);
        try {
            h.dlls.push_back(desc);
        } catch (const std::bad_alloc&) {
            // Takes the name back out, so both lists keep the same length and indexes still match.
            h.dllNames.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        destroy(name);
        destroy(desc);
        return -1;
    }
    // Points into the separately allocated string, which does not move when dllNames grows.
    desc->name_ = name->c_str();
    return int(h.dlls.size() - 1);
}

// Core interface

bool Interface::GetQuietMode() const { return g_quiet.load(); }

HWND Interface::GetMAXHWnd() const { return g_mainWindow.load(); }

TimeValue Interface::GetTime() const { return g_time.load(); }

void Interface::SetTime(TimeValue t) { g_time.store(t); }

namespace {
std::atomic<int> g_redraws{0};
std::atomic<TimeValue> g_redrawTime{0};
std::atomic<DWORD> g_redrawFlags{0};
}  // namespace

// Draws nothing: it records the latest time and flags and counts the call, for viewRedraws to
// report.
void Interface::RedrawViews(TimeValue t, DWORD flags) {
    g_redrawTime.store(t);
    g_redrawFlags.store(flags);
    ++g_redraws;
}

namespace maxstub {
// Either pointer may be null. Neither reset function clears the count, so compare it before and
// after an action.
int viewRedraws(TimeValue* lastTime, DWORD* lastFlags) {
    if (lastTime) *lastTime = g_redrawTime.load();
    if (lastFlags) *lastFlags = g_redrawFlags.load();
    return g_redraws.load();
}
}  // namespace maxstub

// Works in three steps: look under the lock, create without it, then lock again and install.
// Creation must be outside because FindClass takes hostLock and Create runs plug-in code.
Renderer* Interface::GetCurrentRenderer(bool createIfMissing) {
    Class_ID wanted;
    {
        std::lock_guard<std::mutex> lock(hostLock());
        if (host().renderer || !createIfMissing) return host().renderer;
        wanted = host().rendererClass;
    }
    Renderer* made = nullptr;
    if (ClassEntry* entry = g_classDir.FindClass(RENDERER_CLASS_ID, wanted))
        made = static_cast<Renderer*>(entry->CD()->Create(FALSE));
    // Falls back to the built-in renderer when the chosen class is not registered or its Create
    // returns null.
    if (!made) made = new DefaultRenderer;
    std::lock_guard<std::mutex> lock(hostLock());
    // Another thread may have installed a renderer meanwhile. The first one stays and the spare is
    // deleted.
    if (host().renderer) {
        if (made) made->DeleteThis();
    } else {
        host().renderer = made;
    }
    return host().renderer;
}

// The host takes over the new renderer and deletes the old one after releasing the lock. Null
// leaves no renderer until the next GetCurrentRenderer that may create one.
void Interface::AssignCurrentRenderer(Renderer* renderer) {
    Renderer* old;
    {
        std::lock_guard<std::mutex> lock(hostLock());
        old = host().renderer;
        host().renderer = renderer;
    }
    // Assigning the current renderer again must not delete it.
    if (old && old != renderer) old->DeleteThis();
}

// Applies to the next renderer that gets created. One already in place stays until
// AssignCurrentRenderer replaces it.
void Interface::SetRendererClass(Class_ID id) {
    std::lock_guard<std::mutex> lock(hostLock());
    host().rendererClass = id;
}

int Interface::NumAtmospheric() const {
    std::lock_guard<std::mutex> lock(hostLock());
    return int(host().atmospherics.size());
}

Atmospheric* Interface::GetAtmospheric(int i) const {
    std::lock_guard<std::mutex> lock(hostLock());
    auto& list = host().atmospherics;
    return i >= 0 && size_t(i) < list.size() ? list[size_t(i)] : nullptr;
}

// Stores the pointer without a check for duplicates, so an effect added twice is listed twice.
bool Interface::AddAtmosphere(Atmospheric* atmos) {
    if (!atmos) return false;
    std::lock_guard<std::mutex> lock(hostLock());
    try {
        host().atmospherics.push_back(atmos);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes the entry out of the list but does not delete the effect. Later entries move down by one,
// so remove several from the highest index down.
void Interface::DeleteAtmosphere(int i) {
    std::lock_guard<std::mutex> lock(hostLock());
    auto& list = host().atmospherics;
    if (i >= 0 && size_t(i) < list.size()) list.erase(list.begin() + i);
}

DllDir& Interface::GetDllDir() { return g_dllDir; }

void* Interface::CreateInstance(SClass_ID superClass, Class_ID id) {
    ClassEntry* entry = g_dllDir.ClassDir().FindClass(superClass, id);
    return entry && entry->CD() ? entry->CD()->Create(FALSE) : nullptr;
}

// The host owns the node until DeleteNode or resetScene. A null object gives a node without one,
// while a refused object reference discards the node and returns null.
INode* Interface::CreateObjectNode(Object* obj) {
    INode* node = new INode(u"Object");
    if (!node) return nullptr;
    if (obj && !node->SetObjectRef(obj)) {
        delete node;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(hostLock());
    try {
        host().sceneNodes.push_back(node);
    } catch (const std::bad_alloc&) {
        node->SetObjectRef(nullptr);
        delete node;
        return nullptr;
    }
    return node;
}

namespace {

template<class T>
bool eraseOne(Vec<T>& list, T value) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == value) {
            list.erase(list.begin() + long(i));
            return true;
        }
    return false;
}

}  // namespace

// Deletes only nodes made by CreateObjectNode. Any other node just leaves the light list and
// remains its owner's concern.
void Interface::DeleteNode(INode* node) {
    bool owned = false;
    {
        std::lock_guard<std::mutex> lock(hostLock());
        owned = eraseOne(host().sceneNodes, node);
        // AddLightToScene accepts the same node repeatedly, so this goes on until no entry is
        // left.
        while (eraseOne(host().sceneLights, node)) {
        }
    }
    // Outside hostLock, because the node's destructor notifies dependents, which may call back
    // into the host.
    if (owned) delete node;
}

bool Interface::AddLightToScene(INode* node) {
    if (!node) return false;
    std::lock_guard<std::mutex> lock(hostLock());
    try {
        host().sceneLights.push_back(node);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int Interface::NumSceneLights() const {
    std::lock_guard<std::mutex> lock(hostLock());
    return int(host().sceneLights.size());
}

INode* Interface::GetSceneLight(int i) const {
    std::lock_guard<std::mutex> lock(hostLock());
    auto& list = host().sceneLights;
    return i >= 0 && size_t(i) < list.size() ? list[size_t(i)] : nullptr;
}

Interface* GetCOREInterface() { return &g_core; }

COLORREF IColorManager::GetColor(ColorId id) const {
    switch (id) {
        case kColorBackground:
            return g_background.load();
        case kColorText:
            return g_text.load();
        default:
            return RGB(0, 0, 0);
    }
}

// Null after removeColorManager, so callers must check. setUiColors or resetHostInterface brings
// the manager back.
IColorManager* GetColorManager() { return g_hasColorManager.load() ? &g_colorManager : nullptr; }

namespace maxstub {

void setQuietMode(bool quiet) { g_quiet.store(quiet); }

void setMainWindow(HWND window) { g_mainWindow.store(window); }

void setUiColors(COLORREF background, COLORREF text) {
    g_background.store(background);
    g_text.store(text);
    g_hasColorManager.store(true);
}

void removeColorManager() { g_hasColorManager.store(false); }

// Covers the window, quiet mode and colours. Scene contents and time belong to resetScene.
void resetHostInterface() {
    g_quiet.store(false);
    g_mainWindow.store(nullptr);
    setUiColors(kDefaultBackground, kDefaultText);
}

int sceneNodeCount() {
    std::lock_guard<std::mutex> lock(hostLock());
    return int(host().sceneNodes.size());
}

// Empties the scene but keeps registered classes and modules.
void resetScene() {
    // Must come before the lock below, since this call takes hostLock itself.
    GetCOREInterface()->AssignCurrentRenderer(nullptr);
    Vec<INode*> nodes;
    {
        std::lock_guard<std::mutex> lock(hostLock());
        // Nodes are moved out under the lock and deleted after it, so their destructors run
        // without hostLock. The light list is cleared first and never points at a node deleted
        // here.
        nodes.swap(host().sceneNodes);
        host().sceneLights.clear();
    }
    for (INode* node : nodes) delete node;
    std::lock_guard<std::mutex> lock(hostLock());
    host().atmospherics.clear();
    host().rendererClass = kDefaultRendererClassID;
    g_time.store(0);
}

}  // namespace maxstub
