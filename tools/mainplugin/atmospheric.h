// The atmospheric effect's side of the instance tree: the tree object it owns
// with its configuration, the per-thread stack slots, the add-primitive
// operation, the generator object of the wrapping boxes, and a host context
// that prepares generators and records what the tree asked of it.
#pragma once

#include "kelto_render_max/render/qnd_tree.h"

#include <atomic>
#include <mutex>
#include <set>

namespace mainplugin {

// The configuration the atmospheric effect gives its tree.
struct InstanceTreeSettings {
    int threadCount = 16;
    bool allocateAll = false;
    int buildMode = 0;
    int depthLimit = 64;
    const char* dumpPath = nullptr;  // null: no dump
    bool enabled = true;
    int maxTranspLevels = 1000;
};

// Prepares generators on request and counts every call; thread-safe.
class RecordingHostContext : public QNDTreeHostContext {
public:
    static constexpr int kThreads = 64;

    int isGeneratorReady(QNDTreeGenerator* generator) override;
    void prepareGenerator(int thread, QNDTreeGenerator* generator) override;
    int keepPrepared() override;
    void releaseGenerator(int thread, QNDTreeGenerator* generator, int flags) override;
    void holdGenerator(int thread, QNDTreeGenerator* generator) override;
    void unholdGenerator(int thread, QNDTreeGenerator* generator) override;

    // Answers.
    std::atomic<int> readyAnswer{1};  // non-zero: no preparation needed
    std::atomic<int> keepAnswer{1};   // 0: a prepared generator stays prepared

    std::atomic<int> readyCalls{0};
    std::atomic<int> prepares{0};
    std::atomic<int> keepCalls{0};
    std::atomic<int> releases{0};
    std::atomic<int> holds{0};
    std::atomic<int> unholds{0};
    // Calls with a thread index outside 0 .. kThreads - 1, or a release
    // with flags other than 0.
    std::atomic<int> badCalls{0};
    // Prepared and not yet released, held and not yet unheld, per thread.
    std::atomic<int> preparedNow[kThreads] = {};
    std::atomic<int> heldNow[kThreads] = {};

private:
    bool badThread(int thread);
};

// The generator of the wrapping boxes; its shadeable answers `shadeable`.
class AtmosphericGenerator : public QNDTreeGenerator {
public:
    int shadeableFlags() const override { return shadeable; }
    int shadeable = 0;
};

class InstanceTree : public QNDTreeKelto {
public:
    explicit InstanceTree(const InstanceTreeSettings& settings = InstanceTreeSettings());

    bool addPrimitive(int index, QNDTreePrimitive* primitive, QNDTreeGenerator* generator, uint64_t id) override;
    QNDTreeGenerator* generatorObject() override { return &generator; }

    // Sets the configuration fields and gives every thread an empty stack
    // slot; false when the slots cannot be allocated.
    bool configure(const InstanceTreeSettings& settings);
    // Between renders: everything goes (primitives deleted), failure is
    // cleared and the configuration applies again.
    bool clearForNextRender();
    // After further additions: the next query builds the tree again over
    // all records. Only while no query runs.
    void rebuildOnNextQuery() { built.store(0, std::memory_order_release); }

    AtmosphericGenerator generator;
    RecordingHostContext host;
    InstanceTreeSettings settings;
};

}  // namespace mainplugin
