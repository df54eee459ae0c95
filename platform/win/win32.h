// The subset of the Windows API that the libraries call, implemented over POSIX
// by the shared library win32stub. A Windows build swaps the real <windows.h>
// in. This header includes every part of the stand-in; product code includes
// only the parts it calls: win32_base.h (types, errors, modules, time),
// win32_threads.h (threads, events, critical sections, interlocked
// operations), win32_files.h (folder listings), win32_filelock.h (file
// locks), and, in user-interface code only, win32_user.h (windows, dialogs,
// drawing) and win32_shell.h.
#pragma once

#include "platform/win/win32_base.h"
#include "platform/win/win32_threads.h"
#include "platform/win/win32_files.h"
#include "platform/win/win32_user.h"
#include "platform/win/win32_shell.h"
#include "platform/win/win32_filelock.h"
