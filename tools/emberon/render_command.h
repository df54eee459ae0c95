// emberon render: a simulation cache to pictures through emberon_kelto's
// exports, as the main simulator plug-in and the renderer would drive it.
#pragma once

#include "tools/emberon/render_options.h"

#include <string>

namespace emberon {

// Exit codes of a render besides 0 (done) and 2 (usage).
enum RenderExit {
    kRenderFailed = 1,       // bad input, a failed step, or a heap left blocks
    kRenderUnavailable = 3,  // this build of the library lacks a render export
    kRenderAborted = 130,    // Ctrl-C
};

// Renders every frame of options; folder: the driver's bin/ folder (the
// library and the import libraries lie beside it).
int runRender(const RenderOptions& options, const std::string& folder);

}  // namespace emberon
