#include "tools/emberon/render_command.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/cache/time_mapping.h"
#include "kelto_render_max/utils/frame_sequence.h"
#include "platform/max/max_node.h"
#include "platform/win/win32.h"
#include "tools/emberon/cache_access.h"
#include "tools/emberon/channel_names.h"
#include "tools/emberon/render_particles.h"
#include "tools/emberon/render_scene.h"
#include "tools/mainplugin/simulator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace emberon {

namespace {

// Host ticks per frame at 30 frames a second.
const int kTicksPerFrame = 160;

std::u16string wide(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w.push_back(char16_t(c));
    return w;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "emberon: %s\n", message.c_str());
    return kRenderFailed;
}

// --- Ctrl-C -------------------------------------------------------------------

std::atomic<int> g_interrupted{0};

extern "C" void onInterrupt(int) {
    g_interrupted.store(1);
    // A second Ctrl-C ends the process the usual way.
    std::signal(SIGINT, SIG_DFL);
}

// Once armed and while it lives, Ctrl-C asks the renderer to stop through
// its progress callback (from a thread of its own: a signal handler may not
// call it). Its thread runs from the start, so that it is made before a
// render session marks what the heaps hold.
class InterruptWatch {
public:
    InterruptWatch() {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                if (armed_.load() && g_interrupted.load() && !fired_.exchange(true)) askRendererToAbort();
                // Woken at once to stop; the signal handler cannot wake it.
                wake_.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
    }
    ~InterruptWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        if (armed_.load()) std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
    }
    void arm() {
        if (armed_.load()) return;
        g_interrupted.store(0);
        previous_ = std::signal(SIGINT, onInterrupt);
        armed_.store(true);
    }
    bool fired() const { return fired_.load(); }

private:
    void (*previous_)(int) = SIG_DFL;
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // under mutex_
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// --- the cache before the render -----------------------------------------------------

struct CacheFacts {
    float boxMin[3], boxMax[3];  // object space of the grid
    int particleSystems = 0;
};

// The time of the first frame the driver renders, in frames.
double firstTime(const RenderOptions& options) { return options.range ? double(options.firstFrame) : options.time; }

bool userMapsGrids(const RenderOptions& options) {
    for (const auto& p : options.params)
        if (p.first == "usrchmap") return true;
    return false;
}

// Whether the library's frame request for the first frame asks for the cache
// time the check reads (the frame's own time, no loop joint) of a frame it
// may share (smoothed frames are the library's own): the simulator's
// playback parameters mapped as the library maps them.
bool libraryAsksForTheCheckedTime(mainplugin::Simulator& sim, const RenderOptions& options) {
    for (const WCHAR* smooth : {u"enablesmoothtemp", u"enablesmoothsmoke", u"enablesmoothuvw", u"enablesmoothfuel",
                                u"enablesmoothvel"})
        if (sim.getInt(smooth) != 0) return false;
    const double time = firstTime(options);
    const TimeValue t = TimeValue(std::lround(time * kTicksPerFrame));
    CacheTimeParams p;
    p.speed = sim.getFloat(u"play_speed");
    p.inputOffset = sim.getInt(u"inpoffset");
    p.playAt = sim.getInt(u"playat");
    p.length = std::max(0, sim.getInt(u"inplength"));
    p.fixedFrame = sim.getFloat(u"t2f", t);
    p.mode = sim.getInt(u"animmode", t);
    p.loadNearest = sim.getInt(u"loadnearest");
    p.loopJoint = sim.getInt(u"loopjnt");
    float loopWeight = -1.0f;
    int loopFrame = 0;
    const int cacheTime = sceneTimeToCacheTime(t, kTicksPerFrame, true, &p, &loopWeight, &loopFrame);
    return loopWeight < 0.0f && double(cacheTime) == std::floor(time * kTicksPerFrame + 0.5);
}

