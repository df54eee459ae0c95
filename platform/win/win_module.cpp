// LoadLibrary / GetProcAddress / FreeLibrary over dlopen, plus modules answered
// by name without a file (registerBuiltinModule).
#include "win_internal.h"
#include "win32_testing.h"

#include <algorithm>
#include <cctype>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

namespace winstub {
namespace {

// A builtin module handle points at one of these; dlopen handles never do.
struct BuiltinModule {
    // While this is null, GetProcAddress reports ERROR_PROC_NOT_FOUND for names in the module.
    BuiltinModuleLookup lookup = nullptr;
};

// Guards the builtin table. It isn't recursive, so findBuiltin and asBuiltin must not be called
// with it held.
std::mutex& moduleLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: module handles stay valid while the process exits. Entries
// of a std::map never move, so their addresses serve as handles.
typedef std::map<SysString, BuiltinModule, std::less<SysString>,
                 SysAllocator<std::pair<const SysString, BuiltinModule>>>
    BuiltinTable;
BuiltinTable& builtins() {
    static auto* table = new (std::malloc(sizeof(BuiltinTable))) BuiltinTable;
    return *table;
}

// Cuts at the last slash of either kind and lowers the case, so C:\Sys\Foo.DLL and foo.dll give
// the same table key.
SysString lowerFileName(const SysString& path) {
    size_t slash = path.find_last_of("/\\");
    SysString name = slash == SysString::npos ? path : path.substr(slash + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return name;
}

// The returned pointer stays good after the lock is released, because entries are never removed
// from the table.
BuiltinModule* findBuiltin(const SysString& path) {
    std::lock_guard<std::mutex> lock(moduleLock());
    auto it = builtins().find(lowerFileName(path));
    return it == builtins().end() ? nullptr : &it->second;
}

// Compares addresses without reading through the handle, since the handle may come from dlopen and
// point at something else entirely.
BuiltinModule* asBuiltin(HMODULE module) {
    std::lock_guard<std::mutex> lock(moduleLock());
    for (auto& entry : builtins())
        if (&entry.second == module) return &entry.second;
    return nullptr;
}

}  // namespace

void registerBuiltinModule(const char* name, BuiltinModuleLookup lookup) {
    std::lock_guard<std::mutex> lock(moduleLock());
    // Registering a name again replaces its lookup but keeps the entry, so handles already given
    // out stay valid and use the new lookup.
    BuiltinModule& slot = builtins()[lowerFileName(name)];
    slot.lookup = lookup;
}

}  // namespace winstub

using namespace winstub;

HMODULE LoadLibraryW(LPCWSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SysString narrow = toUtf8(path);
    // Builtins are tried first and by file name only, so a registered name wins over a real file
    // in whatever folder the path gives.
    if (BuiltinModule* builtin = findBuiltin(narrow)) return builtin;
    void* handle = ::dlopen(mapPathSys(narrow.c_str()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) SetLastError(ERROR_MOD_NOT_FOUND);
    return handle;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    // A null name stands for the program itself.
    if (!name) return ::dlopen(nullptr, RTLD_NOW);
    SysString narrow = toUtf8(name);
    if (BuiltinModule* builtin = findBuiltin(narrow)) return builtin;
    // RTLD_NOLOAD finds a library only if it is already loaded, but a hit still adds a reference.
    void* handle = ::dlopen(mapPathSys(narrow.c_str()).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ::dlclose(handle);  // GetModuleHandle takes no reference
    return handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (!module || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (BuiltinModule* builtin = asBuiltin(module)) {
        // The table lock is already released here, so the lookup may itself call functions of this
        // module API.
        FARPROC proc = builtin->lookup ? builtin->lookup(name) : nullptr;
        if (!proc) SetLastError(ERROR_PROC_NOT_FOUND);
        return proc;
    }
    void* symbol = ::dlsym(module, name);
    if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Builtins have no reference count and stay registered. The test must come first, because
    // dlclose can't be given a handle that dlopen didn't make.
    if (asBuiltin(module)) return TRUE;
    if (::dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
