// The log writer: one plain-text log file per machine, appended to under a
// process-wide mutex. Texts are written unchanged; a text whose format begins
// with '#' also goes to the debugger output.
#pragma once

namespace CDLUtils {

class CdlString;

void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Debugger output only.
void debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies at most 511 characters of path; null leaves the path unchanged.
void setLogFilePath(const char* path);
// The current log path ("" before initLogFile).
const char* getLogFilePath();

// SystemDrive (else "C:") + "\Emberon\", created when missing.
CdlString getDefaultWorkFolder();
// "3ds Max 2018".
CdlString hostVersionString();
// Sets the log path to getDefaultWorkFolder() + "Emberon 3ds Max 2018.log";
// the file on disk stays and is appended to.
void initLogFile(bool startNew);

}  // namespace CDLUtils
