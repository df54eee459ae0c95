// The simulator pick's validator: only nodes whose base object is a
// simulator may be picked.
#pragma once

#include "platform/max/max_pbvalidator.h"

namespace tplib {

class ValidatorSim : public PBValidator {
public:
    // True when value.r is a node whose object's base object answers the
    // simulator pick interface; null nodes and objects are refused.
    BOOL Validate(PB2Value& value, ReferenceMaker* owner, ParamID id, int tabIndex) override;
    BOOL Validate(PB2Value&) override { return FALSE; }
    // Static instances: nothing to delete.
    void DeleteThis() override {}
};

// The validators of the three blocks.
ValidatorSim* birthValidator();
ValidatorSim* sampleValidator();
ValidatorSim* forceValidator();

}  // namespace tplib