// Reads the frame of the first time with the driver's own cache code in
// session: a missing, damaged or unknown file gives its one-line reason
// before the library is loaded; a good one gives the box the grid fills.
// mapping is the text of the library's own request; with lend the frame
// (unless blended) stays in the registry for the library to share.
std::string inspectCache(const RenderOptions& options, const std::string& mapping, bool lend, RenderSession& session,
                         CacheFacts* facts) {
    std::string error, warning;
    CindralFrameData* frame =
        loadCacheFrame(options.cache.c_str(), firstTime(options), &error, &warning, mapping.c_str());
    if (!frame) {
        if (!userMapsGrids(options) && error.find("no grid of a known channel name") != std::string::npos)
            error += "; name the grids with --param usrchmap=CHANNEL,GRID; (such as 2,density;)";
        return error;
    }
    if (!warning.empty()) std::fprintf(stderr, "emberon: warning: %s\n", warning.c_str());
    int size[3];
    float m[12];
    frame->getGridSize(size);
    frame->getTransform(m);
    facts->particleSystems = frame->getNumParticleSystems();
    // A blend is a frame of its own that no request finds by its file.
    if (lend && std::string(frame->path.c_str()).rfind("blend ", 0) != 0)
        session.lendFrame(frame);
    else
        releaseCacheFrame(frame);
    if (size[0] < 1 || size[1] < 1 || size[2] < 1) return options.cache + ": the frame holds no grid";
    // The transform maps object space to grid cells: p * M + t.
    if (!boxOfGrid(size, m, facts->boxMin, facts->boxMax))
        return options.cache + ": the grid transform cannot be inverted";
    return "";
}

// --- the simulator's parameters ------------------------------------------------------

// Channel-valued parameters also take channel names.
bool isChannelParameter(const std::string& name) {
    return name == "earg" || name == "darg" || name == "targ" || name == "sarg";
}

std::string setParameter(mainplugin::Simulator& sim, const std::string& name, const std::string& value) {
    const std::u16string w = wide(name);
    IParamBlock2* block = nullptr;
    ParamID id = -1;
    if (!sim.findParam(w.c_str(), &block, &id) || !block) {
        sim.unknownNames.clear();
        return "unknown parameter \"" + name + "\" for --param";
    }
    const int type = block->GetParameterType(id);
    char* end = nullptr;
    errno = 0;
    switch (type) {
    case TYPE_INT:
    case TYPE_BOOL: {
        long v = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end || errno || v < INT32_MIN || v > INT32_MAX) {
            if (isChannelParameter(name)) {
                const int ch = channelByName(value.c_str());
                if (!ch) return "unknown channel \"" + value + "\" for --param " + name;
                v = ch;
            } else {
                return "--param " + name + " takes a whole number, not " + value;
            }
        }
        return sim.setInt(w.c_str(), int(v)) ? "" : "--param " + name + " cannot be set";
    }
    case TYPE_FLOAT: {
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end || errno || !std::isfinite(v) || std::fabs(v) > 3e38)
            return "--param " + name + " takes a number, not " + value;
        return sim.setFloat(w.c_str(), float(v)) ? "" : "--param " + name + " cannot be set";
    }
    case TYPE_POINT3:
    case TYPE_RGBA: {
        float v[3];
        const char* p = value.c_str();
        for (int i = 0; i < 3; ++i) {
            const double d = std::strtod(p, &end);
            if (end == p || !std::isfinite(d) || std::fabs(d) > 3e38 || (i < 2 ? *end != ',' : *end != 0))
                return "--param " + name + " takes X,Y,Z, not " + value;
            v[i] = float(d);
            p = end + 1;
        }
        return sim.setPoint3(w.c_str(), Point3(v[0], v[1], v[2])) ? "" : "--param " + name + " cannot be set";
    }
    case TYPE_STRING:
        return sim.setString(w.c_str(), wide(value).c_str()) ? "" : "--param " + name + " cannot be set";
    default:
        return "--param " + name + ": this parameter cannot be set from the command line";
    }
}

