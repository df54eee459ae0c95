#include "tools/emberon/render_scene.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/host/particle_shader_kelto_max.h"
#include "kelto_render_max/host/volume_shader_3dsmax.h"
#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_node.h"
#include "platform/win/win32.h"
#include "tools/emberon/cache_access.h"
#include "tools/emberon/render_particles.h"
#include "tools/mainplugin/atmospheric.h"
#include "tools/mainplugin/atmospheric_effect.h"
#include "tools/mainplugin/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <new>
#include <set>
#include <thread>

namespace emberon {

bool invertLinearPart(const float m[12], double inv[3][3]) {
    // Rows: the images of x, y and z, then the translation.
    const double a[3][3] = {{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}};
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::fabs(det) > 1e-30) || !std::isfinite(det)) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    return true;
}

bool boxOfGrid(const int size[3], const float m[12], float boxMin[3], float boxMax[3]) {
    double inv[3][3];
    if (!invertLinearPart(m, inv)) return false;
    for (int k = 0; k < 3; ++k) {
        boxMin[k] = 3e38f;
        boxMax[k] = -3e38f;
    }
    for (int corner = 0; corner < 8; ++corner) {
        const double g[3] = {(corner & 1) ? double(size[0]) : 0.0, (corner & 2) ? double(size[1]) : 0.0,
                             (corner & 4) ? double(size[2]) : 0.0};
        // p = (g - t) * inverse.
        const double d[3] = {g[0] - m[9], g[1] - m[10], g[2] - m[11]};
        for (int k = 0; k < 3; ++k) {
            const double p = d[0] * inv[0][k] + d[1] * inv[1][k] + d[2] * inv[2][k];
            if (!std::isfinite(p)) return false;
            boxMin[k] = std::min(boxMin[k], float(p));
            boxMax[k] = std::max(boxMax[k], float(p));
        }
    }
    return true;
}

namespace {

// The exports of emberon_kelto that the main plug-in calls.
struct Exports {
    void (*initGlobals)() = nullptr;
    void (*passGlobals)(void*, CdlSharedRenderState*, FrameDataArray*, UIThreadIds*) = nullptr;
    void (*releaseGlobals)() = nullptr;
    int (*initCacheIO)(int, const char*, const char*) = nullptr;
    IVolumeShader3dsMax* (*createShader)(INode*, void*) = nullptr;
    void (*deleteShader)(IVolumeShader3dsMax*) = nullptr;
    KUtils::KRenderObject* (*createRenderObject)(ICdlSimulator*) = nullptr;
    void (*destroyRenderObject)(ICdlSimulator*) = nullptr;
    bool (*atmosShade)(ICdlAtmospheric*, ShadeContext&, Point3, Point3, Color*, Color*) = nullptr;
    void (*checkTransparencyLevels)(ICdlSimulator*) = nullptr;
    IParticleShader3dsMax* (*createParticleShader)(INode*, void*, mainplugin::ParticleHost*) = nullptr;
    void (*deleteParticleShader)(IParticleShader3dsMax*) = nullptr;
};

template<class F>
void bind(void* library, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(library, name));
}

