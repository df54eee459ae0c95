// The product's atmospheric effect as the library reads and writes it: its
// class id, the ids of its parameter block (block 0) and the fields of the
// effect that the library sets.
#pragma once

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

// A simulator node with its host volume shader, as the effect lists them
// for its fire lights.
struct CdlAtmosLightPair {
    INode* node;
    IVolumeShader3dsMax* shader;
};

// An atmospheric of the scene with the class id above is one of these. The
// six operations after the fields keep their order (the shading entry's
// table).
class ICdlAtmospheric : public Atmospheric {
public:
    Class_ID ClassID() override { return CINDRAL_ATMOSPHERIC_CLASS_ID; }
    virtual CdlAtmosphericFields& atmosphericFields() = 0;
    // True when the world segment start + s * direction (unit), s in
    // [0, length], may touch a volume.
    virtual bool segmentTest(float time, const Point3* start, const Point3* direction, float length) = 0;
    // The object whose block 0 holds the effect's parameters.
    virtual Animatable* settingsOwner() = 0;
    // The simulator nodes with their shaders; count receives their number.
    virtual const CdlAtmosLightPair* lightPairs(int* count) = 0;
    // Every prepared volume; count receives their number.
    virtual VolumeShader** shaderList(int* count) = 0;
    // The tree over the volumes' boxes (built and failure flags on it), or
    // null.
    virtual QNDTreeKelto* instanceTree() = 0;
    // The exponent of the shaded colour.
    virtual float power() = 0;
};
