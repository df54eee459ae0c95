// libFuzzer target of the .vdb import: each input is a whole file image. The
// structure check walks it first; OpenVDB reads only the grids it lets
// through, as in the import library (dense values, a small cell limit so that
// any bounding box stays cheap).
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/grid_mapping.h"
#include "platform/importlibs/openvdbio_core.h"
#include "platform/kelto/kelto_alloc_testing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("OPENVDBIO_MODE", "dense", 1);
    ::setenv("OPENVDBIO_CELL_LIMIT", "262144", 1);
    return ovdbio::initialize() == ovdbio::kOk ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The grids of the seeds (fuzz/import_fuzz_seeds.cpp).
    static CacheIO::GridMapping mappings[2];
    if (mappings[0].channel == 0) {
        mappings[0].name = "density";
        mappings[0].channel = GridChannels::ChSmoke;
        mappings[1].name = "temperature";
        mappings[1].channel = GridChannels::ChT;
        mappings[1].scale = 0.5f;
    }
    kelto_test::failAllocationsAbove(size_t(256) << 20);
    for (bool headerOnly : {false, true}) {
        CindralFrameData* frame = new (std::nothrow) CindralFrameData();
        if (!frame) break;
        int32_t keepsGrids = 0;
        ovdbio::importBytes(data, (long long)size, frame, &keepsGrids, headerOnly, mappings, 2);
        delete frame;
    }
    kelto_test::clearFaults();
    return 0;
}
