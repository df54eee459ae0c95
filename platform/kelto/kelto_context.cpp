// Shading contexts, their per-thread pools and the element-record manager.
#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/kelto_renderer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace KUtils {

// The pool does not run this for each context: acquireContext and acquireChildContext copy their
// defaults from one blank object built here. A default changed here therefore reaches pooled
// contexts too.
KeltoContext::KeltoContext()
    : renderer(nullptr),
      threadData(nullptr),
      parent(nullptr),
      rayFlags(0),
      pathDepth(0),
      depth2(0),
      rayKind(0),
      rayType(0),
      time0(0),
      time1(0),
      mbTime(0),
      currentObject(nullptr),
      startObject(nullptr),
      tmin(0),
      tmax(1e18f),
      throughput(1, 1, 1, 1),
      throughput2(1, 1, 1, 1),
      mediumTransmittance{1, 1, 1, 1},
      mediumObject(nullptr),
      mediumCounter(0),
      reentryCounter(0),
      enclosingCount(0),
      hitDist(0),
      hit(),
      hitKind(0),
      hitPrimitive(nullptr),
      hitObject(nullptr),
      transparentHits(0),
      result(),
      shadingFlags(0),
      flagByte(0),
      misOn(0),
      transpProb(0),
      hitScalar(0),
      photonSample(0),
      hostLight(nullptr),
      currentInstance(nullptr),
      derivKind(0),
      derivDistance(0),
      elements{nullptr, nullptr},
      elementManager(nullptr),
      lightResults(),
      lightWeight(1, 1, 1, 1),
      touchedLights(0),
      levelIndex(0),
      recordIndex(0),
      rayTag(0),
      sampleOffset(0),
      randomState(0),
      randomLevel(0),
      samplerCounters{0, 0},
      serial(0),
      enclosingUsed(0),
      enclosing() {
    hit.index = -1;
}

void KeltoContext::seedFromSampleOffset() {
    // The offset fills the low 32 bits and the constant sits above them: offset 7 gives
    // 0x535000000007. The cast to 32 bits first keeps a negative offset from spreading its sign
    // into the upper half.
    randomState = RandomGenerator::seed(uint64_t(uint32_t(sampleOffset)) | (uint64_t(0x5350u) << 32), 0);
    randomLevel = 0;
}

// This and the other forwarding operations need a renderer; without one they do nothing or answer
// null, false or black.
KeltoContext* KeltoContext::spawn(int kind) { return renderer ? renderer->spawnContext(this, kind) : nullptr; }

KeltoContext* KeltoContext::spawn(int kind, const AColor& weight, int value, const Vector& n, int index) {
    (void)value;
    (void)index;
    KeltoContext* c = spawn(kind);
    if (!c) return nullptr;
    // The weight multiplies this context's throughput, not the one the spawned context came with,
    // so whatever the renderer set there is replaced.
    c->throughput = kelto::cmul(throughput, weight);
    c->normal = n;
    return c;
}

KeltoContext* KeltoContext::spawnRay(int type, const AColor& weight) {
    return renderer ? renderer->spawnRayContext(this, type, weight) : nullptr;
}

void KeltoContext::release() {
    if (renderer) renderer->releaseContext(this);
}

void KeltoContext::setHitRecord(int kind, const HitRecord& rec) {
    if (renderer) renderer->setHitRecord(this, kind, rec);
}

bool KeltoContext::addEnclosingVolume(void* object, int a, int b, int c) {
    return renderer ? renderer->addEnclosingVolume(this, object, a, b, c) : false;
}

AColor KeltoContext::lightWithBRDF(BRDFSampler* brdf, int flags) {
    return renderer ? renderer->lightPoint(this, brdf, flags) : AColor();
}

void KeltoContext::trace() {
    if (renderer) renderer->trace(this);
}

bool KeltoContext::nextHit() { return renderer ? renderer->nextHit(this) : false; }

void KeltoContext::initPhoton(const Vector& o, const Vector& dir, double sampleValue, float far, const AColor& weight) {
    origin = o;
    // Both directions take dir unchanged, with no normalising here, so the caller has to pass a
    // unit vector.
    direction = normDirection = dir;
    tmin = 0;
    tmax = far;
    photonSample = sampleValue;
    throughput = weight;
    power = weight;
}

AColor KeltoContext::getGIIrradiance() { return renderer ? renderer->giIrradiance(this) : AColor(); }

ElementManager* KeltoContext::getElementManager() {
    // A manager set on the context goes before the thread's own; a child context inherits that
    // setting.
    if (elementManager) return elementManager;
    return threadData ? &threadData->elementManager : nullptr;
}

void setReflectDerivs(KeltoContext* ctx, KeltoContext* secondary, const Vector& dir, int kind, float distance) {
    (void)ctx;
    if (!secondary) return;
    secondary->derivDirection = dir;
    secondary->derivKind = kind;
    secondary->derivDistance = distance;
}

