// The render data of a host volume shader (VolumeRenderData, read and written
// by the main plug-in through the shader's interface, so its field order is
// fixed), and the reader that fills the volume shader core from a
// simulator's render parameters and its loaded cache frame.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/volume_shader/fire_light_props.h"
#include "platform/kelto/kutils_math.h"
#include "platform/max/max_sdk.h"

#include <climits>
#include <cstdint>

class CindralFrameData;
class ICdlSimulator;
class IVolumeShader3dsMax;
class VolumeShader;
struct RenderCurveRecord;
namespace CDLUtils {
class CindralProgressWnd;
}

// The main plug-in's motion-blur override: when a render-data record points
// to one, the shutter comes from it instead of the renderer. A block of the
// renderer's allocator (vmalloc); the record that points to it frees it.
struct CdlMotionBlurOverride {
    int32_t on;
    int32_t start;  // ticks
    int32_t end;    // ticks
};

// Texture-map slots of the render data (the map indices of VolumeShader).
const int kRenderDataTexmaps = 15;

struct VolumeRenderData {
    VolumeShader* shader;
    IVolumeShader3dsMax* iface;
    INode* node;
    void* hostData;  // the main plug-in's render record of the simulator
    CdlMotionBlurOverride* explicitMotionBlur;  // owned
    // 0 "etxt", 1 "dtxt", 2 "ttxt", 3 "stex", 6 "displ2", 11 "ettxt"; not
    // owned.
    Texmap* texmaps[kRenderDataTexmaps];
    Matrix3 gridToWorld;   // of the last prepared frame
    Matrix3 gridToObject;  // inverse of the frame's object-to-grid transform
    TimeValue preparedTime;  // INT_MIN: not prepared
    CDLUtils::CdlArray<INode*> fireLightNodes;
    CDLUtils::CdlArray<FireLightProps> fireLights;
    CDLUtils::CindralProgressWnd* progressWindow;  // owned, made on first use

    VolumeRenderData(VolumeShader* shader, IVolumeShader3dsMax* iface, INode* node, void* hostData);
    // Frees the override and the progress window and both arrays; shader,
    // node and maps are not owned.
    ~VolumeRenderData();
    VolumeRenderData(const VolumeRenderData&) = delete;
    VolumeRenderData& operator=(const VolumeRenderData&) = delete;
};
static_assert(sizeof(Matrix3) == 48, "the render data's transforms are 4x3 floats");

// Fills the value range `index` (RenderCurveRange: 0 emission, 1 diffuse,
// 2 transparency) of the record from the source channel that "earg", "darg"
// or "targ" selects: (0, 1) for a source without a channel or when reset,
// else the frame's (min, max - min) of the channel, (0, 0) without a frame,
// without data or for a channel number outside the grid channels.
void readChannelSelection(RenderCurveRecord* record, int index, ICdlSimulator* simulator, CindralFrameData* frame,
                          bool reset);

// Frees the record's four curve tables and nulls them.
void freeChannelBuffers(RenderCurveRecord* record);

// Fills shader from the simulator's render parameters and frame (null: no
// frame; the shader is released and takes the record's size and transform).
// True only when the displacement pass stopped (out of memory or aborted).
bool readVolumeRenderParams(RenderCurveRecord* record, ICdlSimulator* simulator, VolumeShader* shader,
                            CindralFrameData* frame, const Matrix3& nodeTransform, double t, bool skipDisplacement,
                            bool quietDisplacement, bool volumetric);

// The twelve floats of a host transform as a core transform (rows stay rows).
KUtils::Transform toTransform(const Matrix3& m);
// Finite and invertible.
bool usableTransform(const Matrix3& m);

// The cache channel of a channel parameter's value, or -1 when the value
// names no channel the shader can use (outside 1 to 25, or 11 to 13).
int renderChannelNumber(int value);

// The smallest camera and shadow step, in hundredths of a cell, that the
// reader takes ("rendstep", "rendshadstep").
const int kMinRenderStep = 1;
// The smallest smoke transparency whose logarithm the reader takes.
const float kMinSmokeTransparency = 1e-12f;
