// The host volume shader of one simulator node: the renderer primitive
// VolumeShaderKelto with the interface the main plug-in drives it through,
// the render data record the main plug-in reads, its render instance, and
// the host-side companions (light instance, fire-light light). The object
// lives in the renderer's allocator, its render instance in the host heap.
#pragma once

#include "kelto_render_max/host/host_utils.h"
#include "kelto_render_max/host/volume_render_data.h"
#include "kelto_render_max/host/volume_shader_3dsmax.h"
#include "kelto_render_max/render/volume_shader_kelto.h"

#include <cstddef>
#include <utility>

class FireLightObject;
class VolumeShaderKeltoInstanceMax;

class VolumeShaderKeltoMax : public VolumeShaderKelto, public IVolumeShader3dsMax {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    VolumeShaderKeltoMax(INode* node, void* hostData);
    ~VolumeShaderKeltoMax() override;

    // The interface, in its slot order.
    VolumeShader* getVolumeShader() override { return this; }
    VolumeRenderData* getRenderData() override { return &renderData; }
    Box3* getBoundingBox(Box3* out) override;
    int optimizeBigGrids(int threads) override { return buildTranspMap(threads); }
    bool calcMotionBlur(int threads) override { return calcMotionBlurGrid(threads); }
    void createFireLightsNode(ICdlSimulator* simulator) override;
    bool buildFireLights(ICdlSimulator* simulator, TimeValue t) override;
    void forgetFireLights() override { fireLight = nullptr; }
    CindralKeltoInstanceMax* updateBoundsAndTransform(bool motionBlur, const ::Matrix3& first,
                                                      const ::Matrix3& second) override;
    void checkRenderSettings(ICdlSimulator* simulator, bool silent) override;
    void readNodeRenderProperties(INode* node) override;
    void initThreadData(bool allocate) override;
    LightKeltoInstanceMax* createLightInstance() override;
    bool isFireLightsNode(Object* light, int* disabled) override;
    bool getMotionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override, int* shutterStart,
                               int* shutterEnd, bool* velocityElement) override;
    ::Matrix3* getSimulatorTransform(::Matrix3* out, INode* node, TimeValue t) override;

    // Host hooks of the core.
    KUtils::ProgressCallback* progressBegin() override;
    void progressSetText(const char* text) override;
    int progressUpdate(int done, int total) override;
    void progressEnd() override;
    KUtils::AColor SampleTexture(int map, const KUtils::Vector& uvw, const KUtils::Vector& gridPoint) override;
    bool hasTexmap(int map) override;
    // Velocity of the frame behind channel slot 7 at a grid point (a voxel
    // for whole coordinates, trilinear otherwise) x play speed x "mbmult".
    KUtils::Vector& getVelocity(KUtils::Vector& out, const KUtils::Vector& p) override;
    void* getHostObject(int index) override;

    // Renderer shading hooks.
    void shadeSurface(KUtils::KeltoContext* ctx) override;
    void prepareShadeContext(KUtils::KeltoContext* ctx) override;

    // The fire-light light object (the scene's; null without one).
    FireLightObject* fireLightObject() const { return fireLight; }
    VolumeShaderKeltoInstanceMax* renderInstance() const { return instance; }

    // The render data follows the interface pointer.
    VolumeRenderData renderData;
    VolumeShaderKeltoInstanceMax* instance;  // owned; null when the host heap had none
    LightKeltoInstanceMax* lightInstance;    // the caller's
    FireLightObject* fireLight;              // the scene's
    // The renderer's object properties of the node.
    KeltoObjectProperties objectProperties;
    // Made by the render object for one instance of the node (the render
    // flag of it does not survive a parameter read).
    bool instanceShader = false;
};

// Appends value, growing by max(8, count / growDivisor); false when the
// block cannot grow, with the list as it was.
template<class T>
bool appendKeepingList(CDLUtils::CdlArray<T>& list, const T& value) {
    if (list.count >= list.capacity) {
        CDLUtils::CdlArray<T> grown;
        grown.growDivisor = list.growDivisor;
        int n = list.count + 1;
        if (!grown.reserve(n, false)) return false;
        for (int i = 0; i < list.count; ++i) grown.data[i] = list.data[i];
        grown.count = list.count;
        std::swap(grown.data, list.data);
        std::swap(grown.count, list.count);
        std::swap(grown.capacity, list.capacity);
    }
    list.data[list.count++] = value;
    return true;
}

extern "C" {
// A new host volume shader in the renderer's allocator; null when it had
// none.
IVolumeShader3dsMax* createVolumeShaderKeltoMax(INode* node, void* hostData);
// Delete the whole shader through either of its parts; null is ignored.
void deleteVolumeShaderKeltoMax1(IVolumeShader3dsMax* shader);
void deleteVolumeShaderKeltoMax2(VolumeShader* shader);
}
