// Frame sequences: placeholders, frame numbers in names, folder listings and
// the search for the file of a frame.
#include "frame_sequence.h"

#include "cdl_log.h"
#include "cdl_text.h"
#include "step_table.h"

#include "platform/win/win32_files.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace CDLUtils {

namespace {

// Padding is clipped to 15 characters wherever a number is formatted. An int needs at most 11 with
// its sign, so 15 is also the longest number written.
const int kMaxWidth = 15;
const int kMaxHashWidth = 12;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSeparator(char c) { return c == '/' || c == '\\'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Letters compare without regard to case, as Windows names do; both
// separators are one.
bool sameChar(char a, char b) {
    if (isSeparator(a) && isSeparator(b)) return true;
    return lowerAscii(a) == lowerAscii(b);
}

bool samePath(const char* a, const char* b) {
    // A null path matches nothing, not even another null.
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b)
        if (!sameChar(*a, *b)) return false;
    // Both must end together, so "img.tg" does not match "img.tga".
    return *a == *b;
}

// Start of the file-name part.
const char* fileNamePart(const char* path) {
    // Without a separator the whole path is the name; a path that ends in one gives an empty name.
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (isSeparator(*p)) name = p + 1;
    return name;
}

// A decimal run read as an int; false when it does not fit.
bool readInt(const char* begin, const char* end, int& out) {
    bool negative = begin < end && *begin == '-';
    if (negative) ++begin;
    if (begin == end) return false;
    long long value = 0;
    for (const char* p = begin; p < end; ++p) {
        value = value * 10 + (*p - '0');
        // Checked after every digit, so a long run stops before the 64-bit value can overflow.
        // 2147483648 passes here because -2147483648 is a valid int; without the minus the range
        // test below rejects it.
        if (value > 2147483648LL) return false;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return false;
    out = int(value);
    return true;
}

struct Placeholder {
    enum Kind { kPrintf, kUnsigned, kTag, kHash } kind;
    int width;
    bool zeroPad;
    int length;  // characters of the pattern it takes
};

// Digits at p as a width, clipped to limit; returns the end of the digits.
const char* readWidth(const char* p, int limit, int& width) {
    width = 0;
    // Growth stops once the width passes limit: with limit 15, "12345" stops at 123 and is clipped
    // to 15, while p still moves past the whole run.
    for (; isDigit(*p); ++p)
        if (width <= limit) width = width * 10 + (*p - '0');
    if (width > limit) width = limit;
    return p;
}

// The placeholder that starts at p, or false.
bool placeholderAt(const char* p, Placeholder& out) {
    if (*p == '%') {
        const char* q = p + 1;
        // "%04d" gives zero padding, width 4 and length 4; "%5d" gives blank padding to width 5.
        out.zeroPad = *q == '0';
        if (out.zeroPad) ++q;
        q = readWidth(q, kMaxWidth, out.width);
        // strchr also finds the terminating null, so a pattern that ends after the digits has to
        // be caught first.
        if (!*q || !std::strchr("diuDIU", *q)) return false;
        out.kind = (*q == 'u' || *q == 'U') ? Placeholder::kUnsigned : Placeholder::kPrintf;
        out.length = int(q + 1 - p);
        return true;
    }
    if (*p == '<' && std::strncmp(p, "<frame", 6) == 0) {
        const char* q = p + 6;
        out.zeroPad = *q == '0';
        if (out.zeroPad) ++q;
        q = readWidth(q, kMaxWidth, out.width);
        if (*q != '>') return false;
        out.kind = Placeholder::kTag;
        out.length = int(q + 1 - p);
        return true;
    }
    if (*p == '#') {
        int n = 0;
        while (p[n] == '#') ++n;
        out.kind = Placeholder::kHash;
        // The whole run is replaced, but the padding stops at 12: "####" turns 7 into 0007, while
        // a run of 14 gives 12 digits.
        out.width = n < kMaxHashWidth ? n : kMaxHashWidth;
        out.zeroPad = true;
        out.length = n;
        return true;
    }
    return false;
}

// The replacement of a placeholder into buffer (kFrameNumberBufferSize).
void replacement(const Placeholder& ph, int frame, const char* text, char* buffer) {
    buffer[0] = 0;
    // For kNoFrame the text stands in for the number; enumerate uses this to put "*" or "#" into a
    // pattern.
    if (frame == kNoFrame) {
        copyStringN(buffer, text ? text : "", kMaxWidth + 1);
    } else if (frame == INT_MIN) {
        // no frame number
    } else if (ph.kind == Placeholder::kUnsigned) {
        // As unsigned, frame -1 is written as 4294967295.
        std::snprintf(buffer, kFrameNumberBufferSize, ph.zeroPad ? "%0*u" : "%*u", ph.width, unsigned(frame));
    } else {
        formatFrameNumber(frame, buffer, ph.width, ph.zeroPad);
    }
}

// Writes the expansion into out (when not null); returns its length.
size_t expand(const char* pattern, int frame, const char* text, char* out) {
    // Placeholders count only in the file name; the folder is copied as it stands.
    // makeFrameFileName calls this twice, first with a null out to measure and then to fill, so
    // both passes must take the same branches. No terminator is written.
    const char* name = fileNamePart(pattern);
    size_t n = size_t(name - pattern);
    if (out) std::memcpy(out, pattern, n);
    char buffer[kFrameNumberBufferSize];
    for (const char* p = name; *p;) {
        Placeholder ph;
        if (p[0] == '%' && p[1] == '%') {
            // Both signs are kept, so the pair is still an escape when the result is expanded
            // again, as enumerate does with its relaxed pattern.
            if (out) std::memcpy(out + n, p, 2);
            n += 2;
            p += 2;
        } else if (placeholderAt(p, ph)) {
            replacement(ph, frame, text, buffer);
            size_t len = std::strlen(buffer);
            if (out) std::memcpy(out + n, buffer, len);
            n += len;
            p += ph.length;
        } else {
            if (out) out[n] = *p;
            ++n;
            ++p;
        }
    }
    return n;
}

}  // namespace

void StringList::clear() {
    // The strings and the array are both freed with delete[], so whoever fills the list must
    // allocate them with new[].
    if (strings) {
        for (int i = 0; i < n; ++i) delete[] strings[i];
        delete[] strings;
    }
    init();
}

bool hasFramePlaceholder(const char* path) {
    if (!path) return false;
    for (const char* p = fileNamePart(path); *p; ++p) {
        Placeholder ph;
        // Steps over the second sign too, as expand does; otherwise "%%d" would count as a
        // placeholder.
        if (p[0] == '%' && p[1] == '%')
            ++p;
        else if (placeholderAt(p, ph))
            return true;
    }
    return false;
}

CdlString makeFrameFileName(const char* pattern, int frame, const char* text) {
    CdlString out;
    if (!pattern) return out;
    size_t n = expand(pattern, frame, text, nullptr);
    // The limit keeps the casts to int in range. Failure is logged and gives an empty name.
    if (n > size_t(INT_MAX / 2) || !out.reserve(int(n))) {
        logPrintf("[ERROR] makeFrameFileName: not enough memory for a name of %zu characters\n", n);
        return CdlString();
    }
    if (n == 0) return out;
    expand(pattern, frame, text, out.str);
    out.setLength(int(n));
    return out;
}

void formatFrameNumber(int value, char* buffer, int width, bool zeroPad) {
    if (!buffer) return;
    buffer[0] = 0;
    if (value == INT_MIN) return;
    if (width < 0) width = 0;
    if (width > kMaxWidth) width = kMaxWidth;
    // The sign counts in the width: -5 zero-padded to 4 becomes "-005".
    std::snprintf(buffer, kFrameNumberBufferSize, zeroPad ? "%0*d" : "%*d", width, value);
}

int parseFrameNumber(const char* fileName) {
    if (!fileName) return INT_MAX;
    const char* dot = std::strrchr(fileName, '.');
    // A dot in a folder name starts no extension, so "v1.2/img" has no frame number.
    if (!dot || fileNamePart(fileName) > dot) return INT_MAX;
    const char* p = dot;
    // Skips text between the number and the extension, so "img0012_left.tga" gives 12, but does
    // not search past the file name into a folder.
    while (p > fileName && !isDigit(p[-1])) {
        if (isSeparator(p[-1])) return INT_MAX;
        --p;
    }
    if (p == fileName) return INT_MAX;
    const char* end = p;
    while (p > fileName && isDigit(p[-1])) --p;
    // A minus directly before the digits is read as the sign: "img-0012.tga" gives -12.
    if (p > fileName && p[-1] == '-') --p;
    int value;
    return readInt(p, end, value) ? value : INT_MAX;
}

int parseFrameByWildcard(const char* fileName, const char* wildcardName) {
    if (!fileName || !wildcardName) return INT_MAX;
    const char* fileDot = std::strrchr(fileName, '.');
    const char* wildDot = std::strrchr(wildcardName, '.');
    if (!fileDot || !wildDot) return INT_MAX;
    // Both names are walked backwards from their last dots, and the extensions are not compared.
    // For "img_0012.tga" against "img_*.tga" the '*' takes 0012 as 12, then "img_" matches and
    // both indices reach -1.
    long i = long(fileDot - fileName) - 1;
    long j = long(wildDot - wildcardName) - 1;
    bool found = false;
    int number = 0;
    bool separatorMet = false;
    while (i >= 0 && j >= 0) {
        char f = fileName[i], w = wildcardName[j];
        if (w == '*' && isDigit(f)) {
            long end = i + 1;
            while (i >= 0 && isDigit(fileName[i])) --i;
            if (i >= 0 && fileName[i] == '-') --i;
            int value;
            if (!readInt(fileName + i + 1, fileName + end, value)) return INT_MAX;
            // Several placeholders give several '*', and all must hold the same number:
            // "3_img_4.tga" fails against "*_img_*.tga".
            if (found && value != number) return INT_MAX;
            number = value;
            found = true;
            --j;
            // Blank padding of the number ("%5d"), unless the pattern itself
            // has a blank here.
            if (j < 0 || wildcardName[j] != ' ')
                while (i >= 0 && fileName[i] == ' ') --i;
            continue;
        }
        if (!sameChar(f, w)) return INT_MAX;
        // The walk ends at the first separator both names share; the folders before it are not
        // compared.
        if (isSeparator(f)) {
            separatorMet = true;
            break;
        }
        --i;
        --j;
    }
    // Without a common folder both names must be used up.
    if (!separatorMet && (i >= 0 || j >= 0)) return INT_MAX;
    return found ? number : INT_MAX;
}

CdlString getFileExtension(const char* path) {
    if (!path) return CdlString();
    const char* dot = std::strrchr(fileNamePart(path), '.');
    // Lower case lets enumerate's test for "qer" accept "QER" too. A name without a dot gives an
    // empty string.
    CdlString out(dot ? dot + 1 : "");
    out.toLower();
    return out;
}

// True only when at least one entry was found; on every false return the list keeps its old
// contents.
bool findFiles(StringList& list, const char* pattern) {
    if (!pattern) return false;
    int wideLength = utf8ToUtf16(pattern, nullptr, 0);
    WCHAR* widePattern = new (std::nothrow) WCHAR[size_t(wideLength) + 1];
    if (!widePattern) {
        logPrintf("[ERROR] findFiles: not enough memory for the pattern\n");
        return false;
    }
    utf8ToUtf16(pattern, widePattern, wideLength + 1);
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(widePattern, &data);
    delete[] widePattern;
    if (search == INVALID_HANDLE_VALUE) return false;

    // The search reports bare names, so the pattern's folder is put before each one.
    const size_t folderLength = size_t(fileNamePart(pattern) - pattern);
    KUtils::StepTable<char*> found(100);
    bool shortage = false;
    do {
        const WCHAR* name = data.cFileName;
        // In a do-while loop continue still evaluates the condition, so the search moves on to the
        // next entry.
        if ((name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0)) continue;
        int nameLength = utf16ToUtf8(name, nullptr, 0);
        char* path = new (std::nothrow) char[folderLength + size_t(nameLength) + 1];
        // On failure the new path is not in the table yet, so it is freed here; the paths already
        // stored are freed after the search is closed.
        if (!path || !found.setCount(found.count + 1)) {
            delete[] path;
            shortage = true;
            break;
        }
        std::memcpy(path, pattern, folderLength);
        utf16ToUtf8(name, path + folderLength, nameLength + 1);
        path[folderLength + size_t(nameLength)] = 0;
        found.items[found.count - 1] = path;
    } while (FindNextFileW(search, &data));
    FindClose(search);

    if (shortage) {
        logPrintf("[ERROR] findFiles: not enough memory to list %s\n", pattern);
        for (int i = 0; i < found.count; ++i) delete[] found.items[i];
        return false;
    }
    if (found.count == 0) return false;
    list.clear();
    // The list takes over the array and its strings. The table is emptied afterwards so that they
    // have one owner.
    list.strings = found.items;
    list.n = found.count;
    found.items = nullptr;
    found.count = 0;
    found.capacity = 0;
    return true;
}

bool listFiles(const CdlString& pattern, StringList& list) { return findFiles(list, pattern.c_str()); }

}  // namespace CDLUtils

