// The fire lights as a renderer light: packs, candidate tables, the adaptive
// and direct evaluations, the light samplers and photon emission.
#include "kelto_render_max/render/fire_lights_kelto.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "platform/kelto/kelto_vec.h"

#include <algorithm>
#include <cmath>
#include <new>

using KUtils::AColor;
using KUtils::KeltoContext;
using KUtils::Vector;

namespace {

const float kTwoPi = 6.2831855f;
// Shadow rays start this far (relative to the point's scale) from the point.
const float kShadowBias = 1e-4f;

Vector vec3(const float* p) { return Vector(p[0], p[1], p[2]); }

AColor colourOf(const FireLightProps& p) { return AColor(p.colour[0], p.colour[1], p.colour[2], 1.0f); }

AColor scaled(const AColor& c, float s) { return kelto::cscale(c, s); }

// Turns opacity into the fraction of light let through, per channel. An opacity of 0.3 gives 0.7,
// and the clamp keeps an opacity of 1.2 from producing negative light.
AColor openness(const AColor& opacity) {
    return AColor(std::max(0.0f, 1 - opacity.r), std::max(0.0f, 1 - opacity.g), std::max(0.0f, 1 - opacity.b),
                  std::max(0.0f, 1 - opacity.a));
}

// Mode 2 falls with the square of the distance, mode 1 linearly, and other modes not at all. A
// size of 2 at distance 4 gives 0.25 in mode 2 and 0.5 in mode 1. The cap at 1 stops a light from
// growing brighter within its own size.
float falloffOf(int mode, float size, float dist2, float dist) {
    float f = 1.0f;
    if (mode == 2)
        f = size * size / dist2;
    else if (mode == 1)
        f = size / dist;
    else
        return 1.0f;
    // A zero size at zero distance is 0/0, and std::min would pass the NaN on into the weights and
    // totals.
    if (std::isnan(f)) return 1.0f;
    return std::min(f, 1.0f);
}

// Grows with the largest coordinate because float spacing does too: at a coordinate of 1000 the
// offset is about 0.1, at the origin 0.0001.
float nearDistance(const Vector& p) {
    const float s = std::max(std::fabs(p.x), std::max(std::fabs(p.y), std::fabs(p.z)));
    return kShadowBias * (1.0f + s);
}

// Aims a shadow context from p along unit dir over dist.
void aimShadow(KeltoContext* ctx, KeltoContext* c, const Vector& p, const Vector& dir, float dist) {
    // Ends the ray at the light, so that objects behind the light cannot darken it. The distance
    // must belong to the same target as dir.
    c->tmax = dist;
    c->direction = dir;
    c->normDirection = dir;
    c->origin = p;
    c->currentObject = ctx->currentObject;
    c->tmin = nearDistance(p);
}

// The first index whose value is strictly above x in a table of
// non-decreasing cumulative values; -1 when none is.
template<class Get>
int firstAbove(int count, float x, Get cumulative) {
    int lo = 0, hi = count - 1;
    // The last value is the largest, so this one test settles the out-of-range case, and a NaN x
    // as well. Past it the value at hi is above x, which the loop preserves.
    if (count <= 0 || !(cumulative(hi) > x)) return -1;
    // With values 0.2, 0.2, 0.7, 1.0 and x = 0.2, mid 1 is not above x, so lo becomes 2; mid 2 is,
    // so hi becomes 2 and the result is 2. Entries that add nothing to the running sum are passed
    // over.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (cumulative(mid) > x)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Splits the point storage into packs (a view: the storage is not owned).
class BuildLightPacks : public CDLUtils::CdlArray<FireLightProps> {
public:
    // Sorting through this view reorders the caller's own points, which is why the index ranges
    // stored in the packs can later be used directly on that array.
    BuildLightPacks(CDLUtils::CdlArray<FireLightProps>& pts, CDLUtils::CdlArray<FireLightPack>* target)
        : packs(target) {
        data = pts.data;
        count = pts.count;
        capacity = pts.capacity;
    }
    // Runs before the base destructor, which then finds no storage to act on. Detaching twice does
    // no harm.
    ~BuildLightPacks() override { detach(); }
    void detach() {
        data = nullptr;
        count = capacity = 0;
    }
    // a sorts after b when a lies lower on the axis: largest first.
    bool compare(const FireLightProps* a, const FireLightProps* b) const override {
        return a->position[axis] < b->position[axis];
    }
    // False when a pack could not be appended.
    bool split(int start, int n, int depth) {
        // Sorts along one axis, recurses into the first half and loops on the second, with the
        // axis cycling x, y, z by depth. With a leaf size of 50, 200 points become two packs of
        // 100, because a half of 50 is not above the leaf size. A pack can therefore hold up to
        // 101 points. An empty range still appends one pack, 0 to -1, whose point loop runs zero
        // times.
        axis = depth % 3;
        sortRange(start, n);
        int half = n / 2;
        while (half > leafSize) {
            ++depth;
            if (!split(start, half, depth)) return false;
            start += half;
            n -= half;
            axis = depth % 3;
            // The remainder has to be sorted again on the new axis before it is halved, otherwise
            // its halves would not be separated along that axis.
            sortRange(start, n);
            half = n / 2;
        }
        return appendPack(start, start + n - 1);
    }

    int axis = 0;
    int leafSize = FireLightsKelto::kLeafSize;
    CDLUtils::CdlArray<FireLightPack>* packs;

private:
    void sortRange(int start, int n) {
        // An unsorted range still makes a valid (if looser) pack.
        if (n > 1 && !sort(start, n)) CDLUtils::logPrintf("[FireLights] no memory to sort the fire lights\n");
    }
    bool appendPack(int first, int last) {
        FireLightPack p;
        p.maxIntensity = 0;
        p.maxSize = 0;
        p.first = first;
        p.last = last;
        // Starting from inverted extremes lets the first point set both bounds.
        float lo[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
        float hi[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
        for (int i = first; i <= last; ++i) {
            const FireLightProps& l = data[i];
            // Brightness and size maxima may come from different points. Together they bound any
            // single point of the pack, which is what the culling in prepare needs.
            p.maxIntensity = std::max(p.maxIntensity, colourSum(l) / 3.0f);
            p.maxSize = std::max(p.maxSize, l.size);
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], l.position[a]);
                hi[a] = std::max(hi[a], l.position[a]);
            }
        }
        // The bit pattern makes corner 0 the minimum and corner 7 the maximum; prepare reads the
        // box from just these two.
        for (int k = 0; k < 8; ++k) {
            p.corners[k][0] = (k & 4) ? hi[0] : lo[0];
            p.corners[k][1] = (k & 2) ? hi[1] : lo[1];
            p.corners[k][2] = (k & 1) ? hi[2] : lo[2];
        }
        const int n = packs->count;
        if (!packs->setSize(n + 1)) return false;
        packs->data[n] = p;
        return true;
    }
};

}  // namespace

