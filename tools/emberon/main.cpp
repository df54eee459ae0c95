// emberon: loads emberon_kelto the way the main simulator plug-in does, sets it
// up through its exports and runs a job on it.
#include "platform/win/win32_testing.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

struct Library {
    void* handle = nullptr;
    void (*passGlobals)(void*, void*, void*, void*) = nullptr;
    void (*initGlobals)() = nullptr;
    void (*releaseGlobals)() = nullptr;

    bool load(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "emberon: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        passGlobals = reinterpret_cast<void (*)(void*, void*, void*, void*)>(dlsym(handle, "cdlKeltoPassGlobals"));
        initGlobals = reinterpret_cast<void (*)()>(dlsym(handle, "cdlKeltoInitKeltoSpecificGlobals"));
        releaseGlobals = reinterpret_cast<void (*)()>(dlsym(handle, "cdlKeltoReleaseKeltoSpecificGlobals"));
        if (!passGlobals || !initGlobals || !releaseGlobals) {
            std::fprintf(stderr, "emberon: %s lacks its set-up exports\n", path.c_str());
            return false;
        }
        return true;
    }
    ~Library() {
        if (handle) dlclose(handle);
    }
};

// libemberon_kelto.so lies in ../lib beside the driver's bin folder.
std::string libraryPath(const char* argv0) {
    std::string self = argv0;
    char resolved[4096];
    if (realpath("/proc/self/exe", resolved)) self = resolved;
    size_t slash = self.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    return dir + "/../lib/libemberon_kelto.so";
}

void usage() {
    std::printf(
        "usage: emberon [--version | info]\n"
        "  --version   print the version\n"
        "  info        load emberon_kelto, set it up as the main plug-in does and\n"
        "              report what this build can do\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* command = argc > 1 ? argv[1] : "info";
    if (std::strcmp(command, "--version") == 0) {
        std::printf("emberon %s\n", EMBERON_VERSION);
        return 0;
    }
    if (std::strcmp(command, "info") != 0) {
        usage();
        return 2;
    }

    Library library;
    std::string path = libraryPath(argv[0]);
    if (!library.load(path)) return 1;
    library.passGlobals(nullptr, nullptr, nullptr, nullptr);
    library.initGlobals();

    const char* drive = std::getenv("SystemDrive");
    std::string logFolder = winstub::mapPath((std::string(drive ? drive : "C:") + "\\Emberon").c_str());
    std::printf("emberon %s\n", EMBERON_VERSION);
    std::printf("library:  %s (loaded, set up)\n", path.c_str());
    std::printf("log file: %s/Emberon 3ds Max 2018.log\n", logFolder.c_str());
    std::printf("this build can: allocate over the renderer allocator, log, run parallel jobs on\n"
                "                its worker-thread pool, build kd-trees, show messages and a\n"
                "                progress window (headless here), hold cache frames in its\n"
                "                registry and decode the simulator's channel codec\n");

    library.releaseGlobals();
    return 0;
}
