/*
 * Decodes a float grid's tree from byte ranges of the file held in memory, in two passes:
 * readTopology builds the nodes, then readLeaves fills in the values. Both read their bytes with
 * preadAll, wrap them in a MemoryBuffer stream that tagStream marks with the layout's versions,
 * compression and half flag, and compare the offset reached with the layout. The topology has to
 * come first, because readLeaves pairs the tree's leaves one for one with the layout's start
 * offsets. Its TBB tasks share the descriptor and a damage flag, while each keeps its own bytes
 * and scratch leaf.
 */
#include "platform/importlibs/openvdbio_read.h"

#include "platform/importlibs/openvdbio_core.h"

#include <openvdb/io/io.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

namespace ovdbio {
namespace {

using Leaf = openvdb::FloatTree::LeafNodeType;

// Bytes of leaf blocks read from the file at once.
const uint64_t kReadBytes = 1 << 18;

// A stream over bytes in memory that seeks within them, as OpenVDB's reads
// of a seekable file do; a read past the end comes short.
class MemoryBuffer : public std::streambuf {
public:
    // The bytes are borrowed and must outlive the buffer. Only the get area is set, so the
    // inherited underflow reports the end of the data and a short read fails the stream.
    MemoryBuffer(char* bytes, size_t size) { setg(bytes, bytes, bytes + size); }
    long long offset() const { return gptr() - eback(); }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? offset() : egptr() - eback();
        const off_type at = base + off;
        // The position just past the last byte is allowed, as a stream read to its end stands
        // there. A refused seek leaves the position as it was.
        if (at < 0 || at > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + at, egptr());
        return pos_type(at);
    }
    pos_type seekpos(pos_type at, std::ios_base::openmode which) override {
        return seekoff(off_type(at), std::ios_base::beg, which);
    }
};

// pread takes its own offset and leaves the file position alone, so many tasks can share fd.
// Partial reads go on where they stopped, and the end of the file before n bytes is a failure.
bool preadAll(int fd, char* out, uint64_t n, uint64_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, size_t(n), off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        at += uint64_t(got);
        n -= uint64_t(got);
    }
    return true;
}

// Tags is as OpenVDB tags a seekable file's stream for one grid. The
// metadata must outlive the stream's use.
void tagStream(std::istream& is, openvdb::io::StreamMetadata::Ptr& meta, const VdbCheck::TreeLayout& layout,
               const void* background) {
    const openvdb::VersionId library(layout.libraryMajor, layout.libraryMinor);
    meta.reset(new openvdb::io::StreamMetadata);
    meta->setFileVersion(layout.fileVersion);
    meta->setLibraryVersion(library);
    meta->setCompression(layout.compression);
    meta->setHalfFloat(layout.half);
    meta->setSeekable(true);
    meta->setBackgroundPtr(background);
    openvdb::io::setStreamMetadataPtr(is, meta, true);
    openvdb::io::setVersion(is, library, layout.fileVersion);
    openvdb::io::setDataCompression(is, layout.compression);
    openvdb::io::setHalfFloat(is, layout.half);
    openvdb::io::setGridBackgroundValuePtr(is, background);
}

}  // namespace

int32_t readTopology(openvdb::FloatGrid& grid, const VdbCheck& check, const VdbCheck::TreeLayout& layout) {
    // The order topology, buffers, end is checked first because the offsets are unsigned: with
    // topology 100 and buffers 80 the size below would wrap to a huge number.
    if (!layout.leaves || layout.buffers < layout.topology || layout.end < layout.buffers) return kDamaged;
    grid.setSaveFloatAsHalf(layout.half);
    std::vector<char> bytes(size_t(layout.buffers - layout.topology));
    if (!preadAll(check.descriptor(), bytes.data(), bytes.size(), layout.topology)) return kDamaged;
    MemoryBuffer buffer(bytes.data(), bytes.size());
    std::istream is(&buffer);
    openvdb::io::StreamMetadata::Ptr meta;
    // The background is not known until the topology has been decoded, so none is set here;
    // readLeaves passes the tree's own.
    tagStream(is, meta, layout, nullptr);
    grid.tree().readTopology(is, layout.half);
    if (!is || buffer.offset() != (long long)bytes.size()) return kDamaged;
    return kOk;
}

int32_t readLeaves(openvdb::FloatGrid& grid, const VdbCheck& check, const VdbCheck::TreeLayout& layout,
                   const LeafSink* sink) {
    if (!layout.leaves) return kDamaged;
    const int fd = check.descriptor();
    const std::vector<uint64_t>& starts = *layout.leaves;
    const size_t n = starts.size();
    openvdb::FloatTree& tree = grid.tree();
    std::vector<Leaf*> leaves;
    leaves.reserve(n);
    tree.getNodes(leaves);
    // Leaf i of the tree is taken to own the bytes from starts[i], so the counts must agree and
    // the first leaf must begin where the buffers do.
    if (leaves.size() != n || (n > 0 && starts[0] != layout.buffers)) return kDamaged;
    // A leaf ends where the next one starts: starts 1000, 1300, 1900 with end 2500 give the ends
    // 1300, 1900, 2500. The loop below refuses falling offsets, which keeps the later subtractions
    // from wrapping.
    auto endOf = [&](size_t i) { return i + 1 < n ? starts[i + 1] : layout.end; };
    for (size_t i = 0; i < n; ++i)
        if (endOf(i) < starts[i]) return kDamaged;
    const float background = tree.background();
    std::atomic<bool> damaged{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 64), [&](const tbb::blocked_range<size_t>& r) {
        // Not a vector: its growth would clear bytes that the read fills.
        std::unique_ptr<char[]> bytes;
        size_t capacity = 0;
        Leaf scratch(openvdb::PartialCreate(), openvdb::Coord(0), background);
        // A batch has at least one leaf, however large, and grows while its span fits kReadBytes
        // (262144). With starts 0, 100000, 200000 and end 300000, the first two leaves share a
        // read and the third gets its own.
        for (size_t first = r.begin(); first < r.end() && !damaged.load(std::memory_order_relaxed);) {
            // Leaves [first, last) in one read.
            size_t last = first + 1;
            while (last < r.end() && endOf(last) - starts[first] <= kReadBytes) ++last;
            const uint64_t from = starts[first];
            const size_t length = size_t(endOf(last - 1) - from);
            if (length > capacity) {
                bytes.reset(new char[length]);
                capacity = length;
            }
            if (!preadAll(fd, bytes.get(), length, from)) {
                // The other tasks see the flag before their next batch and stop. Leaves decoded by
                // then stay filled or have already gone to the sink.
                damaged = true;
                return;
            }
            MemoryBuffer buffer(bytes.get(), length);
            std::istream is(&buffer);
            openvdb::io::StreamMetadata::Ptr meta;
            tagStream(is, meta, layout, &background);
            for (size_t i = first; i < last; ++i) {
                Leaf& leaf = *leaves[i];
                // OpenVDB decodes a leaf's values under the mask of its
                // topology.
                Leaf& into = sink ? scratch : leaf;
                if (sink) {
                    scratch.setOrigin(leaf.origin());
                    scratch.setValueMask(leaf.getValueMask());
                }
                into.readBuffers(is, layout.half);
                if (!is || buffer.offset() != (long long)(endOf(i) - from)) {
                    damaged = true;
                    return;
                }
                // The next leaf overwrites the scratch values, so the sink must use or copy them
                // before it returns.
                if (sink) (*sink)(leaf, scratch.buffer().data());
            }
            first = last;
        }
    });
    return damaged ? kDamaged : kOk;
}

}  // namespace ovdbio
