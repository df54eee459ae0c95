// Scene time and nodes of the host SDK stand-in.
#include "max_internal.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<int> g_ticksPerFrame{160};

std::mutex& sceneLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}
Interval g_animRange(0, 100 * 160);

struct NodeSlot {
    ULONG handle;
    INode* node;
};
maxstub::Vec<NodeSlot>& nodes() {
    static auto* table = new (std::malloc(sizeof(maxstub::Vec<NodeSlot>))) maxstub::Vec<NodeSlot>;
    return *table;
}
ULONG g_nextHandle = 1;

}  // namespace

int GetTicksPerFrame() { return g_ticksPerFrame.load(); }

void SetTicksPerFrame(int ticks) {
    if (ticks >= 1) g_ticksPerFrame.store(ticks);
}

Interval GetAnimRange() {
    std::lock_guard<std::mutex> lock(sceneLock());
    return g_animRange;
}

void SetAnimRange(const Interval& range) {
    std::lock_guard<std::mutex> lock(sceneLock());
    g_animRange = range;
}

INode::INode(const WCHAR* name) : name_(nullptr), handle_(0) {
    size_t n = 0;
    while (name && name[n]) ++n;
    name_ = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    if (name_) {
        if (n) std::memcpy(name_, name, n * sizeof(WCHAR));
        name_[n] = 0;
    }
    std::lock_guard<std::mutex> lock(sceneLock());
    handle_ = g_nextHandle++;
    try {
        nodes().push_back(NodeSlot{handle_, this});
    } catch (const std::bad_alloc&) {
        // not found by handle
    }
}

INode::~INode() {
    {
        std::lock_guard<std::mutex> lock(sceneLock());
        auto& table = nodes();
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].node == this) {
                table.erase(table.begin() + long(i));
                break;
            }
    }
    std::free(name_);
}

const WCHAR* INode::GetName() const { return name_ ? name_ : u""; }

INode* GetINodeByHandle(ULONG handle) {
    std::lock_guard<std::mutex> lock(sceneLock());
    for (const NodeSlot& slot : nodes())
        if (slot.handle == handle) return slot.node;
    return nullptr;
}

ReferenceMaker::~ReferenceMaker() {}
int ReferenceMaker::NumParamBlocks() { return 0; }
IParamBlock2* ReferenceMaker::GetParamBlock(int) { return nullptr; }
SClass_ID ReferenceMaker::SuperClassID() { return 0; }
