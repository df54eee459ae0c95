// The parameter-block descriptors of the three operators: ids, internal
// names, types, flags, name strings, defaults, ranges and controls; and the
// rollouts of Sample and Force.
#include "thinking_particles/tp_birth.h"
#include "thinking_particles/tp_descriptors.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"
#include "thinking_particles/tp_validator.h"

namespace tplib {

namespace {

// Builds one shared parameter-block descriptor per operator and supplies the helpers that clone a
// block and open or close its rollout. Each descriptor is a function-local static filled by a
// single call chain, whose result is remembered beside it. The rollout helpers work on the
// caller's map pointer, so a map that closeRollout leaves open is found and reused by the next
// openRollout.
const int kBlockFlags = P_AUTO_CONSTRUCT | P_AUTO_UI;
const int kPickButton = 1091;
// Upper limit for values with no natural maximum, such as the rate, size and mass of the Birth
// operator.
const float kBig = 1e20f;

}  // namespace

// Static descriptors, built on first use (null when that fails) and
// destroyed when the library is unloaded.
ParamBlockDesc2* sampleBlockDesc() {
    static ParamBlockDesc2 desc(kSampleBlockId, u"Parameters", 0, kBlockFlags, 0, kSampleDialog);
    // The chain runs once, on the first call, and its outcome is kept: a failed build is not tried
    // again, and later calls return null too.
    static const bool valid =
        desc.Param(kSampleNode, u"node", TYPE_INODE).PickNode(kPickButton).Validator(sampleValidator()).Valid();
    return valid ? &desc : nullptr;
}

ParamBlockDesc2* forceBlockDesc() {
    static ParamBlockDesc2 desc(kForceBlockId, u"Parameters", 0, kBlockFlags, 0, kForceDialog);
    // Default, Range and the control calls carry no parameter id; they belong to the Param before
    // them, so a new parameter goes in front of a Param call or before Valid, not between a Param
    // and its settings.
    static const bool valid =
        desc.Param(kForceNode, u"node", TYPE_INODE, 0, 101)
            .PickNode(kPickButton)
            .Validator(forceValidator())
            .Param(kForceInfluence, u"influence", TYPE_FLOAT, P_ANIMATABLE, 261)
            .Default(100.0f)
            .Range(0.0f, 100.0f)
            .Spinner(EDITTYPE_FLOAT, 1092, 1093)
            .Param(kForceInfluenceVariation, u"influence variation", TYPE_FLOAT, P_ANIMATABLE, 261)
            .Default(0.0f)
            .Range(0.0f, 100.0f)
            .Spinner(EDITTYPE_FLOAT, 1094, 1095)
            .Param(kForceSeed, u"seed", TYPE_INT)
            .Default(0)
            .Range(0, 65535)
            .Spinner(EDITTYPE_INT, 1142, 1143)
            .Param(kForceIgnorePlaySpeed, u"ignore_play_speed", TYPE_BOOL, 0, 101)
            .Default(0)
            .CheckBox(1080)
            .Param(kForceRotate, u"rotate", TYPE_BOOL, 0, 101)
            .Default(1)
            .CheckBox(1081)
            .Param(kForceDeleteOutside, u"delete_outside", TYPE_BOOL, 0, 463)
            .Default(0)
            .CheckBox(1082)
            .Valid();
    return valid ? &desc : nullptr;
}

ParamBlockDesc2* birthBlockDesc() {
    // Only the address of the manager is taken here, so it does not matter whether that static
    // object has been constructed yet.
    static ParamBlockDesc2 desc(kBirthBlockId, u"TP particle birth desc", 0, kBlockFlags, 0, kBirthDialog, 0,
                                &ThinkingParticleBirth::uiManager);
    // The ranges do not bound connected inputs, which is why Calculate clamps the lifespan and
    // rate itself. The rate percentage may exceed 100: at 200 the factor is 2, so a curve response
    // of 0.5 already accepts every point. The four curves have no default here; the operator's
    // constructor fills them through resetCurve.
    static const bool valid =
        desc.Param(kBirthNode, u"node", TYPE_INODE)
            .PickNode(kPickButton)
            .Validator(birthValidator())
            .Param(kBirthRateType, u"rate_type", TYPE_INT)
            .Default(0)
            .Radio({1001, 1002})
            .Param(kBirthRatePercent, u"rate_percent", TYPE_FLOAT, P_ANIMATABLE, 188)
            .Default(100.0f)
            .Range(0.0f, kBig)
            .Spinner(EDITTYPE_FLOAT, 1161, 1162)
            .Param(kBirthRatePerSec, u"rate_per_sec", TYPE_FLOAT, P_ANIMATABLE, 188)
            .Default(25.0f)
            .Range(0.0f, kBig)
            .Spinner(EDITTYPE_FLOAT, 1168, 1169)
            .Param(kBirthSeed, u"seed", TYPE_INT)
            .Default(0)
            .Range(0, 65535)
            .Spinner(EDITTYPE_INT, 1142, 1143)
            .Param(kBirthLifespan, u"lifespan", TYPE_INT)
            .Default(25)
            .Range(1, 2147483647)
            .Spinner(EDITTYPE_INT, 1144, 1145)
            .Param(kBirthLifespanVariation, u"lifespan variation", TYPE_FLOAT)
            .Default(0.0f)
            .Range(0.0f, 100.0f)
            .Spinner(EDITTYPE_FLOAT, 1146, 1147)
            .Param(kBirthSize, u"size", TYPE_FLOAT)
            .Default(1.0f)
            .Range(0.0f, kBig)
            .Spinner(EDITTYPE_FLOAT, 1148, 1149)
            .Param(kBirthSizeVariation, u"size variation", TYPE_FLOAT)
            .Default(0.0f)
            .Range(0.0f, 100.0f)
            .Spinner(EDITTYPE_FLOAT, 1150, 1151)
            .Param(kBirthMass, u"mass", TYPE_FLOAT)
            .Default(1.0f)
            .Range(0.0f, kBig)
            .Spinner(EDITTYPE_FLOAT, 1152, 1153)
            .Param(kBirthMassVariation, u"mass variation", TYPE_FLOAT)
            .Default(0.0f)
            .Range(0.0f, 100.0f)
            .Spinner(EDITTYPE_FLOAT, 1154, 1165)
            .Param(kBirthCombine, u"combine", TYPE_INT)
            .Default(0)
            .ComboBox(1163, {189, 190, 155})
            .Param(kBirthUseT, u"use_t", TYPE_BOOL)
            .Default(1)
            .CheckBox(1080)
            .Param(kBirthUseS, u"use_s", TYPE_BOOL)
            .Default(1)
            .CheckBox(1081)
            .Param(kBirthUseV, u"use_v", TYPE_BOOL)
            .Default(0)
            .CheckBox(1082)
            .Param(kBirthUseF, u"use_f", TYPE_BOOL)
            .Default(0)
            .CheckBox(1083)
            .Param(kBirthTD, u"td", TYPE_POINT3_TAB, P_ANIMATABLE, 191)
            .Param(kBirthSD, u"sd", TYPE_POINT3_TAB, P_ANIMATABLE, 192)
            .Param(kBirthVD, u"vd", TYPE_POINT3_TAB, P_ANIMATABLE, 193)
            .Param(kBirthFD, u"fd", TYPE_POINT3_TAB, P_ANIMATABLE, 198)
            .Valid();
    return valid ? &desc : nullptr;
}

// An operator without a block counts as success and leaves the copy with the block it already has.
// False means the clone could not be made or was not accepted.
bool cloneBlock(ReferenceTarget* from, ReferenceTarget* copy, RemapDir& remap) {
    IParamBlock2* block = from ? dynamic_cast<IParamBlock2*>(from->GetReference(0)) : nullptr;
    if (!block) return true;
    IParamBlock2* clone = block->Clone(remap);
    if (!clone) return false;
    // Once accepted, the clone belongs to the copy's reference 0; if refused, nobody holds it and
    // it is deleted here.
    if (copy->ReplaceReference(0, clone)) return true;
    delete clone;
    return false;
}

// With a map already open only its block is exchanged, and dialog and title are ignored. The
// pointer is passed by reference so that a new map reaches the caller.
void openRollout(IParamMap2*& map, IParamBlock2* block, int dialog, const WCHAR* title) {
    if (map) {
        map->SetParamBlock(block);
        return;
    }
    map = CreateRParamMap2(0, block, GetRightIRendParams(), moduleInstance, dialog, title, 0, nullptr, nullptr,
                           kRollupCategory);
}

void closeRollout(IParamMap2*& map, ULONG flags) {
    // Without the lowest flag bit the map stays open for reuse. Clearing the pointer after
    // destruction makes a second call do nothing, as when a destructor follows the end of editing.
    if ((flags & 1) && map) {
        DestroyRParamMap2(map);
        map = nullptr;
    }
}

}  // namespace tplib
