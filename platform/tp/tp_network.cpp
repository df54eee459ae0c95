// The particle network of the stand-in: nodes, wiring and the step loop.
#include "platform/tp/tp_network.h"

#include "platform/tp/tp_internal.h"

#include <cstring>

using namespace tpstub;

// The nodes are owned by the network and kept in the order they were added, which is also their
// order of evaluation. ids is scratch space for step, kept here so its memory is reused.
struct ParticleNetwork::Impl {
    Vec<InOutNode*> nodes;
    Vec<int> ids;
};

// impl_ may be null after a failed allocation, so the methods that use it test it first.
ParticleNetwork::ParticleNetwork() : impl_(create<Impl>()) {
    dyn_.ms = &ms_;
}

ParticleNetwork::~ParticleNetwork() {
    if (impl_)
        for (InOutNode* n : impl_->nodes) destroy(n);
    destroy(impl_);
}

// The node joins the list before its inputs are made, so a failed push_back has only the bare node
// to undo.
InOutNode* ParticleNetwork::add(DynOP* op) {
    if (!impl_ || !op) return nullptr;
    InOutNode* node = create<InOutNode>(op);
    if (!node) return nullptr;
    try {
        impl_->nodes.push_back(node);
    } catch (const std::bad_alloc&) {
        destroy(node);
        return nullptr;
    }
    // This order fixes the input indices that the wiring calls use: on/off if the operator wants
    // it, then time, then what InitInOutputs adds.
    if (op->AutoOnOffInput()) node->AddInput(TP_TYPE_ONOFF, 4);
    node->AddInput(TP_TYPE_INT, 4);  // Time
    op->InitInOutputs(node);
    return node;
}

namespace {

// The raw bytes are stored under the input's own type, not the caller's, so the wire function
// called must match the input. w.value has to hold the largest value passed, a Point3.
bool wireValue(InOutNode* node, int input, const void* value, size_t bytes) {
    if (!node) return false;
    InOutNode::Wire w;
    w.source = InOutNode::Source::Constant;
    w.type = node->InputType(input);
    std::memcpy(w.value, value, bytes);
    return node->Connect(input, w);
}

bool wireSource(InOutNode* node, int input, InOutNode::Source source) {
    if (!node) return false;
    InOutNode::Wire w;
    w.source = source;
    return node->Connect(input, w);
}

}  // namespace

bool ParticleNetwork::wireInt(InOutNode* node, int input, int value) {
    return wireValue(node, input, &value, sizeof value);
}
bool ParticleNetwork::wireFloat(InOutNode* node, int input, float value) {
    return wireValue(node, input, &value, sizeof value);
}
bool ParticleNetwork::wirePoint(InOutNode* node, int input, const Point3& value) {
    return wireValue(node, input, &value, sizeof value);
}
bool ParticleNetwork::wireParticle(InOutNode* node, int input) {
    return wireSource(node, input, InOutNode::Source::Particle);
}
bool ParticleNetwork::wireParticlePosition(InOutNode* node, int input) {
    return wireSource(node, input, InOutNode::Source::ParticlePosition);
}
bool ParticleNetwork::wireUnreadable(InOutNode* node, int input) {
    return wireSource(node, input, InOutNode::Source::Unreadable);
}

// Checks the output index against the source node; judging the input index is left to Connect.
// With two outputs, 0 and 1 pass and 2 is refused.
bool ParticleNetwork::wireOutput(InOutNode* node, int input, InOutNode* from, int output) {
    if (!node || !from || output < 0 || output >= from->NumOutputs()) return false;
    InOutNode::Wire w;
    w.source = InOutNode::Source::Output;
    w.from = from;
    w.output = output;
    return node->Connect(input, w);
}

void ParticleNetwork::notify(int notification, void* data) {
    if (!impl_) return;
    for (InOutNode* n : impl_->nodes) n->Op()->EnumDyn(nullptr, notification, data);
}

// A particle of -1 means the node runs once for the whole step. dyn_.node is set only while
// Calculate runs.
int ParticleNetwork::evaluate(InOutNode* node, int particle) {
    if (!node) return 0;
    node->currentParticle = particle;
    dyn_.node = node;
    const int result = node->Op()->Calculate(-1, nullptr, node, &dyn_);
    dyn_.node = nullptr;
    return result;
}

// Answers the new particle's id, or -1 when none could be created.
int ParticleNetwork::spawn(const Point3& p, const Point3& v, float mass) {
    const int id = ms_.CreateParticle();
    if (id < 0) return -1;
    ms_.SetPosition(id, p);
    ms_.SetVelocity(id, v);
    ms_.SetMass(id, mass);
    return id;
}

void ParticleNetwork::step(bool integrate) {
    if (!impl_) return;
    Vec<InOutNode*> once, perParticle;
    // Both lists and the ids are gathered before any operator runs, so running out of memory
    // leaves particles and time as they were.
    try {
        for (InOutNode* n : impl_->nodes) (n->particleDriven() ? perParticle : once).push_back(n);
        impl_->ids.clear();
        // Particles whose ids first appear during this step are missing from this snapshot: with 0
        // to 2 alive, a new 3 is first evaluated per particle in the next step.
        for (int id = 0; id < ms_.NumIds(); ++id)
            if (ms_.Alive(id)) impl_->ids.push_back(id);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (InOutNode* n : once) evaluate(n, -1);
    // All nodes handle one particle before the next begins. Alive is asked again before each call
    // because an earlier node may have killed the particle.
    for (int id : impl_->ids)
        for (InOutNode* n : perParticle)
            if (ms_.Alive(id)) evaluate(n, id);
    if (integrate) {
        const float dt = float(dyn_.step);
        // NumIds is read afresh, so particles born in this step do move. Velocity counts per tick:
        // 0.5 over a step of 160 moves a particle by 80.
        for (int id = 0; id < ms_.NumIds(); ++id) {
            if (!ms_.Alive(id)) continue;
            Point3 p = ms_.Position(id), v = ms_.Velocity(id);
            ms_.SetPosition(id, Point3(p.x + v.x * dt, p.y + v.y * dt, p.z + v.z * dt));
        }
    }
    // Time advances last, so operators and integration see the step's starting time; it also
    // advances when integrate is false.
    dyn_.time += dyn_.step;
    dyn_.elapsed += dyn_.step;
}
