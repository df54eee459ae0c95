// Processor topology of the pool: the environment switches, the optional
// kernel32 entry points, the NUMA node table, the dealing of threads to nodes
// and the default worker count.
#include <climits>
#include <cstddef>
#include <cstdlib>

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/kelto/kelto_alloc.h"

namespace KUtils {

namespace {

// True when KELTO_USE_THREAD_AFFINITY is set and reads as the number 0 (any
// text that does not begin with a number reads as 0).
bool affinityTurnedOff() {
    // The value is read afresh on each call and the pool size and the topology both ask here, so
    // changing the variable between the two would let them disagree.
    const char* value = std::getenv("KELTO_USE_THREAD_AFFINITY");
    return value && std::strtol(value, nullptr, 10) == 0;
}

// True when KELTO_USE_CPU_GROUPS is set and parses as 0 in decimal, octal or
// hexadecimal; a text that does not parse leaves groups on.
bool cpuGroupsTurnedOff() {
    const char* value = std::getenv("KELTO_USE_CPU_GROUPS");
    if (!value) return false;
    char* end = nullptr;
    long parsed = std::strtol(value, &end, 0);
    return end != value && parsed == 0;
}

// Returns null when the module or the export is not found, so callers test the pointer before use.
// Fn must match the signature and calling convention of the named export, because the cast cannot
// check it.
template<class Fn>
Fn resolveKernel32(const char* name) {
    // GetModuleHandleW takes no reference on the module, so there is nothing to release
    // afterwards.
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    if (!kernel32) return nullptr;
    FARPROC entry = GetProcAddress(kernel32, name);
    // The step through a plain void function pointer keeps compilers from warning about a cast
    // between unrelated function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(entry));
}

// Bytes a record needs before its GroupMask can be read whole. On 64-bit Windows that is 8 + 24 +
// 16 = 48.
const size_t kNumaRecordMinimum = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, NumaNode) +
                                  offsetof(NUMA_NODE_RELATIONSHIP, GroupMask) + sizeof(GROUP_AFFINITY);

// The RelationNumaNode records in a vmalloc block (free with vfree), or
// null; length is their total size.
SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* queryNumaRecords(
    ProcessorTopology::GetLogicalProcessorInformationExFn query, DWORD& length) {
    length = 0;
    if (!query) return nullptr;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // leaving the needed size in length. Any other outcome gives no usable size.
    if (query(RelationNumaNode, nullptr, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0)
        return nullptr;
    DWORD size = length;
    void* buffer = vmalloc(size);
    if (!buffer) return nullptr;
    // The second call gets its own size variable, so the allocated length stays known and a larger
    // reported size can be rejected before anyone walks past the block.
    if (!query(RelationNumaNode, static_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer), &size) ||
        size > length) {
        vfree(buffer);
        return nullptr;
    }
    // The walk must stop at the bytes really written, which may be fewer than were allocated.
    length = size;
    return static_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer);
}

// Calls f(group, mask) for every NUMA record, walking the records by their
// own Size fields; a record too small or running past the end stops the walk.
template<class F>
void forEachNumaRecord(const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* records, DWORD length, F f) {
    const char* base = reinterpret_cast<const char*>(records);
    size_t offset = 0;
    while (offset + kNumaRecordMinimum <= length) {
        const auto* record = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(base + offset);
        const size_t size = record->Size;
        // The loop condition keeps offset below length, so the subtraction cannot wrap. The
        // minimum size also guarantees that offset grows, so a Size of 0 cannot loop forever.
        if (size < kNumaRecordMinimum || size > length - offset) break;
        if (record->Relationship == RelationNumaNode)
            f(record->NumaNode.GroupMask.Group, uint64_t(record->NumaNode.GroupMask.Mask));
        offset += size;
    }
}

