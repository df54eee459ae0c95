// Test and driver controls of the Windows stand-in. Product code never
// includes this header.
#pragma once

#include "win32.h"

#include <cstdint>
#include <string>

namespace winstub {

// Maps a Windows path to a Linux path:
//  - backslashes become '/';
//  - a leading drive "X:" is replaced by the folder named in the environment
//    variable WINSTUB_DRIVE_X (upper-case letter), or by /tmp/winstub-drive-x
//    when that is not set;
//  - paths without a drive are taken as they are (absolute Linux paths such as
//    a SystemDrive of "/tmp/t123" pass through unchanged).
__attribute__((visibility("default"))) std::string mapPath(const char* windowsPath);

// Debugger output: every OutputDebugString text is kept (UTF-8) in a
// process-wide buffer. With WINSTUB_DEBUG_ECHO=1 it is also echoed to stderr.
__attribute__((visibility("default"))) std::string takeDebugOutput();
__attribute__((visibility("default"))) void clearDebugOutput();

// Performance counter: 10 MHz over CLOCK_MONOTONIC; a test can add an offset in
// counts (to play long runs) or make both calls fail.
__attribute__((visibility("default"))) void setPerformanceCounterOffset(int64_t counts);
__attribute__((visibility("default"))) void setPerformanceCounterFails(bool fails);

// Modules answered by name without a file (for entries looked up at run time,
// such as those of "kernel32.dll"). The name is compared case-insensitively
// against the file name part of the path given to LoadLibraryW or
// GetModuleHandleW. Lookup is a function from entry name to address.
typedef FARPROC (*BuiltinModuleLookup)(const char* entryName);
__attribute__((visibility("default"))) void registerBuiltinModule(const char* name, BuiltinModuleLookup lookup);

}  // namespace winstub
