// Ports of an operator instance, the evaluation context and the calculate
// list of the particle system stand-in.
#include "platform/tp/tp_internal.h"
#include "platform/tp/tp_testing.h"

#include <cstring>

using namespace tpstub;

namespace {

// Implements node ports and their wiring, the evaluation context's particle creation, and
// calculate lists that report their calls to a test hook. Values are pulled: GetInValue follows
// the wire of an input, and an Output wire calls Calculate on the upstream operator, which may
// read its own inputs the same way. The particle being evaluated travels along through
// currentParticle, so it must be set on a node before its particle inputs are read. The hook and
// the count of live lists are shared by the whole process.
struct Port {
    int type;
    int flags;
};

// Bytes of one value of a port type.
size_t valueBytes(int type) {
    switch (type) {
        case TP_TYPE_POSITION:
        case TP_TYPE_VECTOR:
            return sizeof(Point3);
        case TP_TYPE_COLOR:
            return sizeof(Color);
        case TP_TYPE_FLOAT:
            return sizeof(float);
        // Particle ids, on/off values and integers land here, as does any type not listed.
        default:
            return sizeof(int);
    }
}

}  // namespace

// Inputs and wires are parallel arrays, as are outputs and outputWired. Each pair must keep equal
// lengths, since one bounds check guards access to both.
struct InOutNode::Impl {
    Vec<Port> inputs;
    Vec<Port> outputs;
    Vec<Wire> wires;
    Vec<char> outputWired;
};

InOutNode::InOutNode(DynOP* op) : impl_(create<Impl>()), op_(op) {}

InOutNode::~InOutNode() {
    destroy(impl_);
}

int InOutNode::AddInput(int type, int flags, int) {
    if (!impl_) return -1;
    try {
        impl_->inputs.push_back(Port{type, flags});
        impl_->wires.push_back(Wire());
    } catch (const std::bad_alloc&) {
        // The first push may have succeeded before the second failed. Cutting both arrays to the
        // shorter length drops the half-added port, so 3 inputs and 2 wires become 2 and 2.
        impl_->wires.resize(impl_->inputs.size() < impl_->wires.size() ? impl_->inputs.size() : impl_->wires.size());
        impl_->inputs.resize(impl_->wires.size());
        return -1;
    }
    return int(impl_->inputs.size() - 1);
}

int InOutNode::AddOutput(int type, int flags, int) {
    if (!impl_) return -1;
    try {
        impl_->outputs.push_back(Port{type, flags});
        impl_->outputWired.push_back(0);
    } catch (const std::bad_alloc&) {
        impl_->outputWired.resize(impl_->outputs.size() < impl_->outputWired.size() ? impl_->outputs.size()
                                                                                    : impl_->outputWired.size());
        impl_->outputs.resize(impl_->outputWired.size());
        return -1;
    }
    return int(impl_->outputs.size() - 1);
}

int InOutNode::NumInputs() const {
    return impl_ ? int(impl_->inputs.size()) : 0;
}
int InOutNode::NumOutputs() const {
    return impl_ ? int(impl_->outputs.size()) : 0;
}

int InOutNode::InputType(int index) const {
    return index >= 0 && index < NumInputs() ? impl_->inputs[size_t(index)].type : 0;
}
int InOutNode::OutputType(int index) const {
    return index >= 0 && index < NumOutputs() ? impl_->outputs[size_t(index)].type : 0;
}
int InOutNode::InputFlags(int index) const {
    return index >= 0 && index < NumInputs() ? impl_->inputs[size_t(index)].flags : 0;
}
int InOutNode::OutputFlags(int index) const {
    return index >= 0 && index < NumOutputs() ? impl_->outputs[size_t(index)].flags : 0;
}

bool InOutNode::InputConect(int index) const {
    // NumInputs is 0 without an Impl, so the range test also protects the pointer access. An
    // Unreadable wire counts as connected even though reading it fails.
    return index >= 0 && index < NumInputs() && impl_->wires[size_t(index)].source != Source::None;
}

bool InOutNode::OutputConect(int index) const {
    return index >= 0 && index < NumOutputs() && impl_->outputWired[size_t(index)] != 0;
}

