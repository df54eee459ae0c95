// emberon: loads emberon_kelto the way the main simulator plug-in does, sets it
// up through its exports and runs a job on it; makes a sample cache and shows
// what a cache holds.
#include "kelto_render_max/cache/cache_records.h"
#include "platform/win/win32_testing.h"
#include "tools/mainplugin/plugin_records.h"
#include "tools/emberon/cache_access.h"
#include "tools/emberon/cache_commands.h"
#include "tools/emberon/channel_names.h"
#include "tools/emberon/render_command.h"
#include "tools/emberon/render_options.h"
#include "tools/emberon/render_particles.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <locale.h>
#include <string>
#include <vector>

namespace {

// Owns the dlopen handle of the simulator library and the three set-up functions found in it. The
// pointers are valid only while the handle is open, so nothing may call them once this object is
// gone.
struct Library {
    void* handle = nullptr;
    void (*passGlobals)(void*, void*, void*, void*) = nullptr;
    void (*initGlobals)() = nullptr;
    void (*releaseGlobals)() = nullptr;

    // Returns true only when the library is open and all three exports were found; otherwise it
    // prints the reason and returns false. When an export is missing the handle stays set, and the
    // destructor closes it.
    bool load(const std::string& path) {
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails this
        // call with a message instead of ending the process at a later call. RTLD_LOCAL keeps its
        // symbols out of the lookup of libraries loaded afterwards, which is why the exports are
        // fetched by dlsym.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror describes the most recent dl failure and clears it, so it has to be read
            // before any other dl call.
            std::fprintf(stderr, "emberon: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        // dlsym returns an untyped address: the compiler cannot check these signatures against the
        // library, so a change to an export there must be repeated here and in the members above.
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
        // The handle is null when load was not called or dlopen failed, and then there is nothing
        // to close.
        if (handle) dlclose(handle);
    }
};

// The folder of the driver's executable (bin/ of the build).
std::string ownFolder(const char* argv0) {
    // argv[0] is only the fallback for when /proc/self/exe cannot be resolved; it may be a bare
    // command name found through PATH, which says nothing about the folder.
    std::string self = argv0;
    char resolved[4096];
    if (realpath("/proc/self/exe", resolved)) self = resolved;
    size_t slash = self.find_last_of('/');
    // Cuts at the last slash without keeping it: "/opt/e/bin/emberon" gives "/opt/e/bin". Callers
    // append "/../lib" or "/../importlibs", which also works for the "." of a name without a slash
    // and for the empty string left of a program in the root folder.
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// The stream is a parameter, and --help passes stdout. The long text is itself the printf format,
// so a percent sign added to it must be doubled. It ends without a newline because the first
// channel name starts a new row.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: emberon COMMAND [ARGS]\n"
                 "  check                 load emberon_kelto, set it up as the main plug-in does\n"
                 "                        and report what this build can do (the default)\n"
                 "  sample DIR [--frames F] [--size N] [--colour]\n"
                 "                        write a procedural smoke-and-fire sequence of F frames\n"
                 "                        (default 10) of N^3 cells (default 64, 4 to 256) into DIR\n"
                 "                        as plume_0000.qer, plume_0001.qer, ...; each frame also\n"
                 "                        holds a particle system of sparks rising from the fire\n"
                 "                        (\"Sparks\"); --colour adds a soot colour\n"
                 "  info FILE [--time T]  print what a cache frame holds as JSON: grid size,\n"
                 "                        transform, channels with minimum, maximum and mean,\n"
                 "                        particle systems with their counts; a channel that\n"
                 "                        cannot be decoded is listed with \"decodable\": false\n"
                 "                        and named on stderr, and the exit status is 1\n"
                 "  slice FILE --channel NAME -o OUT.png [--axis x|y|z] [--time T]\n"
                 "                        write the middle slice across the axis (default y: x\n"
                 "                        across, z up) of a channel as a grey PNG, the channel's\n"
                 "                        minimum black and its maximum white\n"
                 "  render CACHE [-o OUT.png] [--frames A..B | --time T] [--res WxH]\n"
                 "         [--camera EX,EY,EZ[,TX,TY,TZ[,FOV]]] [--light DX,DY,DZ[,INTENSITY]]\n"
                 "         [--mode geometry|atmospheric] [--lightcache] [--threads N]\n"
                 "         [--param NAME=VALUE ...] [--elements NAME,...]\n"
                 "         [--particles spheres|fog [--no-volume] [--pparam NAME=VALUE ...]]\n"
                 "                        render the cache through emberon_kelto and the renderer\n"
                 "                        into a PNG picture with alpha (default: beside the cache,\n"
                 "                        the frame number in place of its #### and the extension\n"
                 "                        .png; --frames writes one numbered picture per frame).\n"
                 "                        The camera looks along +y at the volume (z up) unless\n"
                 "                        --camera places it (FOV: horizontal, degrees, default\n"
                 "                        45); --light adds a directional light towards DX,DY,DZ\n"
                 "                        (default one from above, left and in front). --mode\n"
                 "                        geometry (default) renders the volume as a primitive of\n"
                 "                        the renderer, atmospheric along the rays' segments.\n"
                 "                        --res defaults to 640x360. --param sets the simulator's\n"
                 "                        render parameters by name (rendstep=50, earg=temperature,\n"
                 "                        smoketransp=0.3); --elements writes render elements\n"
                 "                        beside the picture (OUT_NAME.png): diffuse, emission,\n"
                 "                        lighting, selfillum, gi, shadow, velocity. Ctrl-C stops.\n"
                 "                        --particles also renders the particle systems of each\n"
                 "                        frame (.qer caches) through the particle shader, as lit\n"
                 "                        spheres (particle mode 0) or as fog (mode 4); --no-volume\n"
                 "                        renders them alone. --pparam sets the particle shader's\n"
                 "                        parameters by name (listed below): mode (0-2 spheres,\n"
                 "                        3 points, 4 fog), szmul (size), cntmul (count), fogres\n"
                 "                        (fog voxel size), fogmult (density), color=R,G,B, ...\n"
                 "  --version             print the version\n"
                 "  --help                print this text\n"
                 "FILE is a .qer, .vdb or .f3d cache file, or a frame-sequence pattern such as\n"
                 "DIR/plume_####.qer; T is the cache time in frames (default 0): a whole T reads\n"
                 "the nearest frame of a pattern, a fractional T blends the two frames around it.\n"
                 "Where one of the two is missing, the nearest existing frame stands in for it\n"
                 "(\"file\" names the frames blended); where one cannot be read or the two cannot\n"
                 "be blended (different grids), the other is shown unblended and a warning on\n"
                 "stderr says which.\n"
                 "Channel names:");
    // A row break goes before every ninth name, at i = 0, 9 and 18, so the 21 channels print as
    // rows of 9, 9 and 3. The break brings one space and the format another, which indents each
    // row by two.
    for (int i = 0; i < emberon::kChannelNameCount; ++i)
        std::fprintf(out, "%s %s", i % 9 == 0 ? "\n " : "", emberon::kChannelNames[i].name);
    std::fprintf(out, "\n(the grid names, such as Smoke_cdl, are accepted too)\n");
    std::fprintf(out, "Particle shader parameters (--pparam):");
    // Same layout as the channel names, with eight to a row.
    for (int i = 0; i < emberon::kParticleParamNameCount; ++i)
        std::fprintf(out, "%s %s", i % 8 == 0 ? "\n " : "", emberon::kParticleParamNames[i].name);
    std::fprintf(out, "\n");
}

// Prints the message and returns 2, so a caller can report and leave in one statement. The value
// keeps a mistyped command line apart from the 1 of a command that ran and failed.
int usageError(const std::string& message) {
    std::fprintf(stderr, "emberon: %s (see emberon --help)\n", message.c_str());
    return 2;
}

// The arguments after the command: one positional argument, options with a
// value, flags.
struct Arguments {
    // Empty means not given yet, so an empty string on the command line counts as no argument.
    std::string positional;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> flags;

