// The atmospheric effect's instance tree and its recording host context.
#include "tools/mainplugin/atmospheric.h"

#include <algorithm>

namespace mainplugin {

// Counts an index outside 0 to 63 in badCalls and returns true; the callers then skip preparedNow
// and heldNow, which a bad index would write past.
bool RecordingHostContext::badThread(int thread) {
    if (thread >= 0 && thread < kThreads) return false;
    ++badCalls;
    return true;
}

int RecordingHostContext::isGeneratorReady(QNDTreeGenerator*) {
    ++readyCalls;
    return readyAnswer.load();
}

void RecordingHostContext::prepareGenerator(int thread, QNDTreeGenerator*) {
    ++prepares;
    if (!badThread(thread)) ++preparedNow[thread];
}

int RecordingHostContext::keepPrepared() {
    ++keepCalls;
    return keepAnswer.load();
}

void RecordingHostContext::releaseGenerator(int thread, QNDTreeGenerator*, int flags) {
    ++releases;
    if (flags != 0) ++badCalls;
    // A prepare and a release on the same thread bring its count back to 0; a release on a
    // different thread leaves 1 there and -1 here.
    if (!badThread(thread)) --preparedNow[thread];
}

void RecordingHostContext::holdGenerator(int thread, QNDTreeGenerator*) {
    ++holds;
    if (!badThread(thread)) ++heldNow[thread];
}

void RecordingHostContext::unholdGenerator(int thread, QNDTreeGenerator*) {
    ++unholds;
    if (!badThread(thread)) --heldNow[thread];
}

InstanceTree::InstanceTree(const InstanceTreeSettings& s) {
    hostContext = &host;
    configure(s);
}

bool InstanceTree::configure(const InstanceTreeSettings& s) {
    settings = s;
    threadCount = s.threadCount;
    hitArraysPreallocated = s.allocateAll;
    buildMode = s.buildMode;
    depthLimit = s.depthLimit;
    dumpPath = s.dumpPath ? s.dumpPath : "";
    inUse = s.enabled;
    maxTranspLevels = s.maxTranspLevels;
    QNDTreeStack* none = nullptr;
    // Slots are added but not taken away: with 16 present, a request for 8 returns true without
    // calling setSize. A negative thread count is taken as 0.
    return threadStacks.count >= std::max(s.threadCount, 0) ||
           threadStacks.setSize(std::max(s.threadCount, 0), &none, true);
}

bool InstanceTree::clearForNextRender() {
    freeAll();
    failure = false;
    maxStepCount = 0;
    for (int a = 0; a < 3; ++a) {
        // The box starts inside out so that the first primitive replaces both ends: min(1e20, -5)
        // gives -5 and max(-1e20, 5) gives 5.
        bounds[a] = 1e20f;
        bounds[3 + a] = -1e20f;
    }
    return configure(settings);
}

bool InstanceTree::addPrimitive(int, QNDTreePrimitive* primitive, QNDTreeGenerator* g, uint64_t id) {
    if (!primitive) return false;
    lock.enter();
    KUtils::CriticalSectionGuard hold(lock);
    // The record is taken before anything else changes, so when none can be had the primitive, the
    // bounds and primitiveCount stay as they were.
    QNDTreeRecord* r = pending.take();
    if (!r) return false;
    KUtils::Box box;
    primitive->getBBox(box);
    r->flags = 0;
    r->primitive = primitive;
    r->generator = g;
    for (int a = 0; a < 3; ++a) {
        r->box[a] = box.pmin[a];
        r->box[3 + a] = box.pmax[a];
        bounds[a] = std::min(bounds[a], box.pmin[a]);
        bounds[3 + a] = std::max(bounds[3 + a], box.pmax[a]);
    }
    primitive->generator = g;
    primitive->id = id;
    ++primitiveCount;
    return true;
}

}  // namespace mainplugin
