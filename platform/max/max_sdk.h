// The whole host SDK subset.
#pragma once

#include "platform/max/max_camera.h"
#include "platform/max/max_interface.h"
#include "platform/max/max_mesh.h"
#include "platform/max/max_node.h"
#include "platform/max/max_object.h"
#include "platform/max/max_paramblock.h"
#include "platform/max/max_ref.h"
#include "platform/max/max_texmap.h"
#include "platform/max/max_types.h"