// Element records.

ElementManager::~ElementManager() { freeAll(); }

void ElementManager::freeAll() {
    // Frees the pooled records only. Those still handed out are not on the list.
    while (FreeRecord* r = freeList) {
        freeList = r->next;
        vfree(r);
    }
}

namespace {
size_t extraBytesOf(const RenderElementDescriptor* d) {
    return d && d->extraBlockSize > 0 ? size_t(d->extraBlockSize) : 0;
}
}  // namespace

void ElementManager::setDescriptor(const RenderElementDescriptor* d) {
    descriptor = d;
    // Free records too small for the descriptor's extra block go.
    FreeRecord** link = &freeList;
    // link points at the pointer that leads to the current record, so unlinking needs no special
    // case for the head. After a removal it stays put, because it then leads to the next record.
    while (FreeRecord* r = *link) {
        if (r->extraRoom < extraBytesOf(d)) {
            *link = r->next;
            vfree(r);
        } else {
            link = &r->next;
        }
    }
}

RenderElementValues* ElementManager::newRecord() {
    const size_t extra = extraBytesOf(descriptor);
    void* p;
    // Any pooled record fits: setDescriptor drops those that are too small and releaseRecord does
    // not pool them. extraRoom keeps the size the block was made with, which can exceed what the
    // present descriptor needs.
    if (FreeRecord* r = freeList) {
        freeList = r->next;
        p = r;
    } else {
        p = vmalloc(sizeof(FreeRecord) + sizeof(RenderElementValues) + extra);
        if (!p) return nullptr;
        reinterpret_cast<FreeRecord*>(p)->extraRoom = extra;
    }
    FreeRecord* h = reinterpret_cast<FreeRecord*>(p);
    char* body = static_cast<char*>(p) + sizeof(FreeRecord);
    // Clears the full room, not just the part in use now, so a reused record carries no values
    // from its last use. The header lies before body and keeps its extraRoom.
    std::memset(body, 0, sizeof(RenderElementValues) + h->extraRoom);
    RenderElementValues* rec = new (body) RenderElementValues;
    rec->descriptor = descriptor;
    rec->extra = extra ? body + sizeof(RenderElementValues) : nullptr;
    ++live;
    return rec;
}

void ElementManager::releaseRecord(RenderElementValues* record) {
    if (!record) return;
    --live;
    void* p = reinterpret_cast<char*>(record) - sizeof(FreeRecord);
    // The descriptor may have changed since this record was handed out. With 64 bytes of room and
    // a descriptor that now needs 96, the record is freed, which keeps the pool fit for newRecord.
    if (reinterpret_cast<FreeRecord*>(p)->extraRoom < extraBytesOf(descriptor)) {
        vfree(p);
        return;
    }
    FreeRecord* r = static_cast<FreeRecord*>(p);
    r->next = freeList;
    freeList = r;
}

// Thread data.

namespace {
// A context at its defaults: a new one is a copy of it, which is one block
// copy where the constructor's member-wise set-up runs far longer, once per
// shadow ray.
static_assert(std::is_trivially_copyable<KeltoContext>::value, "a context copies as one block");
// Standard layout is what lets offsetof mark the ends of the byte runs that acquireChildContext
// copies.
static_assert(std::is_standard_layout<KeltoContext>::value, "a context copies in parts");
// Made when the core loads (no guard to test per context).
const KeltoContext blank;
inline const KeltoContext& blankContext() { return blank; }
}  // namespace

// A count below 1 becomes 1 because newRayTag steps by it: with 0 a thread would repeat one tag
// forever. Thread 1 of 4 gets the tags 2, 6, 10 and so on. The random state starts at index + 1,
// so thread 0 does not start from zero.
KeltoThreadData::KeltoThreadData(KeltoRenderer* r, int index, int count)
    : renderer(r), threadIndex(index), threadCount(count > 0 ? count : 1), randomState(uint64_t(index) + 1) {
    if (r) elementManager.setDescriptor(r->getElementDescriptor());
}

KeltoThreadData::~KeltoThreadData() {
    // The pooled blocks had their destructor run in releaseContext, so only their memory is left
    // to free.
    while (FreeContext* c = freeList) {
        freeList = c->next;
        vfree(c);
    }
}

void* KeltoThreadData::newContextBlock() {
    void* p = vmalloc(sizeof(KeltoContext));
    // Counted only on success; takeContextBlock counts the pooled blocks itself, so each block
    // handed out is counted once.
    if (p) ++live;
    return p;
}

namespace {
void blankContextInto(void* p, bool clean) {
    // A pooled block's enclosing-volume list is clear already (see
    // releaseContext). The library's block copy: the inline string copy the
    // compiler makes of a fixed size this large starts slowly on some
    // machines.
    size_t bytes = clean ? offsetof(KeltoContext, enclosing) : sizeof(KeltoContext);
    // Hides the value from the optimiser, so memcpy sees no constant size and stays a library
    // call.
    asm("" : "+r"(bytes));
    std::memcpy(p, &blankContext(), bytes);
}
}  // namespace

