// A renderer stand-in that records every shading-context operation it
// receives (spawn, release, trace, next hit, lighting, GI, enclosing volumes,
// hit records, interface look-ups) and answers trace, next-hit, lighting and
// GI calls from a script when asked, else as the real ray tracer does.
// RecordingKelto bundles it with a thread and a root camera context, as a
// shading call of the renderer sees them.
//
// Records live on the C heap, so they neither count as blocks of the code
// under test nor fail when a test injects allocation faults.
#pragma once

#include "platform/kelto/kelto_renderer.h"
#include "tools/fixtures/recording_progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class RecordingRenderer : public KUtils::KeltoRenderer {
public:
    struct Call {
        const char* op;  // "spawn", "spawnRay", "release", "trace", "nextHit", "light", "gi",
                         // "enclosing", "setHitRecord", "interface"
        KUtils::KeltoContext* ctx;
        int level;
        int64_t arg;  // spawn kind, ray type, hit-record kind, interface id, light flags
        uint64_t rayFlags;
        KUtils::Vector origin, direction;
        float tmin, tmax;
        KUtils::AColor colour;  // spawnRay weight; trace and light answers
        void* object;           // enclosing volume; brdf of a light call
    };

    // Script: when set, trace answers these instead of tracing.
    bool scriptTrace = false;
    KUtils::AColor traceColour, traceOpacity;
    // Script: lightPoint answers lightAnswer (added to the result colour)
    // instead of evaluating the lights.
    bool scriptLight = false;
    KUtils::AColor lightAnswer;
    // Script: nextHit answers these hits in order (false when used up).
    bool scriptNextHit = false;
    std::vector<KUtils::HitRecord, fixtures::MallocAllocator<KUtils::HitRecord>> nextHits;
    KUtils::AColor giAnswer;

    std::vector<Call, fixtures::MallocAllocator<Call>> calls;
    int count(const char* op) const;
    // The ops in order, one per line ("spawn 1", "trace", ...).
    std::string text() const;
    void clearCalls() { calls.clear(); }

    KUtils::KeltoContext* spawnContext(KUtils::KeltoContext* parent, int kind) override;
    KUtils::KeltoContext* spawnRayContext(KUtils::KeltoContext* parent, int rayType,
                                          const KUtils::AColor& weight) override;
    void releaseContext(KUtils::KeltoContext* ctx) override;
    void trace(KUtils::KeltoContext* ctx) override;
    bool nextHit(KUtils::KeltoContext* ctx) override;
    KUtils::AColor lightPoint(KUtils::KeltoContext* ctx, KUtils::BRDFSampler* brdf, int flags) override;
    KUtils::AColor giIrradiance(KUtils::KeltoContext* ctx) override;
    bool addEnclosingVolume(KUtils::KeltoContext* ctx, void* object, int a, int b, int c) override;
    void setHitRecord(KUtils::KeltoContext* ctx, int kind, const KUtils::HitRecord& rec) override;
    void* getRendererInterface(int64_t id) override;

private:
    void record(const char* op, KUtils::KeltoContext* ctx, int64_t arg, const KUtils::AColor& colour = KUtils::AColor(),
                void* object = nullptr);
    size_t nextHitIndex = 0;
};

// The recording renderer, its thread 0 and a root camera context along -z
// from (0, 0, 10) with its hit point at the origin.
class RecordingKelto {
public:
    RecordingKelto();
    ~RecordingKelto();
    RecordingKelto(const RecordingKelto&) = delete;
    RecordingKelto& operator=(const RecordingKelto&) = delete;

    RecordingRenderer renderer;
    KUtils::KeltoThreadData* thread;
    KUtils::KeltoContext* ctx;
};

}  // namespace test_support