    // The scan runs to the end without stopping at a match, so the last of repeated options wins:
    // "--size 32 --size 64" gives 64. Returns null when the option is absent. The pointer refers
    // into options and holds only while that vector is unchanged.
    const std::string* option(const char* name) const {
        const std::string* found = nullptr;
        for (const auto& o : options)
            if (o.first == name) found = &o.second;
        return found;
    }
    bool flag(const char* name) const {
        for (const std::string& f : flags)
            if (f == name) return true;
        return false;
    }
};

// Parses args[first..]; valued and flag name the options the command takes.
// Returns 0, or the exit code of a usage error (printed).
int parseArguments(int argc, char** argv, const std::vector<std::string>& valued,
                   const std::vector<std::string>& flagNames, Arguments* out) {
    // Exact, case-sensitive comparison: neither abbreviations nor the joined form "--size=64"
    // match, and the latter ends as an unknown option.
    auto known = [](const std::vector<std::string>& names, const std::string& a) {
        for (const std::string& n : names)
            if (n == a) return true;
        return false;
    };
    // argv[0] is the program and argv[1] the command, which dispatch has already read; the
    // messages below rely on argv[1] being there.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (known(valued, a)) {
            if (i + 1 >= argc) return usageError(a + " needs a value");
            // The next argument is taken as the value whatever it looks like, so "--time -2"
            // stores "-2" rather than reporting an unknown option. The increment makes the loop
            // skip it.
            out->options.emplace_back(a, argv[++i]);
        } else if (known(flagNames, a)) {
            out->flags.push_back(a);
        } else if (a.size() > 1 && a[0] == '-') {
            // Tested after the known names, so only unlisted options get here. A lone "-" is too
            // short and counts as the positional argument; a file whose name starts with a dash
            // has to be written with a folder, as in "./-a.qer".
            return usageError("unknown option " + a + " for " + argv[1]);
        } else if (out->positional.empty()) {
            out->positional = a;
        } else {
            // sample is the one command using this parser that works on a folder; the wording here
            // and below follows that.
            return usageError("one " + std::string(std::strcmp(argv[1], "sample") == 0 ? "folder" : "file") +
                              " only, not also " + a);
        }
    }
    if (out->positional.empty())
        return usageError(std::string(argv[1]) + " needs a " +
                          (std::strcmp(argv[1], "sample") == 0 ? "folder" : "file"));
    return 0;
}

