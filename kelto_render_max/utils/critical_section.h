// Critical sections as the whole library makes them: spin count 2000, a
// wrapper that owns one, and a guard that leaves one on scope exit.
#pragma once

#include "platform/win/win32_threads.h"

namespace KUtils {

// Initialises section with spin count 2000.
void initSpinCriticalSection(CRITICAL_SECTION* section);
// Deletes section; never throws. Null is ignored.
void deleteCriticalSection(CRITICAL_SECTION* section) noexcept;

// One critical section, initialised on construction and deleted on
// destruction. Not copyable or movable (the lock lives inside).
class CriticalSection {
public:
    CriticalSection() { initSpinCriticalSection(&section); }
    ~CriticalSection() { deleteCriticalSection(&section); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() { EnterCriticalSection(&section); }
    bool tryEnter() { return TryEnterCriticalSection(&section) != FALSE; }
    void leave() { LeaveCriticalSection(&section); }
    CRITICAL_SECTION* get() { return &section; }

    CRITICAL_SECTION section;
};

// Holds a critical section that its user has entered and leaves it when the
// guard goes out of scope (also when an exception passes). release() hands
// the section back to the user without leaving it.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CRITICAL_SECTION* entered) : section(entered) {}
    explicit CriticalSectionGuard(CriticalSection& entered) : section(entered.get()) {}
    ~CriticalSectionGuard() {
        if (section) LeaveCriticalSection(section);
    }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

    void release() { section = nullptr; }

private:
    CRITICAL_SECTION* section;
};

}  // namespace KUtils
