// Entries looked up by name by the run-time library tests.
#define CDL_TESTLIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_calls = 0;  // starts again at 0 when the library is really unloaded
}

CDL_TESTLIB_EXPORT int cdlTestLibAnswer() { return 42; }

CDL_TESTLIB_EXPORT int cdlTestLibCalls() { return ++g_calls; }
