/*
 * Answers the library's calls on a simulator from a parameter block, a map of texture maps and a
 * few settable fields. Reads by name turn the name into a parameter id and go to the block, while
 * the set and get methods reach the same block for whoever prepares the scene. The base object
 * hands out the simulator and its cache information by interface id. The curve tables are built on
 * request and kept until freed. The constructor registers the parameters before it sets defaults,
 * then creates the loader and base object, and last publishes their pointers in the shared fields.
 */
#include "tools/mainplugin/simulator.h"

#include "kelto_render_max/cache/frame_loader.h"
#include "kelto_render_max/cache/time_mapping.h"
#include "platform/kelto/kelto_alloc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace mainplugin {

namespace {

// One row of the parameter table. The value is used for TYPE_INT and TYPE_FLOAT rows only; for
// other types it has no effect.
struct NamedParam {
    const WCHAR* name;
    ParamType2 type;
    float value;  // the default (ints and floats)
};

// The simulator's parameters that the library reads or writes.
const NamedParam kParams[] = {
    // Playback, blending, smoothing.
    {u"play_speed", TYPE_FLOAT, 1},
    {u"inpoffset", TYPE_INT, 0},
    {u"playat", TYPE_INT, 0},
    {u"inplength", TYPE_INT, 0},
    {u"t2f", TYPE_FLOAT, 0},
    {u"animmode", TYPE_INT, 0},
    {u"loadnearest", TYPE_INT, 0},
    {u"loopjnt", TYPE_INT, 0},
    {u"enablesmoothtemp", TYPE_INT, 0},
    {u"enablesmoothsmoke", TYPE_INT, 0},
    {u"enablesmoothuvw", TYPE_INT, 0},
    {u"enablesmoothfuel", TYPE_INT, 0},
    {u"enablesmoothvel", TYPE_INT, 0},
    {u"smoothtemp", TYPE_POINT3, 0},
    {u"smoothsmoke", TYPE_POINT3, 0},
    {u"smoothuvw", TYPE_POINT3, 0},
    {u"smoothfuel", TYPE_POINT3, 0},
    {u"smoothvel", TYPE_POINT3, 0},
    {u"frmblend", TYPE_INT, 0},
    {u"usrchmap", TYPE_STRING, 0},
    {u"ifyz", TYPE_INT, 0},
    // Messages the user muted.
    {u"dontshow", TYPE_INT_TAB, 0},
    // Copied from the atmospheric effect.
    {u"exportasvolgrid", TYPE_INT, 0},
    {u"gamma_mult", TYPE_FLOAT, 1},
    {u"prob_rend", TYPE_INT, 0},
    {u"prob_samples", TYPE_INT, 0},
    {u"prob_samples_gi", TYPE_INT, 0},
    // Render parameters.
    {u"rendMode", TYPE_INT, 1},
    {u"lightcache", TYPE_INT, 0},
    {u"pmbounces", TYPE_INT, 0},
    {u"pmprimary", TYPE_INT, 0},
    {u"jitter", TYPE_INT, 0},
    {u"invgizmo", TYPE_INT, 0},
    {u"hhfactor", TYPE_FLOAT, 0},
    {u"bounces", TYPE_INT, 0},
    {u"rendstep", TYPE_INT, 80},
    {u"rendshadstep", TYPE_INT, 200},
    {u"borderFade", TYPE_FLOAT, 0},
    {u"displmul", TYPE_FLOAT, 1},
    {u"fadebylevel", TYPE_INT, 0},
    {u"displfade", TYPE_FLOAT, 0},
    {u"fadebyvel", TYPE_INT, 0},
    {u"displvelfade", TYPE_FLOAT, 0},
    {u"usefadeobj", TYPE_INT, 0},
    {u"displgeomfade", TYPE_FLOAT, 0},
    {u"surflevel", TYPE_FLOAT, 1500},
    {u"difmul", TYPE_FLOAT, 1},
    {u"transfext", TYPE_FLOAT, 1},
    {u"transfown", TYPE_FLOAT, 1},
    {u"shad_strength", TYPE_FLOAT, 1},
    {u"subred", TYPE_FLOAT, 0},
    {u"sampler", TYPE_INT, 2},
    {u"smoketransp", TYPE_FLOAT, 0.5f},
    {u"stoptransp", TYPE_FLOAT, 0.01f},
    {u"skiptransp", TYPE_FLOAT, 0.99f},
    {u"transpmode", TYPE_INT, 0},
    {u"usebias", TYPE_INT, 0},
    {u"bias", TYPE_FLOAT, 0},
    {u"noscatter", TYPE_INT, 2},
    {u"brdfscatter", TYPE_FLOAT, 0.25f},
    {u"brdfscatternogi", TYPE_FLOAT, 0.25f},
    {u"al_enable", TYPE_INT, 0},
    {u"selfshadow", TYPE_INT, 0},
    {u"gridreduct", TYPE_FLOAT, 100},
    {u"self_illum_map_min_pow", TYPE_FLOAT, 0.1f},
    {u"al_decay", TYPE_INT, 2},
    {u"mbgrid", TYPE_INT, 0},
    {u"mbsmooth", TYPE_INT, 3},
    {u"mbmult", TYPE_FLOAT, 1},
    {u"optvolpass", TYPE_INT, 1},
    {u"emult", TYPE_FLOAT, 1},
    {u"etmult", TYPE_FLOAT, 1},
    {u"fire_opacity_mode", TYPE_INT, 0},
    {u"earg", TYPE_INT, 0},
    {u"darg", TYPE_INT, 0},
    {u"targ", TYPE_INT, 0},
    {u"sarg", TYPE_INT, 1},
    {u"mod_e", TYPE_INT, 0},
    {u"mod_et", TYPE_INT, 0},
    {u"mod_d", TYPE_INT, 0},
    {u"mod_t", TYPE_INT, 0},
    {u"simple_color", TYPE_RGBA, 0},
    {u"solidbelow", TYPE_INT, 0},
    {u"displacement", TYPE_INT, 0},
    {u"displ2d", TYPE_INT, 0},
    {u"volnorm", TYPE_INT, 0},
    {u"volzdepth", TYPE_INT, 0},
    // The node side of the preparation.
    {u"usegizmo", TYPE_INT, 0},
    {u"gizmo", TYPE_INODE, 0},
    {u"persistlights", TYPE_INT, 0},
    {u"csubdivs", TYPE_INT, 8},
    {u"gisubdivs", TYPE_INT, 8},
};

// A table of n entries from the renderer's allocator: entry i of f(i / n).
template<class T, class F>
T* makeTable(F f) {
    // The memory must go back through vfree, as ~RenderCurves does. T gets no constructor call
    // here; the loop assigns each entry.
    T* table = static_cast<T*>(vmalloc(sizeof(T) * kRenderCurveEntries));
    if (!table) return nullptr;
    // Dividing by the last index makes the table reach both ends: entry 0 is f(0) and entry 7999
    // is f(1).
    for (int i = 0; i < kRenderCurveEntries; ++i) table[i] = f(float(i) / float(kRenderCurveEntries - 1));
    return table;
}

}  // namespace

