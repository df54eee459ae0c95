// Processor information, NUMA nodes and groups, affinities and the optional
// kernel32 entries.
#include "platform/win/win32.h"
#include "platform/win/win32_testing.h"
#include "platform/win/win32_threads_testing.h"
#include "thread_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sched.h>
#include <vector>

namespace {

// Checks what the processor calls report for the real machine and for invented topologies, and how
// they refuse bad input. A test sets up state through winstub, makes the Win32 calls and compares
// their answers with that state. Records of varying size are fetched by query, which asks for the
// length first, and split by records, whose pointers lead into the fetched buffer. The affinity
// test holds a live thread and reads its record back.
typedef SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Record;

struct TopologyTest : testing::Test {
    // Runs even when an ASSERT has left the test early, so an invented topology or a hidden entry
    // does not reach the next test.
    void TearDown() override {
        winstub::resetTopology();
        winstub::resetKernel32Entries();
    }
};

// The records of a relation, through the size query the callers make first.
std::vector<unsigned char> query(LOGICAL_PROCESSOR_RELATIONSHIP relation) {
    // With no buffer and a length of 0 the call must fail, yet write the length it needs.
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformationEx(relation, nullptr, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<unsigned char> buffer(length);
    // A copy, so that the comparison below notices if the call reports another length than it
    // asked for.
    DWORD given = length;
    EXPECT_TRUE(GetLogicalProcessorInformationEx(relation, reinterpret_cast<Record*>(buffer.data()), &given));
    EXPECT_EQ(given, length);
    return buffer;
}

// Walks the records by their Size fields.
std::vector<const Record*> records(const std::vector<unsigned char>& buffer) {
    // The pointers lead into the caller's buffer, which therefore has to be a named variable that
    // outlives them, not a temporary.
    std::vector<const Record*> out;
    for (size_t at = 0; at < buffer.size();) {
        const Record* r = reinterpret_cast<const Record*>(&buffer[at]);
        EXPECT_GE(r->Size, 8u);
        // Relationship and Size alone take 8 bytes. The check above does not stop the walk, and a
        // size of 0 would keep it at the same place for ever.
        if (r->Size < 8) break;
        out.push_back(r);
        at += r->Size;
    }
    return out;
}

template <class F>
F* entry(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    FARPROC proc = kernel32 ? GetProcAddress(kernel32, name) : nullptr;
    // The step through a plain void function pointer avoids the compiler's warning about casting
    // between unlike function types.
    return reinterpret_cast<F*>(reinterpret_cast<void (*)()>(proc));
}

TEST_F(TopologyTest, DefaultIsTheMachineAsOneNodeAndGroup) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Counts the processors this process may use, not those installed, and stops at the 64 bits of
    // a group's mask: 96 would be expected as 64.
    DWORD processors = DWORD(std::min(CPU_COUNT(&set), 64));

    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, processors);
    EXPECT_GT(info.dwPageSize, 0u);

    auto buffer = query(RelationNumaNode);
    auto nodes = records(buffer);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->Relationship, RelationNumaNode);
    EXPECT_EQ(nodes[0]->NumaNode.NodeNumber, 0u);
    EXPECT_EQ(nodes[0]->NumaNode.GroupMask.Group, 0);
    EXPECT_EQ(DWORD(__builtin_popcountll(nodes[0]->NumaNode.GroupMask.Mask)), processors);

    // Starts at a wrong value, so the 0 below must have been written by the call.
    ULONG highest = 99;
    EXPECT_TRUE(GetNumaHighestNodeNumber(&highest));
    EXPECT_EQ(highest, 0u);
    DWORD_PTR process = 0, system = 0;
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(process, nodes[0]->NumaNode.GroupMask.Mask);
    EXPECT_EQ(system, process);
}

