// Small host-side services shared by the host classes: parameters by
// internal name, the progress window on demand, node user properties and the
// renderer's per-object properties, and texture-map validity.
#pragma once

#include "platform/max/max_sdk.h"

#include <cstdint>

namespace CDLUtils {
class CindralProgressWnd;
}
namespace KUtils {
class ProgressCallback;
}

// The renderer's object-properties record of a shader.
struct KeltoObjectProperties {
    // Bits: 0 generate GI, 1 receive GI, 2 no shadows, 3 generate caustics,
    // 4 receive caustics, 5 invisible to the camera, 6 invisible to
    // reflections, 7 invisible to refractions, 8 invisible to GI.
    uint32_t flags = 0;
    float giMultiplier = 1.0f;
    float generatedGIMultiplier = 1.0f;
    float causticsMultiplier = 1.0f;
};

// The first parameter block of object (in order) whose descriptor knows the
// internal name: that block and the parameter's id. False, outputs
// untouched, when no block knows it.
bool findParamByName(const WCHAR* name, Animatable* object, IParamBlock2** outBlock, ParamID* outId);

// An int, bool or float parameter of object by internal name at t, as an
// int (floats truncated, clamped to +-2^30); false when no block has it or
// it has another type.
bool readIntParamByName(Animatable* object, const WCHAR* name, TimeValue t, int* out);

// The progress window of the caller's slot, made on first use on a UI thread
// outside quiet mode (owned by the host's main window). Null elsewhere or
// when it cannot be made; the slot owner deletes the window.
CDLUtils::CindralProgressWnd* getProgressWindow(CDLUtils::CindralProgressWnd** slot);

// The shaders' progress hooks over the window of a slot: open (abort
// cleared; null without a window), status text, progress (the abort flag;
// 0 without a window) and close. Only a UI thread touches the window.
KUtils::ProgressCallback* openProgressWindow(CDLUtils::CindralProgressWnd** slot);
void setProgressWindowText(CDLUtils::CindralProgressWnd* window, const char* text);
int updateProgressWindow(CDLUtils::CindralProgressWnd* window, int done, int total);
void closeProgressWindow(CDLUtils::CindralProgressWnd* window);

// The float of the user-property line "key = value" of node: the key must
// start the line (after blanks) and be followed by blanks and '='; a ',' in
// the value reads as '.'; the whole value must be a number (C locale).
// False, out untouched, otherwise. The node's text is never changed.
bool readUserPropFloat(INode* node, const WCHAR* key, float* out);

// Fills the renderer's object properties from the node: GI and caustics on,
// multipliers 1, then the node's render queries at t and the "Kelto_..."
// user properties.
void readNodeRenderProperties(KeltoObjectProperties& props, INode* node, TimeValue t, Interval* valid);

// Loads and updates map and its sub-maps for t; the intersection of their
// validity intervals (FOREVER for a null map).
Interval getTexmapValidity(Texmap* map, TimeValue t);
