// The static class descriptors of the operators. Create answers a DynOP*
// (in the host heap) as void*.
#pragma once

#include "platform/max/max_tp_ui.h"

namespace tplib {

// The descriptors, each with its block descriptor registered.
ClassDesc2* birthClassDesc();
ClassDesc2* sampleClassDesc();
ClassDesc2* forceClassDesc();

// The block descriptors; null when one could not be built.
ParamBlockDesc2* birthBlockDesc();
ParamBlockDesc2* sampleBlockDesc();
ParamBlockDesc2* forceBlockDesc();

}  // namespace tplib
