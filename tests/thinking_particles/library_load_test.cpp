// thinking_particles_cdl as the main plug-in meets it: loaded with dlopen,
// set up through its exports and torn down; its blocks come from the C heap.
#include "tests/support/dynamic_symbols.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_sdk.h"
#include "platform/tp/tp_network.h"
#include "platform/tp/tp_testing.h"
#include "platform/win/win32_resources.h"
#include "platform/win/win32_user.h"
#include "tests/support/temp_dir.h"
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/tp_operators.h"
#include "tools/mainplugin/tp_frame_loader.h"
#include "tools/mainplugin/tp_interfaces.h"
#include "tools/mainplugin/tp_simulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <memory>
#include <set>
#include <string>

namespace {

// Loads the plug-in library at run time and drives it through its five exported functions. Library
// resolves the exports into function pointers; the tests use them to register the operators, fetch
// class descriptors, create operators from those and run them in a small particle network. A frame
// loader passed to setLoader belongs to the test, so the tests that pass one call release, then
// setLoader(nullptr), then close, in that order. EmptyLoader counts what the operators ask for,
// while the cache test uses a real loader and a file on disk.
struct Library {
    void* handle = nullptr;
    void (*getDescs)(ClassDesc**, ClassDesc**, ClassDesc**) = nullptr;
    bool (*versionSupported)() = nullptr;
    void (*registerOps)() = nullptr;
    void (*release)() = nullptr;
    void (*setLoader)(IFrameLoader*) = nullptr;