// Construction and lifetime.

FireLightsKelto::FireLightsKelto() {}

FireLightsKelto::~FireLightsKelto() {
    channels.free();
    lightingChannels.free();
    diffuseChannels.free();
    specularChannels.free();
    points.freeData();
    packs.freeData();
    probs.freeData();
    freeThreads();
}

// PerThreadPool has no destructor, so releaseAll must run before the array is deleted or the
// blocks would leak. The zero threadCount afterwards makes the range checks in evalLight and
// newLightSampler refuse any thread.
void FireLightsKelto::freeThreads() {
    if (pools) {
        for (int i = 0; i < threadCount; ++i) pools[i].releaseAll();
        delete[] pools;
    }
    delete[] shadowSamplers;
    pools = nullptr;
    shadowSamplers = nullptr;
    threadCount = 0;
}

// Never shrinks. Both new arrays are allocated before the old ones are touched, so a failure
// leaves the previous set usable for its thread count.
bool FireLightsKelto::prepareThreads(int n) {
    if (n < 1) n = 1;
    if (n <= threadCount && pools && shadowSamplers) return true;
    PerThreadPool* newPools = new (std::nothrow) PerThreadPool[size_t(n)];
    PointShadowSampler* newSamplers = new (std::nothrow) PointShadowSampler[size_t(n)];
    if (!newPools || !newSamplers) {
        delete[] newPools;
        delete[] newSamplers;
        CDLUtils::logPrintf("[FireLights] no memory for the samplers of %d render threads\n", n);
        return false;
    }
    // The old pools' samplers are back by now (between renders); their
    // blocks move over so that nothing handed out is lost.
    for (int i = 0; i < threadCount && pools; ++i) {
        // The copy shares the block pointers, so the old pool is reset at once to leave a single
        // owner.
        newPools[i] = pools[i];
        pools[i] = PerThreadPool();
    }
    delete[] pools;
    delete[] shadowSamplers;
    pools = newPools;
    shadowSamplers = newSamplers;
    threadCount = n;
    return true;
}

void FireLightsKelto::addRenderChannel(int id) {
    const int n = channels.count;
    if (!channels.setCount(n + 1)) {
        CDLUtils::logPrintf("[FireLights] no memory for a render channel\n");
        return;
    }
    channels.items[n] = id;
}

// Tells inside from outside by comparing the context's current object with the source volume. A
// surface point has a null current object, so without the null test it would match a missing
// source.
float FireLightsKelto::multiplierAt(KeltoContext* ctx) {
    void* source = getSourceVolume(ctx);
    // Without a source volume no shading point is inside it.
    const bool self = source && ctx->currentObject == source;
    return self ? selfMultiplier : otherMultiplier;
}

