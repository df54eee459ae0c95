// Binary streams of the renderer SDK utilities and their error chains.
//
// Every stream operation answers an ErrorChain: a null chain is success, any
// record is a failure. Records come from the C heap and are reference counted
// (not atomically: a stream and its chains belong to one thread).
#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

struct CharString;

struct ErrorRecord {
    const char* location;  // static text naming the failed operation; not owned
    char message[512];     // at most 510 characters, always terminated
    int code;              // -1 for every stream error
    ErrorRecord* next;     // the record added before this one
    void (*release)(void* record);  // frees the record (the C runtime's free)
    int refCount;          // handles and records referring to this record
};

// Handle over the newest record of a chain; null means success.
class ErrorChain {
public:
    ErrorChain() : head_(nullptr) {}
    // Takes over one reference of record (no count is added).
    explicit ErrorChain(ErrorRecord* record) : head_(record) {}
    ErrorChain(const ErrorChain& other);
    ErrorChain(ErrorChain&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
    ErrorChain& operator=(const ErrorChain& other);
    ErrorChain& operator=(ErrorChain&& other) noexcept;
    ~ErrorChain() { release(); }

    bool isError() const { return head_ != nullptr; }
    bool isSuccess() const { return head_ == nullptr; }
    // The newest record, or null.
    ErrorRecord* record() const { return head_; }
    // Texts of the newest record; "" and 0 on success.
    const char* message() const { return head_ ? head_->message : ""; }
    const char* location() const { return head_ && head_->location ? head_->location : ""; }
    int code() const { return head_ ? head_->code : 0; }

    // Drops this handle's reference; the handle becomes success.
    void release();

    // Adds a reference to record (null is ignored).
    static void addRef(ErrorRecord* record);
    // Drops a reference; a record at zero releases its next record and frees
    // itself.
    static void releaseRecord(ErrorRecord* record);

private:
    ErrorRecord* head_;
};

// A one-record chain with the formatted message (null format: empty message).
// When no record can be allocated the chain holds a shared static record
// saying so, so that a failure is never answered as success.
ErrorChain makeError(const char* location, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Puts a new record in front of chain. When no record can be allocated a
// non-empty chain stays as it was; an empty one gets the static record.
void addError(ErrorChain& chain, const char* location, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// For tests: the allocation used for new records (null restores malloc).
void setErrorRecordAllocator(void* (*allocate)(size_t));

// The abstract binary stream. The slot order is a fixed contract.
class PStream {
public:
    virtual ~PStream();                                                            // 0
    virtual ErrorChain Open() = 0;                                                 // 1
    virtual ErrorChain Close() = 0;                                                // 2
    virtual ErrorChain Flush() = 0;                                                // 3
    virtual ErrorChain Write(const void* buffer, int length, int* written) = 0;    // 4
    // A 32-bit length, then the characters without the terminator.
    virtual ErrorChain WriteCStr(const char* text) = 0;                            // 5
    // A 16-bit length (0..65535), then the characters; written counts the
    // characters.
    virtual ErrorChain WritePascalStr(const char* text, int length, int* written);  // 6
    virtual ErrorChain Read(void* buffer, int length, int* read) = 0;              // 7
    // Exactly length bytes.
    virtual ErrorChain ReadBuffer(void* buffer, int length);                       // 8
    // A 16-bit length, then that many characters, not terminated. *length is
    // the buffer's capacity on input and the length read on output.
    virtual ErrorChain ReadPascalStr(char* buffer, uint16_t* length, int* read);   // 9
    // As ReadPascalStr into a buffer of *bufferLength bytes, terminated; the
    // length read is returned through bufferLength.
    virtual ErrorChain ReadPascalStr1(char* buffer, uint16_t* bufferLength, int* read);  // 10
    // A 32-bit length (0 for a null string), then the characters.
    virtual ErrorChain WriteCharString(const CharString* text);                    // 11
    // A 32-bit length, then the characters into a private string; a length of
    // 0 or less makes the string null.
    virtual ErrorChain ReadCharString(CharString*& text);                          // 12
    virtual ErrorChain Seek(int position) = 0;                                     // 13
    virtual ErrorChain Skip(int count) = 0;                                        // 14
    virtual ErrorChain SeekToEnd() = 0;                                            // 15
    virtual int GetSize() = 0;                                                     // 16
    virtual ErrorChain Truncate();                                                 // 17
    virtual int Tell() = 0;                                                        // 18
    virtual bool IsEOF() = 0;                                                      // 19
    virtual bool IsOpen() = 0;                                                     // 20

    // Write of length bytes; a short count is an error.
    ErrorChain WriteBuffer(const void* buffer, int length);

private:
    // The 16-bit length of a counted string; a short read is an error at
    // location.
    ErrorChain readLength16(uint16_t& length, const char* location);
    // Moves back to position after a call that found bad input.
    void restorePosition(int position);
};

}  // namespace KUtils
