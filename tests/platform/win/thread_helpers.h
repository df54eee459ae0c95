// Small helpers of the Windows stand-in tests.
#pragma once

#include "platform/win/win32.h"

#include <chrono>
#include <functional>
#include <thread>

namespace win_test {

// Runs body on a thread made by _beginthread; the handle, or null.
inline HANDLE startThread(std::function<void()> body) {
    auto* owned = new std::function<void()>(std::move(body));
    uintptr_t handle = _beginthread(
        [](void* p) {
            auto* f = static_cast<std::function<void()>*>(p);
            (*f)();
            delete f;
        },
        0, owned);
    if (handle == uintptr_t(-1)) {
        delete owned;
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(handle);
}

// Waits (in real time, up to 10 s) until done() holds; the final answer.
template <class F>
bool eventually(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Generous limit for waits that must end at once when things work.
constexpr DWORD kLongWait = 10000;

}  // namespace win_test