TEST_F(TopologyTest, NodesOfSeveralGroupsWithRecordsOfDifferentSizes) {
    winstub::FakeTopology topology;
    // Node number, group, processor mask and extra bytes after the record. Node 3 has no
    // processors but must still be listed.
    topology.nodes = {{0, 0, 0x0F, 0}, {1, 0, 0xF0, 24}, {2, 1, 0x03, 5}, {3, 1, 0, 0}};
    // Bits 2 to 5, which take in two processors from each node of group 0.
    topology.processAffinity = 0x3C;
    winstub::setTopology(topology);

    auto buffer = query(RelationNumaNode);
    auto nodes = records(buffer);
    ASSERT_EQ(nodes.size(), 4u);
    const DWORD expectedGroups[] = {0, 0, 1, 1};
    const KAFFINITY expectedMasks[] = {0x0F, 0xF0, 0x03, 0};
    for (size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i]->Relationship, RelationNumaNode);
        EXPECT_EQ(nodes[i]->NumaNode.NodeNumber, DWORD(i));
        EXPECT_EQ(nodes[i]->NumaNode.GroupCount, 1);
        EXPECT_EQ(nodes[i]->NumaNode.GroupMask.Group, expectedGroups[i]);
        EXPECT_EQ(nodes[i]->NumaNode.GroupMask.Mask, expectedMasks[i]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(nodes[i]) % 8, 0u) << "records stay aligned";
    }
    // Padding is rounded to 8 bytes; a walk by a fixed size goes wrong.
    EXPECT_EQ(nodes[1]->Size, nodes[0]->Size + 24);
    // The 5 extra bytes asked for become 8.
    EXPECT_EQ(nodes[2]->Size, nodes[0]->Size + 8);
    DWORD relationBySizeof;
    // Node 1 is 24 bytes longer than node 0, so twice the first size still lies inside node 1, and
    // node 2 starts 24 bytes further on. Copied out because no record begins there.
    std::memcpy(&relationBySizeof, buffer.data() + 2 * nodes[0]->Size, sizeof relationBySizeof);
    EXPECT_NE(relationBySizeof, DWORD(RelationNumaNode));

    // One byte short: refused with the size still needed.
    DWORD length = DWORD(buffer.size() - 1);
    EXPECT_FALSE(GetLogicalProcessorInformationEx(RelationNumaNode, reinterpret_cast<Record*>(buffer.data()),
                                                  &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, DWORD(buffer.size()));

    auto groupBuffer = query(RelationGroup);
    auto groups = records(groupBuffer);
    // Groups share a single record with an array inside, unlike nodes, which have a record each.
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0]->Group.ActiveGroupCount, 2);
    const PROCESSOR_GROUP_INFO* info = groups[0]->Group.GroupInfo;
    // The masks of a group's nodes are joined: 0x0F and 0xF0 give 0xFF with 8 processors, while
    // 0x03 and the empty mask give 0x03.
    EXPECT_EQ(info[0].ActiveProcessorMask, 0xFFu);
    EXPECT_EQ(info[0].ActiveProcessorCount, 8);
    EXPECT_EQ(info[1].ActiveProcessorMask, 0x03u);

    auto allBuffer = query(RelationAll);
    // Four node records and one group record.
    EXPECT_EQ(records(allBuffer).size(), 5u);

    ULONG highest = 0;
    EXPECT_TRUE(GetNumaHighestNodeNumber(&highest));
    // Node 3 counts as the highest although it has no processors.
    EXPECT_EQ(highest, 3u);
    ULONGLONG mask = 0;
    EXPECT_TRUE(GetNumaNodeProcessorMask(1, &mask));
    EXPECT_EQ(mask, 0xF0u);
    EXPECT_FALSE(GetNumaNodeProcessorMask(9, &mask));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    EXPECT_EQ(system.dwNumberOfProcessors, 8u) << "the processors of group 0";
    DWORD_PTR process = 0, all = 0;
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &all));
    EXPECT_EQ(process, 0x3Cu);
    // The system mask covers group 0 alone; the process mask is the part of it set above.
    EXPECT_EQ(all, 0xFFu);
}

