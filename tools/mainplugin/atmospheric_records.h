// The product's atmospheric effect as the library reads and writes it: its
// class id, the ids of its parameter block (block 0) and the fields of the
// effect that the library sets.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "platform/max/max_sdk.h"

class IVolumeShader3dsMax;
class QNDTreeKelto;
class VolumeShader;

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

// A simulator node with its shader, as the effect lists them for their
// fire lights.
struct CdlLightPair {
    INode* node;
    IVolumeShader3dsMax* shader;
};

// An atmospheric of the scene with the class id above is one of these. The
// six operations after the class id keep their table order.
class ICdlAtmospheric : public Atmospheric {
public:
    Class_ID ClassID() override { return CINDRAL_ATMOSPHERIC_CLASS_ID; }
    // True when the segment (world start, unit direction, length) at time
    // may touch a volume.
    virtual bool segmentTest(float time, const Point3* start, const Point3* direction, float length) = 0;
    // The object whose block 0 holds the effect's parameters.
    virtual ReferenceTarget* settingsOwner() = 0;
    virtual CDLUtils::CdlArray<CdlLightPair>* lightPairs() = 0;
    // The volumes the effect shades.
    virtual CDLUtils::CdlArray<VolumeShader*>* shaderList() = 0;
    // The tree over the volumes' boxes (null: none).
    virtual QNDTreeKelto* instanceTree() = 0;
    // The exponent applied to the shaded colour.
    virtual float power() = 0;
    virtual CdlAtmosphericFields& atmosphericFields() = 0;
};
