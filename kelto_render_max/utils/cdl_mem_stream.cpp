// The memory stream.
#include "kelto_render_max/utils/cdl_mem_stream.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace CDLUtils {

using KUtils::ErrorChain;
using KUtils::makeError;

namespace {
const char* const kWrite = "CDLUtils::CdlMemStream::Write";
const char* const kRead = "CDLUtils::CdlMemStream::Read";
const char* const kSeek = "CDLUtils::CdlMemStream::Seek";
}  // namespace

// Position -1 is the closed state, which Close restores; chunkIndex -1 means that no chunk is
// current.
CdlMemStream::CdlMemStream() : size(0), position(-1), chunkIndex(-1) {}

CdlMemStream::~CdlMemStream() {
    if (IsOpen()) Close();
    freeChunks();
}

// Frees the buffers and the list but leaves size, position and chunkIndex alone; Close resets them
// afterwards.
void CdlMemStream::freeChunks() {
    for (int i = 0; i < chunks.count; ++i) {
        delete[] chunks.data[i]->data;
        delete chunks.data[i];
    }
    chunks.freeData();
}

// Adds an uninitialised chunk whose first byte has stream offset start. On failure the existing
// chunks and their list are unchanged.
bool CdlMemStream::appendChunk(int start) {
    Chunk* chunk = new (std::nothrow) Chunk;
    if (!chunk) return false;
    chunk->data = new (std::nothrow) char[kChunkSize];
    if (!chunk->data) {
        delete chunk;
        return false;
    }
    chunk->size = kChunkSize;
    chunk->start = start;
    if (chunks.count == chunks.capacity) {
        // A failed growth in place would empty the list and lose the data, so
        // the list grows into a new block first.
        CdlArray<Chunk*> grown;
        grown.growDivisor = chunks.growDivisor;
        int n = chunks.count + 1;
        if (!grown.reserve(n, false)) {
            delete[] chunk->data;
            delete chunk;
            return false;
        }
        if (chunks.count > 0) std::memcpy(grown.data, chunks.data, sizeof(Chunk*) * size_t(chunks.count));
        // Only the block and its capacity change hands; chunks.count still holds the old number,
        // which setSize then raises by one.
        std::swap(chunks.data, grown.data);
        std::swap(chunks.capacity, grown.capacity);
    }
    chunks.setSize(chunks.count + 1, &chunk);
    return true;
}

ErrorChain CdlMemStream::Open() {
    if (IsOpen()) return makeError("CDLUtils::CdlMemStream::Open", -1, "Stream already opened");
    size = 0;
    position = 0;
    chunkIndex = -1;
    return ErrorChain();
}

// The contents go with the chunks, so they must be read before closing.
ErrorChain CdlMemStream::Close() {
    if (!IsOpen()) return makeError("CDLUtils::CdlMemStream::Close", -1, "Stream not opened");
    freeChunks();
    size = 0;
    position = -1;
    chunkIndex = -1;
    return ErrorChain();
}

ErrorChain CdlMemStream::Flush() { return ErrorChain(); }

// Open refuses a stream that is already open, hence the Close first; the old contents are dropped.
ErrorChain CdlMemStream::Reset() {
    if (IsOpen()) Close();
    return Open();
}

ErrorChain CdlMemStream::Write(const void* buffer, int length, int* written) {
    if (written) *written = 0;
    if (!IsOpen()) return makeError(kWrite, -1, "Stream not opened");
    if (length < 0 || (length > 0 && !buffer))
        return makeError(kWrite, -1, "Invalid arguments: length=%i, buffer %s", length, buffer ? "set" : "null");
    // Keeps position + length within int without computing the sum: at position 2147483000 only
    // 647 more bytes are accepted.
    if (length > INT_MAX - position)
        return makeError(kWrite, -1, "Stream size limit exceeded: position=%i, length=%i", position, length);

    const char* from = static_cast<const char*>(buffer);
    int done = 0;
    long long allocatedEnd = 0;
    if (chunks.count > 0) {
        const Chunk* last = chunks.data[chunks.count - 1];
        allocatedEnd = (long long)last->start + last->size;
    }
    while (done < length) {
        // Position never passes the allocated end, so equality means that no chunk has room left.
        // This also covers the first write, where both are 0.
        if (position == allocatedEnd) {
            if (!appendChunk(int(allocatedEnd))) {
                // The bytes copied so far stay in the stream, with position and size already moved
                // past them.
                if (written) *written = done;
                return makeError(kWrite, -1, "Out of memory: %i of %i bytes written", done, length);
            }
            chunkIndex = chunks.count - 1;
            allocatedEnd += kChunkSize;
        } else if (chunkIndex < 0) {
            seekTo(position, kWrite);
        } else {
            const Chunk* current = chunks.data[chunkIndex];
            // The current chunk is full but is not the last one, as the append case was ruled out
            // above, so a next chunk exists.
            if (position == (long long)current->start + current->size) ++chunkIndex;
        }
        Chunk* chunk = chunks.data[chunkIndex];
        int offset = position - chunk->start;
        int n = chunk->size - offset;
        if (n > length - done) n = length - done;
        std::memcpy(chunk->data + offset, from + done, size_t(n));
        position += n;
        done += n;
        // Overwriting earlier bytes leaves size as it was; it grows only when position passes it.
        if (position > size) size = position;
    }
    if (written) *written = done;
    return ErrorChain();
}

