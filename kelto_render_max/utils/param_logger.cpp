// The parameter log and the per-thread numeric-locale switch.
#include "param_logger.h"

#include "cdl_log.h"
#include "cdl_platform.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

namespace CDLUtils {

namespace {

// Appends parameter values to a text log, writing again only those whose text changed. logParams
// drives it: it switches the thread to the "C" numeric locale where needed, looks the object up in
// objects, opens the file through openLog and builds each text with valueText, which asks the
// derived class. A known object is compared with its stored texts; a new one is stored with its
// parameters as they are written. The stored text stands for what went to the file, so nothing is
// stored while the file cannot be opened.
const int kNameBytes = 240;
const int kPreviousAt = 240;
const int kOwnAt = 248;
const int kFlagAt = 256;
// The handles are copied into 8-byte slots at 240 and 248; a wider one would run into the next
// slot or the flag at 256.
static_assert(sizeof(locale_t) <= 8, "a locale handle fits its slot");

// The name of the calling thread's LC_NUMERIC locale, or null.
const char* numericLocaleName() {
#ifdef _NL_LOCALE_NAME
    return nl_langinfo(_NL_LOCALE_NAME(LC_NUMERIC));
#else
    // setlocale reports the process-wide locale, which speaks for this thread only if it has none
    // of its own. Otherwise the null makes saveNumericLocale change nothing.
    return uselocale(locale_t(0)) == LC_GLOBAL_LOCALE ? std::setlocale(LC_NUMERIC, nullptr) : nullptr;
#endif
}

// One warning per logger for a log file that cannot be opened.
FILE* openLog(const char* path, bool& reported) {
    FILE* file = fopenUtf8(path, "a");
    if (!file && !reported) {
        reported = true;
        logPrintf("[WARNING] The parameter log %s cannot be opened; its values are kept for later\n", path);
    }
    return file;
}

void writeHeader(FILE* file, int frame, const char* objectName) {
    std::fprintf(file, "_____________________F%d\n%s\n", frame, objectName);
}

}  // namespace

void saveNumericLocale(char buffer[kNumericLocaleSaveSize]) {
    if (!buffer) return;
    // Clears the flag, so that each early return below leaves a buffer that restoreNumericLocale
    // ignores, and terminates a name cut at 239 characters.
    std::memset(buffer, 0, kNumericLocaleSaveSize);
    const char* name = numericLocaleName();
    if (!name || !*name) return;
    std::strncpy(buffer, name, kNameBytes - 1);
    const char* point = nl_langinfo(RADIXCHAR);
    if (point && std::strcmp(point, ".") == 0) return;

    // The thread's locale with LC_NUMERIC replaced; the other categories stay.
    locale_t previous = uselocale(locale_t(0));
    // newlocale must not get the global locale as its base, and previous may be just that, hence
    // the copy. On success newlocale takes the copy over, so only own is freed later; on failure
    // the copy is still held and is freed here.
    locale_t base = duplocale(previous);
    if (!base) return;
    locale_t own = newlocale(LC_NUMERIC_MASK, "C", base);
    if (!own) {
        freelocale(base);
        return;
    }
    uselocale(own);
    std::memcpy(buffer + kPreviousAt, &previous, sizeof(previous));
    std::memcpy(buffer + kOwnAt, &own, sizeof(own));
    buffer[kFlagAt] = 1;
}

void restoreNumericLocale(const char buffer[kNumericLocaleSaveSize]) {
    // An inner save made while the thread already uses '.' leaves its flag 0, so its restore does
    // nothing and the outer switch lasts.
    if (!buffer || buffer[kFlagAt] != 1) return;
    locale_t previous, own;
    std::memcpy(&previous, buffer + kPreviousAt, sizeof(previous));
    std::memcpy(&own, buffer + kOwnAt, sizeof(own));
    // Only the thread that switched, and only while its switch is the current
    // one; otherwise the locale may still be in use and is left alone.
    if (uselocale(locale_t(0)) != own) {
        logPrintf("[ERROR] restoreNumericLocale: the numeric locale was not switched on this thread\n");
        return;
    }
    uselocale(previous);
    freelocale(own);
}

TokenReader::TokenReader(const char* source) : text(source ? source : ""), line(0), position(0) {}

void TokenReader::skip(const char* separators) {
    const int length = text.length();
    while (position < length) {
        // As a signed char, a UTF-8 byte such as 0xC3 would be -61 and pass for a blank; the cast
        // keeps it 195.
        unsigned char c = static_cast<unsigned char>(text.str[position]);
        bool separator = separators && std::strchr(separators, c) != nullptr;
        if (c >= '!' && !separator) break;
        if (c == '\n') ++line;
        ++position;
    }
}

bool TokenReader::next(CdlString& token, const char* separators) {
    if (position >= text.length()) return false;
    token = "";
    // For "a, b" with the separator ",", the first call stops at position 1 and returns "a"; the
    // second skips to 3 and returns "b". Blanks end a token just as separators do.
    skip(separators);
    const int start = position;
    const int length = text.length();
    while (position < length) {
        unsigned char c = static_cast<unsigned char>(text.str[position]);
        if (c < '!' || (separators && std::strchr(separators, c))) break;
        ++position;
    }
    token = text.substr(start, position - start);
    return !token.isEmpty();
}

BaseParamLogger::BaseParamLogger() : openFailureReported_(false) {}

BaseParamLogger::~BaseParamLogger() {}

CdlString BaseParamLogger::valueText(int index, int count) {
    CdlString text;
    if (count < 0) {
        getValue(index, text, 0);
        return text;
    }
    // The count leads the text, so a list of another length also reads as a change. Three elements
    // 1, 2, 3 give "3 -> 1,2,3," and an empty list gives "0 -> ".
    text.format("%d -> ", count);
    CdlString element;
    for (int i = 0; i < count; ++i) {
        element = "";
        getValue(index, element, i);
        text += element;
        text += ',';
    }
    return text;
}

int BaseParamLogger::logParams(const char* path, const char* objectName, uint64_t identity0, uint64_t identity1,
                               int key, int paramCount, int frame, const char* skipNames) {
    if (!path || !*path) return 0;
    const char* name = objectName ? objectName : "";
    char locale[kNumericLocaleSaveSize];
    saveNumericLocale(locale);

    FILE* file = nullptr;
    bool wrote = false;
    int found = -1;
    for (int i = 0; i < objects.count && found < 0; ++i) {
        const OBJECT& o = objects.data[i];
        if (o.key == key && o.name == name && o.identity[0] == identity0 && o.identity[1] == identity1) found = i;
    }

    if (found >= 0) {
        OBJECT& object = objects.data[found];
        // The set of parameters was fixed when the object was first logged; paramCount and
        // skipNames play no part here.
        for (int i = 0; i < object.params.count; ++i) {
            PARAM& param = object.params.data[i];
            // A parameter written in this frame is not read again in it, even if its value has
            // changed since.
            if (param.lastFrame == frame) continue;
            CdlString paramName;
            int count = -1;
            if (!getParam(param.index, paramName, count)) continue;
            CdlString text = valueText(param.index, count);
            if (text == param.value.c_str()) continue;
            // The file is opened at the first change only, so a call that finds none leaves no
            // header.
            if (!file) {
                file = openLog(path, openFailureReported_);
                if (!file) break;  // nothing stored: written when the file opens
                writeHeader(file, frame, name);
            }
            param.value = text;
            param.lastFrame = frame;
            std::fprintf(file, "%s=%s\n", param.name.c_str(), text.c_str());
            wrote = true;
        }
    } else {
        file = openLog(path, openFailureReported_);
        if (file) {
            writeHeader(file, frame, name);
            int at = objects.count;
            bool added = objects.setSize(at + 1);
            if (added) {
                objects.data[at].name = name;
                // A name that got no memory would never be found again.
                added = objects.data[at].name == name;
                if (!added) objects.remove(at, 1, true);
            }
            if (!added) {
                logPrintf("[ERROR] Parameter log: not enough memory for the object %s\n", name);
            } else {
                OBJECT& object = objects.data[at];
                object.identity[0] = identity0;
                object.identity[1] = identity1;
                object.key = key;

                CdlArray<CdlString> skip;
                TokenReader reader(skipNames);
                CdlString token;
                while (reader.next(token, ",")) {
                    int n = skip.count;
                    if (!skip.setSize(n + 1)) break;
                    skip.data[n] = token;
                }

                for (int index = 0; index < paramCount; ++index) {
                    CdlString paramName;
                    int count = -1;
                    if (!getParam(index, paramName, count)) continue;
                    bool skipped = false;
                    for (int s = 0; s < skip.count && !skipped; ++s) skipped = paramName == skip.data[s].c_str();
                    if (skipped) continue;
                    CdlString text = valueText(index, count);
                    int n = object.params.count;
                    bool stored = object.params.setSize(n + 1);
                    if (stored) {
                        object.params.data[n].name = paramName;
                        stored = object.params.data[n].name == paramName.c_str();
                    }
                    if (!stored) {
                        // Forget the object so that it is logged whole again.
                        logPrintf("[ERROR] Parameter log: not enough memory for the parameters of %s\n", name);
                        objects.remove(at, 1, true);
                        // object refers to the removed entry, so the loop must end here; lines
                        // already written may be written again by a later call.
                        break;
                    }
                    PARAM& param = object.params.data[n];
                    // Skipped parameters make this differ from the position in params: with index
                    // 1 skipped, entries 0 and 1 hold the indices 0 and 2. Later calls read by the
                    // index.
                    param.index = index;
                    param.lastFrame = frame;
                    param.value = text;
                    std::fprintf(file, "%s=%s\n", paramName.c_str(), text.c_str());
                    wrote = true;
                }
            }
        }
    }

    if (file) std::fclose(file);
    restoreNumericLocale(locale);
    return wrote ? 1 : 0;
}

}  // namespace CDLUtils
