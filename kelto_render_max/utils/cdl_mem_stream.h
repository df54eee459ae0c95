// A stream over memory. The bytes lie in chunks of 64 KiB that are never moved
// or resized, so writing never moves what was written before; only the list
// of chunk pointers grows.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/pstream.h"

namespace CDLUtils {

class CdlMemStream : public KUtils::PStream {
public:
    static const int kChunkSize = 65536;

    struct Chunk {
        char* data;  // kChunkSize bytes from global new
        int size;    // kChunkSize
        int start;   // stream position of the first byte
    };

    // Closed, size 0, no chunks.
    CdlMemStream();
    ~CdlMemStream() override;
    CdlMemStream(const CdlMemStream&) = delete;
    CdlMemStream& operator=(const CdlMemStream&) = delete;

    KUtils::ErrorChain Open() override;
    KUtils::ErrorChain Close() override;
    KUtils::ErrorChain Flush() override;
    // Writes at the position, overwriting and extending. When memory runs out
    // the bytes written so far stay and the result is an error.
    KUtils::ErrorChain Write(const void* buffer, int length, int* written) override;
    KUtils::ErrorChain WriteCStr(const char* text) override;
    // Reads up to length bytes; fewer at the end of the data is success.
    KUtils::ErrorChain Read(void* buffer, int length, int* read) override;
    KUtils::ErrorChain Seek(int position) override;
    KUtils::ErrorChain Skip(int count) override;
    KUtils::ErrorChain SeekToEnd() override;
    int GetSize() override { return size; }
    int Tell() override { return position; }
    bool IsEOF() override { return position == size; }
    bool IsOpen() override { return position >= 0; }
    // Closes when open, then opens empty at position 0.
    virtual KUtils::ErrorChain Reset();  // 21

    int size;        // bytes of data (the highest position ever written)
    int position;    // -1 when closed
    int chunkIndex;  // the chunk holding the position; -1 while there is none
    CdlArray<Chunk*> chunks;

private:
    void freeChunks();
    // Appends a chunk starting at start; false (list unchanged) when memory
    // runs out.
    bool appendChunk(int start);
    KUtils::ErrorChain seekTo(long long target, const char* location);
};

}  // namespace CDLUtils