    bool open() {
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails open
        // instead of a later call. RTLD_LOCAL keeps its symbols out of the lookups of other
        // libraries, so the exports are reached through dlsym on this handle.
        handle = dlopen(TP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        getDescs = reinterpret_cast<decltype(getDescs)>(dlsym(handle, "getTPOperatorsClassDesc"));
        versionSupported = reinterpret_cast<decltype(versionSupported)>(dlsym(handle, "isTPVersionSupported"));
        registerOps = reinterpret_cast<decltype(registerOps)>(dlsym(handle, "registerTPOperators"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "releaseCachedFrames"));
        setLoader = reinterpret_cast<decltype(setLoader)>(dlsym(handle, "setFrameLoader"));
        return getDescs && versionSupported && registerOps && release && setLoader;
    }
    // Clearing the handle makes a second close do nothing. The function pointers keep their old
    // values and must not be called after this.
    void close() {
        if (handle) dlclose(handle);
        handle = nullptr;
    }
};

// The shared objects the library needs at load time.
std::set<std::string> neededLibraries(void* handle) {
    std::set<std::string> names;
    link_map* map = nullptr;
    // A failed query gives an empty set, the same result as for a library with no dependencies.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return names;
    const char* strtab = nullptr;
    // DT_NEEDED entries hold offsets into the string table, and the table's own entry may come
    // after them, so a first pass finds the table and a second reads the names. The address is
    // used as it stands, which relies on the loader having relocated it.
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(d->d_un.d_ptr);
    if (!strtab) return names;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_NEEDED) names.insert(strtab + d->d_un.d_val);
    return names;
}

using test_support::definedDynamicSymbols;

// The Sample operator's block, read through the class layout: the library
// keeps its type information to itself, so no run-time type check can see it.
__attribute__((no_sanitize("undefined"))) IParamBlock2* sampleBlock(DynOP* op) {
    // The cast is unchecked: the caller has to pass an operator created from the Sample
    // descriptor, or pblock is read at the wrong place.
    return static_cast<tplib::ThinkingParticleSample*>(op)->pblock;
}

// A loader that never has a frame and records what it was asked.
class EmptyLoader : public IFrameLoader {
public:
    int loadFrame(CindralFrameData** out, int, const char* path, void*, bool, bool, bool, bool, bool) override {
        ++loads;
        // Assigning a null pointer to a std::string is undefined, so a null path is recorded as an
        // empty one.
        lastPath = path ? path : "";
        *out = nullptr;
        return 3;
    }
    void releaseFrame(CindralFrameData*) override { ++releases; }
    GridChannelProxy<float>* getChannel(CindralFrameData*, int) override { return nullptr; }
    int sampleChannel(CindralFrameData*, const Point3*, int, int, float*) override { return 0; }
    void getGridBox(float out[6], CindralFrameData*, int) override {
        for (int i = 0; i < 6; ++i) out[i] = 0;
    }
    int loads = 0, releases = 0;
    std::string lastPath;
};

TEST(LibraryLoad, LoadsRegistersAndTearsDownTwice) {
    // The second round shows that close left nothing behind that stops the library from being
    // loaded and registered again in the same process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tpstub::resetHost();
        Library lib;
        ASSERT_TRUE(lib.open()) << dlerror();
        EXPECT_TRUE(lib.versionSupported());
        lib.registerOps();
        // Called twice on purpose: the count of 3 below holds only if the second call adds no
        // duplicates.
        lib.registerOps();
        ASSERT_NE(GetSubClassManager(), nullptr);
        EXPECT_EQ(GetSubClassManager()->NumRegistered(), 3);

        ClassDesc *birth = nullptr, *force = nullptr, *sample = nullptr;
        lib.getDescs(&birth, &force, &sample);
        ASSERT_TRUE(birth && force && sample);
        EXPECT_EQ(std::u16string(sample->ClassName()), u"Emberon TP Sample");
        HINSTANCE module = static_cast<ClassDesc2*>(sample)->HInstance();
        EXPECT_NE(module, nullptr);
        WNDCLASSW wc;
        EXPECT_TRUE(GetClassInfoW(module, u"DiagramControl", &wc)) << "registered on attach";
        // The module's resources: the three dialogs and the strings.
        for (int dialog : {1507, 1508, 1509})
            EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(dialog), RT_DIALOG), nullptr) << dialog;
        WCHAR text[64] = {};
        // LoadStringW returns the length without the terminator: the text below has 33 characters,
        // well inside the buffer of 64.
        EXPECT_EQ(LoadStringW(module, 463, text, 64), 33);
        EXPECT_EQ(std::u16string(text), u"Delete particles Outside the Grid");

        EmptyLoader loader;
        lib.setLoader(&loader);
        {
            // The operator's code lives in the library, so the operator and its network stay in an
            // inner scope that ends before the library is closed.
            auto* op = static_cast<DynOP*>(force->Create());
            ASSERT_NE(op, nullptr);
            ParticleNetwork net;
            InOutNode* node = net.add(op);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->NumInputs(), 5);
            net.wireParticle(node, 2);
            net.spawn(Point3(1, 2, 3), Point3(0.5f, 0, 0));
            net.step();
            EXPECT_EQ(net.particles().Velocity(0), Point3(0.5f, 0, 0)) << "no simulator picked: untouched";
            op->DeleteThis();
        }
        // Runs while the loader is still set, because cached frames go back through it.
        // EmptyLoader never handed one out, so its release count stays 0.
        lib.release();
        EXPECT_EQ(loader.releases, 0);
        lib.setLoader(nullptr);
        lib.close();
        // The module value is now just a lookup key; the library behind it has been closed.
        EXPECT_FALSE(GetClassInfoW(module, u"DiagramControl", &wc)) << "taken back on detach";
        EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1508), RT_DIALOG), nullptr) << "resources too";
    }
    tpstub::resetHost();
}

TEST(LibraryLoad, TheLibraryKeepsToTheCHeap) {
    Library lib;
    ASSERT_TRUE(lib.open()) << dlerror();
    // A substring search also matches names with a prefix or a version suffix.
    for (const std::string& name : neededLibraries(lib.handle))
        EXPECT_EQ(name.find("kelto2018"), std::string::npos) << "the library needs " << name;

    // Operators with their blocks and generators, and a rollout: all of it
    // from the library's heap or the host's, none from the renderer's.
    ClassDesc *birth = nullptr, *force = nullptr, *sample = nullptr;
    lib.getDescs(&birth, &force, &sample);
    // Taken after loading and fetching the descriptors, so the comparison covers just the
    // creating, editing and deleting in the loop.
    const kelto_test::AllocStats before = kelto_test::stats();
    for (int i = 0; i < 10; ++i) {
        auto* f = static_cast<DynOP*>(force->Create());
        auto* s = static_cast<DynOP*>(sample->Create());
        ASSERT_TRUE(f && s);
        f->BeginEditParams(nullptr, 0, nullptr);
        f->EndEditParams(nullptr, 1, nullptr);
        f->DeleteThis();
        s->DeleteThis();
    }
    EXPECT_EQ(kelto_test::stats().totalAllocs, before.totalAllocs);
    lib.close();
}

