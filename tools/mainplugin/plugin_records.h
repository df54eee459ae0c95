// Records and interfaces of the main simulator plug-in that emberon_kelto
// reads by role. The library includes this header as a consumer; the fakes
// and the driver implement it. Records of other roles have headers of their
// own beside this one.
#pragma once

#include "kelto_render_max/host/param_block_logger.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "kelto_render_max/utils/ui_threads.h"  // UIThreadIds
#include "tools/mainplugin/atmospheric_records.h"
#include "tools/mainplugin/render_curve_record.h"
#include "tools/mainplugin/simulator_cache_info.h"
#include "platform/max/max_sdk.h"
#include "tools/mainplugin/mesher_record.h"

#include <atomic>
#include <cstdint>

class CacheFrameLoader;
class CindralFrameData;
class IVolumeShader3dsMax;
struct RenderCurveRecord;
namespace KUtils {
class KRenderObject;
}

// The simulator's render record: handed to every host volume shader of the
// simulator as its host data; holds the simulator's render object.
struct SimulatorRenderRecord {
    KUtils::KRenderObject* renderObject = nullptr;
};

// The main plug-in's shared render state, handed in by cdlKeltoPassGlobals.
// Layout (tested): switches at 0 and 1, the latch at 8, the logger at 16.
struct CdlSharedRenderState {
    uint8_t firstSwitch = 0;  // the main plug-in's; not read by the library
    // Non-zero: no fire-light helper node, no grid motion-blur pass, no
    // particle congestion optimisation or particle tree build.
    uint8_t skipSwitch = 0;
    // 0 until the first out-of-memory report of a render; the library only
    // sets it to 1, the main plug-in clears it for the next render.
    std::atomic<int64_t> outOfMemoryLatch{0};
    ParamBlockLogger paramLogger;
};
static_assert(sizeof(std::atomic<int64_t>) == 8, "the latch is a plain 64-bit word");

// The fields of a simulator object that the library reads or writes by role.
struct SimulatorFields {
    uint32_t flags = 0;          // bits 0 and 1 together: the frame changed
    int renderSwitch = 0;
    ReferenceTarget* baseObject = nullptr;  // answers ISimulatorCacheInfo
    RenderCurveRecord* renderCurves = nullptr;
    CacheFrameLoader* loader = nullptr;     // embedded in the simulator
    int lastRenderTime = 0;                 // ticks
    int derivedDataTime = 0;                // ticks; INT_MIN marks it stale
    int64_t loadTimeStamp = 0;              // QueryPerformanceCounter value
    // The simulator's shaders: the node's own and the instance shaders. The
    // block comes from the nothrow array new; appends grow it by
    // max(8, count / shaderGrowDivisor).
    IVolumeShader3dsMax** shaders = nullptr;
    int shaderCount = 0;
    int shaderCapacity = 0;
    int shaderGrowDivisor = 4;
    SimulatorRenderRecord* renderRecord = nullptr;
    // Copied into every render instance of the simulator.
    void* perInstanceValue = nullptr;
};

// The simulator object of a node (GetInterface with SIMULATOR_INTERFACE_ID on
// the node's base object). Its reference 0 is the cutter geometry. Named
// reads take the parameter's internal name, the time in ticks and the
// element of a table (0 for plain parameters); the operations keep this
// order.
class ICdlSimulator : public ReferenceTarget {
public:
    virtual float getFrameCellScale(CindralFrameData* frame) = 0;
    virtual int getParamInt(const WCHAR* name, double t, int index) = 0;
    virtual float getParamFloat(const WCHAR* name, double t, int index) = 0;
    virtual Point3 getParamPoint3(const WCHAR* name, double t, int index) = 0;
    // Empty for an unknown name.
    virtual CDLUtils::CdlString getParamString(const WCHAR* name, double t, int index) = 0;
    virtual Texmap* getParamTexmap(const WCHAR* name, double t, int index) = 0;
    virtual INode* getParamNode(const WCHAR* name, double t, int index) = 0;
    // Entries of a table parameter.
    virtual int getParamCount(const WCHAR* name, double t) = 0;
    virtual bool setParamFloat(const WCHAR* name, double t, int index, float value) = 0;
    virtual bool setParamInt(const WCHAR* name, double t, int index, int value) = 0;
    // The block and id of a parameter; false when unknown.
    virtual bool findParam(const WCHAR* name, IParamBlock2** block, ParamID* id) = 0;
    // Told after a new frame was loaded.
    virtual void notifyFrameLoaded() = 0;
    // The fields by role.
    virtual SimulatorFields& fields() = 0;
};
