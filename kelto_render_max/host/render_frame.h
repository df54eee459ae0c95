// Cache frame loading for rendering: a simulator's playback, blending,
// smoothing and channel-mapping parameters turned into one call of its
// frame loader, the simulator's change marks, and the warnings about cache
// problems that the user can mute. Also the host look-ups that the frame
// preparation and the render instances share.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "platform/max/max_sdk.h"

class CindralFrameData;
class ICdlAtmospheric;
class ICdlSimulator;
struct RenderCurveRecord;

// Bits of the simulator's flags word.
const uint32_t kSimulatorFrameChanged = 0x3;      // set together: the frame changed
const uint32_t kSimulatorKeepFrame = 1u << 3;     // quiet loads keep the frame while rendering
const uint32_t kSimulatorNotRendering = 1u << 4;  // the simulator does not count as rendering

// Loads or blends the cache frame of render time t into the simulator's
// loader and marks the simulator by the result; warnings are shown unless
// quiet. out gets the loader's code and message. Frames stay as read: the
// simulator's Y/Z orientation ("ifyz") is applied by renderGridTransform.
void loadRenderFrame(CacheLoadResult* out, ICdlSimulator* simulator, TimeValue t, bool quiet);

// Whether the simulator counts as rendering: its render switch set and bit
// 4 of its flags clear.
bool simulatorIsRendering(ICdlSimulator* simulator);

// The object-to-grid transform (three axis rows, then the translation) that
// the simulator's volume is rendered with: the frame's, or without a frame
// the render curve record's, turned to the simulator's Y/Z orientation. A
// frame is shared by every simulator that loads its file, so the turn is
// made here on a copy and never on the frame.
Matrix3 renderGridTransform(ICdlSimulator* simulator, const CindralFrameData* frame, const RenderCurveRecord* record);

// Shows text (kind 1 warning, 2 error) unless bit of the simulator's
// "dontshow" table is set; a set bit only logs it. The pressed button.
int showMutedWarning(ICdlSimulator* simulator, const char* text, int bit, int kind, const char* linkCaption,
                     const char* linkTarget);

// The simulator object of a node: its base object's answer to the simulator
// interface, or null (no node, no object).
ICdlSimulator* getSimulatorFromNode(INode* node);

// The product's atmospheric effect, the first of the scene; null when none.
ICdlAtmospheric* findCindralAtmospheric();

// Copies the atmospheric effect's settings into the simulator and its
// inverse gamma into the effect and the simulator's shaders.
void copyAtmosphericSettings(ICdlSimulator* simulator);
