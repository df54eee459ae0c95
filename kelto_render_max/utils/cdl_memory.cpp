#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/exception_msg.h"

#include "platform/kelto/kelto_alloc.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace CDLUtils {

void* allocAligned(size_t n) {
    if (n > std::numeric_limits<size_t>::max() - 256) return nullptr;
    char* raw = static_cast<char*>(vmalloc(n + 256));
    if (!raw) return nullptr;
    size_t gap = 128 - reinterpret_cast<uintptr_t>(raw) % 128;
    if (gap < 8) gap += 128;
    char* p = raw + gap;
    std::memcpy(p - sizeof(void*), &raw, sizeof(void*));
    return p;
}

void freeAligned(void* p) {
    if (!p) return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof(void*));
    vfree(raw);
}

}  // namespace CDLUtils

namespace KUtils {

ExceptionMsg::ExceptionMsg(const char* format, ...) {
    text[0] = 0;
    if (!format) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) text[0] = 0;
    text[sizeof(text) - 1] = 0;
}

ExceptionMsg::ExceptionMsg(const ExceptionMsg& other) { std::memcpy(text, other.text, sizeof(text)); }

ExceptionMsg& ExceptionMsg::operator=(const ExceptionMsg& other) {
    if (this != &other) std::memcpy(text, other.text, sizeof(text));
    return *this;
}

ExceptionMsg::~ExceptionMsg() {}

const char* ExceptionMsg::getMessage() const { return text; }

}  // namespace KUtils