namespace CindralEnum {

using namespace CDLUtils;

EnumFiles::EnumFiles(int target, int exactFrame)
    : foundFrame(INT_MIN), targetFrame(target), exact(exactFrame) {}

EnumFiles::~EnumFiles() {}

void EnumFiles::onBegin(const char* pattern, int mode) {
    (void)pattern;
    (void)mode;
}

void EnumFiles::onFile(int frame, const char* path) {
    if (frame == kNoFrame) return;
    // The first file offered for a frame stays.
    if (!foundPath.isEmpty() && frame == foundFrame) return;
    bool take;
    if (exact) {
        take = frame == targetFrame;
    } else {
        // Distances in 64 bits: frames of opposite sign do not overflow.
        long long distance = (long long)frame - targetFrame;
        long long best = (long long)foundFrame - targetFrame;
        if (distance < 0) distance = -distance;
        if (best < 0) best = -best;
        // An empty path, not the value of foundFrame, tells that nothing was taken yet. Ties keep
        // the earlier file: with target 10, frame 8 followed by 12 leaves 8.
        take = foundPath.isEmpty() || distance < best;
    }
    if (!take) return;
    foundPath = path;
    foundFrame = frame;
}

void EnumFiles::offerMatching(const StringList& list, const char* pattern, const char* wildcard) {
    for (int i = 0; i < list.count(); ++i) {
        const char* file = list.item(i);
        int frame = parseFrameByWildcard(file, wildcard);
        if (frame == kNoFrame) frame = parseFrameNumber(file);
        if (frame == kNoFrame) continue;
        // Building the name again from the number rejects other spellings: with "img_#.qer",
        // "img_12.qer" is offered, but "img_0012.qer" also gives 12 and differs from the rebuilt
        // name.
        CdlString expected = makeFrameFileName(pattern, frame, "");
        if (samePath(file, expected)) onFile(frame, file);
    }
}

bool EnumFiles::enumerate(const char* pattern, int mode) {
    if (!pattern || (mode != kNearest && mode != kExact)) return false;
    onBegin(pattern, mode);

    StringList list;
    if (!hasFramePlaceholder(pattern)) {
        bool listed = findFiles(list, pattern);
        foundPath = "";
        if (!listed) return false;
        // Set here directly, because onFile ignores kNoFrame.
        foundPath = pattern;
        onFile(kNoFrame, pattern);
        return true;
    }

    // For "img_%04d.tga" and target 7 the wildcard is "img_*.tga" and the exact name
    // "img_0007.tga".
    CdlString wildcard = makeFrameFileName(pattern, kNoFrame, "*");
    CdlString exactName = makeFrameFileName(pattern, targetFrame, "");
    bool listed = findFiles(list, mode == kNearest ? wildcard.c_str() : exactName.c_str());
    foundPath = "";
    // Exact mode goes on without a listing, since the unpadded name may still be found below.
    if (!listed && mode == kNearest) return false;

    // A lone file is offered without comparing its padding, so "img_12.tga" is accepted for
    // "img_%04d.tga". Among several files it is skipped, because the rebuilt name is
    // "img_0012.tga".
    if (list.count() == 1) {
        int frame = mode == kNearest ? parseFrameByWildcard(list.item(0), wildcard) : targetFrame;
        if (frame != kNoFrame) onFile(frame, list.item(0));
    } else {
        for (int i = 0; i < list.count(); ++i) {
            const char* file = list.item(i);
            int frame = mode == kNearest ? parseFrameByWildcard(file, wildcard) : targetFrame;
            if (frame == kNoFrame) continue;
            CdlString expected = makeFrameFileName(pattern, frame, "");
            if (samePath(file, expected)) onFile(frame, file);
        }
    }

    if (foundPath.isEmpty() && getFileExtension(pattern) == "qer") {
        // Unpadded files through a padded pattern: every placeholder as one '#'.
        CdlString relaxed = makeFrameFileName(pattern, kNoFrame, "#");
        // "img_%04d.qer" becomes "img_#.qer" and then "img_*.qer". One '#' means width 1, so
        // numbers are written without padding. Nearest mode can reuse its list, which was made
        // with a wildcard.
        CdlString relaxedWildcard = makeFrameFileName(relaxed, kNoFrame, "*");
        if (mode == kNearest) {
            offerMatching(list, relaxed, relaxedWildcard);
        } else {
            // The exact listing holds only the padded name; list the
            // unpadded one.
            StringList unpadded;
            if (findFiles(unpadded, makeFrameFileName(relaxed, targetFrame, ""))) {
                offerMatching(unpadded, relaxed, relaxedWildcard);
            }
        }
    }
    // True does not mean that a frame was found; foundPath is empty when no file was taken.
    return true;
}

}  // namespace CindralEnum
