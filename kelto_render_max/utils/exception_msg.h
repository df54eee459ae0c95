// The message exception of the renderer SDK utilities, thrown by value by the
// block containers and caught by the renderer: one type for both sides, inline
// so that the renderer core needs none of the utilities' objects.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace KUtils {

// A formatted message of at most 1023 characters.
class ExceptionMsg {
public:
    ExceptionMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ExceptionMsg(const ExceptionMsg& other) { std::memcpy(text, other.text, sizeof(text)); }
    ExceptionMsg& operator=(const ExceptionMsg& other) {
        if (this != &other) std::memcpy(text, other.text, sizeof(text));
        return *this;
    }
    virtual ~ExceptionMsg() {}
    virtual const char* getMessage() const { return text; }

    char text[1024];
};

inline ExceptionMsg::ExceptionMsg(const char* format, ...) {
    text[0] = 0;
    if (!format) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) text[0] = 0;
    text[sizeof(text) - 1] = 0;
}

}  // namespace KUtils
