// Writer misuse in a test program is a failure of the running test.
#include "tools/cachegen/misuse.h"

#include <gtest/gtest.h>

namespace {

void failTest(const std::string& message) { ADD_FAILURE() << message; }

struct InstallHandler {
    InstallHandler() { cachegen::setMisuseHandler(failTest); }
} g_install;

}  // namespace
