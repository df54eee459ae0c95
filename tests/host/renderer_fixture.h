// The current renderer of the host stand-in, and the renderer's host plug-in
// as a loaded module (tests/host/fake_krender) whose progress callback a test
// chooses.
#pragma once

#include "kelto_render_max/host/renderer_lookup.h"
#include "platform/max/max_interface_testing.h"

#include <dlfcn.h>

namespace host_test {

class TestRenderer : public Renderer {
public:
    explicit TestRenderer(Class_ID id) : id_(id) {}
    Class_ID ClassID() override { return id_; }

private:
    Class_ID id_;
};

class TestRendererDesc : public ClassDesc {
public:
    explicit TestRendererDesc(Class_ID id) : id_(id) {}
    void* Create(BOOL) override { return new TestRenderer(id_); }
    const WCHAR* ClassName() override { return u"Renderer"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return id_; }

private:
    Class_ID id_;
};

// Makes a renderer of class id the current one.
inline void useRenderer(Class_ID id) {
    maxstub::resetScene();
    GetCOREInterface()->AssignCurrentRenderer(new TestRenderer(id));
}

// Registers both Kelto renderer classes as classes of the module at path
// (and forgets every class registered before).
inline void registerRendererClasses(const WCHAR* modulePath) {
    static TestRendererDesc production(keltoProductionRendererClass());
    static TestRendererDesc gpu(keltoGpuRendererClass());
    DllDir& dlls = GetCOREInterface()->GetDllDir();
    for (int i = 0; i < dlls.Count(); ++i) dlls.ClassDir().RemoveClasses(i);
    int dll = dlls.AddDll(modulePath);
    dlls.ClassDir().AddClass(&production, dll);
    dlls.ClassDir().AddClass(&gpu, dll);
}

// The fake host plug-in, loaded for the rest of the process.
class FakeRendererModule {
public:
    FakeRendererModule() {
        handle_ = dlopen(FAKE_KRENDER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_) set_ = reinterpret_cast<void (*)(void*, void*)>(dlsym(handle_, "fakeKrenderSet"));
    }
    bool loaded() const { return set_ != nullptr; }
    // What the module's two functions answer from now on.
    void answer(void* callback, void* context = nullptr) const {
        if (set_) set_(callback, context);
    }
    static const WCHAR* path() {
        static WCHAR wide[1024];
        const char* narrow = FAKE_KRENDER_PATH;
        int i = 0;
        for (; narrow[i] && i < 1023; ++i) wide[i] = WCHAR(static_cast<unsigned char>(narrow[i]));
        wide[i] = 0;
        return wide;
    }

private:
    void* handle_ = nullptr;
    void (*set_)(void*, void*) = nullptr;
};

}  // namespace host_test