// Tries three sources in turn: KELTO_NUM_THREADS, the processors in the NUMA records, then
// GetSystemInfo. Each result is held between 1 and kMaxPoolThreads.
int computeDefaultThreadCount() {
    if (const char* value = std::getenv("KELTO_NUM_THREADS")) {
        long long n = std::strtoll(value, nullptr, 10);
        // Zero, negative numbers and text without a leading number fall through to detection. The
        // clamp is done in long long, before narrowing, so a huge value becomes kMaxPoolThreads
        // and not a wrapped int.
        if (n > 0) return n > kMaxPoolThreads ? kMaxPoolThreads : int(n);
    }
    if (!affinityTurnedOff()) {
        auto query = resolveKernel32<ProcessorTopology::GetLogicalProcessorInformationExFn>(
            "GetLogicalProcessorInformationEx");
        DWORD length = 0;
        if (SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* records = queryNumaRecords(query, length)) {
            long long sum = 0;
            // Adding up the mask bits counts processors across processor groups, while
            // GetSystemInfo below reports only the current group.
            forEachNumaRecord(records, length, [&sum](WORD, uint64_t mask) { sum += __builtin_popcountll(mask); });
            vfree(records);
            if (sum > 0) return sum > kMaxPoolThreads ? kMaxPoolThreads : int(sum);
        }
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const DWORD n = info.dwNumberOfProcessors;
    if (n < 1) return 1;
    return n > DWORD(kMaxPoolThreads) ? kMaxPoolThreads : int(n);
}

}  // namespace

int getDefaultThreadCount() {
    // The static is initialised once, on the first call, so later changes to the environment have
    // no effect on the count.
    static const int count = computeDefaultThreadCount();
    return count;
}

// A nodeCount of -1 means that detection has not run; detect() replaces it with 0 or the number of
// table entries.
ProcessorTopology::ProcessorTopology()
    : getNumaHighestNodeNumber(nullptr), getNumaNodeProcessorMask(nullptr),
      getLogicalProcessorInformationEx(nullptr), setThreadGroupAffinity(nullptr), nodes(100),
      affinityEnabled(false), nonEmptyNodes(0), totalProcessors(0), nodeCount(-1) {}

// Must run before detect(), which picks its method from the pointers that are set here and does
// its work only once. With affinity turned off they keep their null values, detect() finds no
// nodes and dealNode() leaves threads alone.
void ProcessorTopology::resolveEntryPoints() {
    affinityEnabled = !affinityTurnedOff();
    if (!affinityEnabled) return;
    getNumaHighestNodeNumber = resolveKernel32<GetNumaHighestNodeNumberFn>("GetNumaHighestNodeNumber");
    getNumaNodeProcessorMask = resolveKernel32<GetNumaNodeProcessorMaskFn>("GetNumaNodeProcessorMask");
    // Stopping here leaves both group functions null, which sends detect() to the per-node masks
    // and dealNode() to SetThreadAffinityMask.
    if (cpuGroupsTurnedOff()) return;
    getLogicalProcessorInformationEx =
        resolveKernel32<GetLogicalProcessorInformationExFn>("GetLogicalProcessorInformationEx");
    setThreadGroupAffinity = resolveKernel32<SetThreadGroupAffinityFn>("SetThreadGroupAffinity");
}

