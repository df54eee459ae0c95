// The product's atmospheric effect as a scene object (its instance tree side
// is atmospheric.h): block 0 holds the export, probabilistic shading, gamma
// and sample parameters (gamma 1 by default); the fields are those the
// library writes.
#pragma once

#include "tools/mainplugin/atmospheric_records.h"

namespace mainplugin {

class AtmosphericEffect : public ICdlAtmospheric {
public:
    AtmosphericEffect();
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override { return index == 0 ? &block : nullptr; }
    CdlAtmosphericFields& atmosphericFields() override { return fields; }

    ParamBlockDesc2 desc;
    IParamBlock2 block;
    CdlAtmosphericFields fields;
};

}  // namespace mainplugin