// Packs and probabilities.

void FireLightsKelto::buildLightPacks() {
    // appendPack adds after the existing entries, so packs from an earlier build must go first.
    // The build also reorders points, which makes any earlier probabilities stale.
    packs.freeData();
    BuildLightPacks b(points, &packs);
    if (!b.split(0, points.count, 0)) {
        CDLUtils::logPrintf("[FireLights] no memory for the fire-light packs\n");
        // A partial list would silently leave out some lights. With no packs the adaptive mode
        // finds no candidates, while directSum, which walks points, is unaffected.
        packs.freeData();
    }
    b.detach();
}

// Entry i describes point i, so this has to run after buildLightPacks has put the points in their
// final order.
void FireLightsKelto::buildLightProbs() {
    const int n = points.count;
    if (!probs.setSize(n, nullptr, true)) {
        CDLUtils::logPrintf("[FireLights] no memory for the fire-light probabilities\n");
        probs.freeData();
        return;
    }
    if (n == 0) return;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const FireLightProps& l = points.data[i];
        // Mean colour times size squared, the same quantity that scales a photon's power. Two
        // points of mean 1 with sizes 1 and 2 weigh 1 and 4, giving probabilities 0.2 and 0.8 and
        // cumulative values 0.2 and 1.0.
        probs.data[i].single = colourSum(l) / 3.0f * l.size * l.size;
        sum += probs.data[i].single;
    }
    // A sum near zero makes all probabilities 0 instead of dividing by it; sampleLightPoint then
    // finds no point with weight and emits nothing.
    const double inverse = sum >= 1e-10 ? 1.0 / sum : 0.0;
    double running = 0;
    for (int i = 0; i < n; ++i) {
        probs.data[i].single = float(probs.data[i].single * inverse);
        running += probs.data[i].single;
        probs.data[i].cumulative = float(running);
    }
    // Rounding may leave the running sum just below 1, and a random number in that gap would find
    // no entry.
    probs.data[n - 1].cumulative = 1.0f;
}

// Candidate tables.

bool FireLightsKelto::PointSampler::prepare(KeltoContext* ctx) {
    // Emptying the table first means that an early return leaves nothing of the previous shading
    // point for pick to find.
    total = 0;
    candidates.count = 0;
    FireLightsKelto* o = owner;
    if (!o || !ctx) return false;
    const float J = ctx->renderer ? ctx->renderer->getSettings().lightEvalScale : 1.0f;
    const float mult = o->multiplierAt(ctx);
    const int n = o->points.count;
    if (candidates.capacity < n) {
        if (!candidates.setCount(n, true)) {
            candidates.count = 0;
            if (o->shouldLogShortage())
                CDLUtils::logPrintf("[FireLights] no memory for the candidates of %d fire lights\n", n);
            return false;
        }
    }
    // From here count is the fill position. Capacity covers all points and the packs do not
    // overlap, so the append below needs no bounds check.
    candidates.count = 0;
    const Vector P(position[0], position[1], position[2]);
    const Vector N = ctx->facingNormal;
    // Null means a surface point, where lights behind the facing plane are dropped. Inside a
    // volume, light from all directions counts.
    const bool surface = ctx->currentObject == nullptr;
    for (int pi = 0; pi < o->packs.count; ++pi) {
        const FireLightPack& pk = o->packs.data[pi];
        const float* lo = pk.corners[0];
        const float* hi = pk.corners[7];
        const bool inside = lo[0] <= P.x && P.x <= hi[0] && lo[1] <= P.y && P.y <= hi[1] && lo[2] <= P.z &&
                            P.z <= hi[2];
        // A point within the box skips the culling, because its distance to the box is zero and
        // gives no bound on the falloff.
        if (!inside) {
            if (surface) {
                // A box is convex: if its eight corners are all behind the plane, so is everything
                // in it.
                int behind = 0;
                for (int k = 0; k < 8; ++k)
                    if (!(KUtils::dot(vec3(pk.corners[k]) - P, N) >= 1e-6f)) ++behind;
                if (behind == 8) continue;
            }
            // The falloff the pack's brightest light would need to reach the cutoff. Falloff never
            // exceeds 1, so a larger h rules the pack out. With cutoff 0.01, intensity 0.5 and
            // both scales 1, h is 0.02; for a maximum size of 1 in mode 2 the pack is dropped once
            // the squared distance exceeds 50.
            const float h = o->cutoff / (J * pk.maxIntensity * mult);
            if (h > 1) continue;
            // The nearest point of the box bounds every point's falloff.
            float d2 = 0;
            const float p[3] = {P.x, P.y, P.z};
            for (int a = 0; a < 3; ++a) {
                // Zero on an axis where the point lies between the two faces, otherwise the gap to
                // the nearer face.
                const float e = p[a] < lo[a] ? lo[a] - p[a] : (p[a] > hi[a] ? p[a] - hi[a] : 0.0f);
                d2 += e * e;
            }
            if (decayMode == 2 && h > pk.maxSize * pk.maxSize / d2) continue;
            if (decayMode == 1 && h > pk.maxSize / std::sqrt(d2)) continue;
        }
        // The cutoff is applied to whole packs only, so dim points of a surviving pack still enter
        // the table; directSum tests them one by one.
        for (int j = pk.first; j <= pk.last; ++j) {
            const FireLightProps& l = o->points.data[j];
            const Vector v = vec3(l.position) - P;
            if (surface && !(KUtils::dot(v, N) >= 1e-6f)) continue;
            const float dist2 = KUtils::dot(v, v);
            const float dist = std::sqrt(dist2);
            const float attenuation = falloffOf(decayMode, l.size, dist2, dist) * mult;
            const float weight = colourSum(l) * (1.0f / 3.0f) * attenuation;
            // Summed in double and narrowed per entry, which limits the drift over many small
            // weights.
            total += weight;
            FireLightCandidate& c = candidates.items[candidates.count++];
            // Points into the points array, so that array must not be resized or reordered while
            // the table is in use.
            c.light = &l;
            const float inv = 1.0f / dist;
            c.direction[0] = v.x * inv;
            c.direction[1] = v.y * inv;
            c.direction[2] = v.z * inv;
            c.distance = dist;
            c.attenuation = attenuation;
            c.cumulative = float(total);
            c.weight = weight;
        }
    }
    return true;
}

