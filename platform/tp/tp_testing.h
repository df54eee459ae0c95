// Test controls of the particle system stand-in. Product code never includes
// this header.
#pragma once

#include "platform/tp/tp_sdk.h"

namespace tpstub {

// The version TP_GetTPVersion answers (6.7.0.0 at the start).
TPSDK_API void setVersion(int major, int minor, int build = 0, int revision = 0);
// Whether GetSubClassManager answers (it does at the start).
TPSDK_API void setSubClassManagerPresent(bool present);
// Forgets every registration and restores the start state.
TPSDK_API void resetHost();

// The calculate-list recorder: every Clear, Recalculate and Finish of any
// calculate list is reported to the hook (null: none). Recalculate passes the
// DYN context and its node.
enum class CalcListCall { Clear, Recalculate, Finish };
typedef void (*CalculateListHook)(void* user, CalcListCall call, TP_CalculateList* list, InOutNode* node, DYN* dyn);
TPSDK_API void setCalculateListHook(CalculateListHook hook, void* user);
// Calculate lists created and not yet deleted.
TPSDK_API int liveCalculateLists();

}  // namespace tpstub