// Stores the value of --time, or 0 when the option is absent. Returns 0 or the exit code of a
// printed usage error, the same convention as parseArguments, so dispatch can chain the two.
int parseTime(const Arguments& args, double* time) {
    *time = 0;
    const std::string* t = args.option("--time");
    if (t && !emberon::parseNumber(*t, time)) return usageError("--time takes a number of frames, not " + *t);
    return 0;
}

int runCheck(const char* argv0) {
    // The main plug-in's records, outliving the library: its frame registry
    // (shared with the library), its render state and an empty UI thread list
    // (no dialogs from a batch run).
    FrameDataArray frames;
    // Locals are destroyed in reverse order, so declaring library after these records is what
    // closes it before they go. Keep that order.
    CdlSharedRenderState shared;
    UIThreadIds uiThreads = {};
    Library library;
    std::string path = ownFolder(argv0) + "/../lib/libemberon_kelto.so";
    // Nothing has been handed to the library yet, so a failed load needs no releaseGlobals.
    if (!library.load(path)) return 1;
    // The records are passed before initGlobals runs, so they are in place when the library sets
    // up its own globals. It receives their addresses, not copies made here.
    library.passGlobals(nullptr, &shared, &frames, &uiThreads);
    library.initGlobals();

    // Composes the log folder in Windows form, with C: when SystemDrive is not set, and lets
    // mapPath turn it into a path of this system. The result is only printed below.
    const char* drive = std::getenv("SystemDrive");
    std::string logFolder = winstub::mapPath((std::string(drive ? drive : "C:") + "\\Emberon").c_str());
    std::printf("emberon %s\n", EMBERON_VERSION);
    std::printf("library:  %s (loaded, set up)\n", path.c_str());
    std::printf("log file: %s/Emberon 3ds Max 2018.log\n", logFolder.c_str());
    std::printf("this build can: allocate over the renderer allocator, log, run parallel jobs on\n"
                "                its worker-thread pool, build kd-trees, show messages and a\n"
                "                progress window (headless here), hold cache frames in its\n"
                "                registry, decode the simulator's channel codec, and read\n"
                "                .qer, Field3D and OpenVDB caches (emberon info, slice)\n");

    // Has to run while the library is still loaded and the records above still exist; both end
    // when this function returns.
    library.releaseGlobals();
    return 0;
}