// The render tables of the simulator's curves, as the main plug-in builds
// them from its curve controls: fire from black over red and orange to
// yellow-white along the temperature, grey smoke.
class DriverCurves : public RenderCurveRecord {
public:
    ~DriverCurves() override { freeTables(); }
    void freeTables() {
        vfree(emissionCurve);
        vfree(fireOpacityCurve);
        vfree(colorGradient);
        vfree(opacityCurve);
        emissionCurve = nullptr;
        fireOpacityCurve = nullptr;
        colorGradient = nullptr;
        opacityCurve = nullptr;
    }
    bool buildEmissionCurves(TimeValue) override {
        if (!emissionCurve)
            emissionCurve = table<KUtils::Color>([](float x) {
                const float t = std::max(0.0f, (x - 0.15f) / 0.85f);
                return KUtils::Color(6.0f * t, 3.0f * t * t, 1.0f * t * t * t);
            });
        if (!fireOpacityCurve) fireOpacityCurve = table<float>([](float x) { return -x; });
        return emissionCurve && fireOpacityCurve;
    }
    bool buildColorGradient(TimeValue) override {
        if (!colorGradient) colorGradient = table<KUtils::Color>([](float) { return KUtils::Color(0.6f, 0.6f, 0.63f); });
        return colorGradient != nullptr;
    }
    bool buildOpacityCurve(TimeValue) override {
        if (!opacityCurve) opacityCurve = table<float>([](float x) { return -2.0f * x; });
        return opacityCurve != nullptr;
    }

private:
    template<class T, class F>
    static T* table(F f) {
        T* t = static_cast<T*>(vmalloc(sizeof(T) * kRenderCurveEntries));
        if (t)
            for (int i = 0; i < kRenderCurveEntries; ++i) t[i] = f(float(i) / float(kRenderCurveEntries - 1));
        return t;
    }
};

// The product's atmospheric effect: its instance tree, and the segments the
// renderer hands it shaded through the library's atmospheric entry.
class DriverAtmospheric : public mainplugin::AtmosphericEffect {
public:
    explicit DriverAtmospheric(const Exports& e) : exports(e) {}
    void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, Color& colour, Color& trans, BOOL) override {
        // Without a listed volume the library rejects every segment; asking
        // it per ray only costs (the volumes of the other render modes are
        // renderer primitives).
        if (!exports.atmosShade || !volumes.data || volumes.count <= 0) return;
        Color opacity(0, 0, 0), seen = colour;
        if (!exports.atmosShade(this, sc, p0, p1, &opacity, &seen)) return;
        colour = seen;
        trans = Color(trans.r * (1 - opacity.r), trans.g * (1 - opacity.g), trans.b * (1 - opacity.b));
    }

    const Exports& exports;
};

// The [ERROR] and [WARNING] lines of the log since a watch began, without
// the marks, each once.
std::vector<std::string> loggedProblems(const LogWatch& watch) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (std::string line : watch.lines()) {
        bool error = line.rfind("[ERROR] ", 0) == 0, warning = line.rfind("[WARNING] ", 0) == 0;
        if (!error && !warning) continue;
        line = (warning ? "warning: " : "") + line.substr(error ? 8 : 10);
        if (seen.insert(line).second) out.push_back(line);
    }
    return out;
}

}  // namespace

struct RenderSession::State {
    void* library = nullptr;
    Exports exports;
    bool opened = false;
    bool globalsUp = false;
    bool cacheIO = false;
    // Live blocks of the two heaps once set up.
    bool marked = false;
    int64_t rendererBlocks = 0;
    long hostBlocks = 0;

    // The driver's own cache code: the check of the cache before the
    // render, and the particle systems of each frame.
    std::unique_ptr<CacheSession> cacheSession;
    // A frame the driver read, lent to the library's first request.
    CindralFrameData* lent = nullptr;

    // The main plug-in's records handed to the library.
    FrameDataArray* frames = nullptr;  // goes before the library
    CdlSharedRenderState shared;
    UIThreadIds uiThreads = {};

    // The scene.
    mainplugin::Simulator* simulator = nullptr;
    DriverCurves curves;
    INode* node = nullptr;
    DriverAtmospheric* atmospheric = nullptr;
    IVolumeShader3dsMax* shader = nullptr;
    KUtils::KRenderObject* renderObject = nullptr;
    DriverRenderer* renderer = nullptr;
    bool begun = false;
    // The particle host with its node, shader and render object, and the
    // cache frame whose systems it renders.
    DriverParticleHost* particleHost = nullptr;
    INode* particleNode = nullptr;
    IParticleShader3dsMax* particleShader = nullptr;
    KUtils::KRenderObject* particleObject = nullptr;
    CindralFrameData* particleFrame = nullptr;
    std::string cachePath, mapping;
    // The frame time each shader's empty-cell map was built for.
    std::map<IVolumeShader3dsMax*, int> optimized;
};

