// Frame sequences: file-name patterns with a frame placeholder, the file of a
// frame and the nearest existing frame of a sequence on disk.
//
// Placeholders are recognised in the file-name part of a pattern only (after
// its last '/' or '\'):
//   %d %05d %5u ...     printf-style ('%', optional '0', optional width, one
//                       of d i u D I U); "%%" is not a placeholder
//   <frame> <frame04>   a frame tag with optional '0' and width
//   ####                a run of n '#', n digits with zeros
// Widths above 15 (12 for '#') count as 15 (12).
#pragma once

#include "kelto_render_max/utils/cdl_string.h"

#include <climits>

namespace CDLUtils {

// Frame value that stands for "no frame": placeholders take a given text.
const int kNoFrame = INT_MAX;
// Room that formatFrameNumber needs, terminator included.
const int kFrameNumberBufferSize = 16;

// The heap strings of a folder listing. Owns the strings and their array.
struct StringList {
    char** strings;
    int n;

    StringList() { init(); }
    ~StringList() { clear(); }
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;

    // Empty, without freeing anything.
    void init() {
        strings = nullptr;
        n = 0;
    }
    // Frees every string and the array.
    void clear();
    // Null outside the list.
    const char* item(int index) const { return index >= 0 && index < n ? strings[index] : nullptr; }
    int count() const { return n; }
};

// Whether the file-name part holds a placeholder.
bool hasFramePlaceholder(const char* path);

// The pattern with every placeholder of its file-name part replaced by frame
// in the placeholder's width and padding, or, for kNoFrame, by text (cut to 15
// characters; null counts as empty). INT_MIN expands to an empty text. A null
// pattern, or a name that cannot be allocated, gives the empty string.
CdlString makeFrameFileName(const char* pattern, int frame, const char* text);

// The decimal value, at least width characters (width clipped to 0..15),
// padded on the left with zeros after a '-' or with blanks before it. INT_MIN
// gives the empty text. buffer holds kFrameNumberBufferSize characters.
void formatFrameNumber(int value, char* buffer, int width, bool zeroPad);

// The number of the last run of digits before the extension, with a '-' just
// before it; INT_MAX when there is none or it does not fit an int.
int parseFrameNumber(const char* fileName);

// The frame that a listed name carries where wildcardName has '*' (every '*'
// the same number; blanks that pad the number are passed over). The parts
// before the last '.' are compared from their ends, letters without regard to
// case, up to a matching separator. INT_MAX when the names do not fit or no
// '*' was passed.
int parseFrameByWildcard(const char* fileName, const char* wildcardName);

// The text after the last '.' of the file-name part, in ASCII lower case;
// empty without one.
CdlString getFileExtension(const char* path);

// Lists the folder entries matching a Windows wildcard pattern (folders too,
// never "." and ".."), as the pattern's folder part followed by the name.
// False, list untouched, when nothing matches, the folder cannot be read or
// memory runs out (logged); otherwise the list's old items are replaced.
bool findFiles(StringList& list, const char* pattern);
bool listFiles(const CdlString& pattern, StringList& list);

}  // namespace CDLUtils

namespace CindralEnum {

// The file of a frame, or of the frame nearest to it, in a sequence on disk.
class EnumFiles {
public:
    enum { kNearest = 1, kExact = 2 };

    // foundPath empty, foundFrame INT_MIN.
    EnumFiles(int targetFrame, int exact);
    virtual ~EnumFiles();

    // Called before each search; nothing here.
    virtual void onBegin(const char* pattern, int mode);
    // Offers a listed file of a frame (kNoFrame: nothing). Not exact: taken
    // when strictly nearer to the target than the one found so far (the file
    // listed first wins among equals); exact: taken for the target frame. A
    // second file of the frame already found is never taken.
    virtual void onFile(int frame, const char* path);

    // Searches the pattern: mode kNearest the nearest existing frame, kExact
    // the target frame only; the result is then foundPath (empty when none).
    // Returns false for a null pattern, an unknown mode, or when nothing is
    // listed in mode kNearest; true otherwise, also when no file was taken.
    // A .qer sequence whose files are not padded as the pattern says is found
    // through a second, unpadded search.
    bool enumerate(const char* pattern, int mode);

    CDLUtils::CdlString foundPath;
    int foundFrame;
    int targetFrame;
    int exact;

private:
    // Offers the files of list whose path is the expansion of pattern with
    // their own frame (read by wildcard, else from the name).
    void offerMatching(const CDLUtils::StringList& list, const char* pattern, const char* wildcard);
};

}  // namespace CindralEnum
