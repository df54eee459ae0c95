// Scenes of the ray tracer tests: the renderer with a thread of its own and
// helpers that trace one ray.
#pragma once

#include "platform/kelto/kelto_log.h"
#include "platform/kelto/krender/krender_scene.h"

#include <mutex>
#include <string>
#include <vector>

namespace krender_tests {

using KUtils::AColor;
using KUtils::KeltoContext;
using KUtils::Vector;

// Collects the core's log lines while alive.
class KeltoLogCapture {
public:
    KeltoLogCapture() { old_ = KUtils::setKeltoLogSink(&sink); lines().clear(); }
    ~KeltoLogCapture() { KUtils::setKeltoLogSink(old_); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex());
        std::string s;
        for (const std::string& l : lines()) s += l;
        return s;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void sink(const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(line);
    }
    KUtils::KeltoLogSink old_;
};

// A shadeable that records the tag, level, depth and thread of each shade
// call and then shades as a surface.
class RecordingShadeable : public KUtils::SurfaceShadeable {
public:
    using SurfaceShadeable::SurfaceShadeable;
    struct Shade {
        uint32_t tag;
        int level, depth;
        bool shadow;
        float dist;
    };
    void shade(KeltoContext* ctx) override {
        shades.push_back(Shade{ctx->rayTag, ctx->levelIndex, ctx->pathDepth, ctx->isShadowRay(), ctx->hitDist});
        SurfaceShadeable::shade(ctx);
    }
    std::vector<Shade> shades;
};

// Traces one ray from origin along dir on thread 0 of r; the context is
// released by the caller.
inline KeltoContext* traceRay(KUtils::KeltoRenderer& r, const Vector& origin, const Vector& dir,
                              uint64_t flags = KeltoContext::kRayCamera) {
    KUtils::KeltoThreadData* td = r.getThreadData(0);
    KeltoContext* ctx = td->acquireContext();
    ctx->origin = origin;
    ctx->direction = ctx->normDirection = dir;
    ctx->tmin = 0;
    ctx->tmax = 1e18f;
    ctx->rayFlags = flags;
    r.trace(ctx);
    return ctx;
}

}  // namespace krender_tests
