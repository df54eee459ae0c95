// The main plug-in's particle shader object (the particle host) and its
// particle provider objects, as the host bridge reads them. Both belong to
// the main plug-in; the library only calls these operations.
#pragma once

#include "platform/max/max_sdk.h"
#include "tools/mainplugin/particle_group_source.h"

#include <cstdint>

class VolumeShader;
class CindralFrameData;
class IParticleShader3dsMax;
namespace KUtils {
class KRenderObject;
}

namespace mainplugin {

// One particle system of the main plug-in for one frame.
class ParticleProvider {
public:
    virtual ~ParticleProvider() {}
    virtual bool valid() = 0;
    virtual const char* systemName() = 0;
    // The particles to collect at t; oneThread asks for a collection on one
    // thread. countObject and record are the host's.
    virtual long long countToCollect(void* countObject, TimeValue t, int reserved, bool* oneThread,
                                     void* record) = 0;
    virtual void beginCollection() = 0;
    virtual void endCollection() = 0;
    virtual bool hasVelocities() = 0;
    virtual bool hasAges() = 0;
    // The particles as the particle shader core takes them in.
    virtual ParticleGroupSource* source() = 0;
};

// The particle host: named parameters (at t, list entry index) and the
// objects it hands to the build. A host reference target: its parameter
// blocks are logged per frame, and the library keeps the cutter and glass
// mesh trees as its references 1 and 2.
class ParticleHost : public ReferenceTarget {
public:
    enum : uint32_t { kSwitchedOff = 0x1 };
    enum { kRefCutter = 1, kRefGlass = 2 };

    virtual int getParamInt(const WCHAR* name, TimeValue t, int index) = 0;
    virtual float getParamFloat(const WCHAR* name, TimeValue t, int index) = 0;
    virtual Color getParamColor(const WCHAR* name, TimeValue t, int index) = 0;
    virtual Texmap* getParamTexmap(const WCHAR* name, TimeValue t, int index) = 0;
    virtual INode* getParamNode(const WCHAR* name, TimeValue t, int index) = 0;
    virtual int getParamCount(const WCHAR* name) = 0;
    // The block and id of the "dontshow" bit list (false without one).
    virtual bool findDontShow(IParamBlock2** block, ParamID* id) = 0;

    // A new provider for a particle-system node (null when none), owned by
    // the caller once taken.
    virtual ParticleProvider* providerForNode(INode* node, TimeValue t) = 0;
    virtual void* countObject() = 0;
    // The liquid simulator's volume shader for node; fills *frame.
    virtual VolumeShader* liquidLink(INode* node, CindralFrameData** frame) = 0;

    uint32_t flags = 0;
    uint8_t buildEnabled = 1;
    uint8_t frameEnabled = 1;
    uint8_t liquidDisplacement = 0;
    // The provider held during a build (owned by the host).
    ParticleProvider* heldProvider = nullptr;
    // Handed to the provider and to the intake.
    void* providerRecord = nullptr;
    void* intakeRecord = nullptr;
    // The host's particle shader (what createParticleShaderKeltoMax gave).
    IParticleShader3dsMax* particleShader = nullptr;
    // The render object the library made for the host (the library's).
    KUtils::KRenderObject* renderObject = nullptr;
};

}  // namespace mainplugin
