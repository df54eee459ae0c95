// The product's atmospheric effect as the library reads and writes it: its
// class id, the ids of its parameter block (block 0) and the fields of the
// effect that the library sets.
#pragma once

#include "platform/max/max_sdk.h"

const Class_ID CINDRAL_ATMOSPHERIC_CLASS_ID(0x15ea4421, 0x62877065);

// Parameters of the effect's block, read at time 0.
enum CdlAtmosphericParam : ParamID {
    kAtmosExportAsVolumeGrid = 0,  // int
    kAtmosProbabilistic = 1,       // int: probabilistic shading
    kAtmosGamma = 2,               // float
    kAtmosSamples = 3,             // int
    kAtmosGISamples = 4,           // int
};

// The fields of the effect that the library writes by role.
struct CdlAtmosphericFields {
    float inverseGamma = 1.0f;
    int32_t maxTranspLevels = 0;
    uint8_t instanceTreeOn = 0;     // the instance tree is used for many volumes
    int32_t transpLevelsDivisor = 1;  // transparency levels per volume step
};

// An atmospheric of the scene with the class id above is one of these.
class ICdlAtmospheric : public Atmospheric {
public:
    Class_ID ClassID() override { return CINDRAL_ATMOSPHERIC_CLASS_ID; }
    virtual CdlAtmosphericFields& atmosphericFields() = 0;
};
