// The process-wide values that the main plug-in hands in through
// cdlKeltoPassGlobals. The pointers are owned by the main plug-in.
#pragma once

struct CdlSharedRenderState;
class FrameDataArray;
struct UIThreadIds;

struct LibraryGlobals {
    void* hostModule = nullptr;
    CdlSharedRenderState* sharedRenderState = nullptr;
    FrameDataArray* frames = nullptr;
    UIThreadIds* uiThreads = nullptr;
};

const LibraryGlobals& libraryGlobals();

extern "C" {
void cdlKeltoPassGlobals(void* hostModule, CdlSharedRenderState* shared, FrameDataArray* frames,
                         UIThreadIds* uiThreads);
void cdlKeltoInitKeltoSpecificGlobals();
void cdlKeltoReleaseKeltoSpecificGlobals();
}