FireLightCandidate* FireLightsKelto::PointSampler::pick(float u) {
    const int n = candidates.count;
    if (n <= 0 || !(total >= 1e-10)) return nullptr;
    // With weights 1, 0 and 3 the cumulative values are 1, 1 and 4. A u of 0.2 gives x = 0.8 and
    // picks the first; 0.25 gives x = 1 and picks the third, since the match must be strictly
    // above x.
    const float x = float(double(u) * total);
    const FireLightCandidate* items = candidates.items;
    int k = firstAbove(n, x, [items](int i) { return items[i].cumulative; });
    // u = 1 (or rounding) can reach the end: take the last candidate that
    // carries weight.
    if (k < 0) {
        k = n - 1;
        while (k >= 0 && !(candidates.items[k].weight > 0)) --k;
        if (k < 0) return nullptr;
    }
    FireLightCandidate* c = &candidates.items[k];
    // Callers divide by the weight, so a candidate without a positive one is never returned.
    return c->weight > 0 ? c : nullptr;
}

// Shadow contexts.

KeltoContext* FireLightsKelto::spawnShadow(KeltoContext* ctx) {
    // The caller takes over the context: evalLight releases it after use, while beginShadow passes
    // it on to its own caller.
    KeltoContext* c = ctx->spawn(1, AColor(1, 1, 1, 1), 8, ctx->normal, -1);
    if (!c) {
        if (shouldLogShortage()) CDLUtils::logPrintf("[FireLights] no shadow context\n");
        return nullptr;
    }
    // The value 8 marks the spawned ray as a shadow ray.
    c->rayFlags |= KeltoContext::kRayShadow;
    c->hostLight = getHostLight();
    // Its own random sequence, decided by the shading context's state.
    c->randomState = KUtils::RandomGenerator::seed(ctx->randomState, 0x46697265ull);
    return c;
}

// Evaluation.