// The driver's look of a simulation: fire from the temperature, lit grey
// smoke whose opacity is the smoke channel.
std::string setLook(mainplugin::Simulator& sim, const RenderOptions& options) {
    // Grids of .vdb and .f3d files are found by name: the default names
    // unless the user maps them (.qer files map their own channels).
    const std::string kind = CDLUtils::getFileExtension(options.cache.c_str()).c_str();
    if ((kind == "vdb" || kind == "f3d") && !userMapsGrids(options))
        sim.setString(u"usrchmap", wide(CacheIO::defaultGridMappings().c_str()).c_str());
    sim.setInt(u"rendMode", options.rendMode);
    sim.setInt(u"earg", 1);  // emission from the temperature
    sim.setInt(u"darg", 2);  // lit smoke, its colour over the smoke channel
    sim.setInt(u"lightcache", options.lightCache ? 1 : 0);
    // One node: the warnings about many instanced nodes do not apply (the
    // atmospheric mode renders the node as an instance of its own).
    IParamBlock2* block = nullptr;
    ParamID muted = -1;
    if (sim.findParam(u"dontshow", &block, &muted) && block && block->SetCount(muted, 2))
        block->SetValue(muted, 0, (1 << (35 - 32)) | (1 << (36 - 32)) | (1 << (37 - 32)), 1);
    for (const auto& p : options.params) {
        const std::string error = setParameter(sim, p.first, p.second);
        if (!error.empty()) return error;
    }
    return "";
}

// --- pictures ------------------------------------------------------------------------

// 8-bit RGBA of a rendered image: straight (not premultiplied) colour,
// gamma 2.2, alpha as it is.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

unsigned char encode(float v, bool gamma) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return (unsigned char)std::lround(255.0f * (gamma ? std::pow(v, 1.0f / 2.2f) : v));
}

Picture toPicture(const PixelImage& image, bool premultiplied) {
    Picture p;
    p.width = image.width;
    p.height = image.height;
    p.rgba.resize(size_t(image.width) * size_t(image.height) * 4);
    for (size_t i = 0; i < p.rgba.size() / 4; ++i) {
        const float* px = &image.rgba[i * 4];
        const float a = premultiplied ? px[3] : 1.0f;
        const float scale = premultiplied ? (a > 1e-6f ? 1.0f / a : 0.0f) : 1.0f;
        for (int c = 0; c < 3; ++c) p.rgba[i * 4 + size_t(c)] = encode(px[c] * scale, true);
        p.rgba[i * 4 + 3] = encode(a, false);
    }
    return p;
}

// FNV-1a over the pixels.
uint64_t checksum(const Picture& p) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char b : p.rgba) h = (h ^ b) * 1099511628211ull;
    return h;
}

bool savePicture(const Picture& p, const std::string& path) { return writeRgbaPng(path, p.width, p.height, p.rgba); }

}  // namespace

