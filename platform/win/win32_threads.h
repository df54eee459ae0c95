// Threads, waits, events, critical sections, thread-local storage, interlocked
// operations, the tick clock, the per-thread message queue and the processor
// topology of the Windows stand-in. Part of win32.h.
#pragma once

#include "platform/win/win32_base.h"

// --- types ------------------------------------------------------------------
typedef unsigned int UINT;
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
typedef ULONG* PULONG;
typedef ULONGLONG* PULONGLONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef DWORD_PTR* PDWORD_PTR;
typedef BOOL* PBOOL;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef uintptr_t UINT_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef LONG HRESULT;
typedef ULONG_PTR KAFFINITY;
typedef struct HWND__* HWND;

// --- constants --------------------------------------------------------------
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_THREAD_ID 1444u
#define ERROR_NOT_ENOUGH_QUOTA 1816u

#define S_OK ((HRESULT)0)
#define E_HANDLE ((HRESULT)0x80070006u)
#define E_INVALIDARG ((HRESULT)0x80070057u)

#define STILL_ACTIVE 259u
#define MAXIMUM_WAIT_OBJECTS 64u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

#define DUPLICATE_CLOSE_SOURCE 0x1u
#define DUPLICATE_SAME_ACCESS 0x2u

// MsgWaitForMultipleObjectsEx flags.
#define MWMO_WAITALL 0x1u
#define MWMO_ALERTABLE 0x2u
#define MWMO_INPUTAVAILABLE 0x4u

// Queue status bits: the kinds of input a message wait wakes on.
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_TOUCH 0x0800u
#define QS_POINTER 0x1000u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_TOUCH | QS_POINTER)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

// PeekMessage options.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// --- structures ---------------------------------------------------------------
struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

struct GROUP_AFFINITY {
    KAFFINITY Mask;
    WORD Group;
    WORD Reserved[3];
};
typedef GROUP_AFFINITY* PGROUP_AFFINITY;

enum LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    RelationProcessorDie = 5,
    RelationNumaNodeEx = 6,
    RelationProcessorModule = 7,
    RelationAll = 0xffff
};

struct PROCESSOR_RELATIONSHIP {
    BYTE Flags;
    BYTE EfficiencyClass;
    BYTE Reserved[20];
    WORD GroupCount;
    GROUP_AFFINITY GroupMask[1];  // GroupCount entries
};

struct NUMA_NODE_RELATIONSHIP {
    DWORD NodeNumber;
    BYTE Reserved[18];
    WORD GroupCount;
    union {
        GROUP_AFFINITY GroupMask;
        GROUP_AFFINITY GroupMasks[1];  // GroupCount entries
    };
};

struct PROCESSOR_GROUP_INFO {
    BYTE MaximumProcessorCount;
    BYTE ActiveProcessorCount;
    BYTE Reserved[38];
    KAFFINITY ActiveProcessorMask;
};

struct GROUP_RELATIONSHIP {
    WORD MaximumGroupCount;
    WORD ActiveGroupCount;
    BYTE Reserved[20];
    PROCESSOR_GROUP_INFO GroupInfo[1];  // ActiveGroupCount entries
};

// One record of GetLogicalProcessorInformationEx. Records follow each other in
// the buffer; Size is the size of this record, which may exceed sizeof.
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    DWORD Size;
    union {
        PROCESSOR_RELATIONSHIP Processor;
        NUMA_NODE_RELATIONSHIP NumaNode;
        GROUP_RELATIONSHIP Group;
    };
};
typedef SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

