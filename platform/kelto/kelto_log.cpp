// The renderer core's log.
#include "platform/kelto/kelto_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace KUtils {
namespace {
// Formats each message into a 512-byte stack buffer, cutting longer ones short, and passes it to
// the atomically swapped sink or to standard error. A sink must copy a line to keep it.
std::atomic<KeltoLogSink> logSink{nullptr};
}

KeltoLogSink setKeltoLogSink(KeltoLogSink sink) { return logSink.exchange(sink); }

void keltoLog(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (KeltoLogSink sink = logSink.load()) {
        sink(line);
        return;
    }
    fputs(line, stderr);
}

}  // namespace KUtils
