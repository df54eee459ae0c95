// Host SDK subset: the value a parameter map offers a parameter and the
// validator that may refuse it (a node pick, for example).
#pragma once

#include "platform/max/max_paramblock.h"

class PBValidator {
public:
    virtual ~PBValidator() {}
    // Whether value may go into parameter id (entry tabIndex) of owner's block.
    virtual BOOL Validate(PB2Value& value, ReferenceMaker* owner, ParamID id, int tabIndex) = 0;
    virtual BOOL Validate(PB2Value& value) = 0;
    virtual void DeleteThis() = 0;
};
