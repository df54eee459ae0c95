// libFuzzer target of the .qer reader: each input is a whole file image.
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/qer_reader.h"
#include "platform/kelto/kelto_alloc_testing.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Counts in a damaged file may ask for any size; above this the
    // allocator refuses, which the reader must take as a shortage.
    kelto_test::failAllocationsAbove(size_t(256) << 20);
    for (bool headerOnly : {false, true}) {
        CindralFrameData* frame = new CindralFrameData();
        if (!frame) break;
        int32_t r = ImportQerFromMemory(data, size, "fuzz.qer", frame, headerOnly, nullptr);
        if (r == kQerRead) {
            // Touch what a caller reads first.
            for (int i = 0; i < frame->getNumParticleSystems(); ++i) {
                CindralFramePartSys* s = frame->getParticleSystem(i);
                float v[3];
                if (s->getNumParticles() > 0) s->getParticleValue(0, 0, v);
            }
            // Decode every grid channel, as info and slice do.
            if (!headerOnly)
                for (int ch = 1; ch < GridChannels::kFileChannels; ++ch) frame->getChannel(ch);
        }
        delete frame;
    }
    kelto_test::clearFaults();
    return 0;
}
