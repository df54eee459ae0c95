// The white phase function, its per-thread pools and the volume shade data.
#include "kelto_render_max/render/volume_shader_kelto.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "platform/kelto/kelto_vec.h"

#include <algorithm>
#include <cmath>
#include <new>

using KUtils::AColor;
using KUtils::KeltoContext;
using KUtils::Vector;
using CDLUtils::logPrintf;

// The phase function.

AColor VolumeShaderKelto::MyWhiteBRDF::getDiffuseColor(AColor& c) {
    // The incoming weight c is consumed: the product with the phase colour goes back to the caller
    // and c is reset. With phase[0] = 0.5 and c.r = 0.8 the result has r = 0.4, and a second call
    // with the same c starts from the reset value.
    AColor r(phase[0] * c.r, phase[1] * c.g, phase[2] * c.b, phase[3] * c.a);
    c = AColor();
    return r;
}

// The qualified name calls this class's version directly, even if a derived class overrides
// getDiffuseColor.
AColor VolumeShaderKelto::MyWhiteBRDF::getDiffuseColor2(AColor& c) { return MyWhiteBRDF::getDiffuseColor(c); }

// Both light arguments are consumed as well as read: they are reset on every path, including for a
// light behind the surface, so a caller that still needs them must copy them first.
AColor VolumeShaderKelto::MyWhiteBRDF::eval(KeltoContext* ctx, const Vector& dir, AColor& lightColor,
                                            AColor& unshadowedLight, float probability, int flags) {
    AColor result;
    // Light from behind the context's normal is dropped unless bit 0x20 of shadingFlags turns the
    // test off. Without a context nothing counts as behind.
    const bool behind = ctx && !(ctx->shadingFlags & 0x20) && KUtils::dot(dir, ctx->normal) < 0;
    if (!behind) {
        if (samples && (flags & 0x2)) {
            const float sum = lightColor.r + lightColor.g + lightColor.b;
            VolumeShader::LightSample s;
            s.colour = KUtils::Color(lightColor.r, lightColor.g, lightColor.b);
            // The direction is scaled by the sum of the light's channels, so a brighter light
            // weighs more when samples are added up. Light (1, 0.5, 0.5) gives a vector twice as
            // long as dir. Neither the phase colour nor the scatter factor is in the sample yet.
            s.direction = KUtils::Vector(dir.x * sum, dir.y * sum, dir.z * sum);
            samples->setSize(samples->count + 1, &s);
        }
        const bool gi = ctx && ctx->renderer && ctx->renderer->getSettings().giOn;
        float s = gi ? scatterGI : scatterNoGI;
        if (flags & 0x1) {
            if (ctx && ctx->usesMIS()) {
                const float p2 = probability * probability;
                // The weight grows with the light's probability: 0.5 gives 0.25 / 0.5 = 0.5, while
                // 0 gives 0 and removes the light's contribution.
                s *= p2 / (p2 + 0.25f);
            }
            // What the shadows took away, unshadowed minus shadowed light, gathers here with the
            // same factor s as the result but without the phase colour. It stays pending until
            // commitShadow.
            shadow[0] += s * (unshadowedLight.r - lightColor.r);
            shadow[1] += s * (unshadowedLight.g - lightColor.g);
            shadow[2] += s * (unshadowedLight.b - lightColor.b);
            shadow[3] += s * (unshadowedLight.a - lightColor.a);
            result = AColor(s * lightColor.r * phase[0], s * lightColor.g * phase[1], s * lightColor.b * phase[2],
                            s * lightColor.a * phase[3]);
        }
    }
    lightColor = AColor();
    unshadowedLight = AColor();
    return result;
}

// Scales only the pending shadow; amounts already moved to committed keep their value.
void VolumeShaderKelto::MyWhiteBRDF::scaleShadow(float x) {
    if (!accumulateShadow) return;
    for (float& v : shadow) v *= x;
}

// Clearing each pending channel as it is added means a second call in a row adds nothing twice.
void VolumeShaderKelto::MyWhiteBRDF::commitShadow(int) {
    if (!accumulateShadow) return;
    for (int i = 0; i < 4; ++i) {
        committed[i] += shadow[i];
        shadow[i] = 0;
    }
}

AColor VolumeShaderKelto::MyWhiteBRDF::getTransparencyProbability(KeltoContext*) {
    return AColor(0.5f, 0.5f, 0.5f, 0.5f);
}

AColor VolumeShaderKelto::MyWhiteBRDF::traceKind(KeltoContext* ctx, int kind) {
    if (kind != 2 || !ctx) return AColor();
    // The spawned ray carries the phase colour as its weight, so the traced colour is returned
    // without multiplying by phase here.
    KeltoContext* c = ctx->spawnRay(0x8210, AColor(phase[0], phase[1], phase[2], phase[3]));
    if (!c) return AColor();
    c->origin = ctx->hitPoint;
    c->tmin = 0;
    c->trace();
    // The colour is copied out before release, after which c must not be read.
    const AColor r = c->tracedColor;
    c->release();
    return r;
}

