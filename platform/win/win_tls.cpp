// Thread-local storage slots. A slot's generation is odd while it is allocated;
// a value counts only under the generation it was stored with, so a freed and
// reallocated slot reads null on every thread without touching their storage.
#include "win_internal.h"

#include <atomic>
#include <cstring>

namespace {

constexpr DWORD kSlots = 1088;

std::atomic<uint32_t> g_generation[kSlots];

struct Value {
    void* value;
    uint32_t generation;
};

// The calling thread's values, grown on demand; freed when the thread ends.
thread_local Value* t_values = nullptr;
thread_local DWORD t_size = 0;

void freeValues(void* values) {
    if (t_values == values) {
        t_values = nullptr;
        t_size = 0;
    }
    std::free(values);
}

pthread_key_t valuesKey() {
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, freeValues);
        return k;
    }();
    return key;
}

// The generation of an allocated slot, or 0 (last error set).
uint32_t liveGeneration(DWORD index) {
    uint32_t generation = index < kSlots ? g_generation[index].load(std::memory_order_acquire) : 0;
    if ((generation & 1) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return generation;
}

}  // namespace

DWORD TlsAlloc() {
    for (DWORD i = 0; i < kSlots; ++i) {
        uint32_t generation = g_generation[i].load();
        while ((generation & 1) == 0) {
            if (g_generation[i].compare_exchange_weak(generation, generation + 1)) return i;
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
    uint32_t generation = liveGeneration(index);
    while (generation & 1) {
        if (g_generation[index].compare_exchange_weak(generation, generation + 1)) return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

LPVOID TlsGetValue(DWORD index) {
    uint32_t generation = liveGeneration(index);
    if (generation == 0) return nullptr;
    SetLastError(ERROR_SUCCESS);
    if (index >= t_size || t_values[index].generation != generation) return nullptr;
    return t_values[index].value;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
    uint32_t generation = liveGeneration(index);
    if (generation == 0) return FALSE;
    if (index >= t_size) {
        DWORD size = index + 1 < 64 ? 64 : index + 1;
        auto* grown = static_cast<Value*>(std::realloc(t_values, size * sizeof(Value)));
        if (!grown) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::memset(grown + t_size, 0, (size - t_size) * sizeof(Value));
        t_values = grown;
        t_size = size;
        pthread_setspecific(valuesKey(), grown);
    }
    t_values[index] = Value{value, generation};
    return TRUE;
}
