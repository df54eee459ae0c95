// A small particle network: operator nodes with their wiring, evaluated per
// step on one particle system as the particle host does, so that operators
// run in tests and benchmarks as they would inside the host.
//
// One step at the current time:
//   1. every node without a particle-driven input is evaluated once
//      (Calculate(-1)), in the order the nodes were added;
//   2. for every particle alive when the step began, in id order, every node
//      with a particle-driven input (the particle or its position) is
//      evaluated for that particle, in the order the nodes were added;
//      a node's output wired to another's input is read through its
//      Calculate(output) after its own evaluation;
//   3. living particles move by velocity x step (velocities are in world
//      units per tick);
//   4. the time and the elapsed time advance by the step.
#pragma once

#include "platform/tp/tp_sdk.h"

class TPSDK_API ParticleNetwork {
public:
    ParticleNetwork();
    // Deletes the nodes; the operators belong to the caller.
    ~ParticleNetwork();
    ParticleNetwork(const ParticleNetwork&) = delete;
    ParticleNetwork& operator=(const ParticleNetwork&) = delete;

    MasterSystem& particles() { return ms_; }
    DYN& dyn() { return dyn_; }
    void setTime(TimeValue t) { dyn_.time = t; }
    void setStep(TimeValue ticks) { dyn_.step = ticks; }

    // A node for op: the automatic inputs ("On" when op->AutoOnOffInput(),
    // then "Time"), then op->InitInOutputs. Null when memory runs out.
    InOutNode* add(DynOP* op);

    // Wiring of input `input` of node; false for a bad node or index.
    bool wireInt(InOutNode* node, int input, int value);
    bool wireFloat(InOutNode* node, int input, float value);
    bool wirePoint(InOutNode* node, int input, const Point3& value);
    // The particle being evaluated, or its position.
    bool wireParticle(InOutNode* node, int input);
    bool wireParticlePosition(InOutNode* node, int input);
    // Output `output` of from.
    bool wireOutput(InOutNode* node, int input, InOutNode* from, int output);
    // Wired, but every read fails.
    bool wireUnreadable(InOutNode* node, int input);

    // EnumDyn(null, notification, data) on every operator.
    void notify(int notification, void* data);
    // One step (see above); integrate false leaves positions alone.
    void step(bool integrate = true);
    // Evaluates node once with `particle` as the particle being evaluated.
    int evaluate(InOutNode* node, int particle);

    // A spawn helper: a living particle at p with velocity v; its id or -1.
    int spawn(const Point3& p, const Point3& v = Point3(), float mass = 1.0f);

private:
    struct Impl;
    Impl* impl_;
    MasterSystem ms_;
    DYN dyn_;
};