// Runs a cache command inside a session and checks that every frame went
// back to the registry.
template<class Command>
int inCacheSession(const char* argv0, Command command) {
    // Declared outside the inner block so that both results outlive the session, which is closed
    // at the end of that block.
    int code;
    int left;
    {
        // The session has to exist before the command runs, since info and slice load their frames
        // inside it.
        CacheSession session(ownFolder(argv0) + "/../importlibs");
        code = command();
        // Counted after the command returned but before the session closes, so the number shows
        // what the command itself left behind and not the state after teardown.
        left = CacheSession::registeredFrames();
    }
    // A frame still registered turns even a successful command into exit code 1, after its output
    // was already written. A command that failed with another code also ends as 1 here.
    if (left != 0) {
        std::fprintf(stderr, "emberon: %d cache frame%s not released\n", left, left == 1 ? "" : "s");
        return 1;
    }
    return code;
}

// Chooses the command from argv[1] and returns the process exit code. Options are checked before
// any work starts, so a mistyped command line returns 2 without opening a cache or writing a file.
int dispatch(int argc, char** argv) {
    // Without arguments the program runs check; argc is then 1, which also passes the test for
    // extra arguments below.
    const std::string command = argc > 1 ? argv[1] : "check";
    if (command == "--version") {
        std::printf("emberon %s\n", EMBERON_VERSION);
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        usage(stdout);
        return 0;
    }
    if (command == "check") {
        if (argc > 2) return usageError("check takes no arguments");
        return runCheck(argv[0]);
    }

    Arguments args;
    if (command == "sample") {
        // rc is nonzero only after a printed usage error, so this form returns the code and
        // otherwise falls through. The same pattern follows each parse below.
        if (int rc = parseArguments(argc, argv, {"--frames", "--size"}, {"--colour"}, &args)) return rc;
        // These defaults stay in force when the options are absent, and the help text states them
        // too; change both together.
        int frames = 10, size = 64;
        const std::string* f = args.option("--frames");
        if (f && !emberon::parseInteger(*f, 1, 10000, &frames)) return usageError("--frames takes 1 to 10000, not " + *f);
        const std::string* s = args.option("--size");
        if (s && !emberon::parseInteger(*s, 4, 256, &size)) return usageError("--size takes 4 to 256, not " + *s);
        return emberon::runSample(args.positional, frames, size, args.flag("--colour"));
    }
    if (command == "info") {
        if (int rc = parseArguments(argc, argv, {"--time"}, {}, &args)) return rc;
        double time;
        if (int rc = parseTime(args, &time)) return rc;
        // The lambda captures by reference, which holds because inCacheSession runs it before
        // returning, while args and time are still alive.
        return inCacheSession(argv[0], [&] { return emberon::runInfo(args.positional, time); });
    }
    if (command == "slice") {
        if (int rc = parseArguments(argc, argv, {"--channel", "-o", "--axis", "--time"}, {}, &args)) return rc;
        double time;
        if (int rc = parseTime(args, &time)) return rc;
        const std::string* channel = args.option("--channel");
        // The name is only checked for presence here; whether the frame has such a channel is left
        // to runSlice.
        if (!channel) return usageError("slice needs --channel NAME");
        const std::string* out = args.option("-o");
        if (!out || out->empty()) return usageError("slice needs -o OUT.png");
        const std::string* axis = args.option("--axis");
        // Compares the whole string, so "xy", "X" and an empty value are refused. That is what
        // lets the next step take the first character alone.
        if (axis && *axis != "x" && *axis != "y" && *axis != "z")
            return usageError("--axis takes x, y or z, not " + *axis);
        char a = axis ? (*axis)[0] : 'y';
        return inCacheSession(argv[0], [&] { return emberon::runSlice(args.positional, time, *channel, *out, a); });
    }
    if (command == "render") {
        // render reads its own command line, because it takes repeated options and ranges that
        // Arguments does not model. An empty error string means success.
        emberon::RenderOptions options;
        const std::string error = emberon::parseRenderOptions(argc, argv, &options);
        if (!error.empty()) return usageError(error);
        // Not wrapped in inCacheSession: runRender opens a session of its own. It gets the bare
        // program folder and appends the library and import paths itself.
        return emberon::runRender(options, ownFolder(argv[0]));
    }
    return usageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    // Numbers are read and written in the C locale on this thread.
    locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // uselocale changes the calling thread only and returns the locale it replaced, kept to be put
    // back. If newlocale failed, c is null and the command runs in the locale already in force.
    locale_t previous = c ? uselocale(c) : locale_t(0);
    int code = dispatch(argc, argv);
    if (c) {
        // The old locale goes back first, because a locale object may not be freed while a thread
        // still uses it.
        uselocale(previous);
        freelocale(c);
    }
    return code;
}
