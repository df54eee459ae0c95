// Error chains and the counted-string operations of PStream.
#include "kelto_render_max/utils/pstream.h"

#include "kelto_render_max/utils/char_string.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KUtils {
namespace {

// Carries results as reference-counted chains of error records and builds length-prefixed string
// transfer on a stream's Read and Write. An empty chain means success; makeError starts a chain
// and addError puts a newer record in front of it. Pascal strings have a 16-bit count and
// CharStrings a 32-bit one, both in the machine's byte order and followed by the characters
// without a terminator. A reader that refuses a string for its length seeks back to the count,
// while a failed or short read does not rewind.
const int kMaxMessage = 510;

// Answered when a record cannot be allocated: shared, never written, never
// freed, so that its count needs no lock.
ErrorRecord g_noMemoryRecord = {"KUtils::ErrorChain", "Out of memory for the error record", -1, nullptr,
                                nullptr, 1};

std::atomic<void* (*)(size_t)> g_allocate{nullptr};

void freeRecord(void* record) { std::free(record); }

// Only the location pointer is stored, so it must outlive the record, as a string literal does.
// The count of 1 belongs to the ErrorChain the caller builds from the result. Null means that no
// memory was available.
ErrorRecord* newRecord(const char* location, int code, const char* format, va_list args) {
    void* (*allocate)(size_t) = g_allocate.load();
    auto* record = static_cast<ErrorRecord*>(allocate ? allocate(sizeof(ErrorRecord))
                                                      : std::malloc(sizeof(ErrorRecord)));
    if (!record) return nullptr;
    record->location = location;
    record->message[0] = '\0';
    if (format) {
        // Longer messages are cut to 510 characters; the next line terminates the buffer even if
        // formatting fails.
        std::vsnprintf(record->message, kMaxMessage + 1, format, args);
        record->message[kMaxMessage] = '\0';
    }
    record->code = code;
    record->next = nullptr;
    record->release = freeRecord;
    record->refCount = 1;
    return record;
}

}  // namespace

void ErrorChain::addRef(ErrorRecord* record) {
    if (record && record != &g_noMemoryRecord) ++record->refCount;
}

void ErrorChain::releaseRecord(ErrorRecord* record) {
    // Iterative, so that a long chain cannot exhaust the stack.
    while (record && record != &g_noMemoryRecord && --record->refCount == 0) {
        // Read before the record is freed. A freed record also gives up its reference to the next
        // one, so the loop carries on there and stops at the first record still held elsewhere.
        ErrorRecord* next = record->next;
        if (record->release) record->release(record);
        record = next;
    }
}

ErrorChain::ErrorChain(const ErrorChain& other) : head_(other.head_) { addRef(head_); }

ErrorChain& ErrorChain::operator=(const ErrorChain& other) {
    if (head_ != other.head_) {
        // Taken before the old chain is released, because the other head may be a record further
        // down that same chain.
        addRef(other.head_);
        releaseRecord(head_);
        head_ = other.head_;
    }
    return *this;
}

ErrorChain& ErrorChain::operator=(ErrorChain&& other) noexcept {
    if (this != &other) {
        releaseRecord(head_);
        // The reference moves along with the pointer, so no count changes here.
        head_ = other.head_;
        other.head_ = nullptr;
    }
    return *this;
}

void ErrorChain::release() {
    releaseRecord(head_);
    head_ = nullptr;
}

ErrorChain makeError(const char* location, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ErrorRecord* record = newRecord(location, code, format, args);
    va_end(args);
    return ErrorChain(record ? record : &g_noMemoryRecord);
}

void addError(ErrorChain& chain, const char* location, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ErrorRecord* record = newRecord(location, code, format, args);
    va_end(args);
    if (!record) {
        // An existing error is worth more than the memory failure, so only a successful chain is
        // replaced; otherwise the new error is dropped.
        if (chain.isSuccess()) chain = ErrorChain(&g_noMemoryRecord);
        return;
    }
    // The new record takes over the handle's reference to the old chain.
    record->next = chain.record();
    // The assignment below releases the old head once: its count goes from 1 to 2 here and back to
    // 1 there, now held by the new record.
    ErrorChain::addRef(record->next);
    chain = ErrorChain(record);
}