// Builds the node table once, first from the group-aware records and, if they give nothing, from
// the older per-node masks. A nodeCount of 0 afterwards means no table, and a second call returns
// at once.
void ProcessorTopology::detect() {
    if (nodeCount != -1) return;
    nodes.free();
    nonEmptyNodes = 0;
    totalProcessors = 0;
    nodeCount = 0;

    // Both functions are required, since a table naming several groups is of use only if threads
    // can be bound to a group.
    if (getLogicalProcessorInformationEx && setThreadGroupAffinity) {
        DWORD length = 0;
        if (SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* records =
                queryNumaRecords(getLogicalProcessorInformationEx, length)) {
            int entries = 0;
            // One walk counts and a second fills. Both go over the same records with the same
            // stopping rules, so i stays below entries.
            forEachNumaRecord(records, length, [&entries](WORD, uint64_t) { ++entries; });
            if (entries > 0 && nodes.setCount(entries)) {
                int i = 0;
                int sum = 0;
                int nonEmpty = 0;
                forEachNumaRecord(records, length, [&](WORD group, uint64_t mask) {
                    if (mask) {
                        ++nonEmpty;
                        sum += __builtin_popcountll(mask);
                    }
                    nodes.items[i].group = group;
                    nodes.items[i].mask = mask;
                    // The running total lets dealNode() find a node by thread number: masks of 8,
                    // 0 and 8 processors give 8, 8, 16. An empty node repeats the total before it.
                    nodes.items[i].cumulative = sum;
                    ++i;
                });
                nonEmptyNodes = nonEmpty;
                totalProcessors = sum;
                nodeCount = entries;
            } else {
                nodes.free();
            }
            vfree(records);
        }
    }

    // Also reached when the records were read but the table could not be sized. A highest node
    // number of 0 means a single node, where there is nothing to deal, so nodeCount stays 0.
    if (nodeCount == 0 && getNumaHighestNodeNumber && getNumaNodeProcessorMask) {
        ULONG highest = 0;
        DWORD_PTR processMask = 0;
        DWORD_PTR systemMask = 0;
        // Node numbers are single bytes to GetNumaNodeProcessorMask.
        if (getNumaHighestNodeNumber(&highest) && highest != 0 && highest <= 255 &&
            GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) {
            const int entries = int(highest) + 1;
            bool ok = nodes.setCount(entries);
            int sum = 0;
            int nonEmpty = 0;
            for (int i = 0; ok && i < entries; ++i) {
                ULONGLONG mask = 0;
                if (!getNumaNodeProcessorMask(UCHAR(i), &mask)) {
                    ok = false;
                    break;
                }
                // Processors the process may not use are dropped, so a node wholly outside its
                // affinity counts as empty.
                mask &= processMask;
                if (mask) {
                    ++nonEmpty;
                    sum += __builtin_popcountll(mask);
                }
                // The mask call tells no group: such entries are taken as group 0.
                nodes.items[i].group = 0;
                nodes.items[i].mask = mask;
                nodes.items[i].cumulative = sum;
            }
            if (ok) {
                nonEmptyNodes = nonEmpty;
                totalProcessors = __builtin_popcountll(processMask);
                nodeCount = entries;
            } else {
                // One failed node query discards the whole table, because a partly filled one
                // would have wrong running totals.
                nodes.free();
                nonEmptyNodes = 0;
                totalProcessors = 0;
                nodeCount = 0;
            }
        }
    }
    if (nodeCount != 0)
        CDLUtils::debugPrint("[WinThreadManager] %i NUMA node(s), %i processor(s)\n", nodeCount, totalProcessors);
}

// Binds one thread to a node and advances the caller's counters: s is the position in the current
// round, k the node it falls in. The caller must keep both between calls. With nodes of 8 and 8
// processors, s from 0 to 7 picks node 0, s from 8 to 15 picks node 1, and then both return to 0.
// With fewer than two non-empty nodes the thread is left unbound.
void ProcessorTopology::dealNode(HANDLE thread, int& s, int& k) const {
    if (nodeCount <= 0 || nonEmptyNodes < 2) return;
    // The processors the table covers; the counter wraps there, so that it
    // never walks past the last node.
    int limit = nodes.items[nodeCount - 1].cumulative;
    if (totalProcessors > 0 && totalProcessors < limit) limit = totalProcessors;
    if (limit <= 0) return;
    if (s >= limit) s = k = 0;
    while (k < nodeCount - 1 && s >= nodes.items[k].cumulative) ++k;
    // The search only moves k forward, which works because s grows within a round and both are
    // reset together. Empty nodes are stepped over, as s has already reached their repeated total.
    const NodeEntry& node = nodes.items[k];
    if (setThreadGroupAffinity) {
        GROUP_AFFINITY affinity = {};
        affinity.Mask = KAFFINITY(node.mask);
        affinity.Group = node.group;
        setThreadGroupAffinity(thread, &affinity, nullptr);
    } else {
        // This call takes a mask within the thread's current processor group and cannot name
        // another group.
        SetThreadAffinityMask(thread, DWORD_PTR(node.mask));
    }
    ++s;
    if (s >= limit) s = k = 0;
}

}  // namespace KUtils
