// The renderer classes of the host plug-in.
#include "platform/kelto/krender/krender_host.h"

#include "platform/max/max_camera.h"

#include <mutex>
#include <new>

namespace KUtils {
namespace {

// The host's renderer object of one of the two classes, with the renderer
// parameters the library reads by name ("camera_type": 0 the default camera).
class KeltoHostRenderer : public ParamRenderer {
public:
    explicit KeltoHostRenderer(const Class_ID& id) : ParamRenderer(id) { params().addInt(u"camera_type", 0); }
};

class KeltoRendererClassDesc : public ClassDesc {
public:
    KeltoRendererClassDesc(const Class_ID& id, const WCHAR* name) : id(id), name(name) {}
    void* Create(BOOL) override { return new KeltoHostRenderer(id); }  // host heap, null when short
    const WCHAR* ClassName() override { return name; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return id; }

private:
    Class_ID id;
    const WCHAR* name;
};

}  // namespace

int registerKeltoRendererClasses() {
    static KeltoRendererClassDesc production(kKeltoProductionRendererClassID, u"Kelto");
    static KeltoRendererClassDesc gpu(kKeltoGPURendererClassID, u"Kelto GPU");
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    DllDir& dlls = GetCOREInterface()->GetDllDir();
    const int index = dlls.AddDll(u"krender2018.dlr");
    if (index < 0) return -1;
    ClassDirectory& classes = dlls.ClassDir();
    if (!classes.FindClass(RENDERER_CLASS_ID, kKeltoProductionRendererClassID) &&
        !classes.AddClass(&production, index))
        return -1;
    if (!classes.FindClass(RENDERER_CLASS_ID, kKeltoGPURendererClassID) && !classes.AddClass(&gpu, index)) return -1;
    return index;
}

}  // namespace KUtils
