// The recording renderer.
#include "tests/support/recording_kelto.h"

#include <cstring>

namespace test_support {

using KUtils::AColor;
using KUtils::KeltoContext;

// Copies the ray's state at the moment of the call, since the context may change or be released
// before a test looks at the record. Without a context the level is -1 and the ray fields keep
// neutral values.
void RecordingRenderer::record(const char* op, KeltoContext* ctx, int64_t arg, const AColor& colour, void* object) {
    Call c;
    c.op = op;
    c.ctx = ctx;
    c.level = ctx ? ctx->levelIndex : -1;
    c.arg = arg;
    c.rayFlags = ctx ? ctx->rayFlags : 0;
    c.origin = ctx ? ctx->origin : KUtils::Vector();
    c.direction = ctx ? ctx->direction : KUtils::Vector();
    c.tmin = ctx ? ctx->tmin : 0;
    c.tmax = ctx ? ctx->tmax : 0;
    c.colour = colour;
    c.object = object;
    calls.push_back(c);
}

int RecordingRenderer::count(const char* op) const {
    int n = 0;
    for (const Call& c : calls)
        if (std::strcmp(c.op, op) == 0) ++n;
    return n;
}

// Gives one line per call in call order, for comparing whole sequences. Four of the operations
// carry their argument, as in "spawnRay 2"; the others, such as "trace", stand alone, so their
// arguments have to be checked in calls.
std::string RecordingRenderer::text() const {
    std::string s;
    for (const Call& c : calls) {
        s += c.op;
        if (!std::strcmp(c.op, "spawn") || !std::strcmp(c.op, "spawnRay") || !std::strcmp(c.op, "setHitRecord") ||
            !std::strcmp(c.op, "interface"))
            s += " " + std::to_string(c.arg);
        s += "\n";
    }
    return s;
}

// The base call comes first so that the new context can be recorded. If it yields null, the parent
// is recorded instead, and the attempt still shows up in the list.
KeltoContext* RecordingRenderer::spawnContext(KeltoContext* parent, int kind) {
    KeltoContext* c = KeltoRenderer::spawnContext(parent, kind);
    record("spawn", c ? c : parent, kind);
    return c;
}

KeltoContext* RecordingRenderer::spawnRayContext(KeltoContext* parent, int rayType, const AColor& weight) {
    KeltoContext* c = KeltoRenderer::spawnRayContext(parent, rayType, weight);
    record("spawnRay", c ? c : parent, rayType, weight);
    return c;
}

// Recording must come first, because it reads fields of the context that is about to be given
// back.
void RecordingRenderer::releaseContext(KeltoContext* ctx) {
    record("release", ctx, 0);
    KeltoRenderer::releaseContext(ctx);
}

void RecordingRenderer::trace(KeltoContext* ctx) {
    if (scriptTrace && ctx) {
        ctx->tracedColor = traceColour;
        ctx->tracedOpacity = traceOpacity;
    } else {
        KeltoRenderer::trace(ctx);
    }
    // Recorded after the trace so that the entry holds the resulting colour, scripted or real.
    record("trace", ctx, 0, ctx ? ctx->tracedColor : AColor());
}

bool RecordingRenderer::nextHit(KeltoContext* ctx) {
    bool r;
    if (scriptNextHit) {
        r = ctx && nextHitIndex < nextHits.size();
        // Hands out the scripted hits in order and reports no hit once they are used up. The base
        // version is named explicitly, so this step adds no "setHitRecord" entry of its own.
        if (r) KeltoRenderer::setHitRecord(ctx, 0, nextHits[nextHitIndex++]);
    } else {
        r = KeltoRenderer::nextHit(ctx);
    }
    record("nextHit", ctx, r ? 1 : 0);
    return r;
}

AColor RecordingRenderer::lightPoint(KeltoContext* ctx, KUtils::BRDFSampler* brdf, int flags) {
    AColor r;
    if (scriptLight) {
        r = lightAnswer;
        // The scripted light is added to the context's result as well as returned: two calls
        // answering 0.25 raise the result by 0.5.
        if (ctx) ctx->result.colour = kelto::cadd(ctx->result.colour, r);
    } else {
        r = KeltoRenderer::lightPoint(ctx, brdf, flags);
    }
    record("light", ctx, flags, r, brdf);
    return r;
}

// The answer is scripted in every case; the base renderer is not asked.
AColor RecordingRenderer::giIrradiance(KeltoContext* ctx) {
    record("gi", ctx, 0, giAnswer);
    return giAnswer;
}

bool RecordingRenderer::addEnclosingVolume(KeltoContext* ctx, void* object, int a, int b, int c) {
    record("enclosing", ctx, a, AColor(), object);
    return KeltoRenderer::addEnclosingVolume(ctx, object, a, b, c);
}

void RecordingRenderer::setHitRecord(KeltoContext* ctx, int kind, const KUtils::HitRecord& rec) {
    record("setHitRecord", ctx, kind, AColor(), rec.primitive);
    KeltoRenderer::setHitRecord(ctx, kind, rec);
}

void* RecordingRenderer::getRendererInterface(int64_t id) {
    record("interface", nullptr, id);
    return KeltoRenderer::getRendererInterface(id);
}

// Sets up a camera ray that has already hit: from (0, 0, 10) along -z, a distance of 10 ends at
// the origin, and the normals face back along +z. The renderer must be constructed before thread
// is initialised from it. ctx stays null when no thread data or context is available.
RecordingKelto::RecordingKelto() : thread(renderer.getThreadData(0)), ctx(nullptr) {
    ctx = thread ? thread->acquireContext() : nullptr;
    if (!ctx) return;
    ctx->origin = KUtils::Vector(0, 0, 10);
    ctx->direction = ctx->normDirection = KUtils::Vector(0, 0, -1);
    ctx->rayFlags = KeltoContext::kRayCamera;
    ctx->rayKind = KeltoContext::kKindCamera;
    ctx->hitDist = 10;
    ctx->hitPoint = KUtils::Vector(0, 0, 0);
    ctx->normal = ctx->geomNormal = ctx->facingNormal = KUtils::Vector(0, 0, 1);
    ctx->elementManager = &thread->elementManager;
}

// A non-null ctx came from thread, so thread needs no check of its own.
RecordingKelto::~RecordingKelto() {
    if (ctx) thread->releaseContext(ctx);
}

}  // namespace test_support
