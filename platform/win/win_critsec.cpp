// Critical sections, held inside the caller's CRITICAL_SECTION: a binary
// semaphore as the lock, with the owner and recursion count beside it. The
// owner check makes a leave by a thread that does not hold the section a
// no-op instead of an unlock.
#include "win_internal.h"

#include <atomic>
#include <cerrno>
#include <semaphore.h>

namespace {

struct Section {
    sem_t lock;
    DWORD owner;  // 0 when free; read by other threads, so accessed atomically
    LONG recursion;
};
static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION), "the lock fits a CRITICAL_SECTION");
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION), "the lock is aligned in a CRITICAL_SECTION");

Section* sectionOf(LPCRITICAL_SECTION section) { return reinterpret_cast<Section*>(section->opaque); }

// A per-thread owner token that needs no allocation; never 0, never reused.
DWORD self() {
    static std::atomic<DWORD> counter{0};
    thread_local DWORD id = 0;
    if (id == 0) id = counter.fetch_add(1) + 1;
    return id;
}

bool ownedByCaller(Section* s, DWORD me) { return __atomic_load_n(&s->owner, __ATOMIC_RELAXED) == me; }

void take(Section* s, DWORD me) {
    __atomic_store_n(&s->owner, me, __ATOMIC_RELAXED);
    s->recursion = 1;
}

bool initialise(LPCRITICAL_SECTION section) {
    Section* s = sectionOf(section);
    s->owner = 0;
    s->recursion = 0;
    return sem_init(&s->lock, 0, 1) == 0;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (section) initialise(section);
}

// The spin count is not used: waiting threads block at once.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
    if (!section || !initialise(section)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    Section* s = sectionOf(section);
    DWORD me = self();
    if (ownedByCaller(s, me)) {
        ++s->recursion;
        return;
    }
    while (sem_wait(&s->lock) != 0 && errno == EINTR) {
    }
    take(s, me);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return FALSE;
    Section* s = sectionOf(section);
    DWORD me = self();
    if (ownedByCaller(s, me)) {
        ++s->recursion;
        return TRUE;
    }
    if (sem_trywait(&s->lock) != 0) return FALSE;
    take(s, me);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    Section* s = sectionOf(section);
    if (!ownedByCaller(s, self()) || --s->recursion > 0) return;
    __atomic_store_n(&s->owner, DWORD(0), __ATOMIC_RELAXED);
    sem_post(&s->lock);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section) sem_destroy(&sectionOf(section)->lock);
}
