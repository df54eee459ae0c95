// The renderer core's log: lines go to standard error, or to a sink that a
// host or a test installs.
#pragma once

namespace KUtils {

typedef void (*KeltoLogSink)(const char* line);
// Installs the sink (null restores standard error); answers the old one.
__attribute__((visibility("default"))) KeltoLogSink setKeltoLogSink(KeltoLogSink sink);
__attribute__((visibility("default"))) void keltoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace KUtils
