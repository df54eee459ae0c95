// The product's atmospheric effect as a scene object (its instance tree side
// is atmospheric.h): block 0 holds the export, probabilistic shading, gamma
// and sample parameters (gamma 1 by default); the fields are those the
// library writes. The volumes, light pairs and the tree are the caller's;
// the segment test answers segmentAnswer and counts its calls.
#pragma once

#include "tools/mainplugin/atmospheric_records.h"

#include <vector>

namespace mainplugin {

class AtmosphericEffect : public ICdlAtmospheric {
public:
    AtmosphericEffect();
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override { return index == 0 ? &block : nullptr; }
    CdlAtmosphericFields& atmosphericFields() override { return fields; }
    bool segmentTest(float, const Point3*, const Point3*, float) override {
        ++segmentTests;
        return segmentAnswer;
    }
    Animatable* settingsOwner() override { return this; }
    const CdlAtmosLightPair* lightPairs(int* count) override {
        if (count) *count = int(pairs.size());
        return pairs.data();
    }
    VolumeShader** shaderList(int* count) override {
        if (count) *count = int(volumes.size());
        return volumes.data();
    }
    QNDTreeKelto* instanceTree() override { return tree; }
    float power() override { return powerValue; }

    ParamBlockDesc2 desc;
    IParamBlock2 block;
    CdlAtmosphericFields fields;
    std::vector<VolumeShader*> volumes;
    std::vector<CdlAtmosLightPair> pairs;
    QNDTreeKelto* tree = nullptr;
    float powerValue = 1.0f;
    bool segmentAnswer = true;
    int segmentTests = 0;
};

}  // namespace mainplugin
