// Processors: system information, process and thread affinity, NUMA nodes and
// processor groups, and the optional entries of the builtin "kernel32.dll".
// Affinities are recorded per thread, never applied to the system threads.
#include "win_internal.h"
#include "win32_testing.h"
#include "win32_threads_testing.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace winstub {
namespace {

// Holds a processor layout and answers the affinity, NUMA and processor information calls from it.
// Group count and group masks are worked out from the node list on each call, under the topology
// lock. setTopology replaces the layout, and resetTopology returns to a single node sized from the
// host. Thread affinities live in the thread records under the dispatch lock; where both locks are
// held, the dispatch lock is taken first. Two flag arrays, indexed by entry, hide an entry from
// the look-up by name or make its call fail.
struct Node {
    DWORD number;
    WORD group;
    KAFFINITY mask;
    DWORD padding;
};

struct Topology {
    std::mutex m;
    std::vector<Node, SysAllocator<Node>> nodes;
    KAFFINITY processMask = 0;  // 0: all of group 0
};

// A count of 4 gives 0xF. From 64 on the full mask is returned directly, because shifting a 64-bit
// value by 64 is undefined.
KAFFINITY lowBits(int count) { return count >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << count) - 1; }

void setDefault(Topology& t) {
    cpu_set_t set;
    // Counts the processors this thread may run on, or those online if that query fails. The
    // result is held between 1 and 64, the width of one mask, so 96 processors count as 64 and an
    // error value of -1 becomes 1.
    int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
    count = std::max(1, std::min(count, 64));
    // Only the number of processors matters, not which ones: a host set of processors 2 and 3
    // becomes the mask 0x3.
    t.nodes.assign(1, Node{0, 0, lowBits(count), 0});
    t.processMask = 0;
}

// The default layout is filled in before the pointer is published, so no caller sees an empty one.
// The object is never destroyed.
Topology& topology() {
    static Topology* t = [] {
        auto* made = new (std::malloc(sizeof(Topology))) Topology;
        setDefault(*made);
        return made;
    }();
    return *t;
}

// Under the topology lock.
WORD groupCount(const Topology& t) {
    // This is the highest group number plus one, and at least 1 even without nodes. Nodes in
    // groups 0 and 2 give 3, with group 1 present but empty.
    WORD count = 1;
    for (const Node& n : t.nodes) count = std::max<WORD>(count, WORD(n.group + 1));
    return count;
}
// Joins the masks of all nodes in the group; a group without nodes gives 0.
KAFFINITY groupMask(const Topology& t, WORD group) {
    KAFFINITY mask = 0;
    for (const Node& n : t.nodes)
        if (n.group == group) mask |= n.mask;
    return mask;
}
KAFFINITY processMask(const Topology& t) { return t.processMask ? t.processMask : groupMask(t, 0); }

// --- entries ---------------------------------------------------------------------------
enum EntryIndex { kHighestNode, kNodeMask, kProcessorInfo, kGroupAffinity, kProcessAffinity, kEntries };
// The order must match EntryIndex, since one index selects the name and the flags in both arrays
// below.
const char* const kEntryNames[kEntries] = {"GetNumaHighestNodeNumber", "GetNumaNodeProcessorMask",
                                           "GetLogicalProcessorInformationEx", "SetThreadGroupAffinity",
                                           "GetProcessAffinityMask"};
const int kLookupEntries = kProcessAffinity;  // the first four are looked up by name
std::atomic<bool> g_hidden[kEntries];
std::atomic<bool> g_fails[kEntries];

// The limit decides which entries can be named at all. A null name matches nothing and gives -1.
int entryIndex(const char* name, int limit) {
    for (int i = 0; name && i < limit; ++i)
        if (std::strcmp(name, kEntryNames[i]) == 0) return i;
    return -1;
}

// The entries call this before they check their arguments, so a forced failure wins over a bad
// parameter.
bool failing(EntryIndex entry) {
    if (!g_fails[entry]) return false;
    SetLastError(ERROR_GEN_FAILURE);
    return true;
}