int VolumeShaderKelto::MyWhiteBRDF::sampleDirection(KeltoContext* ctx, KeltoContext* spawned, float u) {
    const float phi = 6.2831855f * BRDFSampler::getDMCParam(spawned, 1);
    // A uniform u gives a uniform cosine in -1 to 1, and with the uniform angle phi an even spread
    // over the whole sphere: u = 0.5 lands on the equator, u = 0 on the pole at z = -1.
    const float cosTheta = 2.0f * u - 1.0f;
    // Rounding can push the difference slightly below zero, and the clamp keeps the square root
    // from returning NaN.
    const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
    const Vector d(std::cos(phi) * sinTheta, std::sin(phi) * sinTheta, cosTheta);
    if (!spawned) return 1;
    spawned->transpProb = 0.5f;
    KUtils::setReflectDerivs(ctx, spawned, d, 0, 1e18f);
    const float far = spawned->renderer ? spawned->renderer->getSettings().maxRayDistance : 1e18f;
    if (KeltoContext* parent = spawned->parent) {
        // These are set after setReflectDerivs, so they hold whatever that call wrote to the same
        // fields. The ray starts at the parent's hit point with no offset.
        spawned->origin = parent->hitPoint;
        spawned->direction = spawned->normDirection = d;
        spawned->currentObject = parent->hitObject;
        spawned->tmin = 0;
        spawned->tmax = far;
    }
    return 1;
}

int VolumeShaderKelto::MyWhiteBRDF::getCounts(int& a, int& b) {
    a = b = 0;
    return 0;
}

AColor VolumeShaderKelto::MyWhiteBRDF::getBSDFTransparency(KeltoContext*) { return AColor(); }

// Adds no colour of its own and lets everything behind through at full strength.
void VolumeShaderKelto::MyWhiteBRDF2::traceForward(KeltoContext* ctx, int) {
    if (!ctx) return;
    ctx->result.colour = AColor();
    ctx->result.transparency = AColor(1, 1, 1, 1);
    ctx->result.alpha = AColor(1, 1, 1, 1);
    ctx->result.transparency2 = AColor(1, 1, 1, 1);
}

// An even split applies only where hitScalar is positive; otherwise the ray is certain to pass
// through.
AColor VolumeShaderKelto::MyWhiteBRDF2::getTransparencyProbability(KeltoContext* ctx) {
    if (ctx && ctx->hitScalar > 0) return AColor(0.5f, 0.5f, 0.5f, 0.5f);
    return AColor(1, 1, 1, 1);
}

AColor VolumeShaderKelto::MyWhiteBRDF2::getEmission(KeltoContext* ctx) {
    if (!ctx) return AColor();
    // With hitScalar = 3 and a red of 0.2, k is 1.5 and the emitted red 0.3. Alpha stays 0.
    const float k = 0.5f * ctx->hitScalar;
    return AColor(k * ctx->hitColor.r, k * ctx->hitColor.g, k * ctx->hitColor.b, 0);
}

// Pools.

VolumeShaderKelto::BRDFPool::BRDFPool(int size)
    : freeList(nullptr), inUse(0), memory(0), current(nullptr), partial(nullptr), full(nullptr),
      blockSize(size > 0 ? size : 1) {}

// Elements live inside the blocks, so every sampler handed out and every entry of the free list
// dies here. None may still be in use.
VolumeShaderKelto::BRDFPool::~BRDFPool() {
    for (Block* list : {current, partial, full}) {
        while (Block* b = list) {
            list = b->next;
            delete[] b->elements;
            delete b;
        }
    }
}

// Returns n neighbouring elements, looking in the current block, then the partial ones, then a new
// one. Elements are never given back to a block; single ones are reused through freeList instead.
// Blocks do not move, so the pointers stay valid for the pool's lifetime.
VolumeShaderKelto::BRDFPool::Element* VolumeShaderKelto::BRDFPool::take(int n) {
    if (n < 1) n = 1;
    Block* b = nullptr;
    if (current && current->count - current->used >= n) {
        b = current;
    } else {
        // Walking by the address of each link lets the first block that fits be unhooked the same
        // way at the head or in the middle of the list.
        for (Block** link = &partial; *link; link = &(*link)->next) {
            if ((*link)->count - (*link)->used >= n) {
                b = *link;
                *link = b->next;
                break;
            }
        }
        if (!b) {
            // A request larger than blockSize gets a block of its own size: n = 40 with a
            // blockSize of 16 allocates 40.
            const int count = std::max(n, blockSize);
            b = new (std::nothrow) Block;
            Element* e = b ? new (std::nothrow) Element[count] : nullptr;
            // Either allocation failing ends here, before any list or counter of the pool has
            // changed, so the pool stays usable after the throw.
            if (!e) {
                delete b;
                throw KUtils::ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
            }
            for (int i = 0; i < count; ++i) {
                e[i].scatterGI = e[i].scatterNoGI = 0.25f;
                e[i].baseIndex = -1;
            }
            b->elements = e;
            b->count = count;
            b->used = 0;
            memory += int64_t(sizeof(Element)) * count + int64_t(sizeof(Block));
        }
        // The block left behind keeps its free room for later requests.
        if (current) {
            // For example, a block of 8 with 6 used that cannot serve 3 goes to partial with 2
            // left. Blocks in full are not searched again and are kept for the destructor.
            Block** list = current->used < current->count ? &partial : &full;
            current->next = *list;
            *list = current;
        }
        b->next = nullptr;
        current = b;
    }
    Element* r = b->elements + b->used;
    b->used += n;
    return r;
}

