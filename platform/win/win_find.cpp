// Folder listing with Windows wildcards (FindFirstFileW, FindNextFileW,
// FindClose).
//
// All bookkeeping, names included, lives on the C heap: a listing made while a
// test makes the program's heap fail must not fail inside the stand-in.
#include "win_internal.h"
#include "win32_testing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace winstub {
namespace {

// Case folding of the letters of the Latin-1, Greek and Cyrillic blocks.
char16_t fold(char16_t c) {
    // ASCII letters lose 32, so 'a' (0x61) becomes 'A' (0x41). The next test then lets the rest of
    // ASCII through unchanged.
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    if (c < 0x80) return c;
    // 0xF7, the division sign, sits among the small letters but is not one; without the exception
    // it would fold onto 0xD7, the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    // The capital of this letter lies outside Latin-1, so no fixed distance reaches it.
    if (c == 0xFF) return 0x178;
    // 0x3C2 is the final form of small sigma. Both small forms fold to 0x3A3, since 0x3C2 - 0x20
    // would give 0x3A2, which is no letter.
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? char16_t(0x3A3) : char16_t(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    return c;
}

// '*' any run of units (also none), '?' exactly one, anything else the same
// unit after folding.
bool wildcardMatch(const SysU16String& pattern, const SysU16String& name) {
    // star stays npos until a '*' is met; resume is the place in name where the text after that
    // star was last tried.
    size_t pi = 0, si = 0, star = SysU16String::npos, resume = 0;
    while (si < name.size()) {
        // The star first matches nothing. Its place is kept so that a later mismatch can come back
        // and let it take more.
        if (pi < pattern.size() && pattern[pi] == u'*') {
            star = pi++;
            resume = si;
        } else if (pi < pattern.size() && (pattern[pi] == u'?' || fold(pattern[pi]) == fold(name[si]))) {
            ++pi;
            ++si;
        } else if (star != SysU16String::npos) {
            // Mismatch after a star: the star takes one more unit and the rest is tried again.
            // Pattern "*ab" on "aab" fails at the second 'a', sets resume to 1, then matches "ab".
            // Only the latest star needs this retry.
            pi = star + 1;
            si = ++resume;
        } else {
            return false;
        }
    }
    while (pi < pattern.size() && pattern[pi] == u'*') ++pi;
    // Leftover stars match nothing and were skipped; any other leftover unit means the name was
    // too short.
    return pi == pattern.size();
}

// Folded order first; names that differ only in case keep a fixed order.
bool listedBefore(const SysU16String& a, const SysU16String& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t fa = fold(a[i]), fb = fold(b[i]);
        if (fa != fb) return fa < fb;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    // Reached only for names equal after folding. Comparing the raw units puts "A" before "a",
    // whatever order the folder was read in.
    return a < b;
}

FILETIME toFileTime(const struct timespec& t) {
    // 1601-01-01 to 1970-01-01 in 100 ns units.
    const int64_t kEpochOffset = 116444736000000000LL;
    // One second is 10,000,000 ticks and 100 ns is one tick, so 1970-01-01 00:00:01 gives
    // 116444736010000000. Times before 1601 are clamped to 0 because the result is stored
    // unsigned.
    int64_t ticks = int64_t(t.tv_sec) * 10000000 + int64_t(t.tv_nsec) / 100 + kEpochOffset;
    if (ticks < 0) ticks = 0;
    FILETIME out;
    out.dwLowDateTime = DWORD(uint64_t(ticks) & 0xFFFFFFFFu);
    out.dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
    return out;
}

struct Entry {
    SysU16String name;
    DWORD attributes = 0;
    FILETIME created{}, accessed{}, written{};
    uint64_t size = 0;
};

// The state behind a find handle: the handle is the address of this object. The listing is
// complete before the handle is given out, so later changes in the folder do not show; next is the
// index FindNextFileW returns next.
struct Search {
    std::vector<Entry, SysAllocator<Entry>> entries;
    size_t next = 0;

    // Being noexcept, this operator makes a failed "new Search" yield null instead of throwing,
    // which is why FindFirstFileW tests the pointer.
    static void* operator new(size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};

// The mutex is never destroyed, so it still works for calls made while static objects are being
// torn down.
std::mutex& searchLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}
typedef std::unordered_set<Search*, std::hash<Search*>, std::equal_to<Search*>, SysAllocator<Search*>> SearchTable;
SearchTable& searches() {
    static SearchTable* table = new (std::malloc(sizeof(SearchTable))) SearchTable;
    return *table;
}

// The handle is only compared as a pointer here. It must be in the table before anything reads
// through it, so a made-up or closed value gives null rather than a bad access.
Search* lookupSearch(HANDLE handle) {
    std::lock_guard<std::mutex> lock(searchLock());
    auto* search = static_cast<Search*>(handle);
    if (!handle || handle == INVALID_HANDLE_VALUE || searches().count(search) == 0) return nullptr;
    return search;
}

void fill(const Entry& entry, WIN32_FIND_DATAW* data) {
    // The zeroing also ends cFileName: listFolder admits only names shorter than MAX_PATH, so at
    // least one zero unit follows the copy.
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = entry.attributes;
    data->ftCreationTime = entry.created;
    data->ftLastAccessTime = entry.accessed;
    data->ftLastWriteTime = entry.written;
    // A size of 5 GiB (0x140000000) is split into high 1 and low 0x40000000.
    data->nFileSizeHigh = DWORD(entry.size >> 32);
    data->nFileSizeLow = DWORD(entry.size & 0xFFFFFFFFu);
    std::copy(entry.name.begin(), entry.name.end(), data->cFileName);
}

DWORD openError(int error) {
    switch (error) {
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_PATH_NOT_FOUND;
    }
}

// The entries of folder that match pattern, in listing order; false with the
// Windows error when the folder cannot be read.
bool listFolder(const SysString& folder, const SysU16String& pattern, Search& search, DWORD& error) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) {
        // errno has to be read before another library call can change it.
        error = openError(errno);
        return false;
    }
    SysString base = folder.empty() ? SysString("./") : folder;
    if (base.back() != '/') base += '/';
    try {
        while (struct dirent* item = ::readdir(dir)) {
            SysU16String name = toUtf16(item->d_name);
            // A name needs room for its terminator in cFileName, so one of MAX_PATH units or more
            // is left out of the listing.
            if (name.empty() || name.size() >= MAX_PATH || !wildcardMatch(pattern, name)) continue;
            Entry entry;
            entry.name = name;
            SysString full = base + item->d_name;
            struct stat st;
            // stat follows symbolic links; lstat is the fallback that still lists a link whose
            // target is gone. If both fail, for instance because the entry has just been deleted,
            // it is skipped.
            if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) entry.attributes |= FILE_ATTRIBUTE_DIRECTORY;
            if (!(st.st_mode & S_IWUSR)) entry.attributes |= FILE_ATTRIBUTE_READONLY;
            bool dotName = item->d_name[0] == '.' && std::strcmp(item->d_name, ".") != 0 &&
                           std::strcmp(item->d_name, "..") != 0;
            if (dotName) entry.attributes |= FILE_ATTRIBUTE_HIDDEN;
            // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is set last and only when no
            // other bit is.
            if (entry.attributes == 0) entry.attributes = FILE_ATTRIBUTE_NORMAL;
            // The creation time is filled from st_ctim, the time of the last inode change.
            entry.created = toFileTime(st.st_ctim);
            entry.accessed = toFileTime(st.st_atim);
            entry.written = toFileTime(st.st_mtim);
            entry.size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
            search.entries.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc&) {
        ::closedir(dir);
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    ::closedir(dir);
    // readdir promises no order, so sorting is what makes listings repeatable.
    std::sort(search.entries.begin(), search.entries.end(),
              [](const Entry& a, const Entry& b) { return listedBefore(a.name, b.name); });
    return true;
}

}  // namespace
}  // namespace winstub

