/*
 * Plays the particle host from lists filled in advance. addSystem and addCacheSystem append
 * entries, getParamCount and getParamNode show them by index, and providerForNode turns a node
 * into a provider over its cache system or its scripted group. The number, float and colour reads
 * all go through value, which logs the name and the calling thread under a lock.
 */
#include "tools/mainplugin/fake_particle_host.h"

#include "tools/mainplugin/cache_particle_provider.h"

#include <new>

namespace mainplugin {

namespace {
bool isPartSystems(const WCHAR* name) {
    static const char16_t kName[] = u"part_systems";
    return name && std::u16string::traits_type::length(name) == 12 &&
           std::u16string::traits_type::compare(name, kName, 12) == 0;
}
}  // namespace

FakeParticleProvider::FakeParticleProvider(FakeParticleHost& h, ScriptedParticleGroup* g, std::string n)
    : host(h), group(g), name(std::move(n)) {
    // The destructor counts down in the same host, so the host has to outlive its providers.
    // liveProviders returns to 0 once all are deleted, while madeProviders keeps the total.
    ++host.liveProviders;
    ++host.madeProviders;
}

FakeParticleProvider::~FakeParticleProvider() { --host.liveProviders; }

long long FakeParticleProvider::countToCollect(void*, TimeValue, int, bool* one, void*) {
    if (one) *one = oneThread;
    return group ? group->count() : 0;
}

void FakeParticleProvider::beginCollection() { ++host.begins; }
void FakeParticleProvider::endCollection() { ++host.ends; }

FakeParticleHost::FakeParticleHost() : block_(&desc_) {
    desc_.AddParam(kDontShow, u"dontshow", TYPE_INT_TAB);
    desc_.AddParam(kUseGizmo, u"usegizmo", TYPE_BOOL);
    desc_.AddParam(kGizmo, u"gizmo", TYPE_INODE);
    desc_.AddParam(kUseGlass, u"useglass", TYPE_BOOL);
    desc_.AddParam(kGlass, u"glass", TYPE_INODE);
    // The main plug-in's defaults.
    values = {{u"mode", 0},        {u"moblur", 0},      {u"velmult", 1},      {u"cntmul", 1},
              {u"szmul_pa", 0},    {u"fogres", 1},      {u"fogmult", 1},      {u"fogmult_legacy", 1},
              {u"optimize", 0},    {u"vertoffs", 0},    {u"szlimit", 0},      {u"szmul", 1},
              {u"szadd", 0},       {u"pvar", 0},        {u"szvar", 0},        {u"szdist", 1},
              {u"mbstep", 1},      {u"mblimit", 1},     {u"ignoresize", 0},   {u"cntmul_inc_meth", 0},
              {u"cntmul_inc_nbrs", 4}, {u"ptAlpha", 1}, {u"ptSize", 1},       {u"ptShadStren", 1},
              {u"ptSizeExtra", 0}};
}

FakeParticleHost::~FakeParticleHost() {
    NotifyTargetDeleted();
    DeleteAllRefs();
    // Deleted in the body, while the host's counters still exist for a provider that counts itself
    // down in them.
    delete heldProvider;
}

float FakeParticleHost::value(const WCHAR* name, TimeValue t) {
    std::lock_guard<std::mutex> g(lock);
    if (!name) return 0.0f;
    // After kMaxReads entries, reads are still answered but no longer logged. The log keeps the
    // pointer and not the text, so a name has to stay alive until readsOf has run.
    if (readCount < kMaxReads) {
        readNames[readCount] = name;
        readThreads[readCount++] = std::this_thread::get_id();
    }
    const ParamID id = desc_.IndexToId(desc_.NameToIndex(name));
    // These two switches come from the block and may depend on t; the other names are looked up in
    // values, which holds one number for all times. A name found in neither reads 0.
    if (id == kUseGizmo || id == kUseGlass) return float(block_.GetInt(id, t));
    for (const auto& v : values)
        if (v.first == name) return v.second;
    return 0.0f;
}

// Compares text and not pointers, so equal names from different literals count together. It takes
// no lock: call it when no thread is reading parameters.
int FakeParticleHost::readsOf(const WCHAR* name) const {
    int n = 0;
    for (int i = 0; i < readCount; ++i)
        if (std::u16string::traits_type::length(readNames[i]) == std::u16string::traits_type::length(name) &&
            std::u16string::traits_type::compare(readNames[i], name, std::u16string::traits_type::length(name)) == 0)
            ++n;
    return n;
}

// The cast cuts towards zero, so a stored 1.9 reads as 1.
int FakeParticleHost::getParamInt(const WCHAR* name, TimeValue t, int) { return int(value(name, t)); }
float FakeParticleHost::getParamFloat(const WCHAR* name, TimeValue t, int) { return value(name, t); }
Color FakeParticleHost::getParamColor(const WCHAR* name, TimeValue t, int) {
    const float v = value(name, t);
    return Color(v, v, v);
}

INode* FakeParticleHost::getParamNode(const WCHAR* name, TimeValue t, int index) {
    // index matters for part_systems alone; the gizmo and glass nodes come from the block, and
    // other names give null.
    if (!isPartSystems(name)) {
        const ParamID id = name ? desc_.IndexToId(desc_.NameToIndex(name)) : ParamID(-1);
        return id == kGizmo || id == kGlass ? block_.GetINode(id, t) : nullptr;
    }
    if (index < 0 || index >= int(systems.size())) return nullptr;
    return systems[size_t(index)].node;
}

int FakeParticleHost::getParamCount(const WCHAR* name) {
    return isPartSystems(name) ? int(systems.size()) : 0;
}

bool FakeParticleHost::findDontShow(IParamBlock2** block, ParamID* id) {
    if (block) *block = &block_;
    if (id) *id = kDontShow;
    return true;
}

ParticleProvider* FakeParticleHost::providerForNode(INode* node, TimeValue) {
    for (const System& s : systems) {
        // The first entry with the node wins, so a node added twice is served by its earlier
        // entry.
        if (s.node != node) continue;
        // Such a provider does not touch the host's counters; only the scripted kind does.
        if (s.cacheSystem) return new (std::nothrow) CacheParticleProvider(s.cacheSystem, s.cellToWorld);
        FakeParticleProvider* p = new (std::nothrow) FakeParticleProvider(*this, s.group, s.name);
        if (!p) return nullptr;
        p->isValid = s.valid;
        p->oneThread = s.oneThread;
        return p;
    }
    return nullptr;
}

void FakeParticleHost::addCacheSystem(INode* node, CindralFramePartSys* system, const KUtils::Transform& t) {
    System s;
    s.node = node;
    // With a null system as well, providerForNode falls through to a scripted provider without a
    // group, which reports 0 particles.
    s.group = nullptr;
    s.name = system ? system->getName() : "";
    s.cacheSystem = system;
    s.cellToWorld = t;
    systems.push_back(s);
}

void FakeParticleHost::addSystem(INode* node, ScriptedParticleGroup* group, const std::string& name) {
    System s;
    s.node = node;
    s.group = group;
    s.name = name;
    systems.push_back(s);
}

}  // namespace mainplugin
