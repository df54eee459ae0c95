// The in-memory registry of the Windows stand-in.
#include "win_internal.h"
#include "win32_registry.h"
#include "win32_registry_testing.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace winstub {
namespace {

// Keeps a registry in memory as a tree of keys under three lazily made roots, with key and value
// names compared without regard to case. An open handle stores a root index, a full path and
// access rights rather than a pointer to a key, so operations on values resolve the handle and
// then walk the tree again. One lock guards the tree and the set of open handles. Helpers such as
// resolve and walk take no lock and rely on their callers to hold it. The Reg functions check
// access rights, while the put and get functions work on the tree directly.
bool lessNoCase(const SysString& a, const SysString& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

// Orders both maps of a key, so "Run" and "RUN" are one entry, which keeps the spelling it was
// first created with.
struct NoCase {
    bool operator()(const SysString& a, const SysString& b) const { return lessNoCase(a, b); }
};

struct Value {
    DWORD type = REG_NONE;
    std::vector<unsigned char, SysAllocator<unsigned char>> bytes;
};

// Owns its children: destroying a key destroys and frees the whole subtree below it, one level of
// recursion per level of keys.
struct Key {
    std::map<SysString, Key*, NoCase, SysAllocator<std::pair<const SysString, Key*>>> children;
    std::map<SysString, Value, NoCase, SysAllocator<std::pair<const SysString, Value>>> values;
    ~Key() {
        for (auto& c : children) {
            c.second->~Key();
            std::free(c.second);
        }
    }
};

// The key is built in malloc memory, so it must be ended with an explicit destructor call and
// free, not with delete. Returns null when memory runs out.
Key* newKey() {
    void* p = std::malloc(sizeof(Key));
    return p ? new (p) Key : nullptr;
}

// Holds the path and not a Key pointer, so a handle that outlives its key finds nothing instead of
// pointing at freed memory.
struct Handle {
    DWORD root;  // index of the root key
    SysString path;
    REGSAM sam;
};

struct Registry {
    std::recursive_mutex lock;
    Key* roots[3] = {nullptr, nullptr, nullptr};
    // The open handles. An HKEY is looked up here before it is read as a Handle, which is how
    // closed or made-up values are caught.
    std::set<Handle*, std::less<Handle*>, SysAllocator<Handle*>> handles;
};

Registry& registry() {
    static Registry* r = new (std::malloc(sizeof(Registry))) Registry;
    return *r;
}

// Maps the predefined keys 0x80000000 to 0x80000002 to the indexes 0 to 2, so 0x80000001 gives 1.
// Other values return false and leave index unset.
bool rootIndex(HKEY key, DWORD* index) {
    uintptr_t v = reinterpret_cast<uintptr_t>(key);
    if (v < 0x80000000u || v > 0x80000002u) return false;
    *index = DWORD(v - 0x80000000u);
    return true;
}

// Splits a path at backslashes; empty parts are skipped.
std::vector<SysString, SysAllocator<SysString>> splitPath(const SysString& path) {
    std::vector<SysString, SysAllocator<SysString>> parts;
    SysString part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The key of a path, created when asked; null when missing or out of memory.
Key* walk(Registry& r, DWORD root, const SysString& path, bool create, bool* created) {
    if (created) *created = false;
    // A root that was never written to doesn't exist yet, and a plain lookup reports it as missing
    // instead of making it.
    if (!r.roots[root]) {
        if (!create) return nullptr;
        r.roots[root] = newKey();
        if (!r.roots[root]) return nullptr;
    }
    Key* k = r.roots[root];
    for (const SysString& part : splitPath(path)) {
        auto it = k->children.find(part);
        if (it == k->children.end()) {
            if (!create) return nullptr;
            Key* child = newKey();
            if (!child) return nullptr;
            k->children.emplace(part, child);
            // Set when at least one part of the path was new. If memory runs out further down, the
            // keys made so far remain.
            if (created) *created = true;
            k = child;
        } else {
            k = it->second;
        }
    }
    return k;
}

// A handle's root and full path: a root key itself, or an open handle.
bool resolve(Registry& r, HKEY key, DWORD* root, SysString* path, REGSAM* sam) {
    if (rootIndex(key, root)) {
        path->clear();
        *sam = KEY_ALL_ACCESS;
        return true;
    }
    Handle* h = reinterpret_cast<Handle*>(key);
    // The pointer is only compared with the set here; it is read once it is known to be open.
    if (!r.handles.count(h)) return false;
    *root = h->root;
    *path = h->path;
    *sam = h->sam;
    return true;
}

// Asked by the Reg functions alone. putRegistryValue doesn't ask, so it can fill the root that
// they treat as read-only.
bool writable(DWORD root) { return root != 2; }  // HKEY_LOCAL_MACHINE needs elevation

// A null or empty sub gives the base unchanged, so opening it yields a second handle to the same
// key. A and B give A\B, and an empty base adds no leading backslash.
SysString join(const SysString& base, const char* sub) {
    SysString p = base;
    if (sub && *sub) {
        if (!p.empty()) p.push_back('\\');
        p += sub;
    }
    return p;
}

LSTATUS openOrCreate(HKEY key, LPCSTR subKey, REGSAM sam, PHKEY result, bool create, LPDWORD disposition) {
    if (!result) return LSTATUS(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    DWORD root;
    SysString base;
    REGSAM baseSam;
    if (!resolve(r, key, &root, &base, &baseSam)) return LSTATUS(ERROR_INVALID_HANDLE);
    // Both access checks come before the walk, so a refused call leaves no new keys behind.
    if ((sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && !writable(root)) return LSTATUS(ERROR_ACCESS_DENIED);
    // Creating under the read-only root is refused whatever rights are asked for, even if the key
    // already exists.
    if (create && !writable(root)) return LSTATUS(ERROR_ACCESS_DENIED);
    SysString path = join(base, subKey);
    bool created = false;
    Key* k = walk(r, root, path, create, &created);
    // A null from walk means a missing key when opening, but can only mean lack of memory when
    // creating.
    if (!k) return LSTATUS(create ? ERROR_NOT_ENOUGH_MEMORY : ERROR_FILE_NOT_FOUND);
    void* mem = std::malloc(sizeof(Handle));
    if (!mem) return LSTATUS(ERROR_NOT_ENOUGH_MEMORY);
    // Stores the joined path, so the new handle doesn't depend on the one it was opened from,
    // which may be closed first.
    Handle* h = new (mem) Handle{root, path, sam};
    r.handles.insert(h);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = reinterpret_cast<HKEY>(h);
    return LSTATUS(ERROR_SUCCESS);
}

}  // namespace

// Empties the tree but leaves handles open. They still resolve, but a read through one reports
// ERROR_FILE_NOT_FOUND until its path is created again.
void resetRegistry() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    for (Key*& k : r.roots) {
        if (k) {
            k->~Key();
            std::free(k);
        }
        k = nullptr;
    }
}

// Creates missing keys along the path and replaces an existing value along with its type. A null
// name means the unnamed value, stored under the empty string.
bool putRegistryValue(HKEY root, const char* path, const char* name, DWORD type, const void* data, size_t size) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    DWORD index;
    if (!rootIndex(root, &index)) return false;
    Key* k = walk(r, index, SysString(path ? path : ""), true, nullptr);
    if (!k) return false;
    Value& v = k->values[SysString(name ? name : "")];
    v.type = type;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    v.bytes.assign(p, p + size);
    return true;
}

// Returns false without touching the outputs when the key or the value is missing; either output
// may be null.
bool getRegistryValue(HKEY root, const char* path, const char* name, DWORD* type,
                      std::vector<unsigned char>* data) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    DWORD index;
    if (!rootIndex(root, &index)) return false;
    Key* k = walk(r, index, SysString(path ? path : ""), false, nullptr);
    if (!k) return false;
    auto it = k->values.find(SysString(name ? name : ""));
    if (it == k->values.end()) return false;
    if (type) *type = it->second.type;
    if (data) data->assign(it->second.bytes.begin(), it->second.bytes.end());
    return true;
}

// Counts handles opened and not yet closed; predefined root keys never count.
size_t openRegistryKeyCount() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    return r.handles.size();
}

}  // namespace winstub

