// One-shot zlib inflation of packed cache data (the packed colour channel of
// .qer files, zlib-packed particle channels).
#pragma once

#include <cstdint>

namespace CDLUtils {

// Inflates the zlib stream of sourceBytes bytes into exactly destinationBytes
// bytes. True only when the stream ends and fills the destination exactly;
// bytes after the end of the stream are ignored. Sizes are 64-bit, so frames
// above 2 GiB inflate too. Failures log "[ERROR] Decompressing Zip (%d)\n"
// with zlib's code (a stream that ends short of the destination: Z_BUF_ERROR).
bool inflateBuffer(const void* source, int64_t sourceBytes, void* destination, int64_t destinationBytes);

}  // namespace CDLUtils
