// The library-wide globals that the lifetime exports set, the render
// progress helper handed to the main plug-in, and the once-per-render
// out-of-memory report that stops a render.
#pragma once

#include <atomic>
#include <cstdint>

struct CdlSharedRenderState;
class FrameDataArray;
struct UIThreadIds;
namespace KUtils {
class ProgressCallback;
class WinThreadManager;
}  // namespace KUtils

// The main plug-in's abort and error sink. The slot order is a contract with
// the main plug-in; there is no virtual destructor.
class RenderProgressHelper {
public:
    // True when the render was aborted.
    virtual bool isAborted() = 0;
    // Asks the renderer to stop (the callers pass 1).
    virtual void abortRender(int code) = 0;
    // Tells the user: a message box on a UI thread, else the renderer's
    // error log (the library log without a renderer callback).
    virtual void error(const char* text) = 0;

protected:
    ~RenderProgressHelper() = default;
};

class RenderProgressHelperKelto final : public RenderProgressHelper {
public:
    bool isAborted() override;
    void abortRender(int code) override;
    void error(const char* text) override;
};

// One set per loaded library, null at load.
struct LibraryGlobals {
    KUtils::WinThreadManager* libraryThreadPool = nullptr;
    RenderProgressHelperKelto* progressHelper = nullptr;
    void* hostModuleInstance = nullptr;
    CdlSharedRenderState* sharedRenderState = nullptr;
    FrameDataArray* frames = nullptr;
    UIThreadIds* uiThreads = nullptr;
};

const LibraryGlobals& libraryGlobals();

// The shared render state handed in, or the library's own zeroed record
// while none is (before cdlKeltoPassGlobals, or when null was passed).
CdlSharedRenderState* getSharedRenderState();

// The renderer's progress callback: only while the current renderer is the
// production Kelto renderer, found through the module of its class and
// kept after the first success. Null otherwise.
KUtils::ProgressCallback* findKeltoProgressCallback();

// isAborted of the progress helper; false without one.
bool isRenderAborted();

// The first call per render (latch 0 -> 1, atomically) reports text (when
// not null) through the progress helper and asks it to abort the render;
// later calls do nothing.
void reportOutOfMemoryOnce(std::atomic<int64_t>& latch, const char* text);
// reportOutOfMemoryOnce on the shared record's latch with the volume text.
void reportVolumeOutOfMemory();

extern "C" {
void cdlKeltoPassGlobals(void* hostModule, CdlSharedRenderState* shared, FrameDataArray* frames,
                         UIThreadIds* uiThreads);
void cdlKeltoInitKeltoSpecificGlobals();
void cdlKeltoReleaseKeltoSpecificGlobals();
int cdlKeltoInitCacheIO(int flags, const char* folders, const char* suffix);
RenderProgressHelper* getKeltoProgressHelper();
}
