// The exception of the renderer SDK utilities (kept apart from the
// allocation helpers, so that units built against the renderer's own headers
// can use those).
#pragma once

namespace KUtils {

// A formatted message of at most 1023 characters.
class ExceptionMsg {
public:
    ExceptionMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ExceptionMsg(const ExceptionMsg& other);
    ExceptionMsg& operator=(const ExceptionMsg& other);
    virtual ~ExceptionMsg();
    virtual const char* getMessage() const;

    char text[1024];
};

}  // namespace KUtils