AColor& FireLightsKelto::evalLight(AColor& out, KeltoContext* ctx, KUtils::BRDFSampler* brdf, int skip) {
    // Black is stored first, so each path that evaluates nothing returns black.
    out = AColor();
    if (!ctx) return out;
    bool evaluated = false;
    if (!skip && brdf && appliesTo(ctx)) {
        const int t = ctx->getThreadIndex();
        if (!shadowSamplers || t < 0 || t >= threadCount) {
            if (shouldLogShortage()) CDLUtils::logPrintf("[FireLights] no shadow sampler for render thread %d\n", t);
        } else {
            // One sampler per render thread, so no lock is needed, but it is reused from point to
            // point and its fields must be set anew here.
            PointShadowSampler& s = shadowSamplers[t];
            s.position[0] = ctx->hitPoint.x;
            s.position[1] = ctx->hitPoint.y;
            s.position[2] = ctx->hitPoint.z;
            s.owner = this;
            // The evaluations only add to these sums; leftovers from the previous point would
            // brighten this one.
            s.lighting = s.diffuse = s.specular = AColor();
            s.brdf = brdf;
            s.decayMode = decayMode;
            // Only the adaptive mode draws from the table. If it cannot be filled, pick returns
            // null and the samples come out black.
            if (samplingMode == 1) s.prepare(ctx);
            // Separate diffuse and specular parts cost a second BRDF evaluation per light, so they
            // are computed only when a channel asks for one.
            s.split = diffuseChannels.count > 0 || specularChannels.count > 0;
            if (KeltoContext* c = spawnShadow(ctx)) {
                if (ctx->rayFlags & (1ull << 8)) c->rayFlags |= 0x80000;
                if (samplingMode == 1) {
                    // Rays of kind 3 pass a sample count of 0. Others pass the square of the
                    // subdivisions, so 16 gives 256, matching getSampleCount.
                    const int n = ctx->rayKind == 3 ? 0 : subdivisions;
                    out = ctx->renderer->getAdaptiveSampler()->sampleAdaptive(&s, ctx, c, n * n, samplerId, 1.0f);
                } else {
                    out = directSum(ctx, s, c);
                }
                c->release();
                evaluated = true;
                // Written only after an evaluation, when the sums are final. The lighting channel
                // holds light times cosine without the BRDF, unlike the returned colour.
                if (KUtils::RenderElementValues* rv = ctx->elements[0]) {
                    for (int i = 0; i < channels.count; ++i) rv->setByIndex(channels.items[i], &out);
                    for (int i = 0; i < lightingChannels.count; ++i)
                        rv->setByIndex(lightingChannels.items[i], &s.lighting);
                    for (int i = 0; i < diffuseChannels.count; ++i)
                        rv->setByIndex(diffuseChannels.items[i], &s.diffuse);
                    for (int i = 0; i < specularChannels.count; ++i)
                        rv->setByIndex(specularChannels.items[i], &s.specular);
                }
            }
        }
    }
    const int bit = (ctx->flagByte >> 6) & 1;
    // With the flag bit set the commit happens even if no light was evaluated, for example when
    // appliesTo refused the point.
    if (brdf && (evaluated || bit)) brdf->commitShadow(bit);
    return out;
}

// Visits all points with no random choice, so the cost grows with their number, one trace for each
// light that passes the tests.
AColor FireLightsKelto::directSum(KeltoContext* ctx, PointShadowSampler& s, KeltoContext* c) {
    const float mult = multiplierAt(ctx);
    const float J = ctx->renderer ? ctx->renderer->getSettings().lightEvalScale : 1.0f;
    const bool shadows = ctx->renderer && ctx->renderer->getSettings().shadows;
    const Vector P(s.position[0], s.position[1], s.position[2]);
    const bool surface = ctx->currentObject == nullptr;
    for (int i = 0; i < points.count; ++i) {
        const FireLightProps& l = points.data[i];
        const Vector v = vec3(l.position) - P;
        const float dist2 = KUtils::dot(v, v);
        const float dist = std::sqrt(dist2);
        // The direction divides by this distance, so a light at the shading point is skipped; the
        // negated test rejects NaN too.
        if (!(dist >= 1e-6f)) continue;
        const float B = falloffOf(decayMode, l.size, dist2, dist) * mult;
        AColor C = scaled(colourOf(l), B);
        // Together with the facing test below, this runs before the shadow trace, the costly step.
        // A mean colour of 0.5 at falloff 0.01 gives 0.005 and is dropped at a cutoff of 0.01 with
        // J = 1.
        if (!((C.r + C.g + C.b) / 3.0f * J >= cutoff)) continue;
        if (surface && !(KUtils::dot(v, ctx->facingNormal) >= 1e-6f)) continue;
        const Vector d = v * (1.0f / dist);
        AColor shadow(1, 1, 1, 1);
        if (shadows && c) {
            KUtils::setReflectDerivs(ctx, c, d, 2, dist);
            c->lightColor = scaled(colourOf(l), mult);
            aimShadow(ctx, c, P, d, dist);
            c->trace();
            shadow = openness(c->tracedOpacity);
        }
        AColor S = kelto::cmul(shadow, C);
        // The clamp is still needed after the facing test, because that test uses facingNormal and
        // this one uses normal.
        s.lighting = kelto::cadd(s.lighting, scaled(S, std::max(0.0f, KUtils::dot(ctx->normal, d))));
        if (s.split) {
            s.diffuse = kelto::cadd(s.diffuse, s.brdf->eval(ctx, d, S, C, 1e18f, 1));
            s.specular = kelto::cadd(s.specular, s.brdf->eval(ctx, d, S, C, 1e18f, 2));
        } else {
            s.diffuse = kelto::cadd(s.diffuse, s.brdf->eval(ctx, d, S, C, 1e18f, 3));
        }
    }
    // When not split, the single evaluation went to diffuse and specular is still the black set by
    // evalLight, so nothing is counted twice.
    return kelto::cadd(s.diffuse, s.specular);
}

