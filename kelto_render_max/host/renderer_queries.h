// The renderer facts the main plug-in asks this library for: motion-blur
// settings and shutter, the motion-blur time and thread of a shading context,
// the distributed-rendering test, the renderer-aware transform of a simulator
// node and asset-path resolution. Each asks the render global context anew;
// none keeps state.
#pragma once

#include "platform/max/max_node.h"
#include "platform/max/max_shade.h"

class ICdlSimulator;

namespace CDLUtils {
class CdlString;
}

// out = the transforms of the node's enabled XForm modifiers (gizmo x centre
// at t, in the order of each derived object's modifier list, the outermost
// derived object first) multiplied in front of transform.
void applyXFormModifiers(Matrix3& out, INode* node, TimeValue t, Matrix3 transform);

// The renderer's maximum transparency levels; -1 while no render is set up.
int keltoMaxTranspLevels();

// The text of the warning that the volumes of an instance tree may need more
// transparency levels (filled with the level of transpWarningLevel).
extern const char kInstanceTreeTranspWarning[];
// Whether that warning is due for maxTransp levels (-1: no renderer), the
// atmospheric's levels divisor and switch and the simulator's shader count,
// and the level to suggest in it. Never due without a renderer.
bool transpWarningLevel(int maxTransp, int levelsDivisor, bool instanceTreeOn, int shaderCount, int& level);
// The "dontshow" bit of that warning.
const int kInstanceTreeTranspWarningBit = 39;

struct CdlMotionBlurOverride;
// The shaders' motion-blur settings: the override's when one is given (no
// velocity element), else the renderer's for node at t.
bool motionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override, int* shutterStart,
                        int* shutterEnd, bool* velocityElement);

extern "C" {
// Motion blur on; the shutter interval in ticks (t, t without a render) and
// whether the velocity element is rendered.
bool acquireMotionBlurSettingsKelto(TimeValue t, INode* node, int* shutterStart, int* shutterEnd,
                                    bool* velocityElement);
// The ray time of the renderer's shading context; out unchanged otherwise.
void getKeltoMotionBlurTime(ShadeContext& sc, float* out);
// The render thread of the renderer's shading context; out unchanged otherwise.
void getKeltoThreadIndex(ShadeContext& sc, int* out);
bool isKeltoDRServer();
// The node's transform as the renderer places it (identity without a node).
void getSimulatorTFormIncludingXFormKelto(INode* node, TimeValue t, Matrix3* out);
// The path as the renderer's asset manager resolves it, while a render is
// set up; unchanged otherwise.
void checkKeltoAssetPath(CDLUtils::CdlString* path);
// Stores the renderer's maximum transparency levels (-1 without a render) in
// the scene's atmospheric effect and warns once per simulator when its
// instance tree needs more of them.
void setVolumeInstanceTreeMaxTransp(ICdlSimulator* simulator);
}
