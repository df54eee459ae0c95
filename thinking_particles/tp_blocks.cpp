// The parameter blocks of the Sample and Force operators: ids, internal
// names, types and defaults.
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"

#include <new>

namespace tplib {

namespace {

// Static descriptors: destroyed when the library is unloaded.
ParamBlockDesc2* sampleDesc() {
    static ParamBlockDesc2 desc;
    static bool filled = desc.AddParam(kSampleNode, u"node", TYPE_INODE);
    return filled ? &desc : nullptr;
}

ParamBlockDesc2* forceDesc() {
    static ParamBlockDesc2 desc;
    static bool filled = desc.AddParam(kForceNode, u"node", TYPE_INODE) &&
                         desc.AddParam(kForceInfluence, u"influence", TYPE_FLOAT) &&
                         desc.AddParam(kForceInfluenceVariation, u"influence variation", TYPE_FLOAT) &&
                         desc.AddParam(kForceSeed, u"seed", TYPE_INT) &&
                         desc.AddParam(kForceIgnorePlaySpeed, u"ignore_play_speed", TYPE_BOOL) &&
                         desc.AddParam(kForceRotate, u"rotate", TYPE_BOOL) &&
                         desc.AddParam(kForceDeleteOutside, u"delete_outside", TYPE_BOOL);
    return filled ? &desc : nullptr;
}

}  // namespace

IParamBlock2* createSampleBlock() {
    ParamBlockDesc2* d = sampleDesc();
    return d ? new (std::nothrow) IParamBlock2(d) : nullptr;
}

IParamBlock2* createForceBlock() {
    ParamBlockDesc2* d = forceDesc();
    IParamBlock2* b = d ? new (std::nothrow) IParamBlock2(d) : nullptr;
    if (!b) return nullptr;
    b->SetValue(kForceInfluence, 0, 100.0f);
    b->SetValue(kForceInfluenceVariation, 0, 0.0f);
    b->SetValue(kForceSeed, 0, 0);
    b->SetValue(kForceIgnorePlaySpeed, 0, 0);
    b->SetValue(kForceRotate, 0, 1);
    b->SetValue(kForceDeleteOutside, 0, 0);
    return b;
}

void openRollout(IParamMap2*& map, IParamBlock2* block, int dialog, const WCHAR* title) {
    if (map) {
        map->SetParamBlock(block);
        return;
    }
    map = CreateRParamMap2(0, block, GetRightIRendParams(), moduleInstance, dialog, title, 0, nullptr, nullptr,
                           kRollupCategory);
}

void closeRollout(IParamMap2*& map, ULONG flags) {
    if ((flags & 1) && map) {
        DestroyRParamMap2(map);
        map = nullptr;
    }
}

}  // namespace tplib
