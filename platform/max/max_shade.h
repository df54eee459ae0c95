// Host SDK subset: the shading context a renderer hands to host shaders. A
// renderer derives its own and tells it apart by its class id.
#pragma once

#include "platform/max/max_types.h"

class ShadeContext {
public:
    virtual ~ShadeContext() = default;
    // The class of the renderer's context; the base answers (0, 0).
    virtual Class_ID ClassID() { return Class_ID(0, 0); }
};
