// The interface through which the main plug-in drives a host volume shader.
// The slot order is a contract with the main plug-in.
#pragma once

#include "kelto_render_max/host/volume_render_data.h"
#include "platform/max/max_sdk.h"

class CindralKeltoInstanceMax;
class ICdlSimulator;
class LightKeltoInstanceMax;
class VolumeShader;

class IVolumeShader3dsMax {
public:
    virtual ~IVolumeShader3dsMax() = default;       // 0
    virtual VolumeShader* getVolumeShader() = 0;    // 1
    virtual VolumeRenderData* getRenderData() = 0;  // 2
    // The world bounding box of the primitive into out.
    virtual Box3* getBoundingBox(Box3* out) = 0;  // 3
    // The transparency map's result (0 not built, 1 built, 2 nothing to
    // skip, 3 aborted).
    virtual int optimizeBigGrids(int threads) = 0;  // 4
    // True when the motion-blur pass was aborted.
    virtual bool calcMotionBlur(int threads) = 0;                    // 5
    virtual void createFireLightsNode(ICdlSimulator*) {}             // 6
    virtual bool buildFireLights(ICdlSimulator*, TimeValue) { return true; }  // 7
    virtual void forgetFireLights() {}                               // 8
    virtual CindralKeltoInstanceMax* updateBoundsAndTransform(bool, const Matrix3&, const Matrix3&) {
        return nullptr;
    }  // 9
    virtual void checkRenderSettings(ICdlSimulator*, bool) {}                // 10
    virtual void readNodeRenderProperties(INode*) {}                          // 11
    virtual void initThreadData(bool) {}                                      // 12
    virtual LightKeltoInstanceMax* createLightInstance() { return nullptr; }  // 13
    virtual bool isFireLightsNode(Object*, int*) { return false; }            // 14
    // Motion blur on at t; fills the shutter (ticks) and whether the render
    // has a velocity element.
    virtual bool getMotionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override,
                                       int* shutterStart, int* shutterEnd, bool* velocityElement) = 0;  // 15
    virtual Matrix3* getSimulatorTransform(Matrix3* out, INode* node, TimeValue t) = 0;            // 16
};
