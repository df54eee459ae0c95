// The render instances through which the renderer's host plug-in sees a
// simulator node: the instance of a host volume shader (it registers the
// shader's geometry generator per frame and prepares the shader's per-thread
// ray-record slots), and the light-properties instance of a simulator in the
// render modes outside 1-3. All live in the host heap.
#pragma once

#include "platform/kelto/krender/krender.h"
#include "platform/max/max_ref.h"

#include <climits>

class VolumeShaderKelto;
class VolumeShaderKeltoMax;

// The render instance of both host shaders.
class CindralKeltoInstanceMax : public KUtils::KRenderInstance, public KUtils::ShadeData {
public:
    static void* operator new(size_t size) noexcept { return MaxHeapOperators::operator new(size); }
    static void operator delete(void* block) noexcept { MaxHeapOperators::operator delete(block); }

    explicit CindralKeltoInstanceMax(VolumeShaderKelto* s) : shader(s) {}

    Interval validity(TimeValue) override { return Interval(TIME_NegInfinity, TIME_PosInfinity); }
    // Slots rebuilt for the core's threads.
    void renderBegin(TimeValue t, KUtils::KeltoCore* core) override;
    // Missing or too small slots made, every cached record emptied.
    void frameBegin(TimeValue t, KUtils::KeltoCore* core) override;
    // The shader's generator added to the core's geometry manager.
    void registerPrimitive(KUtils::KeltoCore* core) override;
    // The generator removed again when the renderer clears geometry.
    void frameEnd(KUtils::KeltoCore* core) override;
    // Slots freed.
    void renderEnd(KUtils::KeltoCore* core) override;

    // Default shade data: the renderer's int of the instance.
    int getIndex() override { return intQuery; }

    VolumeShaderKelto* shader;
    // Handed to the renderer and not given back yet.
    bool handedOut = false;
};

// The instance of a host volume shader: prepares it at every frame begin and
// maps shading points into its grid.
class VolumeShaderKeltoInstanceMax : public CindralKeltoInstanceMax {
public:
    explicit VolumeShaderKeltoInstanceMax(VolumeShaderKeltoMax* owner);

    void frameBegin(TimeValue t, KUtils::KeltoCore* core) override;
    // Grid coordinates of the point at the ray's time, pulled back along the
    // normal by the surface bias.
    KUtils::Vector getUVW(const KUtils::KeltoContext& ctx, int channel) override;

    VolumeShaderKeltoMax* volumeShader;
};

// Ray-record slots of a shader for a core: every slot rebuilt (render begin),
// or made / resized and emptied (frame begin); freed (render end).
void rebuildThreadSlots(VolumeShaderKelto& shader, KUtils::KeltoCore* core);
void refreshThreadSlots(VolumeShaderKelto& shader, KUtils::KeltoCore* core);
void freeThreadSlots(VolumeShaderKelto& shader);

// The light-properties instance of a simulator: the renderer's object
// properties of the node and its list of the scene's lights, which it owns.
class LightKeltoInstanceMax : public KUtils::KRenderInstance {
public:
    static void* operator new(size_t size) noexcept { return MaxHeapOperators::operator new(size); }
    static void operator delete(void* block) noexcept { MaxHeapOperators::operator delete(block); }

    LightKeltoInstanceMax();
    ~LightKeltoInstanceMax() override;

    Interval validity(TimeValue) override { return Interval(TIME_NegInfinity, TIME_PosInfinity); }
    int NumLights() override { return lightList.count; }
    void* Light(int i) override { return i >= 0 && i < lightList.count ? lightList.data[i] : nullptr; }

    struct LightList {
        int count = 0;
        int growStep = 100;
        int capacity = 0;
        void** data = nullptr;  // renderer allocator (vmalloc)
    } lightList;
};

// The light instance of node for a host shader (atmospheric: the render
// mode is outside 1-3); null when not wanted, under another renderer, for a
// node that does not render, or without the renderer's second global context.
LightKeltoInstanceMax* createLightInstance(INode* node, bool atmospheric);
