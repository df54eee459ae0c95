// The Sample operator: grid channel values at a world position.
#include "thinking_particles/frame_fields.h"
#include "thinking_particles/tp_descriptors.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"

#include <cmath>

namespace tplib {

namespace {

// Reads simulation channels at a world position and offers them as node outputs. Calculate has two
// roles chosen by its type argument: a negative type evaluates the inputs and stores the results
// in the members, and an output index copies one stored result to the caller. The members carry
// the values between those calls, so the evaluation has to come first. The frame and its grid
// transform come from the shared frame cache, and only the channels that connected outputs need
// are sampled.
const WCHAR* const kSampleName = u"Emberon TP Sample";
const WCHAR* const kInputNames[] = {u"On", u"Time", u"Position"};
const WCHAR* const kOutputNames[] = {u"Velocity", u"Smoke", u"Temperature", u"Fuel", u"Color", u"Viscosity", u"Speed"};

}  // namespace

ThinkingParticleSample::ThinkingParticleSample() : pblock(nullptr), pmap(nullptr) {
    sampleClassDesc()->MakeAutoParamBlocks(this);
    // The initializer list does not set the float results, so they are zeroed here; a value asked
    // for before the first evaluation is then 0.
    clearOutputs();
}

ThinkingParticleSample::~ThinkingParticleSample() {
    // The rollout shows the parameter block, so it is closed before the references are dropped.
    closeRollout(pmap, 1);
    DeleteAllRefs();
}

Animatable* ThinkingParticleSample::SubAnim(int) {
    return pblock;
}

RefTargetHandle ThinkingParticleSample::GetReference(int) {
    return pblock;
}

void ThinkingParticleSample::SetReference(int, RefTargetHandle target) {
    pblock = dynamic_cast<IParamBlock2*>(target);
}

ThinkingParticleSample* ThinkingParticleSample::Clone(RemapDir& remap) {
    ThinkingParticleSample* copy = new ThinkingParticleSample();
    if (!copy) return nullptr;
    if (!cloneBlock(this, copy, remap)) {
        // The copy still has the block from its own constructor; DeleteThis runs the destructor,
        // which drops it.
        copy->DeleteThis();
        return nullptr;
    }
    BaseClone(this, copy, remap);
    return copy;
}

void ThinkingParticleSample::DeleteThis() {
    delete this;
}

const WCHAR* ThinkingParticleSample::GetClassName() {
    return kSampleName;
}
const WCHAR* ThinkingParticleSample::GetName() {
    return kSampleName;
}

Class_ID ThinkingParticleSample::ClassID() {
    return kSampleClassID;
}

const WCHAR* ThinkingParticleSample::SubAnimName(int) {
    return u"Parameter";
}

void ThinkingParticleSample::BeginEditParams(IObjParam*, ULONG, Animatable*) {
    openRollout(pmap, pblock, kSampleDialog, GetName());
}

void ThinkingParticleSample::EndEditParams(IObjParam*, ULONG flags, Animatable*) {
    closeRollout(pmap, flags);
}

// Runs at the start of each evaluation, so one that stops early leaves zeros and not the values of
// the previous position.
void ThinkingParticleSample::clearOutputs() {
    velocity = Point3();
    color = Point3();
    smoke = temperature = fuel = viscosity = speed = 0.0f;
}

void ThinkingParticleSample::InitInOutputs(InOutNode* node) {
    // Becomes input 2, after the host's own On and Time.
    node->AddInput(TP_TYPE_POSITION, 12);
    // Outputs are numbered in the order they are added, so these calls must keep the order of the
    // Output enum, which Calculate and kOutputNames also follow: velocity, three scalars, colour,
    // two scalars.
    node->AddOutput(TP_TYPE_VECTOR, 6, 0);
    node->AddOutput(TP_TYPE_FLOAT, 6, 0);
    node->AddOutput(TP_TYPE_FLOAT, 22, 0);
    node->AddOutput(TP_TYPE_FLOAT, 22, 0);
    node->AddOutput(TP_TYPE_COLOR, 22, 0);
    node->AddOutput(TP_TYPE_FLOAT, 22, 0);
    node->AddOutput(TP_TYPE_FLOAT, 22, 0);
}

const WCHAR* ThinkingParticleSample::GetInOutputName(InOutNode*, int index, bool input) {
    if (input) return index >= 0 && index < 3 ? kInputNames[index] : nullptr;
    return index >= 0 && index < kOutputs ? kOutputNames[index] : nullptr;
}

int ThinkingParticleSample::EnumDyn(INode*, int, void*) {
    return 0;
}

int ThinkingParticleSample::Calculate(int type, void* out, InOutNode* node, DYN* dyn) {
    // The copy role: out must have room for three floats for velocity and colour, and for one
    // float otherwise. A null out or an unknown index answers 0.
    if (type >= 0) {
        if (!out) return 0;
        float* f = static_cast<float*>(out);
        switch (type) {
            case kVelocity:
                f[0] = velocity.x;
                f[1] = velocity.y;
                f[2] = velocity.z;
                return 1;
            case kSmoke:
                *f = smoke;
                return 1;
            case kTemperature:
                *f = temperature;
                return 1;
            case kFuel:
                *f = fuel;
                return 1;
            case kColor:
                f[0] = color.x;
                f[1] = color.y;
                f[2] = color.z;
                return 1;
            case kViscosity:
                *f = viscosity;
                return 1;
            case kSpeed:
                *f = speed;
                return 1;
            default:
                return 0;
        }
    }
    // The evaluation role starts here. It answers 1 on every path, also when it stops early with
    // zeroed results.
    clearOutputs();
    if (!node || !dyn) return 1;
    if (node->InputConect(kOn)) {
        int on = 0;
        // A connected On input that is 0 or cannot be read switches the operator off; without a
        // connection it counts as on.
        if (!node->GetInValue(kOn, &on, dyn) || on == 0) return 1;
    }
    INode* sim = pblock ? pblock->GetINode(kSampleNode, 0) : nullptr;
    if (!sim) return 1;
    FrameEntry* entry = getCachedEntry(dyn->time, sim);
    if (!entry || !entry->frame) return 1;
    CindralFrameData* frame = entry->frame;

    Point3 position;
    // Without a connection the position keeps its default, the world origin, and the sample is
    // taken there.
    if (node->InputConect(kPosition)) node->GetInValue(kPosition, &position, dyn);
    const GridTransform& xf = entryTransform(entry);
    if (!xf.valid) return 1;
    Point3 g = xf.worldToGrid.point(position);
    int n[3];
    frameGridSize(frame, n);
    // Inside: 0 <= g < n - 1 on every axis (a NaN fails every test).
    const float gv[3] = {g.x, g.y, g.z};
    // The upper bound leaves room for a next grid point on each axis. With n = 10 the last index
    // is 9: 8.99 passes, with points 8 and 9 on either side, and 9.0 is refused.
    for (int a = 0; a < 3; ++a)
        if (!(gv[a] >= 0.0f && gv[a] < float(n[a] - 1))) return 1;

    // Results of unconnected outputs are not sampled, which saves the channel reads.
    const bool wantVelocity = node->OutputConect(kVelocity);
    const bool wantSpeed = node->OutputConect(kSpeed);
    if (wantVelocity) {
        float v[3] = {0, 0, 0};
        for (int c = channel::kVelX; c <= channel::kVelZ; ++c) frameLoader->getChannel(frame, c);
        frameLoader->sampleChannel(frame, &g, channel::kVelX, 3, v);
        // A step of 0 or less gives no velocity per tick: the output stays 0.
        if (dyn->step > 0) {
            const Point3 w = xf.gridToWorldVec.vector(Point3(v[0], v[1], v[2]));
            // Converts to motion per host tick: a frame time step of 1/30 with a dyn->step of 160
            // ticks gives a scale of 1/4800.
            const float scale = frameTimeStep(frame) / float(dyn->step);
            velocity = Point3(w.x * scale, w.y * scale, w.z * scale);
        }
        // With Velocity connected, Speed is the length of the converted vector, so the two outputs
        // agree. For velocity (3, 4, 0) it is 5.
        speed = std::sqrt(velocity.x * velocity.x + velocity.y * velocity.y + velocity.z * velocity.z);
    } else if (wantSpeed) {
        frameLoader->getChannel(frame, channel::kSpeed);
        frameLoader->sampleChannel(frame, &g, channel::kSpeed, 1, &speed);
    }
    if (node->OutputConect(kColor)) {
        float c[3] = {0, 0, 0};
        // Counting from kRed to kBlue relies on the colour channels having consecutive numbers.
        for (int ch = channel::kRed; ch <= channel::kBlue; ++ch) frameLoader->getChannel(frame, ch);
        frameLoader->sampleChannel(frame, &g, channel::kRed, 3, c);
        color = Point3(c[0], c[1], c[2]);
    }
    // One row per scalar output: the output that must be connected, the channel to read and the
    // member that receives the value.
    struct Single {
        Output output;
        int channel;
        float* value;
    };
    // The pointers lead to this object's members, so sampling writes the results in place. Speed
    // is not listed because it was settled together with the velocity above.
    const Single singles[] = {{kTemperature, channel::kTemperature, &temperature},
                              {kSmoke, channel::kSmoke, &smoke},
                              {kFuel, channel::kFuel, &fuel},
                              {kViscosity, channel::kViscosity, &viscosity}};
    for (const Single& s : singles) {
        if (!node->OutputConect(s.output)) continue;
        frameLoader->getChannel(frame, s.channel);
        frameLoader->sampleChannel(frame, &g, s.channel, 1, s.value);
    }
    return 1;
}

}  // namespace tplib