int InOutNode::GetInValue(int index, void* out, DYN* dyn) {
    if (!out || index < 0 || index >= NumInputs()) return 0;
    const Wire& w = impl_->wires[size_t(index)];
    const int type = impl_->inputs[size_t(index)].type;
    switch (w.source) {
        case Source::Constant:
            // The input's declared type decides how many bytes are written, so out must have room
            // for that type.
            std::memcpy(out, w.value, valueBytes(type));
            return 1;
        case Source::Particle: {
            // A negative currentParticle means no particle is being evaluated, as in a
            // once-per-step pass.
            if (currentParticle < 0) return 0;
            int id = currentParticle;
            std::memcpy(out, &id, sizeof id);
            return 1;
        }
        case Source::ParticlePosition: {
            // Position would still answer for a dead particle, so the Alive test is what makes
            // this read fail.
            if (currentParticle < 0 || !dyn || !dyn->ms || !dyn->ms->Alive(currentParticle)) return 0;
            Point3 p = dyn->ms->Position(currentParticle);
            std::memcpy(out, &p, sizeof p);
            return 1;
        }
        case Source::Output:
            if (!w.from || !w.from->Op()) return 0;
            // Hand the particle upstream before calling Calculate, or the source node would
            // evaluate for whichever particle it saw last.
            w.from->currentParticle = currentParticle;
            return w.from->Op()->Calculate(w.output, out, w.from, dyn) ? 1 : 0;
        default:
            return 0;
    }
}

void InOutNode::SetOutReCalculate(int, DYN*) {
    ++recalculateCalls;
}

bool InOutNode::Connect(int input, const Wire& wire) {
    if (input < 0 || input >= NumInputs()) return false;
    impl_->wires[size_t(input)] = wire;
    // Marking the source lets its OutputConect report that the output has a reader.
    if (wire.source == Source::Output && wire.from) wire.from->MarkOutputWired(wire.output, true);
    return true;
}

void InOutNode::Disconnect(int input) {
    if (input >= 0 && input < NumInputs()) impl_->wires[size_t(input)] = Wire();
}

void InOutNode::MarkOutputWired(int output, bool wired) {
    if (output >= 0 && output < NumOutputs()) impl_->outputWired[size_t(output)] = wired ? 1 : 0;
}

bool InOutNode::particleDriven(int depth) const {
    // Wiring can form a loop, so the depth limit ends the recursion. A path is followed through at
    // most 33 nodes, depths 0 to 32.
    if (!impl_ || depth > 32) return false;
    for (const Wire& w : impl_->wires) {
        if (w.source == Source::Particle || w.source == Source::ParticlePosition) return true;
        if (w.source == Source::Output && w.from && w.from->particleDriven(depth + 1)) return true;
    }
    return false;
}

// With ms still null, CreateParticles fails for any positive count until a particle system is
// assigned.
DYN::DYN() : elapsed(0), time(0), step(160), ms(nullptr), node(nullptr), clist(nullptr) {}

bool DYN::CreateParticles(int count, int* ids) {
    if (count <= 0) return true;
    if (!ids || !ms) return false;
    // New ids are consecutive from here, which lets the failure path find this batch without
    // reading ids.
    const int first = ms->NumIds();
    for (int i = 0; i < count; ++i) {
        int id = ms->CreateParticle();
        if (id < 0) {
            // Kill the part of the batch already made. If first is 10 and the third creation
            // fails, ids 10 and 11 die; they stay counted in NumIds.
            for (int j = first; j < ms->NumIds(); ++j) ms->Die(j);
            return false;
        }
        ids[i] = id;
    }
    return true;
}

namespace {
tpstub::CalculateListHook calcHook = nullptr;
void* calcHookUser = nullptr;
int liveLists = 0;
void record(tpstub::CalcListCall call, TP_CalculateList* list, InOutNode* node, DYN* dyn) {
    if (calcHook) calcHook(calcHookUser, call, list, node, dyn);
}
}  // namespace

void tpstub::setCalculateListHook(CalculateListHook hook, void* user) {
    calcHook = hook;
    calcHookUser = user;
}

int tpstub::liveCalculateLists() {
    return liveLists;
}

TP_CalculateList::~TP_CalculateList() {}
void TP_CalculateList::Reserved1() {}
void TP_CalculateList::Reserved2() {}
void TP_CalculateList::Clear(InOutNode* node) {
    record(tpstub::CalcListCall::Clear, this, node, nullptr);
}
void TP_CalculateList::Recalculate(DYN* dyn) {
    // The node is taken from the context, so a null context reports a null node.
    record(tpstub::CalcListCall::Recalculate, this, dyn ? dyn->node : nullptr, dyn);
}
void TP_CalculateList::Finish() {
    record(tpstub::CalcListCall::Finish, this, nullptr, nullptr);
}
void TP_CalculateList::DeleteThis() {
    // Count down before destroy, since the object must not be touched afterwards.
    --liveLists;
    destroy(this);
}

TP_CalculateList* TP_CreateCalculateList() {
    TP_CalculateList* list = create<TP_CalculateList>();
    if (list) ++liveLists;
    return list;
}