// A recursive lock embedded by its users. It holds the lock itself, so an
// initialised critical section must never be moved or copied.
struct CRITICAL_SECTION {
    alignas(8) unsigned char opaque[40];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION is 40 bytes");

// --- threads ------------------------------------------------------------------
// Starts start(argument) on a new thread (stackSize 0: the default). Returns
// the thread handle, which stays valid after the thread ends until CloseHandle,
// or (uintptr_t)-1 with errno set.
WINSTUB_API uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* argument);
// Pseudo-handles of the calling process and thread (closing them does nothing).
WINSTUB_API HANDLE GetCurrentProcess();
WINSTUB_API HANDLE GetCurrentThread();
WINSTUB_API DWORD GetCurrentThreadId();
WINSTUB_API DWORD GetThreadId(HANDLE thread);
WINSTUB_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                                 DWORD access, BOOL inherit, DWORD options);
WINSTUB_API BOOL SetThreadPriority(HANDLE thread, int priority);
WINSTUB_API int GetThreadPriority(HANDLE thread);
WINSTUB_API BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disable);
WINSTUB_API BOOL GetThreadPriorityBoost(HANDLE thread, PBOOL disabled);
// Returns the previous mask, or 0 on failure.
WINSTUB_API DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
WINSTUB_API BOOL SetThreadGroupAffinity(HANDLE thread, const GROUP_AFFINITY* affinity, PGROUP_AFFINITY previous);
WINSTUB_API HRESULT SetThreadDescription(HANDLE thread, PCWSTR description);
// The thread's handle is signalled at once and its exit code is set; the
// thread itself runs on until it returns (it cannot be stopped safely here).
WINSTUB_API BOOL TerminateThread(HANDLE thread, DWORD exitCode);
WINSTUB_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Only the debugger's thread-naming convention has an effect: code 0x406D1388
// with the arguments {0x1000, name, thread id (-1: the caller), flags}. Any
// other exception is taken as handled by its raiser.
WINSTUB_API void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, const ULONG_PTR* arguments);

// --- events and waits -----------------------------------------------------------
WINSTUB_API HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
WINSTUB_API BOOL SetEvent(HANDLE event);
WINSTUB_API BOOL ResetEvent(HANDLE event);
WINSTUB_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Returns WAIT_OBJECT_0 + count when input of wakeMask is in the calling
// thread's queue: input that arrived since the thread last looked at its queue,
// or with MWMO_INPUTAVAILABLE any unread input.
WINSTUB_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                              DWORD flags);
WINSTUB_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                            DWORD wakeMask);

// --- messages -------------------------------------------------------------------
WINSTUB_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
WINSTUB_API BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg);
// 0 for WM_QUIT, -1 on error, else non-zero.
WINSTUB_API BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
WINSTUB_API BOOL TranslateMessage(const MSG* msg);
WINSTUB_API LRESULT DispatchMessageA(const MSG* msg);

// --- critical sections ------------------------------------------------------------
WINSTUB_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
// The spin count is accepted and not used.
WINSTUB_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
WINSTUB_API void EnterCriticalSection(LPCRITICAL_SECTION section);
WINSTUB_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
WINSTUB_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
WINSTUB_API void DeleteCriticalSection(LPCRITICAL_SECTION section);

// --- thread-local storage ---------------------------------------------------------
WINSTUB_API DWORD TlsAlloc();
WINSTUB_API BOOL TlsFree(DWORD index);
WINSTUB_API LPVOID TlsGetValue(DWORD index);
WINSTUB_API BOOL TlsSetValue(DWORD index, LPVOID value);

// --- clock ------------------------------------------------------------------------
WINSTUB_API void Sleep(DWORD milliseconds);
WINSTUB_API DWORD GetTickCount();
WINSTUB_API ULONGLONG GetTickCount64();

// --- processors ---------------------------------------------------------------------
WINSTUB_API void GetSystemInfo(LPSYSTEM_INFO info);
WINSTUB_API BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask);
// Also reachable through GetProcAddress on "kernel32.dll", as callers look
// them up at run time.
WINSTUB_API BOOL GetNumaHighestNodeNumber(PULONG highestNode);
WINSTUB_API BOOL GetNumaNodeProcessorMask(UCHAR node, PULONGLONG mask);
WINSTUB_API BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relation,
                                                  PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD length);

// --- interlocked operations (sequentially consistent) --------------------------------
// Increment, Decrement and Add answer the new value; Exchange, ExchangeAdd and
// CompareExchange the previous one.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedAdd64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* p, void* v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