// --- render curves ------------------------------------------------------------------

RenderCurves::~RenderCurves() {
    // Whoever frees a table earlier has to set its field to null, or it would be freed a second
    // time here.
    vfree(emissionCurve);
    vfree(fireOpacityCurve);
    vfree(colorGradient);
    vfree(opacityCurve);
}

// The call is counted before failBuilds is tested, so refused builds show up in builds too. Each
// table is checked by itself: if only the second allocation fails, the first table stays and the
// next call makes just the missing one. Fire opacity falls from 0 at the first entry to -1 at the
// last.
bool RenderCurves::buildEmissionCurves(TimeValue) {
    ++builds[0];
    if (failBuilds) return false;
    if (!emissionCurve) emissionCurve = makeTable<KUtils::Color>([](float x) { return KUtils::Color(x, x * x, 0); });
    if (!fireOpacityCurve) fireOpacityCurve = makeTable<float>([](float x) { return -x; });
    return emissionCurve && fireOpacityCurve;
}

// Red rises from 0.25 to 1.25 and blue falls from 0.75 to -0.25 along the table. Nothing is
// clamped here, so readers meet values outside 0 to 1.
bool RenderCurves::buildColorGradient(TimeValue) {
    ++builds[1];
    if (failBuilds) return false;
    if (!colorGradient)
        colorGradient = makeTable<KUtils::Color>([](float x) { return KUtils::Color(0.25f + x, 0.5f, 0.75f - x); });
    return colorGradient != nullptr;
}

// An existing table is kept whatever the time, since the time is ignored. Entries run from 0 down
// to -2.
bool RenderCurves::buildOpacityCurve(TimeValue) {
    ++builds[2];
    if (failBuilds) return false;
    if (!opacityCurve) opacityCurve = makeTable<float>([](float x) { return -2.0f * x; });
    return opacityCurve != nullptr;
}

// --- base object ----------------------------------------------------------------------

SimulatorBase::~SimulatorBase() { NotifyTargetDeleted(); }