KeltoContext* KeltoThreadData::acquireContext() {
    bool clean;
    void* p = takeContextBlock(clean);
    if (!p) return nullptr;
    blankContextInto(p, clean);
    KeltoContext* ctx = static_cast<KeltoContext*>(p);
    ctx->renderer = renderer;
    ctx->threadData = this;
    // The blank context belongs to no thread, so each copy is tied to this thread's allocator
    // before it is used.
    ctx->lightResults.allocator = &resultsAllocator;
    ctx->serial = ++raySerial;
    return ctx;
}

namespace {
// Copies the fields of a context in the byte range [from, to) from src.
inline void copyFields(KeltoContext* dst, const KeltoContext* src, size_t from, size_t to) {
    std::memcpy(reinterpret_cast<char*>(dst) + from, reinterpret_cast<const char*>(src) + from, to - from);
}
}  // namespace

KeltoContext* KeltoThreadData::acquireChildContext(const KeltoContext& parent) {
    bool clean;
    void* p = takeContextBlock(clean);
    if (!p) return nullptr;
    KeltoContext* c = static_cast<KeltoContext*>(p);
    const KeltoContext& b = blankContext();
    // Defaults around the parent's two runs (see blankContextInto for the
    // library copy of the large part).
    copyFields(c, &b, offsetof(KeltoContext, mediumCounter), offsetof(KeltoContext, hitPoint));
    size_t from = offsetof(KeltoContext, contextVectorA);
    size_t bytes = (clean ? offsetof(KeltoContext, enclosing) : sizeof(KeltoContext)) - from;
    asm("" : "+r"(bytes));
    std::memcpy(reinterpret_cast<char*>(c) + from, reinterpret_cast<const char*>(&b) + from, bytes);
    // The parent's runs: depths to medium object, hit point and normals.
    copyFields(c, &parent, offsetof(KeltoContext, pathDepth), offsetof(KeltoContext, mediumCounter));
    copyFields(c, &parent, offsetof(KeltoContext, hitPoint), offsetof(KeltoContext, contextVectorA));
    c->renderer = renderer;
    c->threadData = this;
    c->parent = b.parent;
    c->rayFlags = parent.rayFlags & ~(KeltoContext::kRayCamera | KeltoContext::kRayShadow);
    // The parent's first run also brought its ray kind, ray type, start object, origin and range.
    // The assignments from here to tmax replace them and so have to follow the copies.
    c->rayKind = 0;
    c->rayType = b.rayType;
    c->startObject = b.startObject;
    c->origin = parent.hitPoint;
    c->tmin = 0;
    c->tmax = 1e18f;
    // A count outside the list (set by hand) copies what the list holds.
    const int n = std::min(std::max(parent.enclosingCount, 0), int(KeltoContext::kMaxEnclosing));
    c->enclosingCount = n;
    // Tells releaseContext how many entries to clear. A parent count of 20 gives 16 here, and -1
    // gives 0.
    c->enclosingUsed = n;
    for (int i = 0; i < n; ++i) c->enclosing[i] = parent.enclosing[i];
    c->diffuseColor = parent.diffuseColor;
    c->sampleOffset = parent.sampleOffset;
    c->recordIndex = parent.recordIndex;
    c->elementManager = parent.elementManager;
    c->lightResults.allocator = &resultsAllocator;
    c->serial = ++raySerial;
    return c;
}

void KeltoThreadData::releaseContext(KeltoContext* ctx) {
    if (!ctx) return;
    // Has to happen before the block is pooled: the next acquire overwrites lightResults with the
    // defaults, and the pointer to the colours would be lost.
    if (ctx->lightResults.colours) ctx->lightResults.release();
    // The list's entries go back clear, as a new context has them.
    if (ctx->enclosingCount != 0 || ctx->enclosingUsed != 0) {
        // The larger of the two counts is used, since enclosingCount can be set by hand or lowered
        // after entries were written: a count of 3 with 5 used clears 5. An entry left behind
        // would show up in the next context, because a clean block's list is not copied over.
        int used = std::max(ctx->enclosingCount, ctx->enclosingUsed);
        used = std::min(std::max(used, 0), int(KeltoContext::kMaxEnclosing));
        for (int i = 0; i < used; ++i) ctx->enclosing[i] = EnclosingVolume();
    }
    ctx->~KeltoContext();
    --live;
    // The free link lies over the first bytes of the dead context, so the pool needs no memory of
    // its own. Both acquire functions set those bytes again. The block returns to this thread's
    // list without a lock, so only the owning thread may release here.
    FreeContext* c = reinterpret_cast<FreeContext*>(ctx);
    c->next = freeList;
    freeList = c;
}

}  // namespace KUtils
