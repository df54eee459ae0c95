// The ray tracer's lighting side: per-light result sets and their per-thread
// colour-block allocator, the light extension interface, the light sampler
// with the renderer's own sampling loop, the adaptive colour sampler with the
// renderer's adaptive sampling, and the random-number generator.
#pragma once

#include "kelto_render_max/utils/plugin_base.h"
#include "platform/kelto/kelto_shading.h"

#include <cstdint>

namespace KUtils {

class KeltoContext;
class LightingResultsAllocator;

// Up to 64 per-light colours: bit i of present marks colour i valid, bit i of
// enabled lets it be written. The colour block comes from the allocator on
// the first write and stays until release.
struct LightingResult {
    enum { kMaxLights = 64 };

    uint64_t present = 0;
    uint64_t enabled = ~uint64_t(0);
    LightingResultsAllocator* allocator = nullptr;
    AColor* colours = nullptr;

    // Adds c at index i (sums when present). False (nothing stored) for an
    // index outside 0..63, a disabled index when testEnabled, or a block the
    // allocator cannot give.
    // (Inline: every light query of a sample adds its colours.)
    bool add(int i, const AColor& c, bool testEnabled = true) {
        if (i < 0 || i >= kMaxLights) return false;
        if (testEnabled && !(enabled >> i & 1)) return false;
        if (present >> i & 1) {
            AColor& d = colours[i];
            d = AColor(d.r + c.r, d.g + c.g, d.b + c.b, d.a + c.a);
            return true;
        }
        return addFirst(i, c);
    }
    bool has(int i) const { return i >= 0 && i < kMaxLights && (present >> i & 1); }
    AColor get(int i) const { return has(i) ? colours[i] : AColor(); }
    // Clears the present mask and takes the allocator; the block stays.
    void empty(LightingResultsAllocator* a) {
        present = 0;
        if (allocator != a && colours) release();
        allocator = a;
    }
    // Gives the block back to its allocator.
    void release();

private:
    // add for an index not present yet (the block taken on the first).
    bool addFirst(int i, const AColor& c);
};

// The per-thread supplier of colour blocks (64 colours each).
class LightingResultsAllocator {
public:
    LightingResultsAllocator() = default;
    ~LightingResultsAllocator();
    LightingResultsAllocator(const LightingResultsAllocator&) = delete;
    LightingResultsAllocator& operator=(const LightingResultsAllocator&) = delete;

    // A block of LightingResult::kMaxLights colours, or null.
    AColor* newLightingResults();
    void deleteLightingResult(AColor* block);
    int liveBlocks() const { return live; }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    FreeBlock* freeList = nullptr;
    int live = 0;
};

// A light sample's answer to the renderer's sampling loop.
struct LightSampleRecord {
    AColor shadowed;
    AColor unshadowed;
    Vector point;
    Vector zero;
    Vector direction;
    float probability;
    int32_t count;
    float a, b;
};

// One light's sampling state for one shading point (slots in order).
class LightSampler {
public:
    virtual ~LightSampler();                                                        // 1
    // The renderer's own loop: beginShadow, then per sample sampleCandidate,
    // trace the shadow context, getContribution and the BRDF's eval with the
    // record's colours; answers the mean. The shadow context is released.
    virtual AColor eval(KeltoContext* ctx, BRDFSampler* brdf, int samples);           // 2
    virtual int samplerReserved3() { return 0; }                                     // 3
    virtual KeltoContext* beginShadow(KeltoContext* ctx, int& identifier, int& flags) = 0;  // 4
    // Aims the shadow context at a sample; 0 when there is none.
    virtual float sampleCandidate(KeltoContext* shadow, float u) = 0;                // 5
    virtual void getContribution(KeltoContext* shadow, LightSampleRecord& out) = 0;  // 6
    virtual float samplerReserved7() { return 1e18f; }                               // 7
    virtual float samplerReserved8() { return 1e18f; }                               // 8
    virtual void samplerReserved9(float& out) { out = 0.5f; }                        // 9
};

// Extension interface "EXT_LIGHT" of a renderer light (slots in order, the
// defaults are the base answers).
class LightInterface : public PluginInterface {
public:
    enum { kId = 0x77780005 };
    int getInterfaceId() override { return kId; }                       // 2
    const char* getInterfaceName() override { return "EXT_LIGHT"; }    // 4
    // The light's contribution at ctx's point through brdf; nothing when skip.
    virtual AColor& evalLight(AColor& out, KeltoContext* ctx, BRDFSampler* brdf, int skip) = 0;  // 6
    virtual int lightReserved7() { return 0; }                                       // 7
    virtual int getSampleCount() { return 1; }                                       // 8
    virtual void sampleLightPoint(KeltoContext* photon, float powerScale, int flags) {  // 9
        (void)photon;
        (void)powerScale;
        (void)flags;
    }
    virtual void lightReserved10(float& a, float& b) { a = b = 1e18f; }              // 10
    virtual void lightReserved11(float& a) { a = 1e18f; }                            // 11
    virtual LightSampler* newLightSampler(KeltoContext* ctx, int a, int b) {         // 12
        (void)ctx;
        (void)a;
        (void)b;
        return nullptr;
    }
    virtual void deleteLightSampler(KeltoContext* ctx, LightSampler* s) { (void)ctx; (void)s; }  // 13
    virtual int lightReserved14() { return 0; }                                      // 14
    virtual void addRenderChannel(int id) { (void)id; }                              // 15
    virtual int getRenderChannelsCount() { return 0; }                               // 16
    virtual int getRenderChannel(int i) { (void)i; return -1; }                      // 17
    virtual int lightReserved18() { return -1; }                                     // 18
    virtual void lightReserved19() {}                                                // 19
    virtual bool appliesTo(KeltoContext* ctx) { (void)ctx; return true; }            // 20
    virtual void* getSourceVolume(KeltoContext* ctx) { (void)ctx; return nullptr; }  // 21
    virtual void* getHostLight() = 0;                                                // 22
};

// A sampler the renderer's adaptive sampling calls back (slots in order).
class AdaptiveColorSampler {
public:
    virtual ~AdaptiveColorSampler();                                                           // 1
    virtual AColor& sample(AColor& out, KeltoContext* ctx, KeltoContext* shadow, float u) = 0;  // 2
    virtual void scale(float x) = 0;                                                           // 3

    float value1 = -1.0f;
    float value2 = -1.0f;  // when not negative, the sampler uses it in place of one random number
};

// The renderer's adaptive sampling: count stratified samples (at least one)
// of the sampler, then sampler.scale(1 / n); answers the mean times weight.
class AdaptiveSampler {
public:
    virtual ~AdaptiveSampler();
    virtual AColor sampleAdaptive(AdaptiveColorSampler* sampler, KeltoContext* ctx, KeltoContext* shadow, int count,
                                  int identifier, float weight);
    // A random value in [0, 1) for the shadow context's sample (dimension 1 or 2).
    virtual float getRandom(KeltoContext* shadow, int dimension);
};

// Random numbers of a context's random state (deterministic per state).
class RandomGenerator {
public:
    virtual ~RandomGenerator();
    virtual float next(uint64_t& state) { return step(state); }
    // Seeds a state from two values (inline: every context seeds its own).
    static uint64_t seed(uint64_t a, uint64_t b) {
        uint64_t s = a * 0xD1342543DE82EF95ull + b;
        step(s);
        return s;
    }
    // The generator's step: advances the state, answers a float in [0, 1).
    static float step(uint64_t& state) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return float(z >> 40) * (1.0f / 16777216.0f);
    }
};

}  // namespace KUtils
