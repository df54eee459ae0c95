// Helpers of the worker-thread pool tests: jobs and procedures from lambdas,
// a gate that blocks workers until a test opens it, and a bounded wait.
#pragma once

// The Windows stand-in's headers come before any system header that defines
// the stat macros.
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/win/win32.h"
#include "platform/win/win32_testing.h"
#include "platform/win/win32_threads_testing.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pool_test {

template<class F>
class LambdaJob : public KUtils::PoolJob {
public:
    explicit LambdaJob(F f, const char* jobName = nullptr) : body(f), name(jobName) {}
    void run(int* abortCode, int* progressSlot, int threadIndex, int threadCount) override {
        body(abortCode, progressSlot, threadIndex, threadCount);
    }
    const char* getName() override { return name; }

private:
    F body;
    const char* name;
};

template<class F>
class LambdaProcedure : public KUtils::ThreadProcedure {
public:
    explicit LambdaProcedure(F f, const char* procedureName = nullptr) : body(f), name(procedureName) {}
    void run(void* argument) override { body(argument); }
    const char* getName() override { return name; }

private:
    F body;
    const char* name;
};

// A manual-reset event of the Windows stand-in.
class Gate {
public:
    Gate() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() { CloseHandle(event); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open() { SetEvent(event); }
    // True when opened within the time.
    bool wait(DWORD milliseconds = 20000) { return WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0; }

private:
    HANDLE event;
};

// Polls cond for up to 20 s (for things that end on another thread without
// a signal the test can wait on, such as a let-go worker freeing itself).
template<class C>
bool eventually(C cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int atomicLoad(const int* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline void atomicStore(int* p, int v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// The calling thread's record of the Windows stand-in.
inline winstub::ThreadInfo currentThreadInfo() {
    winstub::ThreadInfo info{};
    winstub::threadInfo(GetCurrentThread(), &info);
    return info;
}

inline int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace pool_test
