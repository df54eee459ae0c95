// The utilities' message exception thrown inside shading stops the render
// with its text and gives the camera context back; the renderer's headers and
// the job system's meet here.
#include "tests/platform/krender/scene_fixture.h"

#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/kelto/kelto_context.h"
#include "platform/kelto/kelto_shading.h"

#include <gtest/gtest.h>

namespace krender_tests {
namespace {

using namespace KUtils;

// Throws as a block container does when its memory runs out.
class ThrowingShadeable : public SurfaceShadeable {
public:
    using SurfaceShadeable::SurfaceShadeable;
    void shade(KeltoContext*) override { throw ExceptionMsg("[SequenceDetail::Block] Could not allocate %s", "memory"); }
};

TEST(KeltoException, MessageExceptionFromShadingStopsTheRenderWithItsText) {
    KeltoLogCapture log;
    KeltoRenderer r;
    r.getSettings().progressLine = 0;
    KeltoView& v = r.getView();
    v.projection = KeltoView::kOrthographic;
    v.orthoWidth = 8;
    v.width = v.height = 8;
    v.camToWorld.offs = Vector(0, 0, 10);
    ThrowingShadeable surface{AColor(1, 1, 1, 1)};
    PlanePrimitive plane{Vector(0, 0, 0), Vector(0, 0, 1), &surface};
    r.addPrimitive(&plane);
    Image image;
    EXPECT_FALSE(r.render(image));
    EXPECT_TRUE(r.isAborted());
    EXPECT_EQ(r.getThreadData(0)->liveContexts(), 0) << "the camera context went back";
    EXPECT_NE(log.text().find("[kelto] render stopped: [SequenceDetail::Block] Could not allocate memory\n"),
              std::string::npos)
        << log.text();
}

}  // namespace
}  // namespace krender_tests