int runRender(const RenderOptions& options, const std::string& folder) {
    const std::string importFolder = folder + "/../importlibs";
    // The mapping text of the library's frame request, and whether it asks
    // for the frame the check reads.
    std::string mapping;
    bool lend = false;
    {
        // Parameters are checked on a simulator of their own before anything
        // is read or loaded.
        mainplugin::Simulator check;
        if (!check.valid()) return fail("out of memory");
        const std::string bad = setLook(check, options);
        if (!bad.empty()) return fail(bad);
        mapping = check.getParamString(u"usrchmap", 0, 0).c_str();
        lend = libraryAsksForTheCheckedTime(check, options);
        if (options.particles) {
            DriverParticleHost host;
            const std::string badParticles = host.setLook(options);
            if (!badParticles.empty()) return fail(badParticles);
            const size_t dot = options.cache.find_last_of('.');
            if (dot == std::string::npos || options.cache.substr(dot) != ".qer")
                return fail("--particles: only .qer caches hold particle systems, not " + options.cache);
        }
    }
    int code = 0;
    {
        // Made before the session marks the heaps, like the library's path.
        InterruptWatch watch;
        const std::string libraryPath = folder + "/../lib/libemberon_kelto.so";
        // The check reads the frame into the session's registry: the library
        // renders that frame instead of reading the file again.
        RenderSession session;
        // The import library of the cache's kind only.
        const size_t dot = options.cache.find_last_of('.');
        const std::string kind = dot == std::string::npos ? "" : options.cache.substr(dot + 1);
        const int importFlags = kind == "f3d" ? 1 : kind == "vdb" ? 2 : 0;
        const std::string notOpen = session.open(importFolder, importFlags);
        if (!notOpen.empty()) return fail(notOpen);
        CacheFacts facts;
        const std::string problem = inspectCache(options, mapping, lend, session, &facts);
        if (!problem.empty()) return fail(problem);
        if (options.particles && facts.particleSystems == 0) {
            if (!options.volume) return fail(options.cache + ": the frame holds no particle system to render");
            std::fprintf(stderr,
                         "emberon: warning: %s: the frame holds no particle system; the volume renders alone\n",
                         options.cache.c_str());
        }
        std::string error = session.load(libraryPath, importFolder, importFlags);
        if (!error.empty()) return fail(error);
        if (!session.canRender(options)) {
            std::fprintf(stderr, "emberon: rendering is not available in this build of emberon_kelto (%s)\n",
                         session.missingExports().c_str());
            return kRenderUnavailable;
        }
        error = session.buildScene(
            options, facts.boxMin, facts.boxMax, [&](mainplugin::Simulator& sim) { return setLook(sim, options); },
            [&](DriverParticleHost& host) { return host.setLook(options); });
        if (!error.empty()) return fail(error);

        watch.arm();
        const int first = options.range ? options.firstFrame : 0;
        const int last = options.range ? options.lastFrame : 0;
        int written = 0;
        for (int f = first; f <= last && code == 0; ++f) {
            const double frameTime = options.range ? double(f) : options.time;
            const TimeValue t = TimeValue(std::lround(frameTime * kTicksPerFrame));
            const int shownFrame = options.range ? f : int(std::lround(options.time));
            const std::string path = outputPath(options, shownFrame);
            std::printf("rendering frame %d (%dx%d)\n", shownFrame, options.width, options.height);
            std::fflush(stdout);
            RenderSession::FrameResult result = session.renderFrame(t);
            for (const std::string& w : result.messages) std::fprintf(stderr, "emberon: %s\n", w.c_str());
            if (result.aborted || watch.fired()) {
                std::fprintf(stderr, "emberon: render aborted%s\n", watch.fired() ? " (Ctrl-C)" : "");
                code = kRenderAborted;
                break;
            }
            if (!result.error.empty()) {
                code = fail("frame " + std::to_string(shownFrame) + ": " + result.error);
                break;
            }
            if (result.particlesOffered > 0 && !result.particlesBuilt) {
                code = fail("frame " + std::to_string(shownFrame) + ": the particle shader built nothing from the " +
                            std::to_string(result.particlesOffered) +
                            " particles of the frame (out of memory, or the particle parameters leave every "
                            "particle out)");
                break;
            }
            const Picture picture = toPicture(result.image, true);
            // The float picture is not needed beside the one being written.
            std::vector<float>().swap(result.image.rgba);
            if (!savePicture(picture, path)) {
                code = fail("cannot write " + path + ": " + std::strerror(errno ? errno : EIO));
                break;
            }
            std::printf("wrote %s (%dx%d, checksum %016llx)\n", path.c_str(), picture.width, picture.height,
                        (unsigned long long)checksum(picture));
            for (size_t e = 0; e < result.elements.size() && e < options.elements.size(); ++e) {
                const std::string elementFile = elementPath(path, options.elements[e].second);
                if (!savePicture(toPicture(result.elements[e], false), elementFile)) {
                    code = fail("cannot write " + elementFile);
                    break;
                }
                std::printf("wrote %s\n", elementFile.c_str());
            }
            std::fflush(stdout);
            ++written;
        }
        const std::string shutdown = session.shutDown();
        if (!shutdown.empty() && code == 0) code = fail(shutdown);
        (void)written;
    }
    return code;
}

}  // namespace emberon
