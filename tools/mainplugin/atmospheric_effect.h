// The product's atmospheric effect as a scene object (its instance tree side
// is atmospheric.h): block 0 holds the export, probabilistic shading, gamma
// and sample parameters (gamma 1 by default); the fields are those the
// library writes; the volume list and the instance tree are filled by the
// library's render instances.
#pragma once

#include "tools/mainplugin/atmospheric.h"
#include "tools/mainplugin/atmospheric_records.h"

#include <atomic>

namespace mainplugin {

class AtmosphericEffect : public ICdlAtmospheric {
public:
    AtmosphericEffect();
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override { return index == 0 ? &block : nullptr; }

    // Answers segmentAnswer (every segment may touch a volume) while the
    // effect lists a volume, false without one (the volumes of the other
    // render modes are renderer primitives), and counts the calls; the
    // settings are the effect's own.
    bool segmentTest(float, const Point3*, const Point3*, float) override {
        ++segmentTests;
        return segmentAnswer && volumes.data && volumes.count > 0;
    }
    ReferenceTarget* settingsOwner() override { return this; }
    CDLUtils::CdlArray<CdlLightPair>* lightPairs() override { return &pairs; }
    CDLUtils::CdlArray<VolumeShader*>* shaderList() override { return &volumes; }
    QNDTreeKelto* instanceTree() override { return &tree; }
    float power() override { return powerValue; }
    CdlAtmosphericFields& atmosphericFields() override { return fields; }

    ParamBlockDesc2 desc;
    IParamBlock2 block;
    CdlAtmosphericFields fields;
    CDLUtils::CdlArray<CdlLightPair> pairs;
    CDLUtils::CdlArray<VolumeShader*> volumes;
    InstanceTree tree;
    float powerValue = 1.0f;
    bool segmentAnswer = true;
    std::atomic<int> segmentTests{0};
};

}  // namespace mainplugin
