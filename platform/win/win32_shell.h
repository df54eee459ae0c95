// Shell calls of the Windows stand-in: opening a document or a web address
// with the program the user chose for it. Part of win32.h.
#pragma once

#include "platform/win/win32_threads.h"

// Nothing is started on this system: the request is recorded (see
// win32_shell_testing.h). Answers a value above 32 on success, and
// (HINSTANCE)ERROR_FILE_NOT_FOUND for a null or empty file.
WINSTUB_API HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                    LPCWSTR directory, int showCommand);
