// Test controls of the shell calls of the Windows stand-in. Product code never
// includes this header.
#pragma once

#include "platform/win/win32.h"

#include <string>
#include <vector>

#define WINSTUB_TEST_API __attribute__((visibility("default")))

namespace winstub {

// The files ShellExecuteW was asked to open since the last clear, in order.
WINSTUB_TEST_API std::vector<std::u16string> shellOpenedFiles();
WINSTUB_TEST_API void clearShellOpenedFiles();

}  // namespace winstub