// One random light stands for all of them: pick chooses it in proportion to its weight, and its
// light is divided by that probability. The result goes to the caller and is also added to the
// sampler's sums.
AColor& FireLightsKelto::PointShadowSampler::sample(AColor& out, KeltoContext* ctx, KeltoContext* c, float u) {
    out = AColor();
    if (!ctx || !owner || !brdf) return out;
    const float mult = owner->multiplierAt(ctx);
    FireLightCandidate* k = pick(u);
    if (!k) return out;
    const AColor lightColour = colourOf(*k->light);
    // Dividing by weight / total corrects for the choice: a light of weight 1 in a total of 4 is
    // picked a quarter of the time and counts four times. As weight contains the attenuation, a
    // far light is not dimmed here but picked less often.
    AColor E = scaled(lightColour, float(total) * k->attenuation / k->weight);
    KUtils::AdaptiveSampler* adaptive = ctx->renderer->getAdaptiveSampler();
    const float r1 = adaptive->getRandom(c, 2);
    // A non-negative value2 takes the place of the second random draw.
    const float r2 = value2 >= 0 ? value2 : adaptive->getRandom(c, 1);
    // A uniform z with a uniform angle spreads points evenly over the unit sphere; the clamp below
    // guards the root against rounding.
    const float z = 1 - 2 * r2;
    const float sr = std::sqrt(std::max(0.0f, 1 - z * z));
    const float phi = kTwoPi * r1;
    const Vector w(sr * std::cos(phi), sr * std::sin(phi), z);
    const Vector kd(k->direction[0], k->direction[1], k->direction[2]);
    // Aims at a point on a sphere of half the light's size around its centre, which softens shadow
    // edges. The attenuation still belongs to the centre distance.
    const Vector Q = kd * k->distance + w * (k->light->size * 0.5f);
    const float d = kelto::vlen(Q);
    // The shifted target can coincide with the shading point; a fixed axis then avoids dividing by
    // zero.
    const Vector dir = d > 0 ? Q * (1.0f / d) : Vector(0, 0, 1);
    const Vector P(position[0], position[1], position[2]);
    AColor shadow(1, 1, 1, 1);
    if (c && ctx->renderer->getSettings().shadows) {
        c->lightColor = scaled(lightColour, mult);
        KUtils::setReflectDerivs(ctx, c, kd, 2, k->distance);
        // The ray follows the shifted direction and length, while the derivatives above use the
        // light's centre.
        aimShadow(ctx, c, P, dir, d);
        c->trace();
        shadow = openness(c->tracedOpacity);
    }
    AColor S = kelto::cmul(E, shadow);
    const float cosine = KUtils::dot(ctx->normal, dir);
    if (cosine > 0) lighting = kelto::cadd(lighting, scaled(S, cosine));
    if (split) {
        const AColor r = brdf->eval(ctx, dir, S, E, 1e18f, 1);
        const AColor t = brdf->eval(ctx, dir, S, E, 1e18f, 2);
        diffuse = kelto::cadd(diffuse, r);
        specular = kelto::cadd(specular, t);
        out = kelto::cadd(r, t);
    } else {
        const AColor r = brdf->eval(ctx, dir, S, E, 1e18f, 3);
        diffuse = kelto::cadd(diffuse, r);
        out = r;
    }
    return out;
}

// sample only accumulates, so the same factor must reach the BRDF's shadow result and all three
// sums to keep the channels in step. After 64 samples, a factor of 1/64 would leave their mean.
void FireLightsKelto::PointShadowSampler::scale(float x) {
    if (brdf) brdf->scaleShadow(x);
    lighting = scaled(lighting, x);
    diffuse = scaled(diffuse, x);
    specular = scaled(specular, x);
}

// Light samplers.

FireLightsKelto::PoolSampler* FireLightsKelto::PerThreadPool::take() {
    // Returned samplers come first, then unused ones of the newest block. A block is added only
    // when the newest is full, so older blocks never have unused elements.
    PoolSampler* s = freeList;
    if (s) {
        freeList = static_cast<PoolSampler*>(s->nextFree);
    } else {
        if (!blocks || blocks->used >= blocks->capacity) {
            const int n = std::max(blockSize, 1);
            Block* b = static_cast<Block*>(::operator new(sizeof(Block), std::nothrow));
            void* storage = b ? ::operator new(sizeof(PoolSampler) * size_t(n), std::nothrow) : nullptr;
            // Covers both failures: without a header no storage is requested, and deleting a null
            // header does nothing.
            if (!storage) {
                ::operator delete(b);
                CDLUtils::logPrintf("[SequenceDetail::Block] Could not allocate memory\n");
                return nullptr;
            }
            b->next = blocks;
            b->used = 0;
            b->capacity = n;
            b->elements = static_cast<PoolSampler*>(storage);
            // The whole block is constructed now, so releaseAll has to destroy capacity elements,
            // not just the used ones.
            for (int i = 0; i < n; ++i) new (b->elements + i) PoolSampler();
            blocks = b;
            bytes += sizeof(PoolSampler) * size_t(n) + sizeof(Block);
        }
        s = blocks->elements + blocks->used++;
    }
    ++inUse;
    s->nextFree = nullptr;
    return s;
}

