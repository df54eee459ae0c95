// Module resources: the sections modules hand in, and the look-ups.
#include "win_internal.h"
#include "platform/win/win32_resources.h"

#include <mutex>
#include <vector>

namespace winstub {
namespace {

// Keeps one table of resource sections, keyed by module, and answers the resource look-ups from
// it. Registering stores only the pointer to the entries, so that array must stay alive while the
// module is registered and while handles from it are in use. A look-up scans the table under the
// lock and returns a pointer straight into the array. That pointer serves as the HRSRC, which
// LoadResource and SizeofResource read without taking the lock.
struct Section {
    HMODULE module;
    const ResourceEntry* entries;
    int count;
};

std::mutex& resourceLock() {
    static std::mutex m;
    return m;
}

std::vector<Section, SysAllocator<Section>>& sections() {
    static auto* table = new (std::malloc(sizeof(std::vector<Section, SysAllocator<Section>>))) std::vector<Section, SysAllocator<Section>>;
    return *table;
}

const ResourceEntry* find(HMODULE module, UINT id, LPCWSTR type) {
    std::lock_guard<std::mutex> lock(resourceLock());
    for (const Section& s : sections()) {
        if (s.module != module) continue;
        for (int i = 0; i < s.count; ++i)
            if (s.entries[i].id == id && s.entries[i].type == type) return &s.entries[i];
    }
    return nullptr;
}

}  // namespace

// A second registration for a module replaces its section in place, so a module has at most one.
// Null entries are stored with a count of 0, which keeps find from reading through the pointer.
bool registerModuleResources(HMODULE module, const ResourceEntry* entries, int count) {
    std::lock_guard<std::mutex> lock(resourceLock());
    for (Section& s : sections())
        if (s.module == module) {
            s.entries = entries;
            s.count = entries ? count : 0;
            return true;
        }
    try {
        sections().push_back(Section{module, entries, entries ? count : 0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void unregisterModuleResources(HMODULE module) {
    std::lock_guard<std::mutex> lock(resourceLock());
    auto& table = sections();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].module == module) {
            table.erase(table.begin() + long(i));
            return;
        }
}

}  // namespace winstub

using namespace winstub;

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    const ResourceEntry* e = IS_INTRESOURCE(name) ? find(module, UINT(winstubBits(name)), type) : nullptr;
    if (!e) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return const_cast<ResourceEntry*>(e);
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    return resource ? const_cast<void*>(static_cast<const ResourceEntry*>(resource)->data) : nullptr;
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    return resource ? static_cast<const ResourceEntry*>(resource)->size : 0;
}

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int count) {
    const ResourceEntry* e = find(module, id, RT_STRING);
    if (!buffer || count < 0) return 0;
    if (!e || !e->data) {
        if (count > 0) buffer[0] = 0;
        return 0;
    }
    const WCHAR* text = static_cast<const WCHAR*>(e->data);
    // The text ends at a zero unit or at the last whole unit inside the entry, whichever comes
    // first: a size of 5 bytes allows at most 2 units.
    int n = 0;
    while (DWORD(n + 1) * sizeof(WCHAR) <= e->size && text[n]) ++n;
    // With a count of 0 the buffer is really a pointer variable that receives the address of the
    // text itself. That text need not end in a zero, so the caller must use the returned length.
    if (count == 0) {
        *reinterpret_cast<const WCHAR**>(buffer) = text;
        return n;
    }
    // One place is kept for the terminator: 10 units into a count of 4 copy 3 and put the zero at
    // index 3.
    const int copied = n < count - 1 ? n : count - 1;
    for (int i = 0; i < copied; ++i) buffer[i] = text[i];
    buffer[copied] = 0;
    return copied;
}
