// The render object of a simulator: the renderer's host plug-in asks it for
// one render instance per scene instance of the simulator node. Without the
// renderer's instancing (or in the render modes 4-6) every instance shares
// the node's own shader; with it every instance gets a shader of its own,
// made and prepared under the object's lock and kept in the simulator's
// shader list. Lives in the renderer's allocator.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/critical_section.h"
#include "platform/kelto/krender/krender.h"

#include <cstddef>
#include <cstdint>

class Box3;
class CindralKeltoInstanceMax;
class ICdlSimulator;
class IVolumeShader3dsMax;
class QNDTreeKelto;
class VolumeShader;
struct SimulatorFields;

class VolumeShaderKeltoObjectMax : public KUtils::KRenderObject {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    explicit VolumeShaderKeltoObjectMax(ICdlSimulator* sim) : simulator(sim) {}
    // Deletes the instances of its own still held.
    ~VolumeShaderKeltoObjectMax() override;

    // The base's init; scene-offset handling on when it succeeds.
    int init(void* objectState, INode* node, KUtils::KeltoCore* core) override;
    KUtils::KRenderInstance* newRenderInstance(INode* node, KUtils::KeltoCore* core, int id) override;
    // A shader's own instance belongs to its shader and is only given back;
    // a further instance of a shared shader is the object's and goes.
    void deleteRenderInstance(KUtils::KRenderInstance* inst) override;

    // Warned flags.
    enum : uint32_t { kWarnedFireLights = 1, kWarnedLightCache = 2, kWarnedBigGrids = 4 };

    ICdlSimulator* simulator;
    uint32_t warned = 0;
    KUtils::CriticalSection lock;
    // Instances beyond the first of a shared shader: every scene instance
    // gets an instance object of its own (host heap, owned here).
    CDLUtils::CdlArray<CindralKeltoInstanceMax*> sharedInstances;
};

// The renderer's instancing interfaces; any one of them means instancing.
extern const int64_t kInstancingInterfaceIds[4];

// Appends to the simulator's shader list, growing it by
// max(8, count / divisor); false when it cannot grow, with the list kept.
bool appendSimulatorShader(SimulatorFields& fields, IVolumeShader3dsMax* shader);

// Adds the volume with its world box to the instance tree (apart from the
// renderer's headers, instance_tree_add.cpp); false on shortage.
bool addVolumeInstanceToTree(QNDTreeKelto* tree, VolumeShader* volume, const Box3& box);

extern "C" {
// The render object of the simulator's render record, made on first call
// (null when the record has none and none can be made).
KUtils::KRenderObject* createRenderSpecificData(ICdlSimulator* simulator);
// Deletes the record's render object and clears the record.
void destroyRenderSpecificData(ICdlSimulator* simulator);
}
