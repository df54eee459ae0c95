// The static class descriptors of the operators. Create answers a DynOP*
// (in the host heap) as void*.
#pragma once

#include "platform/max/max_tp_ui.h"

namespace tplib {

ClassDesc2* birthClassDesc();
ClassDesc2* sampleClassDesc();
ClassDesc2* forceClassDesc();

}  // namespace tplib