// The sampler is not destroyed, so its candidate table stays allocated and the next user seldom
// has to grow it.
void FireLightsKelto::PerThreadPool::give(PoolSampler* s) {
    s->nextFree = freeList;
    freeList = s;
    --inUse;
}

// Frees samplers still handed out as well, so none may be in use when this is called.
void FireLightsKelto::PerThreadPool::releaseAll() {
    while (Block* b = blocks) {
        blocks = b->next;
        for (int i = 0; i < b->capacity; ++i) b->elements[i].~PoolSampler();
        ::operator delete(b->elements);
        ::operator delete(b);
    }
    freeList = nullptr;
    inUse = 0;
    bytes = 0;
}

KUtils::LightSampler* FireLightsKelto::newLightSampler(KeltoContext* ctx, int a, int b) {
    (void)a;
    (void)b;
    if (!ctx || !appliesTo(ctx)) return nullptr;
    const int t = ctx->getThreadIndex();
    if (!pools || t < 0 || t >= threadCount) {
        if (shouldLogShortage()) CDLUtils::logPrintf("[FireLights] no light-sampler pool for render thread %d\n", t);
        return nullptr;
    }
    PoolSampler* s = pools[t].take();
    if (!s) return nullptr;
    // A pooled sampler still carries the state of its last use, so identity, position, owner and
    // pick are set again before the table is filled.
    s->identifier = samplerId;
    s->position[0] = ctx->hitPoint.x;
    s->position[1] = ctx->hitPoint.y;
    s->position[2] = ctx->hitPoint.z;
    s->owner = this;
    s->picked = nullptr;
    s->shading = nullptr;
    s->decayMode = decayMode;
    // The result can be ignored: after a failure the table is empty, and beginShadow answers that
    // with null.
    s->prepare(ctx);
    return s;
}

void FireLightsKelto::deleteLightSampler(KeltoContext* ctx, KUtils::LightSampler* s) {
    if (!s || !ctx) return;
    const int t = ctx->getThreadIndex();
    if (!pools || t < 0 || t >= threadCount) return;
    // Goes back to the pool of ctx's thread. Pools have no locks and own their blocks, so that
    // must be the thread that took it. The casts run through PointLightSampler because it has two
    // bases and the pointer may need adjusting.
    pools[t].give(static_cast<PoolSampler*>(static_cast<PointLightSampler*>(s)));
}

KeltoContext* FireLightsKelto::PointLightSampler::beginShadow(KeltoContext* ctx, int& id, int& flags) {
    if (candidates.count <= 0 || !owner || !ctx) return nullptr;
    KeltoContext* c = owner->spawnShadow(ctx);
    if (!c) return nullptr;
    shading = ctx;
    const bool shadows = ctx->renderer && ctx->renderer->getSettings().shadows;
    // Reads the 0x8 bit before it is cleared below, so a request for it is remembered even with
    // shadows off.
    shadowFlag = (shadows || (flags & 0x8)) ? 1 : 0;
    flags |= 0x3;
    if (!shadows) flags &= ~0x8;
    id = identifier;
    return c;
}

// Stores the pick for getContribution, which must therefore follow this call. The ray goes to the
// light's centre, without the random shift used by PointShadowSampler. A return of 0 means there
// is no light to trace.
float FireLightsKelto::PointLightSampler::sampleCandidate(KeltoContext* c, float u) {
    picked = pick(u);
    // Without shadows the sample still counts; only the trace is left out.
    if (!picked || !c) return 0.0f;
    const Vector d(picked->direction[0], picked->direction[1], picked->direction[2]);
    const Vector P(position[0], position[1], position[2]);
    c->direction = d;
    c->normDirection = d;
    c->origin = P;
    c->tmin = nearDistance(P);
    c->tmax = picked->distance;
    return 1.0f;
}

