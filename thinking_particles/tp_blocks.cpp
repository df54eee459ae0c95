// The parameter blocks of the Sample and Force operators: ids, internal
// names, types and defaults.
#include "thinking_particles/tp_birth.h"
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

ParamBlockDesc2* birthDesc() {
    static ParamBlockDesc2 desc;
    static bool filled = desc.AddParam(kBirthNode, u"node", TYPE_INODE) &&
                         desc.AddParam(kBirthRateType, u"rate_type", TYPE_INT) &&
                         desc.AddParam(kBirthRatePercent, u"rate_percent", TYPE_FLOAT) &&
                         desc.AddParam(kBirthRatePerSec, u"rate_per_sec", TYPE_FLOAT) &&
                         desc.AddParam(kBirthSeed, u"seed", TYPE_INT) &&
                         desc.AddParam(kBirthLifespan, u"lifespan", TYPE_INT) &&
                         desc.AddParam(kBirthLifespanVariation, u"lifespan variation", TYPE_FLOAT) &&
                         desc.AddParam(kBirthSize, u"size", TYPE_FLOAT) &&
                         desc.AddParam(kBirthSizeVariation, u"size variation", TYPE_FLOAT) &&
                         desc.AddParam(kBirthMass, u"mass", TYPE_FLOAT) &&
                         desc.AddParam(kBirthMassVariation, u"mass variation", TYPE_FLOAT) &&
                         desc.AddParam(kBirthCombine, u"combine", TYPE_INT) &&
                         desc.AddParam(kBirthUseT, u"use_t", TYPE_BOOL) &&
                         desc.AddParam(kBirthUseS, u"use_s", TYPE_BOOL) &&
                         desc.AddParam(kBirthUseV, u"use_v", TYPE_BOOL) &&
                         desc.AddParam(kBirthUseF, u"use_f", TYPE_BOOL) &&
                         desc.AddParam(kBirthTD, u"td", TYPE_POINT3_TAB) &&
                         desc.AddParam(kBirthSD, u"sd", TYPE_POINT3_TAB) &&
                         desc.AddParam(kBirthVD, u"vd", TYPE_POINT3_TAB) &&
                         desc.AddParam(kBirthFD, u"fd", TYPE_POINT3_TAB);
    return filled ? &desc : nullptr;
}

}  // namespace

IParamBlock2* createBirthBlock() {
    ParamBlockDesc2* d = birthDesc();
    IParamBlock2* b = d ? new (std::nothrow) IParamBlock2(d) : nullptr;
    if (!b) return nullptr;
    b->SetValue(kBirthRateType, 0, 0);
    b->SetValue(kBirthRatePercent, 0, 100.0f);
    b->SetValue(kBirthRatePerSec, 0, 25.0f);
    b->SetValue(kBirthSeed, 0, 0);
    b->SetValue(kBirthLifespan, 0, 25);
    b->SetValue(kBirthLifespanVariation, 0, 0.0f);
    b->SetValue(kBirthSize, 0, 1.0f);
    b->SetValue(kBirthSizeVariation, 0, 0.0f);
    b->SetValue(kBirthMass, 0, 1.0f);
    b->SetValue(kBirthMassVariation, 0, 0.0f);
    b->SetValue(kBirthCombine, 0, 0);
    b->SetValue(kBirthUseT, 0, 1);
    b->SetValue(kBirthUseS, 0, 1);
    b->SetValue(kBirthUseV, 0, 0);
    b->SetValue(kBirthUseF, 0, 0);
    return b;
}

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
