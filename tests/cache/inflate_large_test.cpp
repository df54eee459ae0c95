// Inflating more than 2 GiB. It takes over 2 GiB of memory, so ctest runs it
// alone (label "large", see emberon_test_folder).
#include "kelto_render_max/cache/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using CDLUtils::inflateBuffer;

namespace {

// Raw deflate data of `data`, ending with a full flush (not the last block)
// or as the last block.
std::vector<uint8_t> rawDeflate(const std::vector<uint8_t>& data, bool last) {
    z_stream z;
    std::memset(&z, 0, sizeof(z));
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), last ? Z_STREAM_END : Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A frame above 2 GiB: the sizes do not fit 32 bits and zlib is fed in
// slices. The stream is 32 copies of one flushed block of 64 MiB of zeros
// and a marked tail, in a zlib wrapper.
TEST(InflateBufferLarge, DestinationAbove2GiB) {
    const size_t piece = size_t(64) << 20;
    const int copies = 32;
    std::vector<uint8_t> tail(4099, 0);
    tail.front() = 0xA5;
    tail.back() = 0x5A;
    const int64_t size = int64_t(piece) * copies + int64_t(tail.size());
    std::vector<uint8_t> zeros(piece, 0);
    const std::vector<uint8_t> block = rawDeflate(zeros, false);
    std::vector<uint8_t> packed = {0x78, 0x01};
    uLong check = adler32(0, nullptr, 0);
    const uLong zerosCheck = adler32(adler32(0, nullptr, 0), zeros.data(), uInt(zeros.size()));
    for (int i = 0; i < copies; ++i) {
        packed.insert(packed.end(), block.begin(), block.end());
        check = adler32_combine(check, zerosCheck, z_off_t(piece));
    }
    const std::vector<uint8_t> last = rawDeflate(tail, true);
    packed.insert(packed.end(), last.begin(), last.end());
    check = adler32_combine(check, adler32(adler32(0, nullptr, 0), tail.data(), uInt(tail.size())),
                            z_off_t(tail.size()));
    for (int shift = 24; shift >= 0; shift -= 8) packed.push_back(uint8_t(check >> shift));
    zeros = std::vector<uint8_t>();

    std::unique_ptr<uint8_t[]> dest(new (std::nothrow) uint8_t[size_t(size)]);
    if (!dest) GTEST_SKIP() << "no memory for a 2 GiB frame";
    dest[size - 1] = 0;
    ASSERT_TRUE(inflateBuffer(packed.data(), int64_t(packed.size()), dest.get(), size));
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(dest[size / 2], 0);
    EXPECT_EQ(dest[int64_t(piece) * copies], 0xA5);
    EXPECT_EQ(dest[size - 1], 0x5A);
}

}  // namespace
