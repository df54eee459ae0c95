// Records of fixed layout shared with code built apart from this library: the
// import libraries fill frames and their channel slots, the main plug-in keeps
// frames in its registry array and a frame loader inside each simulator object,
// and the operator library reads frame fields directly. One header per record;
// this one includes them all. cache_records_test.cpp pins every offset.
//
// Every block behind these records comes from the renderer's allocator
// (vmalloc/vfree), shared by all sides. Inside this library the global
// new/delete forms are that allocator as well.
#pragma once

#include "kelto_render_max/cache/frame_array_record.h"
#include "kelto_render_max/cache/frame_loader_record.h"
#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_channel_numbers.h"
#include "kelto_render_max/cache/grid_channel_record.h"
#include "kelto_render_max/cache/grid_mapping.h"
#include "kelto_render_max/cache/particle_system_record.h"
