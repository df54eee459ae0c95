// The fire lights of one simulator as a host light description: the host
// asks it to illuminate a point (ObjLightDesc), the renderer sees it as one
// of its lights (KRenderLight) and the points and all lighting work are
// those of FireLightsKelto. Lives in the host heap.
#pragma once

#include "kelto_render_max/render/fire_lights_kelto.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "platform/kelto/krender/krender.h"
#include "platform/max/max_light.h"

class ICdlSimulator;
class VolumeShader;
struct CdlSharedRenderState;

// The renderer's light interface id.
const Interface_ID KRENDER_LIGHT_INTERFACE_ID(0xffff, 0x12122005);

class FireLightsKeltoMax : public ObjLightDesc, public KUtils::KRenderLight, public FireLightsKelto {
public:
    using MaxHeapOperators::operator new;
    using MaxHeapOperators::operator delete;

    FireLightsKeltoMax(INode* node, void* sourceVolume);
    ~FireLightsKeltoMax() override;

    // Host light description.
    BOOL Illuminate(ShadeContext& sc, Point3& normal, Color& color, Point3& dir, float& dotNL,
                    float& diffuseCoef) override;
    // The renderer's light part for its id; the interface server's answer
    // for any other id.
    KUtils::KRenderLight* GetRenderLight(Interface_ID id);
    BaseInterface* GetInterface(Interface_ID id) override { return InterfaceServer::GetInterface(id); }

    // Renderer light: the light interface is the fire lights' own; the
    // per-render start sizes the per-thread samplers to the core's render
    // threads (grown when a later render has more).
    KUtils::LightInterface* getLightInterface() override { return this; }
    void renderBegin(TimeValue t, KUtils::KeltoCore* core) override;

    // Answers of the fire lights to the renderer.
    PluginBase* getPlugin() override { return nullptr; }
    bool appliesTo(KUtils::KeltoContext* ctx) override;
    void* getSourceVolume(KUtils::KeltoContext* ctx) override {
        (void)ctx;
        return sourceVolume;
    }
    void* getHostLight() override { return static_cast<ObjLightDesc*>(this); }

    // One frame's points and parameters (the frame's build after its passes).
    struct FrameParams {
        float radmult = 1.0f;
        float lightsMult = 1.0f;      // "lightsmult"
        float lightsMultSelf = 1.0f;  // "lightsmultself"
        int decay = 2;                // "al_decay"
        int subdivs = 4;              // "subdivs"
        float cutoff = 1e-6f;         // "al_cutoff"
        bool selfIllumMap = false;    // the source volume carries its own light
    };
    // Copies the points with sizes x radmult and sets the parameters; false
    // (points dropped, logged) when the copy cannot be sized. A radmult that
    // is not positive and finite gives no light for this frame.
    bool applyFrame(const CDLUtils::CdlArray<FireLightProps, int>& frame, const FrameParams& p);

    void* sourceVolume;
    unsigned char disabled = 0;
    bool selfIllumMapOn = false;
};

// The export: a new description in the host heap; null when the heap cannot
// supply it. Deleted through its virtual destructor.
extern "C" ObjLightDesc* createFireLightsBaseKeltoMax(INode* node, void* sourceVolume);

// What the frame's fire-light build asks of the volume: its emission
// source, the self-illumination switch and the two passes (true: aborted or
// failed).
class FireLightPasses {
public:
    virtual ~FireLightPasses() = default;
    virtual bool hasEmissionSource() = 0;
    virtual bool selfIllumMapOn() = 0;
    virtual float gridReduction() = 0;
    virtual bool calcSelfIllumMap(float reduction, float weight, int decay) = 0;
    virtual bool calcAdditionalLights(CDLUtils::CdlArray<FireLightProps, int>& out, int decay) = 0;
};

// The passes of a volume shader core.
class VolumeFireLightPasses : public FireLightPasses {
public:
    explicit VolumeFireLightPasses(VolumeShader& v) : volume(v) {}
    bool hasEmissionSource() override;
    bool selfIllumMapOn() override;
    float gridReduction() override;
    bool calcSelfIllumMap(float reduction, float weight, int decay) override;
    bool calcAdditionalLights(CDLUtils::CdlArray<FireLightProps, int>& out, int decay) override;

private:
    VolumeShader& volume;
};

// What the frame's build reads of the host volume shader and its render data.
struct FireLightBuild {
    ICdlSimulator* sim = nullptr;
    INode* simNode = nullptr;
    int fireLightNodeCount = 0;
    CDLUtils::CdlArray<FireLightProps, int>* points = nullptr;  // the frame's points
    ObjLightDesc* descriptor = nullptr;  // of the fire-light light (made by the export); null: none
    CdlSharedRenderState* shared = nullptr;
};

// Runs the passes and fills the description for host time t; false only
// when a pass was aborted or failed or the points could not be copied.
bool buildFireLights(FireLightBuild& b, FireLightPasses& passes, TimeValue t);
