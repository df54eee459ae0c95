// Windows paths on Linux, files and directories by wide names.
//
// The one place where a Windows path becomes a Linux path (see mapPath in
// win32_testing.h): backslashes are separators, and a drive letter names a
// folder given by WINSTUB_DRIVE_<letter> or /tmp/winstub-drive-<letter>.
#include "win_internal.h"
#include "win32_testing.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace winstub {

SysString mapPathSys(const char* windowsPath) {
    SysString path = windowsPath ? windowsPath : "";
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        char letter = char(std::toupper(static_cast<unsigned char>(path[0])));
        char variable[] = "WINSTUB_DRIVE_X";
        variable[sizeof(variable) - 2] = letter;
        const char* root = std::getenv(variable);
        SysString base;
        if (root && *root) {
            base = root;
        } else {
            base = "/tmp/winstub-drive-";
            base += char(std::tolower(static_cast<unsigned char>(letter)));
        }
        SysString rest = path.substr(2);
        if (!rest.empty() && rest[0] != '/') rest.insert(rest.begin(), '/');
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        path = base + rest;
    }
    return path;
}

std::string mapPath(const char* windowsPath) {
    SysString path = mapPathSys(windowsPath);
    return std::string(path.data(), path.size());
}

namespace {

DWORD errnoToWin(int error) {
    switch (error) {
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOENT: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// A drive folder is made on first use, as a drive always exists on Windows.
void ensureDriveRoot(const char* windowsPath) {
    if (!windowsPath || std::strlen(windowsPath) < 2 || windowsPath[1] != ':') return;
    char drive[3] = {windowsPath[0], ':', '\0'};
    SysString root = mapPathSys(drive);
    ::mkdir(root.c_str(), 0777);
}

}  // namespace
}  // namespace winstub

using namespace winstub;

BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES*) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ensureDriveRoot(path);
    SysString mapped = mapPathSys(path);
    while (mapped.size() > 1 && mapped.back() == '/') mapped.pop_back();
    if (::mkdir(mapped.c_str(), 0777) != 0) {
        SetLastError(errnoToWin(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* attributes) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CreateDirectoryA(toUtf8(path).c_str(), attributes);
}

FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    SysString narrowMode;
    for (char c : toUtf8(mode))
        if (c != 't') narrowMode += c;  // text mode is the only mode here
    SysString narrowPath = toUtf8(path);
    ensureDriveRoot(narrowPath.c_str());
    return std::fopen(mapPathSys(narrowPath.c_str()).c_str(), narrowMode.c_str());
}

int _wstat64(const WCHAR* path, struct _stat64* out) {
    if (!path || !out) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::stat(mapPathSys(toUtf8(path).c_str()).c_str(), &st) != 0) return -1;
    // glibc spells the time fields as macros over st_*tim; read them first.
    int64_t modified = st.st_mtim.tv_sec, accessed = st.st_atim.tv_sec, changed = st.st_ctim.tv_sec;
#undef st_mtime
#undef st_atime
#undef st_ctime
    out->st_size = st.st_size;
    out->st_mtime = modified;
    out->st_atime = accessed;
    out->st_ctime = changed;
    out->st_mode = st.st_mode;
    return 0;
}
