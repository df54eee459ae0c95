/*
 * Makes a heap-allocated renderer with a given transparency limit current for the lifetime of one
 * object, then clears the global pointer before deleting the renderer it points to.
 */
#include "tests/host/render_data/current_renderer.h"

#include "platform/kelto/krender/krender.h"

namespace render_data_test {

CurrentRenderer::CurrentRenderer(int maxTranspLevels) {
    auto* r = new KUtils::KRenderer;
    r->getCore().getSettings().maxTranspLevels = maxTranspLevels;
    KUtils::getRenderGlobalContext()->setCurrentRenderer(r);
    renderer = r;
}

CurrentRenderer::~CurrentRenderer() {
    KUtils::getRenderGlobalContext()->setCurrentRenderer(nullptr);
    delete static_cast<KUtils::KRenderer*>(renderer);
}

}  // namespace render_data_test
