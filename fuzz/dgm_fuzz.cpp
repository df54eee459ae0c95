// libFuzzer target of the curve file reader: each input is a whole .dgm
// file, loaded into a curve control and into a colour-track control, then
// painted.
#include "platform/max/max_interface_testing.h"
#include "thinking_particles/curves/diagram_control.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    maxstub::setQuietMode(true);  // refusals are logged, no boxes
    static const std::string path = "/tmp/dgm_fuzz_" + std::to_string(getpid()) + ".dgm";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::u16string wide(path.begin(), path.end());
    for (int flags : {0, int(CDLUtils::CDiagramControl::kColorTracks)}) {
        CDLUtils::CDiagramControl c;
        c.controlFlags = flags;
        c.markSize = 9;
        c.ResizeBackBuffer(64, 48);
        c.setAxisRange(0, 0, 1, false, true);
        c.setAxisRange(1, 0, 1, false, true);
        c.loadFromFile(wide.c_str());
        c.OnPaint(nullptr);
    }
    return 0;
}
