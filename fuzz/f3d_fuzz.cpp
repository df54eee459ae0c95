// libFuzzer target of the Field3D stand-in reader (field3dio): each input is
// a whole file image, read whole, header only, and listed.
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/grid_mapping.h"
#include "platform/kelto/kelto_alloc_testing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

// The entries of field3dio.cpp, compiled into this program.
extern "C" int32_t ImportFrameF3D(const char* path, CindralFrameData* frame, bool headerOnly,
                                  const CacheIO::GridMapping* mappings, int32_t count);
extern "C" int32_t GetAvailableChannels(const char* path, char* out, int32_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The grids of the seeds (fuzz/import_fuzz_seeds.cpp).
    static CacheIO::GridMapping mappings[2];
    // Filled on the first input and kept for later ones; a channel of 0 marks the table as not yet
    // filled.
    if (mappings[0].channel == 0) {
        mappings[0].name = "density";
        mappings[0].channel = GridChannels::ChSmoke;
        mappings[1].name = "temperature";
        mappings[1].channel = GridChannels::ChT;
        mappings[1].scale = 0.5f;
    }
    const int fd = memfd_create("f3d_fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. An empty
    // input skips it and is read as an empty file.
    for (size_t at = 0; at < size;) {
        const ssize_t put = ::write(fd, data + at, size - at);
        if (put <= 0) {
            ::close(fd);
            return 0;
        }
        at += size_t(put);
    }
    char path[64];
    // The path names the open descriptor, so it must stay open until the last reader call.
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // 256 MiB: an input that claims a huge grid meets a failed allocation instead of using up the
    // memory.
    kelto_test::failAllocationsAbove(size_t(256) << 20);
    for (bool headerOnly : {false, true}) {
        // A new frame for each pass, so the header-only read doesn't start from what the full read
        // left.
        CindralFrameData* frame = new (std::nothrow) CindralFrameData();
        if (!frame) break;
        ImportFrameF3D(path, frame, headerOnly, mappings, 2);
        delete frame;
    }
    char names[64];
    GetAvailableChannels(path, names, int32_t(sizeof(names)));
    // The listing is also asked for with no buffer and size 0.
    GetAvailableChannels(path, nullptr, 0);
    kelto_test::clearFaults();
    ::close(fd);
    return 0;
}
