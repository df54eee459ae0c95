// The main plug-in's simulator object as the library meets it: a zeroed
// block of the plug-in's layout holding the CacheFrameLoader record at byte
// 216, the simulator's named parameters (a host parameter block, values
// keyed by time, tables by element), the fields the library reads by role,
// the render curve record, the shader list, and the base object of the
// simulator node that answers the simulator and cache-information
// interfaces.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "platform/max/max_paramblock.h"
#include "tools/mainplugin/plugin_records.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace mainplugin {

const size_t kLoaderOffset = 216;
const size_t kSimulatorBlockSize = 1024;

class Simulator;

// The render curve record with tables made on request: ramps from the
// renderer's allocator. Counts the builds; failBuilds makes them fail.
class RenderCurves : public RenderCurveRecord {
public:
    ~RenderCurves() override;
    bool buildEmissionCurves(TimeValue t) override;
    bool buildColorGradient(TimeValue t) override;
    bool buildOpacityCurve(TimeValue t) override;

    int builds[3] = {0, 0, 0};
    bool failBuilds = false;
};

// The base object of the simulator's node: answers the simulator interface
// with its simulator and ISimulatorCacheInfo with the cache path and the
// playback switch (when answersCacheInfo). Owned by its simulator.
class SimulatorBase : public Object, public ISimulatorCacheInfo {
public:
    explicit SimulatorBase(Simulator* simulator) : simulator_(simulator) {}
    ~SimulatorBase() override;
    Class_ID ClassID() override { return Class_ID(0x4e3430ad, 0x2); }
    bool DeletedWhenUnreferenced() override { return false; }
    void* GetInterface(ULONG id) override;

    int getCacheTime(double sceneTime, int mode, void* scratch1, void* scratch2) override;
    void getCachePath(CDLUtils::CdlString* out, int mode) override;
    int usePlaybackParams(int mode) override;

    CDLUtils::CdlString path;
    bool playback = true;
    bool answersCacheInfo = true;
    // Requester codes seen, for tests (-1: none yet).
    int lastPathMode = -1;
    int lastPlaybackMode = -1;

private:
    Simulator* simulator_;
};

class Simulator : public ICdlSimulator {
public:
    // Every parameter of the table with its default. valid() is false when
    // memory ran out.
    Simulator();
    // Gives back everything the loader holds, then frees the block.
    ~Simulator() override;

    bool valid() const { return block_ != nullptr && loader_ != nullptr && base_ != nullptr; }
    unsigned char* block() const { return block_; }
    CacheFrameLoader* loader() const { return loader_; }
    IParamBlock2& params() { return block2_; }
    SimulatorBase* base() const { return base_; }
    RenderCurves& curves() { return curves_; }

    // The simulator object's operations.
    float getFrameCellScale(CindralFrameData* frame) override;
    int getParamInt(const WCHAR* name, double t, int index) override;
    float getParamFloat(const WCHAR* name, double t, int index) override;
    Point3 getParamPoint3(const WCHAR* name, double t, int index) override;
    CDLUtils::CdlString getParamString(const WCHAR* name, double t, int index) override;
    Texmap* getParamTexmap(const WCHAR* name, double t, int index) override;
    INode* getParamNode(const WCHAR* name, double t, int index) override;
    int getParamCount(const WCHAR* name, double t) override;
    bool setParamFloat(const WCHAR* name, double t, int index, float value) override;
    bool setParamInt(const WCHAR* name, double t, int index, int value) override;
    bool findParam(const WCHAR* name, IParamBlock2** block, ParamID* id) override;
    void notifyFrameLoaded() override { ++framesLoaded; }
    SimulatorFields& fields() override { return fields_; }

    // Reference 0: the cutter.
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? cutter_ : nullptr; }

    // Parameters by internal name; setters answer false for an unknown name
    // or a value of another type. Colours are set as Point3.
    bool setInt(const WCHAR* name, int value, TimeValue t = 0, int index = 0);
    bool setFloat(const WCHAR* name, float value, TimeValue t = 0, int index = 0);
    bool setPoint3(const WCHAR* name, const Point3& value, TimeValue t = 0);
    bool setString(const WCHAR* name, const WCHAR* value, TimeValue t = 0);
    bool setTexmap(const WCHAR* name, Texmap* map);
    int getInt(const WCHAR* name, TimeValue t = 0) const;
    float getFloat(const WCHAR* name, TimeValue t = 0) const;
    Point3 getPoint3(const WCHAR* name, TimeValue t = 0) const;
    CDLUtils::CdlString getString(const WCHAR* name, TimeValue t = 0) const;

    void setCachePath(const char* path) { base_->path = path; }
    void setUsePlaybackParams(bool on) { base_->playback = on; }
    // Appends to the shader list; false when it cannot grow (list kept).
    bool addShader(IVolumeShader3dsMax* shader);
    SimulatorRenderRecord& renderRecord() { return renderRecord_; }

    float cellScale = 1.0f;  // answer of getFrameCellScale
    int framesLoaded = 0;    // notifyFrameLoaded calls
    // Names asked for that the simulator does not know, for tests.
    std::set<std::u16string> unknownNames;

protected:
    void SetReference(int i, RefTargetHandle target) override {
        if (i == 0) cutter_ = target;
    }

private:
    ParamID idOf(const WCHAR* name) const;
    // The id of a known name (else -1, and the name is noted).
    ParamID lookUp(const WCHAR* name);

    unsigned char* block_;
    CacheFrameLoader* loader_;
    SimulatorBase* base_;
    ParamBlockDesc2 desc_;
    IParamBlock2 block2_;
    RenderCurves curves_;
    SimulatorFields fields_;
    SimulatorRenderRecord renderRecord_;
    std::map<std::u16string, Texmap*> texmaps_;
    ReferenceTarget* cutter_ = nullptr;
};

}  // namespace mainplugin
