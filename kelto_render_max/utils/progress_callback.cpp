// Default bodies of the progress interface.
#include "kelto_render_max/utils/progress_callback.h"

#include "kelto_render_max/utils/pstream.h"

#include <cstdio>

namespace KUtils {

// Keeps the total and the listener table of a running operation and funnels its messages into
// vprint, which a derived class supplies. The printf-style methods differ only in the level they
// pass, and printErrors flattens an error chain into info lines. Listeners are borrowed pointers,
// so each must be removed before it is destroyed.
ProgressCallback::ProgressCallback() : total(0), listeners(-1) {}

ProgressCallback::~ProgressCallback() { listeners.free(); }

bool ProgressCallback::resetTotal() {
    total.set(0);
    return true;
}

// The exchange stores the new total and fetches the old one in one step. setTotal(0) stores 1.
int ProgressCallback::setTotal(int n) { return total.exchange(n <= 0 ? 1 : n); }

int ProgressCallback::getTotal() { return total.get(); }

void ProgressCallback::addTotal(int n) { total.add(n); }

void ProgressCallback::setAbort(int value) {
    for (int i = 0; i < listeners.count; ++i) listeners.items[i]->abortChanged(value);
}

bool ProgressCallback::addListener(ProgressListener* listener) {
    if (!listener || hasListener(listener)) return false;
    int n = listeners.count;
    if (!listeners.setCount(n + 1)) return false;
    listeners.items[n] = listener;
    return true;
}

bool ProgressCallback::removeListener(ProgressListener* listener) {
    for (int i = 0; i < listeners.count; ++i) {
        if (listeners.items[i] == listener) {
            // Order is not kept: removing A from A, B, C leaves C, B.
            listeners.items[i] = listeners.items[listeners.count - 1];
            listeners.setCount(listeners.count - 1);
            return true;
        }
    }
    return false;
}

bool ProgressCallback::hasListener(ProgressListener* listener) {
    for (int i = 0; i < listeners.count; ++i)
        if (listeners.items[i] == listener) return true;
    return false;
}

void ProgressCallback::info(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(level, format, args);
    va_end(args);
}

void ProgressCallback::open() {}
void ProgressCallback::close() {}
void ProgressCallback::reserved33() {}
void ProgressCallback::reserved34() {}
void ProgressCallback::reserved40() {}

void ProgressCallback::printDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(kLevelDebug, format, args);
    va_end(args);
}

void ProgressCallback::printDetail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(kLevelDetail, format, args);
    va_end(args);
}

void ProgressCallback::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(kLevelError, format, args);
    va_end(args);
}

void ProgressCallback::printInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(kLevelInfo, format, args);
    va_end(args);
}

void ProgressCallback::printErrors(ErrorChain* errors) {
    const ErrorRecord* record = errors ? errors->record() : nullptr;
    if (!record) {
        info(0, "%s", "No error");
        return;
    }
    // The head record starts at the margin; the records linked behind it are indented by two
    // spaces.
    for (bool first = true; record; record = record->next, first = false) {
        // The line is cut to what the 500-character buffer holds.
        char line[500];
        size_t length = 0;
        auto put = [&](const char* text) {
            // One byte stays free for the terminator, so a line holds at most 499 characters.
            for (; *text && length + 1 < sizeof(line); ++text) line[length++] = *text;
        };
        if (!first) put("  ");
        if (record->location && record->location[0]) {
            put("[");
            put(record->location);
            put("] ");
        }
        char code[16];
        std::snprintf(code, sizeof(code), "%d", record->code);
        put(code);
        // Location "Load", code -1 and message "bad size" give "[Load] -1: bad size"; without a
        // message the line ends after the code.
        if (record->message[0]) {
            put(": ");
            put(record->message);
        }
        line[length] = '\0';
        // The text goes through "%s" because a percent sign in a message must not be read as a
        // format.
        info(0, "%s", line);
    }
}

}  // namespace KUtils