// Null returns to malloc. Records are freed with std::free whichever allocator made them, so the
// function must return memory that free accepts.
void setErrorRecordAllocator(void* (*allocate)(size_t)) { g_allocate.store(allocate); }

// --- PStream ------------------------------------------------------------------

PStream::~PStream() {}

ErrorChain PStream::WriteBuffer(const void* buffer, int length) {
    int written = 0;
    ErrorChain result = Write(buffer, length, &written);
    if (result.isError()) return result;
    // A stream may write less without reporting an error; callers of this method get all bytes or
    // an error.
    if (written < length)
        return makeError("PStream::WriteBuffer", -1, "%i of %i bytes written", written, length);
    return ErrorChain();
}

ErrorChain PStream::ReadBuffer(void* buffer, int length) {
    int got = 0;
    ErrorChain result = Read(buffer, length, &got);
    if (result.isError()) return result;
    if (got < length) return makeError("PStream::ReadBuffer", -1, "Expected %i bytes, got %i", length, got);
    return ErrorChain();
}

ErrorChain PStream::WritePascalStr(const char* text, int length, int* written) {
    static const char* const kWhere = "PStream::WritePascalStr";
    // Counts characters only, not the two bytes of the length.
    if (written) *written = 0;
    // The count must fit the 16-bit prefix, so 65535 characters is the limit.
    if (length < 0 || length > 0xFFFF) return makeError(kWhere, -1, "Invalid string length %i", length);
    if (length > 0 && !text) return makeError(kWhere, -1, "Invalid argument");
    uint16_t count = uint16_t(length);
    int done = 0;
    ErrorChain result = Write(&count, 2, &done);
    if (result.isError()) return result;
    if (done < 2) return makeError(kWhere, -1, "%i of %i bytes written", done, 2);
    if (length == 0) return ErrorChain();
    done = 0;
    result = Write(text, length, &done);
    if (written) *written = done;
    if (result.isError()) return result;
    if (done < length) return makeError(kWhere, -1, "%i of %i bytes written", done, length);
    return ErrorChain();
}

ErrorChain PStream::readLength16(uint16_t& length, const char* location) {
    unsigned char bytes[2] = {0, 0};
    int got = 0;
    ErrorChain result = Read(bytes, 2, &got);
    if (result.isError()) return result;
    if (got < 2) return makeError(location, -1, "expected %i bytes, got %i", 2, got);
    // The caller's length changes only when both bytes have arrived.
    std::memcpy(&length, bytes, 2);
    return ErrorChain();
}

void PStream::restorePosition(int position) {
    // A negative position means Tell had no answer, so there is nowhere to go back to.
    if (position >= 0) Seek(position);
}

// length holds the buffer's capacity on entry and the number of characters read on return. No
// terminator is added. When the string is refused as too long, length keeps the capacity and the
// position returns to the count, so the caller can retry with a larger buffer.
ErrorChain PStream::ReadPascalStr(char* buffer, uint16_t* length, int* read) {
    static const char* const kWhere = "PStream::ReadPascalStr";
    if (read) *read = 0;
    if (!length) return makeError(kWhere, -1, "Invalid argument");
    int capacity = *length;
    int start = Tell();
    uint16_t count = 0;
    ErrorChain result = readLength16(count, kWhere);
    if (result.isError()) return result;
    if (count == 0) {
        *length = 0;
        return ErrorChain();
    }
    if (count > capacity || !buffer) {
        restorePosition(start);
        return makeError(kWhere, -1, "Buffer length = %i too short for %i characters", buffer ? capacity : 0,
                         int(count));
    }
    int got = 0;
    result = Read(buffer, count, &got);
    // Forces the stream's answer into 0 to count before it is narrowed to 16 bits.
    if (got < 0 || got > count) got = got < 0 ? 0 : count;
    if (read) *read = got;
    *length = uint16_t(got);
    if (result.isError()) return result;
    if (got < count) return makeError("PStream::ReadBuffer", -1, "Expected %i bytes, got %i", int(count), got);
    return ErrorChain();
}

