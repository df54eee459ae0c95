// A particle host for the tests and the driver: named parameters with
// defaults, a parameter block with the "dontshow" bit list and the cutter
// and glass parameters, references 1 and 2 for their mesh trees, and
// providers over scripted particle groups, one per particle-system node.
#pragma once

#include "kelto_render_max/cache/particle_system_record.h"
#include "platform/max/max_paramblock.h"
#include "tools/mainplugin/particle_host.h"
#include "tools/mainplugin/scripted_particle_group.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace mainplugin {

class FakeParticleHost;

// One particle system of one frame over a scripted group.
class FakeParticleProvider : public ParticleProvider {
public:
    FakeParticleProvider(FakeParticleHost& host, ScriptedParticleGroup* group, std::string name);
    ~FakeParticleProvider() override;

    bool valid() override { return isValid; }
    const char* systemName() override { return name.c_str(); }
    long long countToCollect(void*, TimeValue, int, bool* oneThread, void*) override;
    void beginCollection() override;
    void endCollection() override;
    bool hasVelocities() override { return group && !group->velocities.empty(); }
    bool hasAges() override { return group && !group->ages.empty(); }
    ParticleGroupSource* source() override { return group; }

    FakeParticleHost& host;
    ScriptedParticleGroup* group;
    std::string name;
    bool isValid = true;
    bool oneThread = false;
};

class FakeParticleHost : public ParticleHost {
public:
    FakeParticleHost();
    ~FakeParticleHost() override;

    int getParamInt(const WCHAR* name, TimeValue t, int index) override;
    float getParamFloat(const WCHAR* name, TimeValue t, int index) override;
    Color getParamColor(const WCHAR* name, TimeValue t, int index) override;
    Texmap* getParamTexmap(const WCHAR*, TimeValue, int) override { return nullptr; }
    INode* getParamNode(const WCHAR* name, TimeValue t, int index) override;
    int getParamCount(const WCHAR* name) override;
    bool findDontShow(IParamBlock2** block, ParamID* id) override;
    ParticleProvider* providerForNode(INode* node, TimeValue t) override;
    void* countObject() override { return this; }
    VolumeShader* liquidLink(INode*, CindralFrameData** frame) override {
        if (frame) *frame = liquidFrame;
        return liquidShader;
    }

    // One particle system: a node of "part_systems" whose provider reads
    // group (not owned) under name.
    struct System {
        INode* node = nullptr;
        ScriptedParticleGroup* group = nullptr;
        std::string name;
        bool valid = true;
        bool oneThread = false;
        // A cache frame's system in place of the group (not owned).
        CindralFramePartSys* cacheSystem = nullptr;
        KUtils::Transform cellToWorld;
    };
    void addSystem(INode* node, ScriptedParticleGroup* group, const std::string& name);
    void addCacheSystem(INode* node, CindralFramePartSys* system, const KUtils::Transform& cellToWorld);

    std::map<std::u16string, float> values;  // every number parameter
    std::vector<System> systems;
    VolumeShader* liquidShader = nullptr;
    CindralFrameData* liquidFrame = nullptr;
    // Every read: its name and thread (kept without allocating, so that
    // allocation failures injected into a build hit only the library).
    static const int kMaxReads = 4096;
    const WCHAR* readNames[kMaxReads] = {};
    std::thread::id readThreads[kMaxReads];
    int readCount = 0;
    int readsOf(const WCHAR* name) const;
    // Providers alive, made, and collection begins and ends.
    std::atomic<int> liveProviders{0};
    int madeProviders = 0;
    int begins = 0;
    int ends = 0;

    // The muted-message bits.
    IParamBlock2& messageBlock() { return block_; }
    // The block's parameters, by id: "dontshow", then the cutter and glass
    // switches and nodes (read from the block, values keyed by time).
    enum : ParamID { kDontShow = 0, kUseGizmo = 1, kGizmo = 2, kUseGlass = 3, kGlass = 4 };
    IParamBlock2& params() { return block_; }

    // The host object.
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override { return index == 0 ? &block_ : nullptr; }
    int NumRefs() override { return 3; }
    RefTargetHandle GetReference(int i) override {
        return i == kRefCutter ? cutter_ : i == kRefGlass ? glass_ : nullptr;
    }

protected:
    void SetReference(int i, RefTargetHandle target) override {
        if (i == kRefCutter) cutter_ = target;
        if (i == kRefGlass) glass_ = target;
    }

private:
    float value(const WCHAR* name, TimeValue t);
    ParamBlockDesc2 desc_;
    IParamBlock2 block_;
    ReferenceTarget* cutter_ = nullptr;
    ReferenceTarget* glass_ = nullptr;
    std::mutex lock;
};

}  // namespace mainplugin