RenderSession::RenderSession() : s_(new State) {}

RenderSession::~RenderSession() { shutDown(); }

std::string RenderSession::open(const std::string& importFolder, int importFlags) {
    State& s = *s_;
    if (s.opened) return "";
    s.opened = true;
    // The host as the main plug-in finds it in a batch render: 30 frames a
    // second, the production renderer current, this thread its user
    // interface thread, no dialogs (quiet mode).
    maxstub::resetScene();
    SetTicksPerFrame(160);
    if (!DriverRenderer::registerWithHost()) return "the host cannot make the renderer current (out of memory)";
    maxstub::setQuietMode(true);
    s.uiThreads.firstId = GetCurrentThreadId();
    // The import libraries the driver's own cache code reads with, and the
    // registry it shares with the library: up before the heaps are marked,
    // like what the import libraries set up when they load.
    CacheSession::loadImportLibraries(importFolder, importFlags);
    s.frames = new FrameDataArray();
    int32_t room = 8;
    if (!s.frames->reserve(room, true)) return "out of memory for the frame registry";
    setFrameDataArray(s.frames);
    // What the heaps hold before the cache is read and the library loaded:
    // once it is unloaded again, every block of the render must be gone.
    s.rendererBlocks = kelto_test::stats().liveBlocks;
    s.hostBlocks = maxstub::hostHeapLiveBlocks();
    s.marked = true;
    s.cacheSession.reset(new CacheSession(importFolder));
    return "";
}

std::string RenderSession::load(const std::string& libraryPath, const std::string& importFolder, int importFlags) {
    State& s = *s_;
    const std::string opened = open(importFolder, importFlags);
    if (!opened.empty()) return opened;
    s.library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!s.library) return std::string("cannot load ") + libraryPath + ": " + dlerror();
    Exports& e = s.exports;
    bind(s.library, "cdlKeltoInitKeltoSpecificGlobals", &e.initGlobals);
    bind(s.library, "cdlKeltoPassGlobals", &e.passGlobals);
    bind(s.library, "cdlKeltoReleaseKeltoSpecificGlobals", &e.releaseGlobals);
    bind(s.library, "cdlKeltoInitCacheIO", &e.initCacheIO);
    bind(s.library, "createVolumeShaderKeltoMax", &e.createShader);
    bind(s.library, "deleteVolumeShaderKeltoMax1", &e.deleteShader);
    bind(s.library, "createRenderSpecificData", &e.createRenderObject);
    bind(s.library, "destroyRenderSpecificData", &e.destroyRenderObject);
    bind(s.library, "atmosVolumeShadeKelto", &e.atmosShade);
    bind(s.library, "setVolumeInstanceTreeMaxTransp", &e.checkTransparencyLevels);
    bind(s.library, "createParticleShaderKeltoMax", &e.createParticleShader);
    bind(s.library, "deleteParticleShaderKeltoMax", &e.deleteParticleShader);
    if (!e.initGlobals || !e.passGlobals || !e.releaseGlobals || !e.initCacheIO)
        return libraryPath + " lacks its set-up exports";
    e.passGlobals(nullptr, &s.shared, s.frames, &s.uiThreads);
    e.initGlobals();
    s.globalsUp = true;
    // The import library the cache needs (bit 0 Field3D, bit 1 OpenVDB).
    e.initCacheIO(importFlags, importFolder.c_str(), EMBERON_IMPORTLIBS_SUFFIX);
    s.cacheIO = true;
    return "";
}

