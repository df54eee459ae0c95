// The cache frame: CindralFrameData (record in cache_records.h), its channel
// numbers and the grid names that files use for them.
#pragma once

#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_channel_numbers.h"
#include "kelto_render_max/utils/cdl_string.h"

// Grid names by channel number, 27 entries ("Temperature_cdl", ...; channels
// without a name and index 26 have the empty name). Built when the library
// loads.
extern const CDLUtils::CdlString gridChannelNames[GridChannels::kFileChannels + 1];

// The grid name of channel ch ("" outside 0 to 26); usable at any time, also
// during static initialisation.
const char* gridChannelName(int ch);