using namespace winstub;

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    if (!fileName || !findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    Search* search = new Search;
    if (!search) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    try {
        SysString path = toUtf8(fileName);
        // Either slash ends the folder part: "logs\*.txt" gives folder "logs\" and pattern
        // "*.txt". Without a slash the folder is empty and the whole text is the pattern.
        size_t cut = path.find_last_of("/\\");
        SysString folder = cut == SysString::npos ? SysString() : path.substr(0, cut + 1);
        SysU16String pattern = toUtf16(cut == SysString::npos ? path.c_str() : path.c_str() + cut + 1);
        if (pattern == u"*.*") pattern.resize(1);  // "*": every name, also one without a dot
        if (pattern.empty()) {
            error = ERROR_FILE_NOT_FOUND;
        } else if (listFolder(mapPathSys(folder.c_str()), pattern, *search, error) && search->entries.empty()) {
            error = ERROR_FILE_NOT_FOUND;
        }
        if (error == ERROR_SUCCESS) {
            // Only a complete, non-empty listing enters the table. If the insert throws, the catch
            // below sets the error and the search is deleted without having been published.
            std::lock_guard<std::mutex> lock(searchLock());
            searches().insert(search);
        }
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != ERROR_SUCCESS) {
        delete search;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    fill(search->entries[0], findData);
    search->next = 1;
    return search;
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
    Search* search = lookupSearch(findFile);
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Reaching the end leaves the handle open and findData untouched; further calls give the same
    // error until FindClose.
    if (search->next >= search->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    fill(search->entries[search->next++], findData);
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    Search* search;
    {
        std::lock_guard<std::mutex> lock(searchLock());
        search = static_cast<Search*>(findFile);
        // erase both checks and removes the handle under one lock, so of two calls closing the
        // same handle only one goes on to delete it.
        if (!findFile || findFile == INVALID_HANDLE_VALUE || searches().erase(search) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete search;
    return TRUE;
}
