// Per-light result sets, the light sampler's loop, the adaptive sampler and
// the random numbers.
#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/kelto_renderer.h"

#include <algorithm>
#include <new>

namespace KUtils {

// Collects per-light colours in pooled blocks and averages light samples. A result set takes a
// block on its first stored colour, marks each stored index in its present mask and gives the
// block back on release; the allocator chains returned blocks through their own memory. The two
// sampling loops cut the unit range into n equal strata, take one random position in each, and
// divide the sum by n.
bool LightingResult::addFirst(int i, const AColor& c) {
    if (!colours) {
        if (!allocator) return false;
        colours = allocator->newLightingResults();
        if (!colours) return false;
    }
    colours[i] = c;
    present |= uint64_t(1) << i;
    return true;
}

void LightingResult::release() {
    if (colours && allocator) allocator->deleteLightingResult(colours);
    else if (colours) vfree(colours);
    colours = nullptr;
    present = 0;
}

LightingResultsAllocator::~LightingResultsAllocator() {
    // Frees the blocks that were given back. Result sets must release theirs before the allocator
    // goes, because release calls into it.
    while (FreeBlock* b = freeList) {
        freeList = b->next;
        vfree(b);
    }
}

AColor* LightingResultsAllocator::newLightingResults() {
    // A block given back keeps its colours: a result set reads only the
    // colours its present mask marks, each written first, so a reused block
    // needs no fresh zeroing; only its first colour, which held the free
    // list's link, is cleared.
    AColor* block;
    if (FreeBlock* b = freeList) {
        freeList = b->next;
        block = reinterpret_cast<AColor*>(b);
        block[0] = AColor();
    } else {
        void* p = vmalloc(sizeof(AColor) * LightingResult::kMaxLights);
        if (!p) return nullptr;
        block = new (p) AColor[LightingResult::kMaxLights];
    }
    ++live;
    return block;
}

void LightingResultsAllocator::deleteLightingResult(AColor* block) {
    if (!block) return;
    --live;
    // The link overwrites the start of the block, so its colours must not be read after this. The
    // block returned last is the first to be reused.
    FreeBlock* b = reinterpret_cast<FreeBlock*>(block);
    b->next = freeList;
    freeList = b;
}

LightSampler::~LightSampler() {}

AColor LightSampler::eval(KeltoContext* ctx, BRDFSampler* brdf, int samples) {
    if (!ctx || !brdf) return AColor();
    int identifier = 0;
    int flags = ctx->renderer && ctx->renderer->getSettings().shadows ? 0x8 : 0;
    // flags goes in by reference, so beginShadow may change bit 0x8, and the loop tests the value
    // it leaves.
    KeltoContext* shadow = beginShadow(ctx, identifier, flags);
    if (!shadow) return AColor();
    const int n = std::max(1, samples);
    RandomGenerator* rng = ctx->renderer->getRandomGenerator();
    AColor sum;
    for (int i = 0; i < n; ++i) {
        // With n = 4, i = 2 and a random 0.5, u is 2.5 / 4 = 0.625, inside the third stratum.
        float u = (float(i) + rng->next(ctx->randomState)) / float(n);
        // Written this way round, the test also skips a NaN. A skipped sample adds nothing but
        // still counts in the divisor n.
        if (!(sampleCandidate(shadow, u) > 0)) continue;
        if (flags & 0x8)
            shadow->trace();
        else
            shadow->tracedOpacity = AColor();
        LightSampleRecord rec = LightSampleRecord();
        getContribution(shadow, rec);
        sum = kelto::cadd(sum, brdf->eval(ctx, rec.direction, rec.shadowed, rec.unshadowed, rec.probability, 3));
    }
    shadow->release();
    return kelto::cscale(sum, 1.0f / float(n));
}

AdaptiveColorSampler::~AdaptiveColorSampler() {}

AdaptiveSampler::~AdaptiveSampler() {}

AColor AdaptiveSampler::sampleAdaptive(AdaptiveColorSampler* sampler, KeltoContext* ctx, KeltoContext* shadow,
                                       int count, int identifier, float weight) {
    (void)identifier;
    if (!sampler || !ctx) return AColor();
    const int n = std::max(1, count);
    RandomGenerator* rng = ctx->renderer->getRandomGenerator();
    AColor sum;
    for (int i = 0; i < n; ++i) {
        float u = (float(i) + rng->next(ctx->randomState)) / float(n);
        AColor out;
        // The sum can round up to n: with n = 2, i = 1 and the largest random value, u becomes 1.
        // The cap is the largest float below 1.
        sampler->sample(out, ctx, shadow, std::min(u, 0.99999994f));
        sum = kelto::cadd(sum, out);
    }
    // Called once, after the last sample, and without the weight, which goes into the returned
    // colour alone.
    sampler->scale(1.0f / float(n));
    return kelto::cscale(sum, weight / float(n));
}

float AdaptiveSampler::getRandom(KeltoContext* shadow, int dimension) {
    (void)dimension;
    if (!shadow || !shadow->renderer) return 0.5f;
    return shadow->renderer->getRandomGenerator()->next(shadow->randomState);
}

RandomGenerator::~RandomGenerator() {}

}  // namespace KUtils