// The casts change only the pointer's type. Whoever calls the result must first cast it back to
// the function's real signature.
template <class F>
FARPROC asProc(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

FARPROC lookupKernel32(const char* name) {
    int index = entryIndex(name, kLookupEntries);
    // The index has to be tested first, as -1 must not reach the array.
    if (index < 0 || g_hidden[index]) return nullptr;
    switch (index) {
    case kHighestNode:
        return asProc(&GetNumaHighestNodeNumber);
    case kNodeMask:
        return asProc(&GetNumaNodeProcessorMask);
    case kProcessorInfo:
        return asProc(&GetLogicalProcessorInformationEx);
    // Only the group affinity entry can arrive here, because the look-up stops before
    // kProcessAffinity.
    default:
        return asProc(&SetThreadGroupAffinity);
    }
}

// The global object's constructor adds the look-up during static initialisation.
struct Kernel32Registration {
    Kernel32Registration() { registerBuiltinModule("kernel32.dll", lookupKernel32); }
} g_kernel32;

// --- processor information records --------------------------------------------------
typedef SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Record;
// Sizes are built from field offsets, not from the size of the whole record, whose union is as
// large as its biggest member. The group base ends where the first per-group entry begins.
const size_t kNodeRecord = offsetof(Record, NumaNode) + sizeof(NUMA_NODE_RELATIONSHIP);
const size_t kGroupRecordBase = offsetof(Record, Group) + offsetof(GROUP_RELATIONSHIP, GroupInfo);

typedef std::vector<unsigned char, SysAllocator<unsigned char>> Bytes;

void appendNodes(const Topology& t, Bytes& out) {
    for (const Node& n : t.nodes) {
        size_t size = kNodeRecord + n.padding;
        size_t at = out.size();
        // The padding after the fixed part keeps this 0xFF fill. A reader therefore has to step by
        // the record's Size field to find the next record.
        out.resize(at + size, 0xFF);
        Record record;
        std::memset(&record, 0, sizeof record);
        record.Relationship = RelationNumaNode;
        record.Size = DWORD(size);
        record.NumaNode.NodeNumber = n.number;
        record.NumaNode.GroupCount = 1;
        record.NumaNode.GroupMask.Mask = n.mask;
        record.NumaNode.GroupMask.Group = n.group;
        std::memcpy(&out[at], &record, kNodeRecord);
    }
}

void appendGroups(const Topology& t, Bytes& out) {
    WORD groups = groupCount(t);
    // One head is followed by one entry for each group, including groups that have no nodes.
    size_t size = kGroupRecordBase + groups * sizeof(PROCESSOR_GROUP_INFO);
    size_t at = out.size();
    out.resize(at + size, 0);
    Record record;
    std::memset(&record, 0, sizeof record);
    record.Relationship = RelationGroup;
    record.Size = DWORD(size);
    record.Group.MaximumGroupCount = groups;
    record.Group.ActiveGroupCount = groups;
    std::memcpy(&out[at], &record, kGroupRecordBase);
    for (WORD g = 0; g < groups; ++g) {
        PROCESSOR_GROUP_INFO info;
        std::memset(&info, 0, sizeof info);
        info.ActiveProcessorMask = groupMask(t, g);
        // The count comes from the mask, so 0xF0 gives 4, and it is at most 64, which fits a byte.
        info.ActiveProcessorCount = BYTE(__builtin_popcountll(info.ActiveProcessorMask));
        info.MaximumProcessorCount = info.ActiveProcessorCount;
        std::memcpy(&out[at + kGroupRecordBase + g * sizeof info], &info, sizeof info);
    }
}

}  // namespace

// The group stays 0, since the process mask always describes group 0.
GROUP_AFFINITY defaultThreadAffinity() {
    Topology& t = topology();
    std::lock_guard<std::mutex> lock(t.m);
    GROUP_AFFINITY affinity{};
    affinity.Mask = processMask(t);
    return affinity;
}

// Replaces the whole layout. Record padding is rounded up to a multiple of 8, so 5 becomes 8 and 9
// becomes 16, while 0 stays 0. Affinities already recorded for threads are left as they are.
void setTopology(const FakeTopology& fake) {
    Topology& t = topology();
    std::lock_guard<std::mutex> lock(t.m);
    t.nodes.clear();
    for (const FakeNumaNode& n : fake.nodes)
        t.nodes.push_back(Node{n.nodeNumber, n.group, n.mask, (n.recordPadding + 7u) & ~7u});
    t.processMask = fake.processAffinity;
}

void resetTopology() {
    Topology& t = topology();
    std::lock_guard<std::mutex> lock(t.m);
    setDefault(t);
}

// Accepts only the entries that are looked up by name, so GetProcessAffinityMask can be made to
// fail but not hidden. Hiding affects later look-ups; a pointer already obtained still works.
bool setKernel32EntryHidden(const char* entryName, bool hidden) {
    int index = entryIndex(entryName, kLookupEntries);
    if (index < 0) return false;
    g_hidden[index] = hidden;
    return true;
}

bool setTopologyCallFails(const char* entryName, bool fails) {
    int index = entryIndex(entryName, kEntries);
    if (index < 0) return false;
    g_fails[index] = fails;
    return true;
}

void resetKernel32Entries() {
    for (int i = 0; i < kEntries; ++i) {
        g_hidden[i] = false;
        g_fails[i] = false;
    }
}

}  // namespace winstub

using namespace winstub;

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    Topology& t = topology();
    std::lock_guard<std::mutex> lock(t.m);
    // Only group 0 is described here, so processors in other groups are missing from both the mask
    // and the count.
    KAFFINITY active = groupMask(t, 0);
    info->wProcessorArchitecture = 9;  // x64
    info->dwPageSize = DWORD(sysconf(_SC_PAGESIZE));
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x10000));
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x7FFFFFFEFFFF));
    info->dwActiveProcessorMask = active;
    info->dwNumberOfProcessors = DWORD(__builtin_popcountll(active));
    info->dwProcessorType = 8664;
    info->dwAllocationGranularity = 65536;
}

BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processAffinity, PDWORD_PTR systemAffinity) {
    if (failing(kProcessAffinity)) return FALSE;
    // Only the pseudo handle of the current process is accepted.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!processAffinity || !systemAffinity) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Topology& t = topology();
    std::lock_guard<std::mutex> lock(t.m);
    *processAffinity = processMask(t);
    *systemAffinity = groupMask(t, 0);
    return TRUE;
}

BOOL GetNumaHighestNodeNumber(PULONG highestNode) {
    if (failing(kHighestNode)) return FALSE;
    if (!highestNode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Topology& t = topology();
    std::lock_guard<std::mutex> lock(t.m);
    // With no nodes the answer is 0, the same as for a single node numbered 0.
    ULONG highest = 0;
    for (const Node& n : t.nodes) highest = std::max<ULONG>(highest, n.number);
    *highestNode = highest;
    return TRUE;
}

BOOL GetNumaNodeProcessorMask(UCHAR node, PULONGLONG mask) {
    if (failing(kNodeMask)) return FALSE;
    if (!mask) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Topology& t = topology();
    std::lock_guard<std::mutex> lock(t.m);
    // If two nodes share a number, the first one in the list answers.
    for (const Node& n : t.nodes) {
        if (n.number == node) {
            *mask = n.mask;
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Meant to be called twice: first to learn the length, then with a buffer of that size. A null or
// short buffer receives no partial data, only the needed length and ERROR_INSUFFICIENT_BUFFER. The
// layout may change between the calls, so the second can ask for more again.
BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relation,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD length) {
    if (failing(kProcessorInfo)) return FALSE;
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (relation != RelationNumaNode && relation != RelationNumaNodeEx && relation != RelationGroup &&
        relation != RelationAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Bytes records;
    try {
        Topology& t = topology();
        std::lock_guard<std::mutex> lock(t.m);
        // RelationNumaNodeEx gets the same records as RelationNumaNode, also marked
        // RelationNumaNode. For RelationAll the node records come before the group record.
        if (relation != RelationGroup) appendNodes(t, records);
        if (relation == RelationGroup || relation == RelationAll) appendGroups(t, records);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    DWORD needed = DWORD(records.size());
    if (!buffer || *length < needed) {
        *length = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, records.data(), needed);
    *length = needed;
    return TRUE;
}

BOOL SetThreadGroupAffinity(HANDLE thread, const GROUP_AFFINITY* affinity, PGROUP_AFFINITY previous) {
    if (failing(kGroupAffinity)) return FALSE;
    if (!affinity) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<ThreadState> state = resolveThread(thread);
    if (!state) return FALSE;
    bool valid = affinity->Mask != 0 && affinity->Reserved[0] == 0 && affinity->Reserved[1] == 0 &&
                 affinity->Reserved[2] == 0;
    GROUP_AFFINITY fallback{};
    {
        Topology& t = topology();
        std::lock_guard<std::mutex> lock(t.m);
        // The mask must lie inside its group: with a group mask of 0xF, 0x11 is refused because of
        // bit 4. The narrower process mask is not considered here, unlike in
        // SetThreadAffinityMask.
        valid = valid && affinity->Group < groupCount(t) && (affinity->Mask & ~groupMask(t, affinity->Group)) == 0;
        fallback.Mask = processMask(t);
    }
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The topology lock has been released by now, so the mask is judged against the layout as it
    // was at the check.
    std::lock_guard<std::mutex> lock(dispatchLock());
    // A thread that never had an affinity set reports the process mask in group 0.
    if (previous) *previous = state->affinitySet ? state->affinity : fallback;
    state->affinity = GROUP_AFFINITY{};
    state->affinity.Mask = affinity->Mask;
    state->affinity.Group = affinity->Group;
    state->affinitySet = true;
    ++state->affinityChanges;
    return TRUE;
}

// Returns the previous mask, with 0 meaning failure. The thread stays in its group; only the mask
// within it changes.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    std::shared_ptr<ThreadState> state = resolveThread(thread);
    if (!state) return 0;
    std::lock_guard<std::mutex> lock(dispatchLock());  // the topology lock nests inside
    WORD group = state->affinitySet ? state->affinity.Group : 0;
    KAFFINITY allowed;
    KAFFINITY fallback;
    {
        Topology& t = topology();
        std::lock_guard<std::mutex> topologyLock(t.m);
        // In group 0 the process mask is the limit, in other groups the whole group. With a
        // process mask of 0x3 in a group of 0xF, the mask 0x4 is refused here although
        // SetThreadGroupAffinity would take it.
        allowed = group == 0 ? processMask(t) : groupMask(t, group);
        fallback = processMask(t);
    }
    if (mask == 0 || (mask & ~allowed) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD_PTR old = state->affinitySet ? state->affinity.Mask : fallback;
    state->affinity.Mask = mask;
    state->affinity.Group = group;
    state->affinitySet = true;
    ++state->affinityChanges;
    return old;
}