// The pointer is cast to the interface type before it becomes void*, because a base class part may
// lie at another address than the whole object and the caller casts straight back to the
// interface. With answersCacheInfo off, the cache request falls through to Object like an unknown
// id.
void* SimulatorBase::GetInterface(ULONG id) {
    if (id == SIMULATOR_INTERFACE_ID) return static_cast<ICdlSimulator*>(simulator_);
    if (id == SIMULATOR_CACHE_INTERFACE_ID && answersCacheInfo) return static_cast<ISimulatorCacheInfo*>(this);
    return Object::GetInterface(id);
}

int SimulatorBase::getCacheTime(double sceneTime, int, void*, void*) {
    // The scene time is a double and is narrowed to whole ticks before the mapping, which also
    // takes the host's current ticks per frame.
    const int t = clampedFloatToInt(sceneTime, INT_MIN);
    return sceneTimeToCacheTime(t, GetTicksPerFrame(), false, nullptr, nullptr, nullptr);
}

void SimulatorBase::getCachePath(CDLUtils::CdlString* out, int mode) {
    // The mode does not change the path; it is only kept so that the caller's choice can be
    // checked afterwards. usePlaybackParams treats its mode the same way.
    lastPathMode = mode;
    if (out) *out = path;
}

int SimulatorBase::usePlaybackParams(int mode) {
    lastPlaybackMode = mode;
    return playback ? 1 : 0;
}

// --- simulator --------------------------------------------------------------------------

Simulator::Simulator() : block_(nullptr), loader_(nullptr), base_(nullptr), block2_(&desc_) {
    // Ids are given in table order from 0, so moving a row of kParams changes the ids after it.
    // This loop has to finish before the defaults are set, because setInt and setFloat find their
    // id through desc_.
    ParamID id = 0;
    for (const NamedParam& p : kParams) desc_.AddParam(id++, p.name, p.type);
    for (const NamedParam& p : kParams) {
        // Zero defaults are not written. For example, "rendstep" is set to 80 and "smoketransp" to
        // 0.5, while "jitter" gets no explicit value.
        if (p.value == 0.0f) continue;
        if (p.type == TYPE_INT) setInt(p.name, int(p.value));
        if (p.type == TYPE_FLOAT) setFloat(p.name, p.value);
    }
    // The loader lives inside a zeroed block at kLoaderOffset, as it does when embedded in a
    // simulator. If the allocation fails, loader_ stays null and so does fields_.loader.
    block_ = static_cast<unsigned char*>(vcalloc(1, kSimulatorBlockSize));
    if (block_) loader_ = new (block_ + kLoaderOffset) CacheFrameLoader();
    base_ = new SimulatorBase(this);
    // These are plain copies of pointers, so they come after the loader and base object exist.
    // They point at parts of this simulator and end with it.
    fields_.baseObject = base_;
    fields_.renderCurves = &curves_;
    fields_.loader = loader_;
    fields_.renderRecord = &renderRecord_;
}

// Dependents are told first, while the members are still whole. The loader was built by placement
// new, so it is released and destroyed by hand before its block is freed. For the shaders only the
// pointer array is freed, with the operator that matches its allocation in addShader; the shaders
// themselves are left alone.
Simulator::~Simulator() {
    NotifyTargetDeleted();
    if (loader_) {
        loader_->releaseAll();
        loader_->~CacheFrameLoader();
    }
    vfree(block_);
    delete base_;
    ::operator delete[](static_cast<void*>(fields_.shaders));
}

// A negative id means an unknown name, which is what lookUp and findParam test for.
ParamID Simulator::idOf(const WCHAR* name) const { return desc_.IndexToId(desc_.NameToIndex(name)); }

// Used by the calls of the simulator interface, so unknownNames collects the names asked for there
// that kParams lacks. The direct set and get methods use idOf and leave no trace. A null name is
// not recorded, as there is no text to store.
ParamID Simulator::lookUp(const WCHAR* name) {
    const ParamID id = idOf(name);
    if (id < 0 && name) unknownNames.insert(name);
    return id;
}

float Simulator::getFrameCellScale(CindralFrameData*) { return cellScale; }

int Simulator::getParamInt(const WCHAR* name, double t, int index) {
    // The cast drops any fraction of a tick: a time of 160.9 reads the value at 160. The other
    // timed reads and writes by name do the same.
    return block2_.GetInt(lookUp(name), TimeValue(t), index);
}

float Simulator::getParamFloat(const WCHAR* name, double t, int index) {
    return block2_.GetFloat(lookUp(name), TimeValue(t), index);
}

Point3 Simulator::getParamPoint3(const WCHAR* name, double t, int index) {
    const ParamID id = lookUp(name);
    // Colours such as "simple_color" are stored as TYPE_RGBA and read through GetColor, then
    // returned with r, g, b as x, y, z.
    if (block2_.GetParameterType(id) == TYPE_RGBA) {
        const Color c = block2_.GetColor(id, TimeValue(t), index);
        return Point3(c.r, c.g, c.b);
    }
    return block2_.GetPoint3(id, TimeValue(t), index);
}

