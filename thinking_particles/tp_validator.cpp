// The simulator pick's validator.
#include "thinking_particles/tp_validator.h"

#include "thinking_particles/tp_library.h"

namespace tplib {

// The dynamic_cast yields null both for an empty reference and for a target that is not a node, so
// one test refuses both.
BOOL ValidatorSim::Validate(PB2Value& value, ReferenceMaker*, ParamID, int) {
    INode* node = dynamic_cast<INode*>(value.r);
    if (!node) return FALSE;
    Object* object = node->GetObjectRef();
    if (!object) return FALSE;
    Object* base = findBaseObject(object);
    if (!base) return FALSE;
    return base->GetInterface(SIMULATOR_PICK_INTERFACE_ID) ? TRUE : FALSE;
}

namespace {
// These live as long as the module; the accessors hand out their addresses and callers never own
// them.
ValidatorSim birthSim, sampleSim, forceSim;
}

ValidatorSim* birthValidator() {
    return &birthSim;
}
ValidatorSim* sampleValidator() {
    return &sampleSim;
}
ValidatorSim* forceValidator() {
    return &forceSim;
}

}  // namespace tplib
