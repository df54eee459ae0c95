// The fire-light export as the main plug-in reaches it: looked up by name in
// the loaded emberon_kelto, the description lives in the host heap and goes
// back there through its virtual destructor.
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_light.h"
#include "platform/max/max_node.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

TEST(FireLightsLibrary, TheExportBuildsTheDescriptionInTheHostHeap) {
    void* library = dlopen(EMBERON_KELTO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Create = ObjLightDesc* (*)(INode*, void*);
    auto create = reinterpret_cast<Create>(dlsym(library, "createFireLightsBaseKeltoMax"));
    ASSERT_NE(create, nullptr);
    {
        INode node(u"FireLights");
        int volume = 0;
        const long before = maxstub::hostHeapLiveBlocks();
        maxstub::failHostAllocation(0);
        EXPECT_EQ(create(&node, &volume), nullptr);
        maxstub::failHostAllocation(-1);
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), before);
        ObjLightDesc* d = create(&node, &volume);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->inode, &node);
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), before + 1);
        delete d;
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), before);
    }
    dlclose(library);
}