ErrorChain PStream::ReadPascalStr1(char* buffer, uint16_t* bufferLength, int* read) {
    static const char* const kWhere = "PStream::ReadPascalStr1";
    if (read) *read = 0;
    if (!bufferLength || (*bufferLength > 0 && !buffer)) return makeError(kWhere, -1, "Invalid argument");
    int capacity = *bufferLength;
    int start = Tell();
    uint16_t count = 0;
    ErrorChain result = readLength16(count, kWhere);
    if (result.isError()) return result;
    // The terminator needs a place too: five characters need a capacity of 6. A capacity of 0 is
    // refused even for an empty string, which keeps the write of the terminator inside the buffer.
    if (count >= capacity) {
        restorePosition(start);
        return makeError(kWhere, -1, "Buffer length = %i too short for %i characters", capacity, int(count));
    }
    int got = 0;
    if (count > 0) result = Read(buffer, count, &got);
    if (got < 0 || got > count) got = got < 0 ? 0 : count;
    // Written after a failed read as well, so the buffer holds a proper string of whatever
    // arrived.
    buffer[got] = '\0';
    if (read) *read = got;
    *bufferLength = uint16_t(got);
    if (result.isError()) return result;
    if (got < count) return makeError("PStream::ReadBuffer", -1, "Expected %i bytes, got %i", int(count), got);
    return ErrorChain();
}

ErrorChain PStream::WriteCharString(const CharString* text) {
    // A null object and a null text are both written as a count of 0, just like an empty string.
    const char* chars = text && text->text ? text->text : nullptr;
    size_t length = chars ? std::strlen(chars) : 0;
    if (length > 0x7FFFFFFF)
        return makeError("PStream::WriteCharString", -1, "String too long: %zu characters", length);
    int32_t count = int32_t(length);
    ErrorChain result = WriteBuffer(&count, 4);
    if (result.isError() || count == 0) return result;
    return WriteBuffer(chars, count);
}

ErrorChain PStream::ReadCharString(CharString*& text) {
    static const char* const kWhere = "PStream::ReadCharString";
    int start = Tell();
    int32_t count = 0;
    ErrorChain result = ReadBuffer(&count, 4);
    if (result.isError()) return result;
    // A negative count is treated as an empty string, not as an error.
    if (count <= 0) {
        CharString::release(text);
        return ErrorChain();
    }
    // A length past the end of the data is bad input: refuse it before
    // allocating for it.
    int size = GetSize();
    int position = Tell();
    // Subtracting avoids the overflow that position + count could have: with size 100 and position
    // 96, a count of 10 exceeds the 4 bytes left. When size or position is unknown the test is
    // skipped and a short read reports the problem.
    if (size >= 0 && position >= 0 && position <= size && count > size - position) {
        restorePosition(start);
        return makeError(kWhere, -1, "expected %i bytes, got %i", int(count), size - position);
    }
    if (!CharString::reserve(text, count, false) || !text || !text->text) {
        restorePosition(start);
        return makeError(kWhere, -1, "Out of memory for %i characters", int(count));
    }
    int got = 0;
    result = Read(text->text, count, &got);
    if (got < 0 || got > count) got = got < 0 ? 0 : count;
    text->text[got] = '\0';
    if (result.isError()) return result;
    if (got < count) return makeError(kWhere, -1, "expected %i bytes, got %i", int(count), got);
    return ErrorChain();
}

ErrorChain PStream::Truncate() { return makeError("PStream::Truncate", -1, "Not implemented"); }

}  // namespace KUtils
