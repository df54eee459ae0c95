// The parameter log: a text file that records, frame by frame, the parameter
// values of the objects a render uses, writing only the values that changed
// since they were last written. A derived class reads the parameters.
//
// Numbers are written with a '.' whatever the locale: saveNumericLocale and
// restoreNumericLocale switch the calling thread's numeric locale to "C" and
// back, without touching the process-wide locale that other threads use.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_string.h"

#include <cstdint>

namespace CDLUtils {

// The save area of the numeric-locale switch:
//   [0, 240)    name of the thread's previous LC_NUMERIC locale, terminated
//               (cut to 239 characters)
//   [240, 248)  the thread's previous locale
//   [248, 256)  the "C" numeric locale put in its place
//   [256]       1 when the thread's locale was switched
const int kNumericLocaleSaveSize = 257;

// Stores the thread's numeric locale name; when its decimal point is not the
// single character '.' and the name is not empty, the calling thread formats
// and reads numbers in the "C" numeric locale until restoreNumericLocale.
// Nothing changes when the name cannot be read or the switch cannot be made.
void saveNumericLocale(char buffer[kNumericLocaleSaveSize]);
// Undoes the switch of saveNumericLocale on the same thread; nothing without
// one. Pairs nest in last-in, first-out order.
void restoreNumericLocale(const char buffer[kNumericLocaleSaveSize]);

// Tokens of a text. Bytes below '!' are blanks; bytes from 0x80 up belong to
// tokens, so UTF-8 names stay whole.
class TokenReader {
public:
    explicit TokenReader(const char* text);

    // The next token (cleared first); false at the end of the text or when
    // only blanks and separators are left.
    bool next(CdlString& token, const char* separators);
    // Moves over blanks, control characters and separators, counting line
    // breaks.
    void skip(const char* separators);

    CdlString text;
    int line;      // line breaks passed
    int position;  // next byte of text
};

class BaseParamLogger {
public:
    struct PARAM {
        int index;      // as passed to getParam and getValue
        int lastFrame;  // frame of the last text written
        CdlString name;
        CdlString value;  // the text last written
    };

    struct OBJECT {
        CdlString name;
        uint64_t identity[2];  // tells objects of one name apart
        int key;               // the caller's parameter group
        CdlArray<PARAM> params;
    };

    BaseParamLogger();
    virtual ~BaseParamLogger();

    // False when index has no parameter to log; else its name, and count -1
    // for a single value or the number of elements of a list.
    virtual bool getParam(int index, CdlString& name, int& count) = 0;
    // The text of a value (of one element of a list).
    virtual void getValue(int index, CdlString& text, int element) = 0;

    // Appends to the file at path the parameters of one object's group for
    // one frame: all of them (less those named in the comma-separated
    // skipNames) the first time, under a header; later only those whose text
    // changed, under a header of the frame. Returns 1 when a parameter line
    // was written, else 0. A file that cannot be opened (logged once per
    // logger) keeps nothing, so the values are written once it can be.
    int logParams(const char* path, const char* objectName, uint64_t identity0, uint64_t identity1, int key,
                  int paramCount, int frame, const char* skipNames);

    CdlArray<OBJECT> objects;

private:
    bool openFailureReported_;

    // The value text of a parameter: the single value, or "n -> " and every
    // element followed by ','.
    CdlString valueText(int index, int count);
};

}  // namespace CDLUtils
