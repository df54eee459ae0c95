// The Birth operator: creates particles where the cached simulation's
// channels, through four response curves, say so.
#pragma once

#include "platform/max/max_hold.h"
#include "platform/max/max_io.h"
#include "platform/max/max_tab.h"
#include "platform/tp/tp_sdk.h"
#include "thinking_particles/dg_manager.h"

namespace tplib {

enum BirthParam : ParamID {
    kBirthNode = 0,
    kBirthRateType = 1,
    kBirthRatePercent = 2,
    kBirthRatePerSec = 3,
    kBirthSeed = 4,
    kBirthCombine = 5,
    kBirthLifespan = 6,
    kBirthLifespanVariation = 7,
    kBirthSize = 8,
    kBirthSizeVariation = 9,
    kBirthMass = 10,
    kBirthMassVariation = 11,
    kBirthUseT = 100,
    kBirthTD = 101,
    kBirthUseS = 102,
    kBirthSD = 103,
    kBirthUseV = 104,
    kBirthVD = 105,
    kBirthUseF = 106,
    kBirthFD = 107,
};

const short kBirthBlockId = 0x1234;
const int kBirthDialog = 1508;
const Class_ID kBirthClassID(0x752a4041, 0xb72d7b7f);

// The four diagrams: T, S, V, F.
struct BirthDiagram {
    ParamID enable;
    ParamID curve;
    int channel;
    float range;  // curve range of the default curve
    int control;
    int resetButton;
};
extern const BirthDiagram kBirthDiagrams[4];

class ThinkingParticleBirth : public DynOP {
public:
    enum Input {
        kTime = 0,
        kOn = 1,
        kParticle = 2,
        kPosition = 3,
        kBirthRate = 4,
        kSeedInput = 5,
        kLifespanInput = 6,
        kLifespanVariationInput = 7,
        kSizeInput = 8,
        kSizeVariationInput = 9,
        kMassInput = 10,
        kMassVariationInput = 11,
        kInputs = 12,
    };
    enum Output { kBornParticle = 0, kFrameCounter = 1, kAnimationCounter = 2, kOutputs = 3 };
    enum Combine { kAdd = 0, kMultiply = 1, kBiggest = 2 };
    static const int kTableSize = 1024;
    static const int kVersion = 1;

    ThinkingParticleBirth();
    ~ThinkingParticleBirth() override;

    void DeleteThis() override;
    const WCHAR* GetClassName();
    Class_ID ClassID() override;
    const WCHAR* GetName() override;
    void BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev) override;
    void EndEditParams(IObjParam* ip, ULONG flags, Animatable* next) override;
    int NumSubs() override { return 1; }
    const WCHAR* SubAnimName(int i) override;
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override;
    IParamBlock2* GetParamBlockByID(short id) override;
    int NumRefs() override { return 1; }
    // The parameter block, for any index.
    Animatable* SubAnim(int i) override;
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle target) override;

    // Chunk 1: the version; chunk 2, with a group: its reference id. The
    // block is saved by the scene as reference 0.
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;
    // A new operator whose reference 0 is the clone of this block, with the
    // group patched through remap; null when memory runs out.
    ThinkingParticleBirth* Clone(RemapDir& remap) override;

    int AutoOnOffInput() override { return 0; }
    void InitInOutputs(InOutNode* node) override;
    const WCHAR* GetInOutputName(InOutNode* node, int index, bool input) override;
    int Version() override { return kVersion; }
    int Type() override { return 7; }
    int EnumDyn(INode* node, int notification, void* data) override;
    int SetInReCalculate(InOutNode* node, DYN* dyn) override;
    int Calculate(int type, void* out, InOutNode* node, DYN* dyn) override;

    // Diagram d's curve back to its default: three keys at 0.4, 0.5 and 0.6
    // of its range, the middle one at 1, with flat handles.
    void resetCurve(int d);

    // The rollout manager, one for all Birth operators: the four curve
    // controls, the reset buttons and the group list of the edited operator.
    class UIManager : public CDLUtils::DGManager {
    public:
        static const int kGroupCombo = 1164;
        INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND dialog, UINT message, WPARAM wParam,
                        LPARAM lParam) override;
        // Static: nothing to delete.
        void DeleteThis() override {}
        void bindControls(IParamMap2* map) override;
        // Refills the group combo box from the particle system found by the
        // dependents query.
        void fillGroupList();

        ThinkingParticleBirth* edited = nullptr;
        TP_SystemQuery query = {nullptr, nullptr};
        Animatable* prev = nullptr;
        HWND groupCombo = nullptr;
    };
    static UIManager uiManager;

    PGroup* group;
    IParamBlock2* pblock;
    IParamMap2* pmap;
    bool reseed;
    int seed;
    TP_Random48 random;
    TP_CalculateList* clist;
    int bornId;
    int frameCounter;
    int animationCounter;

private:
    void announce(int id, InOutNode* node, DYN* dyn);
};

// The undo record of the Birth operator's group slot.
class TP_GroupRestore : public RestoreObj {
public:
    TP_GroupRestore(PGroup** slot, PGroup* saved) : slot_(slot), saved_(saved) {}
    void Restore(int isUndo) override;
    void Redo() override;
    int Size() override { return 40; }
    void EndHold() override {}
    const WCHAR* Description() override { return u"---"; }

private:
    void swap();
    PGroup** slot_;
    PGroup* saved_;
};


}  // namespace tplib
