// emberon_kelto keeps its global new/delete inside: its blocks come from the
// renderer allocator, the loading program's blocks do not, and the library
// exports nothing but its entry points.
#include "tests/support/dynamic_symbols.h"
#include "kelto_render_max/host/volume_shader_3dsmax.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_node.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace {

// Opens the built library with dlopen and checks from outside which heap its blocks come from and
// which names it exports. Allocation counts are read before and after a step, so a new or delete
// that crosses the library border shows as a changed count. mapExports supplies the permitted
// names, and the export test holds the library's dynamic symbols against them. Where a test calls
// into the library, it closes the handle after the last call, because the function pointers are
// dead from then on.
std::set<std::string> mapExports() {
    std::set<std::string> names;
    std::ifstream in(EMBERON_KELTO_MAP);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        std::string word = line.substr(start);
        // A line such as "cdlKeltoPassGlobals;" gives the name without its semicolon. Labels drop
        // out by their colon and "*;" because it is a pattern. The semicolon must be the last
        // character, so the map needs one symbol per line.
        if (word.empty() || word.back() != ';' || word.find(':') != std::string::npos || word == "*;") continue;
        names.insert(word.substr(0, word.size() - 1));
    }
    return names;
}

using test_support::definedDynamicSymbols;

}  // namespace

TEST(LibraryHeap, LibraryBlocksComeFromTheRendererAllocatorAndOursDoNot) {
    test_support::TempDir drive;
    test_support::ScopedEnv systemDrive("SystemDrive", drive.path().c_str());

    // RTLD_NOW makes an unresolved symbol fail here and not in a later call. RTLD_LOCAL keeps the
    // library's names from serving other modules.
    void* library = dlopen(EMBERON_KELTO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<void (*)()>(dlsym(library, "cdlKeltoInitKeltoSpecificGlobals"));
    auto release = reinterpret_cast<void (*)()>(dlsym(library, "cdlKeltoReleaseKeltoSpecificGlobals"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(release, nullptr);

    int64_t before = kelto_test::stats().totalAllocs;
    init();  // composes the log path in library strings
    EXPECT_GT(kelto_test::stats().totalAllocs, before);

    before = kelto_test::stats().totalAllocs;
    // A thousand characters do not fit inside the string object, so this allocates both the object
    // and its text. Neither may reach the renderer allocator.
    auto* own = new std::string(1000, 'x');
    delete own;
    EXPECT_EQ(kelto_test::stats().totalAllocs, before);

    release();
    dlclose(library);
}

TEST(LibraryHeap, ExportsOnlyTheEntryPoints) {
    std::set<std::string> allowed = mapExports();
    ASSERT_FALSE(allowed.empty());
    std::set<std::string> defined = definedDynamicSymbols(EMBERON_KELTO_PATH);
    ASSERT_FALSE(defined.empty());
    // The check goes one way: a defined name missing from the map fails, while a map name that the
    // library does not define passes here.
    for (const std::string& name : defined) EXPECT_TRUE(allowed.count(name)) << "unexpected export " << name;
    EXPECT_TRUE(defined.count("cdlKeltoPassGlobals"));
    // This is the mangled name of operator new(unsigned long) on 64-bit Linux. If exported, it
    // could be bound by other modules.
    EXPECT_FALSE(defined.count("_Znwm")) << "global new must stay inside the library";
}

// The host volume shader as the main plug-in makes and frees it: the shader
// in the renderer's allocator, its render instance in the host heap, and
// either delete export frees both once.
TEST(LibraryHeap, EitherShaderDeleteExportFreesBothHeapsOnce) {
    void* library = dlopen(EMBERON_KELTO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Create = void* (*)(INode*, void*);
    using Delete = void (*)(void*);
    auto create = reinterpret_cast<Create>(dlsym(library, "createVolumeShaderKeltoMax"));
    auto delete1 = reinterpret_cast<Delete>(dlsym(library, "deleteVolumeShaderKeltoMax1"));
    auto delete2 = reinterpret_cast<Delete>(dlsym(library, "deleteVolumeShaderKeltoMax2"));
    ASSERT_TRUE(create && delete1 && delete2);
    {
        // The node belongs to the inner block, so it is destroyed before the library is closed.
        INode node(u"Simulator01");
        for (int form = 0; form < 2; ++form) {
            // Both counts are taken anew for each form, so a block left by the first delete cannot
            // hide in the second check.
            const int64_t renderer = kelto_test::stats().liveBlocks;
            const long host = maxstub::hostHeapLiveBlocks();
            auto* shader = static_cast<IVolumeShader3dsMax*>(create(&node, nullptr));
            ASSERT_NE(shader, nullptr);
            EXPECT_EQ(maxstub::hostHeapLiveBlocks(), host + 1);
            EXPECT_GT(kelto_test::stats().liveBlocks, renderer);
            // The first export takes the object that create returned, the second the volume shader
            // got from that object. The counts must fall back to the same values by either road.
            if (form == 0)
                delete1(shader);
            else
                delete2(shader->getVolumeShader());
            EXPECT_EQ(kelto_test::stats().liveBlocks, renderer) << form;
            EXPECT_EQ(maxstub::hostHeapLiveBlocks(), host) << form;
        }
        // Both exports accept null, as delete itself does.
        delete1(nullptr);
        delete2(nullptr);
    }
    dlclose(library);
}