TEST_F(TopologyTest, UnsupportedRelationsAndBadArguments) {
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformationEx(RelationCache, nullptr, &length));
    // A relation that is not offered has an error of its own, so a caller cannot take it for a
    // size query.
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(GetLogicalProcessorInformationEx(RelationNumaNode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetNumaHighestNodeNumber(nullptr));
    EXPECT_FALSE(GetNumaNodeProcessorMask(0, nullptr));
    DWORD_PTR mask = 0;
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), &mask, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A thread handle where a process is expected is refused as a handle, not as a parameter.
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentThread(), &mask, &mask));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    GetSystemInfo(nullptr);
}

TEST_F(TopologyTest, Kernel32EntriesCanBeHidden) {
    const char* names[] = {"GetNumaHighestNodeNumber", "GetNumaNodeProcessorMask",
                           "GetLogicalProcessorInformationEx", "SetThreadGroupAffinity"};
    // A full path in capitals must lead to the same module as the bare name in small letters.
    HMODULE loaded = LoadLibraryW(u"C:\\Windows\\System32\\KERNEL32.DLL");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded, GetModuleHandleW(u"kernel32.dll"));
    for (const char* name : names) EXPECT_NE(GetProcAddress(loaded, name), nullptr) << name;
    EXPECT_EQ(GetProcAddress(loaded, "CreateToolhelp32Snapshot"), nullptr);

    auto* highest = entry<BOOL(PULONG)>("GetNumaHighestNodeNumber");
    ASSERT_NE(highest, nullptr);
    winstub::FakeTopology topology;
    // Numbers with a gap: the highest must be 4, not the 1 that counting the nodes would give.
    topology.nodes = {{0, 0, 1, 0}, {4, 0, 2, 0}};
    winstub::setTopology(topology);
    ULONG node = 0;
    EXPECT_TRUE(highest(&node)) << "callable through the looked-up address";
    EXPECT_EQ(node, 4u);

    for (const char* hidden : names) {
        SCOPED_TRACE(hidden);
        ASSERT_TRUE(winstub::setKernel32EntryHidden(hidden, true));
        for (const char* name : names) {
            SetLastError(0);
            FARPROC proc = GetProcAddress(loaded, name);
            // Comparing pointers is enough, since both names come from the same array.
            if (name == hidden) {
                EXPECT_EQ(proc, nullptr);
                EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
            } else {
                EXPECT_NE(proc, nullptr) << name;
            }
        }
        // Shown again before the next round, so that a single entry is hidden at a time.
        winstub::setKernel32EntryHidden(hidden, false);
    }
    EXPECT_FALSE(winstub::setKernel32EntryHidden("GetProcessAffinityMask", true)) << "never looked up";
    EXPECT_FALSE(winstub::setKernel32EntryHidden("NoSuchEntry", true));
    FreeLibrary(loaded);
}

