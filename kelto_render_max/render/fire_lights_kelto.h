// The fire points of a volume as one renderer light: the points are grouped
// into boxes (packs) that are culled per shading point; the survivors form a
// table with cumulative weights that the renderer's adaptive sampler draws
// from, or every point is summed directly. A second, global distribution over
// the points drives photon emission.
//
// Points, packs, probabilities, parameters and channel lists are set between
// frames on one thread and read-only while the renderer works; the shadow
// samplers and light-sampler pools are per render thread (prepareThreads
// sizes them before a render).
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/step_table.h"
#include "kelto_render_max/volume_shader/fire_light_props.h"
#include "platform/kelto/kelto_renderer.h"

#include <atomic>
#include <cstddef>

// One box of consecutive points. Corner k is (k & 4 ? max x : min x,
// k & 2 ? max y : min y, k & 1 ? max z : min z).
struct FireLightPack {
    float maxIntensity;
    float corners[8][3];
    float maxSize;
    int first, last;  // inclusive
};

// A light that survived culling at one shading point.
struct FireLightCandidate {
    const FireLightProps* light;
    float direction[3];  // unit, from the shading point to the light
    float distance;
    float attenuation;  // falloff x multiplier
    float cumulative;   // running weight total including this candidate
    float weight;       // mean colour x attenuation
};

// The renderer's record with id FireLightsKelto::kPhotonDistributionId: its
// value shapes the distribution of a photon's sample value.
struct FirePhotonDistribution {
    float q;
};

class FireLightsKelto : public KUtils::LightInterface {
public:
    enum : int64_t { kPhotonDistributionId = 0x77cfb2b2 };
    enum { kLeafSize = 50, kPoolBlockSize = 10 };

    struct LightProb {
        float cumulative;
        float single;
    };

    // The candidate table of one shading point.
    class PointSampler {
    public:
        PointSampler() : candidates(100) {}
        // Culls the packs and fills the candidate table for the shading
        // position; false (no candidates) when the table cannot grow.
        bool prepare(KUtils::KeltoContext* ctx);
        // The first candidate whose cumulative weight is above u x total, so
        // candidate k comes with probability weight_k / total; null when
        // there is no light.
        FireLightCandidate* pick(float u);

        float position[4] = {0, 0, 0, 0};
        FireLightsKelto* owner = nullptr;
        KUtils::StepTable<FireLightCandidate> candidates;
        double total = 0.0;
        int decayMode = 2;
    };

    class PointShadowSampler : public KUtils::AdaptiveColorSampler, public PointSampler {
    public:
        KUtils::AColor& sample(KUtils::AColor& out, KUtils::KeltoContext* ctx, KUtils::KeltoContext* shadow,
                               float u) override;
        void scale(float x) override;

        KUtils::BRDFSampler* brdf = nullptr;
        KUtils::AColor lighting, diffuse, specular;
        unsigned char split = 0;
    };

    class PointLightSampler : public KUtils::LightSampler, public PointSampler {
    public:
        KUtils::KeltoContext* beginShadow(KUtils::KeltoContext* ctx, int& identifier, int& flags) override;
        float sampleCandidate(KUtils::KeltoContext* shadow, float u) override;
        void getContribution(KUtils::KeltoContext* shadow, KUtils::LightSampleRecord& out) override;

        int identifier = -1;
        FireLightCandidate* picked = nullptr;
        unsigned char shadowFlag = 0;
        KUtils::KeltoContext* shading = nullptr;  // the context of beginShadow
    };

    typedef KUtils::PoolElement<PointLightSampler> PoolSampler;

    // One render thread's supply of light samplers.
    struct PerThreadPool {
        struct Block {
            Block* next;
            int used;
            int capacity;
            PoolSampler* elements;
        };
        PoolSampler* freeList = nullptr;
        int inUse = 0;
        Block* blocks = nullptr;  // newest first
        int blockSize = kPoolBlockSize;
        size_t bytes = 0;

        // A sampler from the free list or a block; null (with a log line)
        // when no block can be allocated.
        PoolSampler* take();
        void give(PoolSampler* s);
        void releaseAll();
    };

    FireLightsKelto();
    ~FireLightsKelto() override;
    FireLightsKelto(const FireLightsKelto&) = delete;
    FireLightsKelto& operator=(const FireLightsKelto&) = delete;

    // Light interface.
    KUtils::AColor& evalLight(KUtils::AColor& out, KUtils::KeltoContext* ctx, KUtils::BRDFSampler* brdf,
                              int skip) override;
    int getSampleCount() override { return subdivisions * subdivisions; }
    void sampleLightPoint(KUtils::KeltoContext* photon, float powerScale, int flags) override;
    void lightReserved11(float& a) override { a = 0.5f; }
    KUtils::LightSampler* newLightSampler(KUtils::KeltoContext* ctx, int a, int b) override;
    void deleteLightSampler(KUtils::KeltoContext* ctx, KUtils::LightSampler* s) override;
    int lightReserved14() override { return 1; }
    void addRenderChannel(int id) override;
    int getRenderChannelsCount() override { return channels.count; }
    int getRenderChannel(int i) override { return i >= 0 && i < channels.count ? channels.items[i] : -1; }

    // Between frames: group the points into packs, build the emission
    // distribution.
    void buildLightPacks();
    void buildLightProbs();
    // Before a render: one shadow sampler and one light-sampler pool per
    // render thread (kept, and grown when a later render has more threads).
    // False (with a log line) when they cannot be allocated.
    bool prepareThreads(int threadCount);
    int preparedThreads() const { return threadCount; }

    // The direct sum over all points (the shadow sampler s prepared for ctx).
    KUtils::AColor directSum(KUtils::KeltoContext* ctx, PointShadowSampler& s, KUtils::KeltoContext* shadow);
    // The intensity multiplier at ctx (self or other).
    float multiplierAt(KUtils::KeltoContext* ctx);

    PerThreadPool* pools = nullptr;
    PointShadowSampler* shadowSamplers = nullptr;
    int threadCount = 0;
    CDLUtils::CdlArray<FireLightProps> points;
    CDLUtils::CdlArray<FireLightPack> packs;
    CDLUtils::CdlArray<LightProb> probs;
    int samplerId = -1;
    int samplingMode = 1;
    float cutoff = 0.01f;
    int subdivisions = 16;
    int decayMode = 2;
    float emissionMultiplier = 1.0f;
    float selfMultiplier = 1.0f;
    float otherMultiplier = 1.0f;
    KUtils::StepTable<int> channels{100};
    KUtils::StepTable<int> lightingChannels{100};
    KUtils::StepTable<int> diffuseChannels{100};
    KUtils::StepTable<int> specularChannels{100};

    // Shortages met on the render threads are logged this many times.
    enum { kShortageLogLimit = 8 };
    bool shouldLogShortage() { return shortageLogs.fetch_add(1, std::memory_order_relaxed) < kShortageLogLimit; }

private:
    std::atomic<int> shortageLogs{0};
    // The shadow context of a shading context (null when none can be spawned).
    KUtils::KeltoContext* spawnShadow(KUtils::KeltoContext* ctx);
    void freeThreads();
};
