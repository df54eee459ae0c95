/*
 * Inflates a complete zlib stream from one memory block into another within a single call. Each
 * round offers zlib a slice of the remaining input and output, then moves both cursors by what was
 * really consumed and produced. The 64-bit remainder of the output decides success together with
 * zlib's end code, and no state outlives the call.
 */
#include "kelto_render_max/cache/inflate.h"

#include "kelto_render_max/utils/cdl_log.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace CDLUtils {

namespace {

// zlib counts its buffers in 32 bits: larger buffers are handed in slices.
const int64_t kSlice = int64_t(1) << 30;

}  // namespace

bool inflateBuffer(const void* source, int64_t sourceBytes, void* destination, int64_t destinationBytes) {
    if (!source || !destination || sourceBytes < 0 || destinationBytes < 0) {
        logPrintf("[ERROR] Decompressing Zip (%d)\n", Z_STREAM_ERROR);
        return false;
    }
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    int code = inflateInit_(&stream, "1.2.8", int(sizeof(z_stream)));
    if (code != Z_OK) {
        logPrintf("[ERROR] Decompressing Zip (%d)\n", code);
        return false;
    }
    const Bytef* in = static_cast<const Bytef*>(source);
    Bytef* out = static_cast<Bytef*>(destination);
    int64_t inLeft = sourceBytes, outLeft = destinationBytes;
    do {
        // The slices are measured anew from what is left: a 2.5 GiB destination is offered as 1, 1
        // and 0.5 GiB if each round fills its slice.
        const int64_t inSlice = std::min(inLeft, kSlice), outSlice = std::min(outLeft, kSlice);
        stream.next_in = const_cast<Bytef*>(in);
        stream.avail_in = uInt(inSlice);
        stream.next_out = out;
        stream.avail_out = uInt(outSlice);
        code = inflate(&stream, Z_SYNC_FLUSH);
        const int64_t usedIn = inSlice - stream.avail_in, madeOut = outSlice - stream.avail_out;
        in += usedIn;
        inLeft -= usedIn;
        out += madeOut;
        outLeft -= madeOut;
        // Without progress the slices cannot help any further.
        if (code == Z_OK && usedIn == 0 && madeOut == 0) code = Z_BUF_ERROR;
    } while (code == Z_OK);
    // Reached on success and failure alike once the stream was initialised, so zlib's internal
    // state is freed on both.
    inflateEnd(&stream);
    if (code == Z_STREAM_END && outLeft == 0) return true;
    if (code == Z_STREAM_END) code = Z_BUF_ERROR;
    logPrintf("[ERROR] Decompressing Zip (%d)\n", code);
    return false;
}

}  // namespace CDLUtils