CDLUtils::CdlString Simulator::getParamString(const WCHAR* name, double t, int index) {
    return CDLUtils::CdlString(block2_.GetStr(lookUp(name), TimeValue(t), index));
}

Texmap* Simulator::getParamTexmap(const WCHAR* name, double, int) {
    // Texture maps are kept beside the block, keyed by name alone. They need no row in kParams,
    // ignore time and index, and a miss is not added to unknownNames.
    auto it = name ? texmaps_.find(name) : texmaps_.end();
    return it == texmaps_.end() ? nullptr : it->second;
}

INode* Simulator::getParamNode(const WCHAR* name, double t, int index) {
    return block2_.GetINode(lookUp(name), TimeValue(t), index);
}

int Simulator::getParamCount(const WCHAR* name, double) { return block2_.Count(lookUp(name)); }

bool Simulator::setParamFloat(const WCHAR* name, double t, int index, float value) {
    return block2_.SetValue(lookUp(name), TimeValue(t), value, index);
}

bool Simulator::setParamInt(const WCHAR* name, double t, int index, int value) {
    return block2_.SetValue(lookUp(name), TimeValue(t), value, index);
}

// Either output may be null when the caller does not need it. For an unknown name both are left
// untouched.
bool Simulator::findParam(const WCHAR* name, IParamBlock2** block, ParamID* id) {
    const ParamID found = lookUp(name);
    if (found < 0) return false;
    if (block) *block = &block2_;
    if (id) *id = found;
    return true;
}

bool Simulator::setInt(const WCHAR* name, int value, TimeValue t, int index) {
    return block2_.SetValue(idOf(name), t, value, index);
}

bool Simulator::setFloat(const WCHAR* name, float value, TimeValue t, int index) {
    return block2_.SetValue(idOf(name), t, value, index);
}

bool Simulator::setPoint3(const WCHAR* name, const Point3& value, TimeValue t) {
    const ParamID id = idOf(name);
    // Mirrors getParamPoint3: the value is stored in the type the parameter was registered with,
    // x, y, z becoming r, g, b for a colour.
    if (block2_.GetParameterType(id) == TYPE_RGBA) return block2_.SetValue(id, t, Color(value.x, value.y, value.z));
    return block2_.SetValue(id, t, value);
}

bool Simulator::setString(const WCHAR* name, const WCHAR* value, TimeValue t) {
    return block2_.SetValue(idOf(name), t, value);
}

bool Simulator::setTexmap(const WCHAR* name, Texmap* map) {
    if (!name) return false;
    // A null map is stored as an entry and reads the same as a name that was never set. The map is
    // not owned.
    texmaps_[name] = map;
    return true;
}

int Simulator::getInt(const WCHAR* name, TimeValue t) const { return block2_.GetInt(idOf(name), t); }

float Simulator::getFloat(const WCHAR* name, TimeValue t) const { return block2_.GetFloat(idOf(name), t); }

Point3 Simulator::getPoint3(const WCHAR* name, TimeValue t) const { return block2_.GetPoint3(idOf(name), t); }

CDLUtils::CdlString Simulator::getString(const WCHAR* name, TimeValue t) const {
    return CDLUtils::CdlString(block2_.GetStr(idOf(name), t));
}

// Appends without checking for null or duplicates. On a failed allocation it returns false before
// touching the fields, so the old array, count and capacity stay valid.
bool Simulator::addShader(IVolumeShader3dsMax* shader) {
    SimulatorFields& f = fields_;
    if (f.shaderCount >= f.shaderCapacity) {
        // The test on the divisor avoids dividing by zero and leaves the minimum of 8. With a
        // divisor of 4 the capacity goes 8, 16, 24, 32, 40 and then 50, since 40 / 4 = 10 is the
        // first step above 8.
        const int slack = std::max(8, f.shaderGrowDivisor > 0 ? f.shaderCount / f.shaderGrowDivisor : 0);
        auto* grown = static_cast<IVolumeShader3dsMax**>(
            ::operator new[](sizeof(IVolumeShader3dsMax*) * size_t(f.shaderCount + slack), std::nothrow));
        if (!grown) return false;
        // The old pointers are copied before their array is freed. Anyone holding the former
        // fields_.shaders pointer must read it again after an append.
        for (int i = 0; i < f.shaderCount; ++i) grown[i] = f.shaders[i];
        ::operator delete[](static_cast<void*>(f.shaders));
        f.shaders = grown;
        f.shaderCapacity = f.shaderCount + slack;
    }
    f.shaders[f.shaderCount++] = shader;
    return true;
}

}  // namespace mainplugin