TEST_F(TopologyTest, ProcessorCallsCanBeMadeToFail) {
    HANDLE self = GetCurrentThread();
    GROUP_AFFINITY affinity{};
    affinity.Mask = 1;
    struct Case {
        const char* name;
        // Lets calls with different arguments and captures sit in one table.
        std::function<BOOL()> call;
    };
    ULONG node;
    ULONGLONG mask;
    DWORD length = 0;
    DWORD_PTR process, system;
    const Case cases[] = {
        {"GetNumaHighestNodeNumber", [&] { return GetNumaHighestNodeNumber(&node); }},
        {"GetNumaNodeProcessorMask", [&] { return GetNumaNodeProcessorMask(0, &mask); }},
        {"GetLogicalProcessorInformationEx",
         [&] { return GetLogicalProcessorInformationEx(RelationNumaNode, nullptr, &length); }},
        {"SetThreadGroupAffinity", [&] { return SetThreadGroupAffinity(self, &affinity, nullptr); }},
        {"GetProcessAffinityMask", [&] { return GetProcessAffinityMask(GetCurrentProcess(), &process, &system); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(winstub::setTopologyCallFails(c.name, true)) << c.name;
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.name;
        // The error code matters most for GetLogicalProcessorInformationEx: without a buffer it
        // fails anyway, but then with ERROR_INSUFFICIENT_BUFFER.
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << c.name;
        winstub::setTopologyCallFails(c.name, false);
    }
    EXPECT_TRUE(GetNumaHighestNodeNumber(&node));
    EXPECT_FALSE(winstub::setTopologyCallFails("Sleep", true));
}

TEST_F(TopologyTest, ThreadAffinitiesAreCheckedAndRecorded) {
    winstub::FakeTopology topology;
    // Group 0 has processors 0 to 3, group 1 has 0, 1, 4 and 5.
    topology.nodes = {{0, 0, 0x0F, 0}, {1, 1, 0x33, 0}};
    winstub::setTopology(topology);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = win_test::startThread([&] { WaitForSingleObject(go, INFINITE); });
    ASSERT_NE(thread, nullptr);

    winstub::ThreadInfo info;
    ASSERT_TRUE(winstub::threadInfo(thread, &info));
    EXPECT_EQ(info.affinity.Mask, 0x0Fu) << "the process default";
    EXPECT_EQ(info.affinityChanges, 0);

    GROUP_AFFINITY wanted{}, previous{};
    // Processors 4 and 5 exist in group 1 but not in group 0, so the mask is valid only together
    // with the group.
    wanted.Mask = 0x30;
    wanted.Group = 1;
    EXPECT_TRUE(SetThreadGroupAffinity(thread, &wanted, &previous));
    EXPECT_EQ(previous.Mask, 0x0Fu);
    EXPECT_EQ(previous.Group, 0);
    ASSERT_TRUE(winstub::threadInfo(thread, &info));
    EXPECT_EQ(info.affinity.Mask, 0x30u);
    EXPECT_EQ(info.affinity.Group, 1);

    struct Bad {
        KAFFINITY mask;
        WORD group;
        WORD reserved;
    };
    // In turn: an empty mask, processor 4 missing from group 0, processor 2 missing from group 1,
    // a group that does not exist, and a reserved field that is not zero.
    const Bad bad[] = {{0, 0, 0}, {0x10, 0, 0}, {0x04, 1, 0}, {0x01, 2, 0}, {0x01, 0, 1}};
    for (const Bad& b : bad) {
        GROUP_AFFINITY a{};
        a.Mask = b.mask;
        a.Group = b.group;
        a.Reserved[1] = b.reserved;
        SetLastError(0);
        EXPECT_FALSE(SetThreadGroupAffinity(thread, &a, nullptr)) << b.mask << " in " << b.group;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(SetThreadGroupAffinity(thread, nullptr, nullptr));

    // The mask form works within the thread's group.
    EXPECT_EQ(SetThreadAffinityMask(thread, 0x03), 0x30u);
    // The call answers the previous mask, or 0 when it refuses. Group 1 lacks processor 2, so the
    // mask stays 0x03.
    EXPECT_EQ(SetThreadAffinityMask(thread, 0x04), 0u) << "not in group 1";
    wanted.Mask = 0x01;
    wanted.Group = 0;
    EXPECT_TRUE(SetThreadGroupAffinity(thread, &wanted, nullptr));
    EXPECT_EQ(SetThreadAffinityMask(thread, 0x0C), 0x01u);
    EXPECT_EQ(SetThreadAffinityMask(thread, 0x10), 0u) << "outside the process mask";
    EXPECT_EQ(SetThreadAffinityMask(thread, 0), 0u);
    ASSERT_TRUE(winstub::threadInfo(thread, &info));
    EXPECT_EQ(info.affinity.Mask, 0x0Cu);
    EXPECT_EQ(info.affinity.Group, 0);
    // Two group calls and two mask calls succeeded; the refused ones are not counted.
    EXPECT_EQ(info.affinityChanges, 4);

    SetEvent(go);
    // The thread uses go by reference, so it must have ended before the event is closed and the
    // test returns.
    EXPECT_EQ(WaitForSingleObject(thread, win_test::kLongWait), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(go);
}

}  // namespace