using namespace winstub;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM sam, PHKEY result) {
    if (sam == 0) return LSTATUS(ERROR_ACCESS_DENIED);
    return openOrCreate(key, subKey, sam, result, false, nullptr);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM sam, SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
    return openOrCreate(key, subKey, sam, result, true, disposition);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    DWORD root;
    SysString path;
    REGSAM sam;
    if (!resolve(r, key, &root, &path, &sam)) return LSTATUS(ERROR_INVALID_HANDLE);
    if (!(sam & KEY_QUERY_VALUE)) return LSTATUS(ERROR_ACCESS_DENIED);
    // A buffer without a size can't be bounds-checked. Both may be null, to learn just the type or
    // whether the value exists.
    if (data && !size) return LSTATUS(ERROR_INVALID_PARAMETER);
    Key* k = walk(r, root, path, false, nullptr);
    if (!k) return LSTATUS(ERROR_FILE_NOT_FOUND);
    auto it = k->values.find(SysString(valueName ? valueName : ""));
    if (it == k->values.end()) return LSTATUS(ERROR_FILE_NOT_FOUND);
    const Value& v = it->second;
    if (type) *type = v.type;
    const DWORD n = DWORD(v.bytes.size());
    if (data) {
        // For an 8-byte value and *size 4, *size becomes 8 and nothing is copied, so the caller
        // can retry with a larger buffer. The type has already been written by then.
        if (*size < n) {
            *size = n;
            return LSTATUS(ERROR_MORE_DATA);
        }
        if (n) std::memcpy(data, v.bytes.data(), n);
    }
    // Without a buffer this is a size query, and with one it reports the bytes copied.
    if (size) *size = n;
    return LSTATUS(ERROR_SUCCESS);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    DWORD root;
    SysString path;
    REGSAM sam;
    if (!resolve(r, key, &root, &path, &sam)) return LSTATUS(ERROR_INVALID_HANDLE);
    if (!(sam & KEY_SET_VALUE) || !writable(root)) return LSTATUS(ERROR_ACCESS_DENIED);
    if (size && !data) return LSTATUS(ERROR_INVALID_PARAMETER);
    Key* k = walk(r, root, path, false, nullptr);
    // The handle is open but its key is gone, as after resetRegistry. Setting a value doesn't
    // create the key again.
    if (!k) return LSTATUS(ERROR_BADKEY);
    Value& v = k->values[SysString(valueName ? valueName : "")];
    v.type = type;
    v.bytes.assign(data, data + size);
    return LSTATUS(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY key) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    DWORD root;
    // Predefined keys are not in the set and hold nothing to free, so closing one succeeds and
    // changes nothing.
    if (rootIndex(key, &root)) return LSTATUS(ERROR_SUCCESS);
    Handle* h = reinterpret_cast<Handle*>(key);
    // Removed from the set before the memory is freed. Closing a handle that isn't in the set
    // returns here without reading the pointer.
    if (!r.handles.erase(h)) return LSTATUS(ERROR_INVALID_HANDLE);
    h->~Handle();
    std::free(h);
    return LSTATUS(ERROR_SUCCESS);
}