// Leaves out untouched when there is no valid pick. Otherwise it expects c to have been traced
// already if shadows are on, as it reads the opacity found.
void FireLightsKelto::PointLightSampler::getContribution(KeltoContext* c, KUtils::LightSampleRecord& out) {
    if (!picked || !(total >= 1e-10) || !c) return;
    const bool shadows = c->renderer && c->renderer->getSettings().shadows;
    const AColor shadow = shadows ? openness(c->tracedOpacity) : AColor(1, 1, 1, 1);
    const FireLightCandidate& k = *picked;
    // Already divided by the probability stored below: for weight 1 in a total of 4 the factor is
    // 4 times the attenuation and the probability 0.25.
    const AColor E = scaled(colourOf(*k.light), float(double(k.attenuation) * total / double(k.weight)));
    out.shadowed = kelto::cmul(E, shadow);
    out.unshadowed = E;
    out.point = c->origin + c->normDirection;
    out.zero = Vector(0, 0, 0);
    out.direction = Vector(k.direction[0], k.direction[1], k.direction[2]);
    out.probability = float(double(k.weight) / total);
    out.count = 1;
    out.a = 1.0f;
    out.b = 1.0f;
}

// Photons.

void FireLightsKelto::sampleLightPoint(KeltoContext* p, float powerScale, int flags) {
    (void)flags;
    // The two counts differ when the probabilities could not be built or are out of date, and then
    // nothing is emitted.
    if (!p || !p->renderer || !appliesTo(p) || points.count <= 0 || probs.count != points.count) return;
    const KUtils::SequenceSettings& settings = p->renderer->getSettings();
    KUtils::RandomGenerator* rng = p->renderer->getRandomGenerator();
    const float scale = powerScale * emissionMultiplier;
    // Random numbers are drawn in a fixed order from the photon's state: light, direction, the
    // optional sample value, then origin. Adding or moving a draw changes all later ones.
    const float r0 = rng->next(p->randomState);
    const LightProb* pr = probs.data;
    int i = firstAbove(probs.count, r0, [pr](int j) { return pr[j].cumulative; });
    if (i < 0) i = probs.count - 1;
    while (i >= 0 && !(probs.data[i].single > 0)) --i;
    // Every point without weight: nothing to emit.
    if (i < 0) return;
    const float prob = probs.data[i].single;
    const FireLightProps& L = points.data[i];
    const float r1 = rng->next(p->randomState);
    const float r2 = rng->next(p->randomState);
    double M = 0;
    if (settings.distribution) {
        // Without the renderer's record Q stays 1, which makes the sample value uniform.
        float Q = 1.0f;
        if (auto* rec = static_cast<FirePhotonDistribution*>(p->renderer->getRendererInterface(kPhotonDistributionId)))
            Q = rec->q;
        const double r3 = rng->next(p->randomState);
        if (Q >= 0.999999f) {
            M = r3;
        } else if (!(Q > 0)) {
            // The limit of the distribution as Q goes to 0.
            M = 0;
        } else {
            // Inverts a cumulative distribution made of a rising end, a flat middle and a falling
            // end. For q = 0.8, a is 0.125 and Z is 0.2: r3 = 0.125 gives 0.2 by the first branch,
            // exactly where the middle one starts, and r3 = 0.5 gives 0.5.
            const double q = Q, a = 0.5 / q * (1 - q), Z = 1 - q;
            if (r3 <= a)
                M = std::sqrt(2 * r3 * Z * q);
            else if (r3 >= 1 - a)
                M = 1 - std::sqrt(2 * (1 - r3) * Z * q);
            else
                M = Z + (r3 - a) * (1 - 2 * Z) / (1 - 2 * a);
        }
    }
    const float r4 = rng->next(p->randomState);
    const float r5 = rng->next(p->randomState);
    const float z = 1 - 2 * r5, s = std::sqrt(std::max(0.0f, 1 - z * z)), phi = kTwoPi * r4;
    // Photons start on a sphere of the light's full size around the point.
    const Vector origin = vec3(L.position) + Vector(s * std::cos(phi), s * std::sin(phi), z) * L.size;
    // The direction is uniform over the whole sphere and independent of the start point, so a
    // photon may also travel inwards through the light.
    const float z2 = 1 - 2 * r1, s2 = std::sqrt(std::max(0.0f, 1 - z2 * z2)), phi2 = kTwoPi * r2;
    const Vector dir(s2 * std::cos(phi2), s2 * std::sin(phi2), z2);
    p->initPhoton(origin, dir, M, 1e18f, AColor(1, 1, 1, 1));
    p->hostLight = getHostLight();
    // The probability is proportional to mean colour times size squared, so size cancels and
    // photons from bright and dim points carry the same mean power; only the colour differs. Set
    // after initPhoton, so that call cannot overwrite it.
    p->power = scaled(colourOf(L), L.size * L.size * 2 * scale / prob);
    // The scaling above also changed alpha, which is put back to 1.
    p->power.a = 1.0f;
    if (p->rayFlags & (1ull << 26)) {
        p->hitScalar = 1.0f;
        p->transpProb = 0.5f;
        p->normal = Vector(0, 0, 0);
    }
}