bool RenderSession::canRender(const RenderOptions& options) const {
    const Exports& e = s_->exports;
    std::string missing;
    auto need = [&](bool present, const char* name) {
        if (!present) missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    if (options.volume) {
        need(e.createShader != nullptr, "createVolumeShaderKeltoMax");
        need(e.deleteShader != nullptr, "deleteVolumeShaderKeltoMax1");
        need(e.createRenderObject != nullptr, "createRenderSpecificData");
        need(e.destroyRenderObject != nullptr, "destroyRenderSpecificData");
        if (options.rendMode == 0) need(e.atmosShade != nullptr, "atmosVolumeShadeKelto");
    }
    if (options.particles) {
        need(e.createParticleShader != nullptr, "createParticleShaderKeltoMax");
        need(e.deleteParticleShader != nullptr, "deleteParticleShaderKeltoMax");
    }
    const_cast<RenderSession*>(this)->missing_ = missing.empty() ? "" : "no " + missing;
    return missing.empty();
}

std::string RenderSession::buildScene(const RenderOptions& options, const float boxMin[3], const float boxMax[3],
                                      const std::function<std::string(mainplugin::Simulator&)>& look,
                                      const std::function<std::string(DriverParticleHost&)>& particleLook) {
    State& s = *s_;
    const int first = options.range ? options.firstFrame : int(std::floor(options.time));
    const int last = options.range ? options.lastFrame : int(std::ceil(options.time));
    SetAnimRange(Interval(first * 160, last * 160));

    // The simulator node over the cache.
    s.simulator = new mainplugin::Simulator();
    if (!s.simulator->valid()) return "out of memory for the simulator";
    s.simulator->setCachePath(options.cache.c_str());
    s.simulator->fields().renderCurves = &s.curves;
    const std::string bad = look(*s.simulator);
    if (!bad.empty()) return bad;
    s.node = new INode(u"Simulator001");
    s.node->SetObjectRef(s.simulator->base());

    // The product's atmospheric effect with its instance tree.
    s.atmospheric = new DriverAtmospheric(s.exports);
    GetCOREInterface()->AddAtmosphere(s.atmospheric);

    // The node's shader and the simulator's render object.
    if (options.volume) {
        s.shader = s.exports.createShader(s.node, &s.simulator->renderRecord());
        if (!s.shader) return "the library made no volume shader (out of memory?)";
        s.simulator->addShader(s.shader);
        s.renderObject = s.exports.createRenderObject(s.simulator);
        if (!s.renderObject) return "the library made no render object (out of memory?)";
    }

    // The particle host's shader and its render object, as the main plug-in
    // makes them for its particle shader object.
    if (options.particles) {
        s.cachePath = options.cache;
        // The mapping text of the library's own request, so that the two
        // share the frame.
        s.mapping = s.simulator->getParamString(u"usrchmap", 0, 0).c_str();
        s.particleHost = new DriverParticleHost();
        if (particleLook) {
            const std::string badParticles = particleLook(*s.particleHost);
            if (!badParticles.empty()) return badParticles;
        }
        s.particleNode = new INode(u"ParticleShader001");
        s.particleShader = s.exports.createParticleShader(s.particleNode, nullptr, s.particleHost);
        if (!s.particleShader) return "the library made no particle shader (out of memory?)";
        s.particleHost->particleShader = s.particleShader;
        s.particleObject = s.particleShader->createRenderSpecificData();
        if (!s.particleObject) return "the library made no render object for the particles (out of memory?)";
    }

    // The renderer: threads, the camera, the lights, the render elements.
    s.renderer = new DriverRenderer();
    s.renderer->setUp(options, boxMin, boxMax);
    if (s.renderObject) s.renderer->addRenderObject(s.renderObject, s.node);
    if (s.particleObject) s.renderer->addRenderObject(s.particleObject, s.particleNode);
    // The main plug-in's own step once a frame is prepared: the map of empty
    // cells that lets rays skip them ("Optimizing Volumetrics").
    s.renderer->onFramePrepared([this](int t) {
        endLoan();
        optimizeVolumes(t);
    });
    return "";
}

RenderSession::FrameResult RenderSession::renderFrame(int t) {
    try {
        FrameResult r = renderFrameUnguarded(t);
        endLoan();
        return r;
    } catch (const std::bad_alloc&) {
        endLoan();
        // The driver's own containers (or the renderer's) ran short: the
        // frame ends, its particles go back.
        if (s_->simulator) s_->simulator->fields().renderSwitch = 0;
        endParticleFrame();
        FrameResult r;
        r.error = "out of memory";
        return r;
    }
}

RenderSession::FrameResult RenderSession::renderFrameUnguarded(int t) {
    State& s = *s_;
    FrameResult r;
    LogWatch watch;
    // The main plug-in clears the out-of-memory latch for every render.
    s.shared.outOfMemoryLatch.store(0);
    GetCOREInterface()->SetTime(t);
    s.simulator->fields().renderSwitch = s.shader ? 1 : 0;
    if (s.particleHost) {
        // The systems of the frame at the render time become the host's
        // particle providers for this frame.
        std::string error, warning;
        s.particleFrame =
            loadCacheFrame(s.cachePath.c_str(), double(t) / 160.0, &error, &warning, s.mapping.c_str());
        if (!s.particleFrame) {
            s.simulator->fields().renderSwitch = 0;
            r.error = "no particles: " + error;
            return r;
        }
        s.particleHost->useFrame(s.particleFrame);
        for (int i = 0; i < s.particleFrame->getNumParticleSystems(); ++i)
            if (CindralFramePartSys* system = s.particleFrame->getParticleSystem(i))
                r.particlesOffered += std::max(0LL, system->getNumParticles());
    }
    if (!s.begun) {
        if (s.shader && s.exports.checkTransparencyLevels) s.exports.checkTransparencyLevels(s.simulator);
        s.begun = true;
        if (!s.renderer->begin(t)) {
            s.simulator->fields().renderSwitch = 0;
            endParticleFrame();
            r.messages = loggedProblems(watch);
            r.error = s.shader ? "the library gave the renderer no render instance of the simulator"
                               : "the library gave the renderer no render instance of the particles";
            return r;
        }
    }
    const DriverRenderer::Outcome outcome = s.renderer->frame(t, &r.image, &r.elements);
    s.simulator->fields().renderSwitch = 0;
    if (s.particleShader) {
        ParticleShaderCommon* core = s.particleShader->getParticleShaderCommon();
        r.particlesBuilt = s.particleShader->getParticleRendData()->getParticleCount() > 0 ||
                           (core && core->fogGrid.valid);
    }
    // The main plug-in frees the particles at the end of every frame.
    endParticleFrame();
    r.messages = loggedProblems(watch);
    if (outcome == DriverRenderer::kAborted) r.aborted = true;
    if (outcome == DriverRenderer::kStopped) r.error = "the renderer stopped (out of memory?)";
    return r;
}

void RenderSession::abortRender() { askRendererToAbort(); }

void RenderSession::lendFrame(CindralFrameData* frame) {
    State& s = *s_;
    if (!frame) return;
    if (frame == s.lent) {
        releaseCacheFrame(frame);  // one reference is enough
        return;
    }
    endLoan();
    s.lent = frame;
}

void RenderSession::endLoan() {
    State& s = *s_;
    releaseCacheFrame(s.lent);
    s.lent = nullptr;
}

int RenderSession::registeredFrames() const {
    FrameRegistryLock lock;
    return s_->frames ? s_->frames->count : 0;
}

void RenderSession::endParticleFrame() {
    State& s = *s_;
    if (s.particleShader) s.particleShader->releaseFrameData();
    if (s.particleHost) s.particleHost->useFrame(nullptr);
    releaseCacheFrame(s.particleFrame);
    s.particleFrame = nullptr;
}

void RenderSession::optimizeVolumes(int t) {
    State& s = *s_;
    if (!s.simulator || !s.simulator->getInt(u"optvolpass")) return;
    SimulatorFields& f = s.simulator->fields();
    for (int i = 0; i < f.shaderCount; ++i) {
        IVolumeShader3dsMax* shader = f.shaders[i];
        VolumeRenderData* data = shader ? shader->getRenderData() : nullptr;
        if (!data || data->preparedTime != t) continue;
        auto done = s.optimized.find(shader);
        if (done != s.optimized.end() && done->second == t) continue;
        s.optimized[shader] = t;
        shader->optimizeBigGrids(-1);
    }
}

std::string RenderSession::shutDown() {
    State& s = *s_;
    std::string problem;
    // The render ends; the instances go back to the render object, which
    // leaves them to their shaders.
    delete s.renderer;
    s.renderer = nullptr;
    s.optimized.clear();
    endLoan();
    if (s.simulator && s.renderObject) s.exports.destroyRenderObject(s.simulator);
    s.renderObject = nullptr;
    endParticleFrame();
    if (s.particleShader) {
        if (s.particleObject) s.particleShader->destroyRenderSpecificData();
        s.exports.deleteParticleShader(s.particleShader);
    }
    s.particleObject = nullptr;
    s.particleShader = nullptr;
    delete s.particleHost;
    s.particleHost = nullptr;
    delete s.particleNode;
    s.particleNode = nullptr;
    if (s.simulator) {
        // The node's shader and every shader made for a render instance.
        SimulatorFields& f = s.simulator->fields();
        for (int i = 0; i < f.shaderCount; ++i)
            if (f.shaders[i] && s.exports.deleteShader) s.exports.deleteShader(f.shaders[i]);
        f.shaderCount = 0;
        s.shader = nullptr;
    }
    if (s.atmospheric) {
        Interface* ip = GetCOREInterface();
        for (int i = ip->NumAtmospheric(); i-- > 0;)
            if (ip->GetAtmospheric(i) == s.atmospheric) ip->DeleteAtmosphere(i);
        delete s.atmospheric;
        s.atmospheric = nullptr;
    }
    delete s.node;
    s.node = nullptr;
    delete s.simulator;  // gives back what its frame loader holds
    s.simulator = nullptr;
    // Every frame the driver read is given back (the library may have held
    // one of them until now): its cache code goes.
    s.cacheSession.reset();
    // The driver's own blocks count too.
    std::string().swap(s.cachePath);
    std::string().swap(s.mapping);
    if (s.frames && s.frames->count != 0) {
        problem = std::to_string(s.frames->count) + " cache frame" + (s.frames->count == 1 ? "" : "s") +
                  " not released";
        // Frames still registered go while their library is loaded.
        setFrameDataArray(nullptr);
        delete s.frames;
        s.frames = nullptr;
    }
    s.curves.freeTables();
    if (s.globalsUp) s.exports.releaseGlobals();
    s.globalsUp = false;
    if (s.library) dlclose(s.library);
    s.library = nullptr;
    if (s.marked && problem.empty()) {
        const int64_t renderer = kelto_test::stats().liveBlocks - s.rendererBlocks;
        const long host = maxstub::hostHeapLiveBlocks() - s.hostBlocks;
        // Only blocks left count: TBB's workers may let go of a block of
        // their own that was there before the marks.
        if (renderer > 0 || host > 0)
            problem = "after shutdown " + std::to_string(renderer) + " renderer heap block" +
                      (renderer == 1 ? "" : "s") + " and " + std::to_string(host) + " host heap block" +
                      (host == 1 ? "" : "s") + " are left";
    }
    s.marked = false;
    // The registry was up before the marks.
    setFrameDataArray(nullptr);
    delete s.frames;
    s.frames = nullptr;
    s.opened = false;
    maxstub::resetScene();
    maxstub::setQuietMode(false);
    return problem;
}

}  // namespace emberon
