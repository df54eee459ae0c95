// The lifetime exports as the main plug-in calls them on the loaded library:
// init, pass globals, cache input and release, repeated, with init twice,
// with release alone and with a pool that cannot be created.
#include "kelto_render_max/cache/cache_records.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32_testing.h"
#include "tests/support/temp_dir.h"
#include "tools/mainplugin/plugin_records.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Calls the library through its exported functions alone, in the order of the main plug-in: init,
// pass, cache input, release. Library resolves the entry points and closes the handle in its
// destructor, so each object stands for one load. The pool cannot be reached from here, so its end
// is read from the debug output and its failure from the log file. The fixture's records are
// declared outside the load and stay valid while the library holds their addresses.
class Library {
public:
    Library() {
        handle_ = dlopen(EMBERON_KELTO_PATH, RTLD_NOW | RTLD_LOCAL);
        // After a failed load the pointers stay null, ready() is false and the tests stop with the
        // text of dlerror.
        if (!handle_) return;
        init = reinterpret_cast<void (*)()>(dlsym(handle_, "cdlKeltoInitKeltoSpecificGlobals"));
        release = reinterpret_cast<void (*)()>(dlsym(handle_, "cdlKeltoReleaseKeltoSpecificGlobals"));
        pass = reinterpret_cast<void (*)(void*, CdlSharedRenderState*, FrameDataArray*, UIThreadIds*)>(
            dlsym(handle_, "cdlKeltoPassGlobals"));
        initCacheIO = reinterpret_cast<int (*)(int, const char*, const char*)>(dlsym(handle_, "cdlKeltoInitCacheIO"));
        helper = reinterpret_cast<void* (*)()>(dlsym(handle_, "getKeltoProgressHelper"));
    }
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    bool ready() const { return init && release && pass && initCacheIO && helper; }

    void (*init)() = nullptr;
    void (*release)() = nullptr;
    void (*pass)(void*, CdlSharedRenderState*, FrameDataArray*, UIThreadIds*) = nullptr;
    int (*initCacheIO)(int, const char*, const char*) = nullptr;
    void* (*helper)() = nullptr;

private:
    void* handle_ = nullptr;
};

// This debug line is the visible sign that a pool existed and was destroyed. Tests clear the
// output first, so that a line from earlier work is not taken for their own.
const char kPoolGone[] = "[WinThreadManager] Destructor.";

class LifetimeExports : public ::testing::Test {
protected:
    std::string logText() const {
        // A log file that does not exist gives an empty text, not a failure.
        std::ifstream in(drive.path() + "/Emberon/Emberon 3ds Max 2018.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool poolDestroyed() { return winstub::takeDebugOutput().find(kPoolGone) != std::string::npos; }

    test_support::TempDir drive;
    test_support::ScopedEnv systemDrive{"SystemDrive", drive.path().c_str()};
    // The main plug-in's records, outliving every load.
    FrameDataArray frames;
    CdlSharedRenderState shared;
    UIThreadIds uiThreads = {};
};

TEST_F(LifetimeExports, SetUpAndReleaseRepeatWithInitTwice) {
    for (int load = 0; load < 2; ++load) {
        // Destroyed at the end of each turn, so the second turn goes through dlopen and the symbol
        // lookups again.
        Library library;
        ASSERT_TRUE(library.ready()) << dlerror();
        for (int round = 0; round < 2; ++round) {
            winstub::clearDebugOutput();
            library.init();
            library.pass(nullptr, &shared, &frames, &uiThreads);
            EXPECT_EQ(library.initCacheIO(3, EMBERON_IMPORTLIBS_DIR, EMBERON_IMPORTLIBS_SUFFIX), 3);
            void* helper = library.helper();
            EXPECT_NE(helper, nullptr);
            library.init();  // a second user of the pool, the same helper
            EXPECT_EQ(library.helper(), helper);
            // Users go from 2 to 1. The helper is dropped at once, but the pool waits for its last
            // user.
            library.release();
            EXPECT_EQ(library.helper(), nullptr);
            EXPECT_FALSE(poolDestroyed()) << "one user is left";
            library.release();
            EXPECT_TRUE(poolDestroyed());
            // Takes the addresses of the fixture's records out of the library before the next
            // round or the unload.
            library.pass(nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Each of the four rounds has two inits and two releases, so a surplus must never have been
    // logged.
    EXPECT_EQ(logText().find("More releases"), std::string::npos);
    EXPECT_EQ(frames.count, 0);
}

TEST_F(LifetimeExports, ReleaseWithoutInitChangesNothing) {
    Library library;
    ASSERT_TRUE(library.ready()) << dlerror();
    // With no user yet there is nothing to give back. The init and release that follow must work
    // as if this call had not happened.
    library.release();
    EXPECT_EQ(library.helper(), nullptr);
    library.init();
    EXPECT_NE(library.helper(), nullptr);
    library.release();
    EXPECT_EQ(library.helper(), nullptr);
}

TEST_F(LifetimeExports, PoolThatCannotBeCreated) {
    Library library;
    ASSERT_TRUE(library.ready()) << dlerror();
    winstub::clearDebugOutput();
    {
        // One allocation fails during init. The helper must still come out of it, and the failure
        // is told in the log.
        kelto_test::FaultScope fail(1);
        library.init();
    }
    EXPECT_NE(library.helper(), nullptr);
    EXPECT_NE(logText().find("[ERROR] The worker-thread pool could not be created"), std::string::npos);
    library.release();
    // No pool was made, so its destructor line must be absent even though the last user has left.
    EXPECT_FALSE(poolDestroyed());
    EXPECT_EQ(library.helper(), nullptr);
    library.init();  // a later init makes the pool
    library.release();
    // The destructor line proves that the second init did create a pool.
    EXPECT_TRUE(poolDestroyed());
}

}  // namespace
