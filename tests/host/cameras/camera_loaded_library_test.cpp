// The export as the main plug-in reaches it: looked up by name in the loaded
// emberon_kelto, its camera queried and deleted through the virtual table.
#include "kelto_render_max/host/camera_mesher.h"
#include "platform/max/max_camera.h"
#include "tests/support/alloc_check.h"
#include "tools/mainplugin/mesher_record.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

TEST(OceanCameraLibrary, TheExportBuildsACameraInTheRendererHeap) {
    void* library = dlopen(EMBERON_KELTO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Create = MesherCamera* (*)(INode*, ViewExp*, TimeValue, const OceanMesherRecord*, bool, bool);
    auto create = reinterpret_cast<Create>(dlsym(library, "createOceanCameraForKelto"));
    ASSERT_NE(create, nullptr);
    {
        test_support::LiveBlocks live;
        ViewExp viewport;
        viewport.setFOV(1.0f);
        // Looking along +Y from height 10.
        viewport.setAffineTM(
            Matrix3(Point3(1, 0, 0), Point3(0, 0, 1), Point3(0, -1, 0), Point3(0, 0, 10)).Inverse());
        OceanMesherRecord record;
        MesherCamera* camera = create(nullptr, &viewport, 0, &record, false, false);
        ASSERT_NE(camera, nullptr);
        EXPECT_GT(live.blocksSinceStart(), 0);  // from the renderer's allocator
        EXPECT_EQ(camera->view.width, 100);
        const Point3 ahead(0, 50, 10);
        float s[3];
        camera->worldToScreen(s, &ahead.x);
        EXPECT_NEAR(s[0], 50.0f, 1e-3f);
        EXPECT_NEAR(s[2], 50.0f, 1e-3f);
        float hit[3];
        EXPECT_TRUE(camera->intersectPlane(50.0f, float(camera->view.height), 0.0f, 2, hit));
        EXPECT_TRUE(camera->isValid());
        delete camera;
        live.expectLeakFree();
    }
    dlclose(library);
}