// Construction and destruction: volume_shader_kelto.cpp.

void VolumeShaderKelto::setupShadingContext(KeltoContext*) {}

// Only ever grows the set. Growing may move the vector that threadPool reads without a lock, so no
// thread may be shading meanwhile. After a failure the pools already added remain.
bool VolumeShaderKelto::resizeThreadPools(int threadCount) {
    if (threadCount < 1) threadCount = 1;
    if (size_t(threadCount) <= pools.size()) return true;
    try {
        // Reserving first means push_back below cannot throw and lose the pool just allocated.
        pools.reserve(size_t(threadCount));
    } catch (const std::bad_alloc&) {
        logPrintf("[ERROR] VolumeShaderKelto: no memory for %d thread pools\n", threadCount);
        return false;
    }
    while (pools.size() < size_t(threadCount)) {
        BRDFPool* p = new (std::nothrow) BRDFPool();
        if (!p) {
            logPrintf("[ERROR] VolumeShaderKelto: no memory for %d thread pools\n", threadCount);
            return false;
        }
        pools.push_back(p);
    }
    return true;
}

void VolumeShaderKelto::freeThreadPools() {
    for (BRDFPool* p : pools) delete p;
    pools.clear();
}

VolumeShaderKelto::BRDFPool* VolumeShaderKelto::threadPool(int index) const {
    return index >= 0 && size_t(index) < pools.size() ? pools[size_t(index)] : nullptr;
}

// Each thread index has its own pool, so no lock is taken. A freed element is reused before a new
// one is taken, and null is returned when there is no context, pool or memory.
KUtils::BSDFSampler* VolumeShaderKelto::newBSDF(KeltoContext* ctx) {
    if (!ctx) return nullptr;
    BRDFPool* pool = threadPool(ctx->getThreadIndex());
    if (!pool) {
        logPrintf("[ERROR] VolumeShaderKelto: no phase-function pool for thread %d\n", ctx->getThreadIndex());
        return nullptr;
    }
    BRDFPool::Element* e = pool->freeList;
    if (e) {
        pool->freeList = e->nextFree;
    } else {
        try {
            e = pool->take(1);
        } catch (const KUtils::ExceptionMsg& m) {
            logPrintf("[ERROR] %s\n", m.text);
            return nullptr;
        }
    }
    ++pool->inUse;
    e->nextFree = nullptr;
    const AColor& d = ctx->diffuseColor;
    e->phase[0] = d.r;
    e->phase[1] = d.g;
    e->phase[2] = d.b;
    e->phase[3] = d.b;
    // scatterNoGI is left as it was, 0.25 from the block's set-up, so scatterMode affects only the
    // factor eval uses with GI on.
    e->scatterGI = settings.scatterMode == 0 ? 1.0f : 0.0f;
    e->hostPointer = hostObject;
    return static_cast<KUtils::BSDFSampler*>(e);
}

// Must run under the same thread index as the newBSDF that made the sampler. Otherwise the element
// joins another pool's free list while its memory still belongs to the first.
void VolumeShaderKelto::deleteBSDF(KeltoContext* ctx, KUtils::BSDFSampler* sampler) {
    if (!sampler || !ctx) return;
    BRDFPool* pool = threadPool(ctx->getThreadIndex());
    if (!pool) return;
    // The casts step back down the inheritance chain without a run-time check, so only samplers
    // from newBSDF may be passed.
    BRDFPool::Element* e = static_cast<BRDFPool::Element*>(static_cast<MyWhiteBRDF2*>(
        static_cast<MyWhiteBRDF*>(sampler)));
    e->nextFree = pool->freeList;
    pool->freeList = e;
    --pool->inUse;
}

// Shade data.

VolumeShaderKelto::VolumeShadeData::VolumeShadeData()
    : lightList(nullptr), lightListIndex(-1), lightListSecond(nullptr) {}

VolumeShaderKelto::VolumeShadeData::~VolumeShadeData() {}

// Own interfaces come first, then the base class, and the attached light list is asked last, so it
// cannot replace an answer given here.
PluginInterface* VolumeShaderKelto::VolumeShadeData::getInterface(int id) {
    if (id == KUtils::LightListInterface::kId) return static_cast<KUtils::LightListInterface*>(this);
    if (id == KUtils::DefaultKeltoShadeData::kId) return static_cast<KUtils::DefaultKeltoShadeData*>(this);
    PluginInterface* r = PluginBase::getInterface(id);
    if (!r && lightList) r = lightList->getInterface(id);
    return r;
}