TEST(LibraryLoad, OperatorsSampleARealCacheThroughTheSharedLibrary) {
    // The simulator writes its cache path into the library's string on the C
    // heap and the library frees it again: a heap mismatch would crash here
    // (or be reported by AddressSanitizer).
    test_support::TempDir dir;
    tptest::AnalyticFrame frame;
    // Channel 1 is the temperature, 300 + 10 x in grid units, so the result depends on x alone.
    frame.channels = {{1, {300, 10, 0, 0}}};
    const std::string path = dir.file("analytic.qer");
    ASSERT_TRUE(frame.write(path));

    Library lib;
    ASSERT_TRUE(lib.open()) << dlerror();
    mainplugin::TPFrameLoader loader;
    lib.setLoader(&loader);
    INode* node = new INode(u"Simulator");
    auto* sim = new mainplugin::TPSimulatorObject(path.c_str());
    sim->pathHeap = mainplugin::PathHeap::CRuntime;
    node->SetObjectRef(sim);

    ClassDesc *birth = nullptr, *force = nullptr, *sample = nullptr;
    lib.getDescs(&birth, &force, &sample);
    auto* op = static_cast<DynOP*>(sample->Create());
    ASSERT_NE(op, nullptr);
    sampleBlock(op)->SetValue(tplib::kSampleNode, 0, node);
    {
        ParticleNetwork net;
        InOutNode* in = net.add(op);
        // An output that is not marked as wired stays 0, so without this the check below would
        // fail.
        in->MarkOutputWired(tplib::ThinkingParticleSample::kTemperature, true);
        // Grid position (2.5, 1, 1): world (0.75, 0, 0) under the frame's
        // transform (2 per cell, offset 1).
        net.wirePoint(in, tplib::ThinkingParticleSample::kPosition, Point3(0.75f, 0, 0));
        for (TimeValue t = 0; t < 3 * 160; t += 160) {
            net.setTime(t);
            net.evaluate(in, -1);
            float value = 0;
            op->Calculate(tplib::ThinkingParticleSample::kTemperature, &value, in, &net.dyn());
            // World x 0.75 becomes grid 2 * 0.75 + 1 = 2.5, and 300 + 10 * 2.5 = 325.
            EXPECT_NEAR(value, 325.0f, 1e-3) << t;
        }
    }
    EXPECT_EQ(std::string(loader.lastPath.c_str()), path);
    // Three evaluated times leave one frame held, and it stays held until release is called.
    EXPECT_EQ(loader.outstanding(), 1);
    lib.release();
    EXPECT_EQ(loader.outstanding(), 0);
    // Deleted before close, since the operator's code goes with the library. The node goes last
    // because the operator's block refers to it.
    op->DeleteThis();
    lib.setLoader(nullptr);
    lib.close();
    node->DeleteThis();
}

TEST(LibraryLoad, ExportsOnlyTheEntryPoints) {
    const std::set<std::string> allowed = {"getTPOperatorsClassDesc", "isTPVersionSupported", "registerTPOperators",
                                           "releaseCachedFrames", "setFrameLoader"};
    const std::set<std::string> defined = definedDynamicSymbols(TP_LIBRARY_PATH);
    // With an empty set the first loop below would pass without checking a name.
    ASSERT_FALSE(defined.empty());
    // The two loops together demand equal sets, and a failure names the symbol that is extra or
    // absent.
    for (const std::string& name : defined) EXPECT_TRUE(allowed.count(name)) << "unexpected export " << name;
    for (const std::string& name : allowed) EXPECT_TRUE(defined.count(name)) << "missing export " << name;
}

}  // namespace
