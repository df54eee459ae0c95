#include "tools/mainplugin/simulator.h"

#include "kelto_render_max/cache/frame_loader.h"
#include "kelto_render_max/cache/time_mapping.h"
#include "platform/kelto/kelto_alloc.h"

#include <new>

namespace mainplugin {

namespace {

struct NamedParam {
    const WCHAR* name;
    ParamType2 type;
};

const NamedParam kParams[] = {
    {u"play_speed", TYPE_FLOAT},      {u"inpoffset", TYPE_INT},        {u"playat", TYPE_INT},
    {u"inplength", TYPE_INT},         {u"t2f", TYPE_FLOAT},            {u"animmode", TYPE_INT},
    {u"loadnearest", TYPE_INT},       {u"loopjnt", TYPE_INT},          {u"enablesmoothtemp", TYPE_INT},
    {u"enablesmoothsmoke", TYPE_INT}, {u"enablesmoothuvw", TYPE_INT},  {u"enablesmoothfuel", TYPE_INT},
    {u"enablesmoothvel", TYPE_INT},   {u"smoothtemp", TYPE_POINT3},    {u"smoothsmoke", TYPE_POINT3},
    {u"smoothuvw", TYPE_POINT3},      {u"smoothfuel", TYPE_POINT3},    {u"smoothvel", TYPE_POINT3},
    {u"frmblend", TYPE_INT},          {u"usrchmap", TYPE_STRING},      {u"ifyz", TYPE_INT},
};

}  // namespace

Simulator::Simulator() : block_(nullptr), loader_(nullptr), block2_(&desc_), playback_(true) {
    ParamID id = 0;
    for (const NamedParam& p : kParams) desc_.AddParam(id++, p.name, p.type);
    setFloat(u"play_speed", 1.0f);
    block_ = static_cast<unsigned char*>(vcalloc(1, kSimulatorBlockSize));
    if (block_) loader_ = new (block_ + kLoaderOffset) CacheFrameLoader();
}

Simulator::~Simulator() {
    if (loader_) {
        loader_->releaseAll();
        loader_->~CacheFrameLoader();
    }
    vfree(block_);
}

ParamID Simulator::idOf(const WCHAR* name) const { return desc_.IndexToId(desc_.NameToIndex(name)); }

bool Simulator::setInt(const WCHAR* name, int value, TimeValue t) {
    return block2_.SetValue(idOf(name), t, value);
}

bool Simulator::setFloat(const WCHAR* name, float value, TimeValue t) {
    return block2_.SetValue(idOf(name), t, value);
}

bool Simulator::setPoint3(const WCHAR* name, const Point3& value, TimeValue t) {
    return block2_.SetValue(idOf(name), t, value);
}

bool Simulator::setString(const WCHAR* name, const WCHAR* value, TimeValue t) {
    return block2_.SetValue(idOf(name), t, value);
}

int Simulator::getInt(const WCHAR* name, TimeValue t) const { return block2_.GetInt(idOf(name), t); }

float Simulator::getFloat(const WCHAR* name, TimeValue t) const { return block2_.GetFloat(idOf(name), t); }

Point3 Simulator::getPoint3(const WCHAR* name, TimeValue t) const { return block2_.GetPoint3(idOf(name), t); }

CDLUtils::CdlString Simulator::getString(const WCHAR* name, TimeValue t) const {
    return CDLUtils::CdlString(block2_.GetStr(idOf(name), t));
}

void loadRenderFrame(CacheLoadResult* out, Simulator& sim, TimeValue t) {
    CacheLoadResult local;
    CacheLoadResult& result = out ? *out : local;
    CacheFrameLoader* loader = sim.loader();
    if (!loader) {
        result.code = kLoadNoFrame;
        result.message = "";
        return;
    }
    const int ticksPerFrame = GetTicksPerFrame();
    const int blendMode = sim.getInt(u"frmblend");

    const WCHAR* const switches[5] = {u"enablesmoothtemp", u"enablesmoothsmoke", u"enablesmoothuvw",
                                      u"enablesmoothfuel", u"enablesmoothvel"};
    const WCHAR* const settings[5] = {u"smoothtemp", u"smoothsmoke", u"smoothuvw", u"smoothfuel", u"smoothvel"};
    bool on[5];
    float values[5][3];
    for (int g = 0; g < 5; ++g) {
        on[g] = sim.getInt(switches[g]) != 0;
        Point3 v = sim.getPoint3(settings[g]);
        values[g][0] = v.x;
        values[g][1] = v.y;
        values[g][2] = v.z;
    }
    loader->setSmoothing(on[0], on[1], on[2], on[3], on[4], values[0], values[1], values[2], values[3], values[4],
                         blendMode, ticksPerFrame);

    CacheTimeParams params;
    params.speed = sim.getFloat(u"play_speed");
    params.inputOffset = sim.getInt(u"inpoffset");
    params.playAt = sim.getInt(u"playat");
    params.length = sim.getInt(u"inplength");
    params.fixedFrame = sim.getFloat(u"t2f", t);
    params.mode = sim.getInt(u"animmode", t);
    params.loadNearest = sim.getInt(u"loadnearest");
    params.loopJoint = sim.getInt(u"loopjnt");
    const int cacheTime = sceneTimeToCacheTime(t, ticksPerFrame, sim.usePlaybackParams(), &params,
                                               &loader->loopWeight, &loader->loopFrame);

    const CDLUtils::CdlString mapping = sim.getString(u"usrchmap");
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    loader->loadFrame(&result, cacheTime, sim.cachePath(), blendMode, ticksPerFrame, zero, 1.0f, true, false,
                      params.loadNearest == 0, 0, mapping);

    // A newly loaded frame is turned to the simulator's orientation: row 1
    // turns a frame that is not swapped yet, row 2 turns it back.
    CindralFrameData* frame = loader->current;
    const bool swapped = sim.getInt(u"ifyz") != 0;
    if (result.code != kLoadUnchanged && frame && frame->yzSwapped != swapped) frame->swapYZ(frame->yzSwapped ? 2 : 1);
}

}  // namespace mainplugin
