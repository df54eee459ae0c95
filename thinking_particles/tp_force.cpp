// The Force operator: drags a particle with the simulated velocity and turns
// it with the local curl.
#include "thinking_particles/frame_fields.h"
#include "thinking_particles/tp_descriptors.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"

#include <cmath>
#include <new>

namespace tplib {

namespace {

// Pulls one particle per call toward the simulated velocity at its place and, when asked, turns it
// by the swirl around it. Calculate does the work in a fixed order: read the inputs, seed the
// generator if a reset is pending, fetch the frame from the cache, map the particle into the grid,
// blend the velocity, then the alignment. The reseed flag links EnumDyn, which sets it, with
// Calculate, which clears it. The particle is changed through the host's MasterSystem and not
// through outputs.
const WCHAR* const kForceName = u"Emberon TP Force";
const WCHAR* const kInputNames[] = {u"On", u"Time", u"Particle", u"Influence", u"Seed"};

// Inside the box, faces included; a NaN coordinate is outside.
bool insideBox(const Point3& g, const float* box) {
    // The box holds the three minimums first, then the three maximums.
    return g.x >= box[0] && g.x <= box[3] && g.y >= box[1] && g.y <= box[4] && g.z >= box[2] && g.z <= box[5];
}

Point3 sub(const Point3& a, const Point3& b) {
    return Point3(a.x - b.x, a.y - b.y, a.z - b.z);
}

Point3 cross(const Point3& r, const Point3& d) {
    return Point3(r.y * d.z - r.z * d.y, r.z * d.x - r.x * d.z, r.x * d.y - r.y * d.x);
}

}  // namespace

ThinkingParticleForce::ThinkingParticleForce()
    : pblock(nullptr), pmap(nullptr), reseed(true), seed(0), random(new (std::nothrow) TP_Random48()) {
    // pblock is null until SetReference receives a block, and random is null when its allocation
    // fails; Calculate tests both before using them.
    forceClassDesc()->MakeAutoParamBlocks(this);
}

ThinkingParticleForce::~ThinkingParticleForce() {
    // Flag 1 has bit 0 set, which makes closeRollout close the map. This comes before
    // DeleteAllRefs, while the block shown in the rollout is still referenced.
    closeRollout(pmap, 1);
    delete random;
    DeleteAllRefs();
}

Animatable* ThinkingParticleForce::SubAnim(int) {
    return pblock;
}

RefTargetHandle ThinkingParticleForce::GetReference(int) {
    return pblock;
}

void ThinkingParticleForce::SetReference(int, RefTargetHandle target) {
    // A null target, or one that is not a parameter block, leaves pblock null.
    pblock = dynamic_cast<IParamBlock2*>(target);
}

ThinkingParticleForce* ThinkingParticleForce::Clone(RemapDir& remap) {
    ThinkingParticleForce* copy = new ThinkingParticleForce();
    if (!copy) return nullptr;
    // The constructor has already made a block for the copy; cloneBlock puts a clone of this
    // operator's block in its place.
    if (!cloneBlock(this, copy, remap)) {
        copy->DeleteThis();
        return nullptr;
    }
    BaseClone(this, copy, remap);
    return copy;
}

void ThinkingParticleForce::DeleteThis() {
    delete this;
}

const WCHAR* ThinkingParticleForce::GetClassName() {
    return kForceName;
}
const WCHAR* ThinkingParticleForce::GetName() {
    return kForceName;
}

Class_ID ThinkingParticleForce::ClassID() {
    return kForceClassID;
}

const WCHAR* ThinkingParticleForce::SubAnimName(int) {
    return u"Parameter";
}

void ThinkingParticleForce::BeginEditParams(IObjParam*, ULONG, Animatable*) {
    openRollout(pmap, pblock, kForceDialog, GetName());
}

void ThinkingParticleForce::EndEditParams(IObjParam*, ULONG flags, Animatable*) {
    closeRollout(pmap, flags);
}

void ThinkingParticleForce::InitInOutputs(InOutNode* node) {
    // The host supplies inputs 0 and 1 itself, so the first one added here has index 2. The order
    // must match the Input enum and kInputNames.
    node->AddInput(TP_TYPE_PARTICLE, 12);
    node->AddInput(TP_TYPE_FLOAT, 4);
    node->AddInput(TP_TYPE_INT, 4);
}

const WCHAR* ThinkingParticleForce::GetInOutputName(InOutNode*, int index, bool input) {
    return input && index >= 0 && index < 5 ? kInputNames[index] : nullptr;
}

int ThinkingParticleForce::EnumDyn(INode*, int notification, void*) {
    // A reset only sets the flag. Seeding waits for Calculate, where the Seed input can be read.
    if (notification == TP_NOTIFY_RESET) reseed = true;
    return 0;
}

int ThinkingParticleForce::Calculate(int, void*, InOutNode* node, DYN* dyn) {
    if (!node || !dyn || !dyn->ms || !pblock || !random) return 1;
    if (node->InputConect(kOn)) {
        // An unconnected On input counts as on; a connected one that is 0 or cannot be read leaves
        // the particle alone.
        int on = 0;
        if (!node->GetInValue(kOn, &on, dyn) || on == 0) return 1;
    }
    if (!node->InputConect(kParticle)) return 1;
    int id = -1;
    if (!node->GetInValue(kParticle, &id, dyn)) return 1;
    INode* sim = pblock->GetINode(kForceNode, 0);
    if (!sim) return 1;
    // Seeding once per reset lets the random sequence run on from particle to particle; seeding in
    // each call would give all of them the same draw. A connected Seed input replaces the block's
    // value, unless reading it fails.
    if (reseed) {
        seed = pblock->GetInt(kForceSeed, 0);
        if (node->InputConect(kSeed)) {
            int s = 0;
            if (node->GetInValue(kSeed, &s, dyn)) seed = s;
        }
        random->srand48(seed);
        reseed = false;
    }
    FrameEntry* entry = getCachedEntry(dyn->time, sim);
    if (!entry || !entry->frame) return 1;
    CindralFrameData* frame = entry->frame;
    const float* box = entryGridBox(entry);
    const GridTransform& xf = entryTransform(entry);
    MasterSystem* ms = dyn->ms;

    const Point3 g = xf.valid ? xf.worldToGrid.point(ms->Position(id)) : Point3();
    if (!xf.valid || !insideBox(g, box)) {
        // A transform that is not valid counts as outside too. At time 0 nothing is deleted.
        if (pblock->GetInt(kForceDeleteOutside, 0) && dyn->time != 0) ms->Die(id);
        return 1;
    }

    float s[3] = {0, 0, 0};
    for (int c = channel::kVelX; c <= channel::kVelZ; ++c) frameLoader->getChannel(frame, c);
    frameLoader->sampleChannel(frame, &g, channel::kVelX, 3, s);
    const Point3 vf = xf.gridToWorldVec.vector(Point3(s[0], s[1], s[2]));

    // The influence is a percentage, from the block or from the connected input, which takes
    // precedence.
    float u0 = pblock->GetFloat(kForceInfluence, dyn->time);
    if (node->InputConect(kInfluence)) {
        float v = 0.0f;
        if (node->GetInValue(kInfluence, &v, dyn)) u0 = v;
    }
    u0 *= 0.01f;
    const float var = pblock->GetFloat(kForceInfluenceVariation, dyn->time) * 0.01f;
    const float r = random->drand48();
    // The variation takes a random share off the influence. Influence 80 and variation 50 with a
    // draw of 0.5 give 0.8 - 0.5 * 0.5 * 0.8 = 0.6.
    float u = u0 - r * var * u0;
    // Clamped to [0, 1]; a NaN influence counts as 0.
    if (!(u > 0.0f)) u = 0.0f;
    if (u > 1.0f) u = 1.0f;

    // A step of 0 or less moves nothing: the velocity and alignment stay.
    if (dyn->step <= 0) return 1;
    // The host counts 4800 ticks to a second, so a step of 160 is 1/30 s.
    const float stepSeconds = float(dyn->step) * (1.0f / 4800.0f);
    // u is the share of the velocity replaced in one second, and the power makes the result
    // independent of the step length. With u = 0.75 a half-second step gives w = 1 - 0.25^0.5 =
    // 0.5; two such steps leave a quarter of the old velocity, as one full second does.
    const float w = 1.0f - std::pow(1.0f - u, stepSeconds);
    float t = pblock->GetInt(kForceIgnorePlaySpeed, dyn->time) ? 0.03333f : frameTimeStep(frame);
    // Scales the velocity to one tick: with the fixed 0.03333 and a step of 160, t is about
    // 1/4800.
    t = t / float(dyn->step);
    const Point3 v = ms->Velocity(id);
    ms->SetVelocity(
        id, Point3(vf.x * t * w + v.x * (1.0f - w), vf.y * t * w + v.y * (1.0f - w), vf.z * t * w + v.z * (1.0f - w)));

    if (!pblock->GetInt(kForceRotate, 0)) return 1;
    const float mass = ms->Mass(id);
    // Mass 0 or less (or not a number) gives no defined turn.
    if (!(mass > 0.0f)) return 1;
    Point3 sum;
    for (int i = 0; i < 6; ++i) {
        // Visits the six neighbours one grid unit away, first the positive x, y and z directions,
        // then the negative ones: i = 4 gives (0, -1, 0).
        const float sign = i < 3 ? 1.0f : -1.0f;
        Point3 o;
        if (i % 3 == 0)
            o.x = sign;
        else if (i % 3 == 1)
            o.y = sign;
        else
            o.z = sign;
        const Point3 q(g.x + o.x, g.y + o.y, g.z + o.z);
        if (!insideBox(q, box)) continue;
        float sq[3] = {0, 0, 0};
        if (!frameLoader->sampleChannel(frame, &q, channel::kVelX, 3, sq)) continue;
        const Point3 vq = xf.gridToWorldVec.vector(Point3(sq[0], sq[1], sq[2]));
        const Point3 ro = xf.gridToWorldVec.vector(o);
        // Subtracting the particle's own flow velocity removes the common motion, so a uniform
        // flow gives no turn. Opposite neighbours in a rotating flow add up: offsets (1, 0, 0) and
        // (-1, 0, 0) with differences (0, 2, 0) and (0, -2, 0) both give (0, 0, 2).
        const Point3 c = cross(ro, sub(vq, vf));
        sum = Point3(sum.x + c.x, sum.y + c.y, sum.z + c.z);
    }
    const float k = stepSeconds / (0.4f * mass);
    const Point3 a(sum.x * k, sum.y * k, sum.z * k);
    const float len = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    // The length is both the angle and the divisor of the axis, so a tiny or non-finite one must
    // stop here.
    if (!(len > 1e-6f) || !std::isfinite(len)) return 1;
    // The angle is scaled by the same weight as the velocity, so influence 0 turns nothing.
    const Matrix3 turn = RotAngleAxisMatrix(Point3(a.x / len, a.y / len, a.z / len), len * w);
    ms->SetAlignment(id, turn * ms->Alignment(id));
    return 1;
}

}  // namespace tplib