// Writes a 4-byte count in the machine's byte order, then the characters without a terminator:
// "abc" takes 7 bytes. Null and "" both become a count of 0.
ErrorChain CdlMemStream::WriteCStr(const char* text) {
    size_t length = text ? std::strlen(text) : 0;
    if (length > size_t(INT_MAX - 4))
        return makeError(kWrite, -1, "String too long: %zu characters", length);
    int32_t count = int32_t(length);
    ErrorChain result = WriteBuffer(&count, 4);
    if (result.isError() || count == 0) return result;
    return WriteBuffer(text, count);
}

// Reaching the end is no error: fewer bytes are delivered, and only the read count tells the
// caller.
ErrorChain CdlMemStream::Read(void* buffer, int length, int* read) {
    if (read) *read = 0;
    if (!IsOpen()) return makeError(kRead, -1, "Stream not opened");
    if (length < 0 || (length > 0 && !buffer))
        return makeError(kRead, -1, "Invalid arguments: length=%i, buffer %s", length, buffer ? "set" : "null");
    if (chunkIndex < 0) return ErrorChain();

    char* to = static_cast<char*>(buffer);
    int done = 0;
    while (done < length && position < size) {
        const Chunk* chunk = chunks.data[chunkIndex];
        // seekTo and the previous pass may leave position just past the current chunk, so the step
        // to the next one happens here.
        if (position == (long long)chunk->start + chunk->size) {
            if (chunkIndex + 1 >= chunks.count) break;
            chunk = chunks.data[++chunkIndex];
        }
        // Subtracting before adding start avoids forming start + size, which could overflow an
        // int. With start 100, size 50 and position 120 this gives 100 - 70 = 30 bytes.
        int n = chunk->start + (chunk->size - position);
        if (n > length - done) n = length - done;
        // The last chunk can hold allocated bytes that were never written; size keeps them out of
        // the result.
        if (n > size - position) n = size - position;
        std::memcpy(to + done, chunk->data + (position - chunk->start), size_t(n));
        position += n;
        done += n;
    }
    if (read) *read = done;
    return ErrorChain();
}

// Moves position and picks the matching chunk. A target equal to size is valid, and a refused
// target leaves the position unchanged.
ErrorChain CdlMemStream::seekTo(long long target, const char* location) {
    if (!IsOpen()) return makeError(location, -1, "Stream not opened");
    if (target < 0 || target > size)
        return makeError(location, -1, "Seek error: position=%lld, size=%i", target, size);
    int p = int(target);
    position = p;
    if (chunkIndex >= 0 && chunkIndex < chunks.count) {
        const Chunk* current = chunks.data[chunkIndex];
        // The end is inclusive, so a position on a chunk boundary may keep the earlier chunk; Read
        // and Write both move on from there when needed.
        if (p >= current->start && (long long)p <= (long long)current->start + current->size) return ErrorChain();
    }
    if (chunks.count == 0) {
        chunkIndex = -1;
    } else if (chunks.count == 1) {
        chunkIndex = 0;
    } else {
        // The last chunk whose start is at or below p.
        int lo = 0, hi = chunks.count - 1;
        while (lo < hi) {
            // Rounding up is what ends the loop: with lo 0 and hi 1, rounding down would give mid
            // 0 and lo = mid would never advance.
            int mid = lo + (hi - lo + 1) / 2;
            if (chunks.data[mid]->start <= p)
                lo = mid;
            else
                hi = mid - 1;
        }
        chunkIndex = lo;
    }
    return ErrorChain();
}

ErrorChain CdlMemStream::Seek(int p) { return seekTo(p, kSeek); }

// The sum is formed in 64 bits, so a large count fails the range check instead of wrapping. A
// negative count moves back.
ErrorChain CdlMemStream::Skip(int count) { return seekTo((long long)position + count, kSeek); }

ErrorChain CdlMemStream::SeekToEnd() { return seekTo(size, kSeek); }

}  // namespace CDLUtils
