// The walk of openvdbio_check.h. It follows the layout that OpenVDB writes
// (format versions 222 to 224):
//
//   header    magic (8), format version (4), library version (4 + 4),
//             grid offsets flag (1), uuid (36), metadata, grid count (4),
//             then per grid its descriptor, followed by the grid: unique
//             name, type, instance parent (strings), grid, block and end
//             positions (8 each, zero without grid offsets)
//   grid      compression (4), metadata, transform, tree topology, then
//             from the block position each leaf's value mask again and
//             its values
//   topology  buffer count (4), background, tile and child counts (4 + 4),
//             tiles (origin, value, active flag), children (origin, node);
//             an inner node is its child mask, value mask, values and then
//             its children; a leaf is its value mask
//   values    a mask flag (1), up to two inactive values, a selection mask,
//             then the values (all, or the active ones when the grid is
//             mask compressed) as one block: raw, or with blosc or zip a
//             64-bit length, negative for the raw bytes that follow
//
// Metadata are counted entries of name, type, byte count and bytes.
// Transforms are read by OpenVDB itself from a stream at their place.
#include "platform/importlibs/openvdbio_check.h"

#include "platform/importlibs/openvdbio_core.h"

#include <openvdb/io/GridDescriptor.h>
#include <openvdb/io/io.h>
#include <openvdb/math/Transform.h>
#include <openvdb/openvdb.h>

#include <blosc.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace ovdbio {

namespace {

const int64_t kMagic = 0x56444220;
const uint32_t kFirstVersion = 222;  // per-node mask flags
const uint32_t kLastVersion = 224;
const uint32_t kZip = 0x1, kActiveMask = 0x2, kBlosc = 0x4;
const uint8_t kAllValues = 6;  // mask flag: every value stored
const char kHalfSuffix[] = "_HalfFloat";

// Value sizes of the trees whose nodes the walk knows (the standard 5-4-3
// configuration); half is the stored size of a grid saved as half floats.
struct ValueLayout {
    const char* type;
    int size;
    int half;
};
const ValueLayout kLayouts[] = {
    {"Tree_float_5_4_3", 4, 2}, {"Tree_double_5_4_3", 8, 2}, {"Tree_int32_5_4_3", 4, 0},
    {"Tree_int64_5_4_3", 8, 0}, {"Tree_vec3i_5_4_3", 12, 0}, {"Tree_vec3s_5_4_3", 12, 6},
    {"Tree_vec3d_5_4_3", 24, 6},
};

const ValueLayout* layoutOf(const std::string& type) {
    for (const ValueLayout& l : kLayouts)
        if (type == l.type) return &l;
    return nullptr;
}

// Masks are whole 64-bit words.
uint64_t popcount(const std::vector<uint8_t>& mask) {
    uint64_t n = 0;
    for (size_t i = 0; i + 8 <= mask.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, &mask[i], 8);
        // Bits counted in place: without the popcnt instruction the
        // builtin is a library call.
        word -= (word >> 1) & 0x5555555555555555ull;
        word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
        word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0full;
        n += (word * 0x0101010101010101ull) >> 56;
    }
    return n;
}

}  // namespace

struct VdbCheck::Grid {
    std::string unique;  // with the suffix of a repeated name
    std::string name;
    std::string type;  // without the half suffix
    std::string parent;
    bool half = false;
    int64_t gridPos = 0, blockPos = 0, endPos = 0;
    uint32_t compression = 0;
    uint64_t topology = 0;  // where the tree starts, once the head is walked
    int32_t tree = -1;      // result of the tree's walk, -1 before it
    std::vector<uint64_t> leafStarts;  // each leaf's block, once walked
};

// Reads the file through a window, so that skipping small blocks costs no
// system call; a false answer means the bytes are not there.
struct VdbCheck::Walker {
    static constexpr size_t kHeadWindow = 1 << 16, kLeafWindow = 1 << 21, kFillPiece = 1 << 18;

    int fd = -1;
    uint64_t size = 0, pos = 0;
    std::vector<char> window;
    uint64_t windowStart = 0;
    size_t windowLength = 0;
    std::string path;
    std::ifstream stream;  // for the transforms
    uint32_t version = 0, major = 0, minor = 0;
    uint32_t compression = 0;
    std::vector<char> block, decoded;

    ~Walker() {
        if (fd >= 0) ::close(fd);
    }

    uint64_t left() const { return pos <= size ? size - pos : 0; }

    bool preadAll(char* out, size_t n, uint64_t at) {
        while (n > 0) {
            ssize_t got = ::pread(fd, out, n, off_t(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            at += uint64_t(got);
            n -= size_t(got);
        }
        return true;
    }

    // n bytes from at; a large read in pieces on TBB's workers, so that the
    // copies out of the system's cache run side by side.
    bool fill(char* out, size_t n, uint64_t at) {
        if (n < 2 * kFillPiece) return preadAll(out, n, at);
        const size_t pieces = (n + kFillPiece - 1) / kFillPiece;
        std::atomic<bool> failed{false};
        tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i < r.end(); ++i) {
                const size_t from = i * kFillPiece, length = std::min(kFillPiece, n - from);
                if (!preadAll(out + from, length, at + from)) failed = true;
            }
        });
        return !failed;
    }

    // The window's size: small while the walk jumps between heads, large
    // while it goes through the leaves one after another.
    void setWindow(size_t bytes) {
        if (window.size() == bytes) return;
        window.resize(bytes);
        window.shrink_to_fit();
        windowLength = 0;
    }

    bool read(void* out, size_t n) {
        if (n > left()) return false;
        if (n > window.size()) {
            if (!preadAll(static_cast<char*>(out), n, pos)) return false;
            pos += n;
            return true;
        }
        if (pos < windowStart || pos + n > windowStart + windowLength) {
            windowStart = pos;
            windowLength = size_t(std::min<uint64_t>(window.size(), size - pos));
            if (!fill(window.data(), windowLength, pos)) {
                windowLength = 0;
                return false;
            }
        }
        std::memcpy(out, window.data() + (pos - windowStart), n);
        pos += n;
        return true;
    }

    bool skip(uint64_t n) {
        if (n > left()) return false;
        pos += n;
        return true;
    }

    template<class T>
    bool value(T& v) {
        return read(&v, sizeof(T));
    }

    bool string(std::string& s, uint32_t limit = UINT32_MAX) {
        uint32_t n = 0;
        if (!value(n) || n > limit || n > left()) return false;
        s.resize(n);
        return n == 0 || read(&s[0], n);
    }

    // A counted list of metadata: each entry's bytes must be there, and a
    // type that OpenVDB reads at a fixed size must have that size.
    bool metadata() {
        uint32_t count = 0;
        if (!value(count)) return false;
        std::string name, type;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t bytes = 0;
            if (!string(name) || !string(type) || !value(bytes) || bytes > left()) return false;
            if (type != "string" && openvdb::Metadata::isRegisteredType(type) &&
                openvdb::Metadata::createMetadata(type)->size() != bytes)
                return false;
            pos += bytes;
        }
        return true;
    }

    // The transform, read by OpenVDB from its place in the file once its
    // type is known to be a registered map.
    bool transform() {
        std::string type;
        const uint64_t start = pos;
        if (!string(type, 256) || !openvdb::math::MapRegistry::isRegistered(type)) return false;
        pos = start;
        if (!stream.is_open()) {
            stream.open(path, std::ios::binary);
            if (!stream) return false;
        }
        stream.clear();
        stream.seekg(std::streamoff(pos));
        openvdb::io::setVersion(stream, openvdb::VersionId(major, minor), version);
        openvdb::math::Transform t;
        t.read(stream);
        if (!stream) return false;
        std::streamoff end = stream.tellg();
        if (end < std::streamoff(pos) || uint64_t(end) > size) return false;
        pos = uint64_t(end);
        return true;
    }

    // One block of n bytes of values; decode asks for the block to be
    // decompressed in full, so that OpenVDB cannot fail on it later.
    bool values(uint64_t n, bool decode) {
        if (!(compression & (kBlosc | kZip))) return skip(n);
        int64_t stored = 0;
        if (!value(stored)) return false;
        if (stored <= 0) {
            const uint64_t raw = stored == 0 ? 0 : uint64_t(-(stored + 1)) + 1;
            return raw == n && skip(n);
        }
        if (uint64_t(stored) > left()) return false;
        const size_t length = size_t(stored);
        if (compression & kBlosc) {
            if (length < BLOSC_MIN_HEADER_LENGTH) return false;
            char header[BLOSC_MIN_HEADER_LENGTH];
            if (!read(header, sizeof(header))) return false;
            // OpenVDB hands the block to blosc without its length: the
            // header must tell the same lengths.
            size_t nbytes = 0, cbytes = 0, blocksize = 0;
            blosc_cbuffer_sizes(header, &nbytes, &cbytes, &blocksize);
            if (nbytes != n || cbytes != length) return false;
            if (!decode) return skip(length - sizeof(header));
            pos -= sizeof(header);
            block.resize(length);
            decoded.resize(size_t(n) + 1);
            if (!read(block.data(), length) || blosc_cbuffer_validate(block.data(), length, &nbytes) != 0) return false;
            return blosc_decompress_ctx(block.data(), decoded.data(), size_t(n), 1) == int(n);
        }
        if (!decode) return skip(length);
        block.resize(length);
        decoded.resize(size_t(n) + 1);
        if (!read(block.data(), length)) return false;
        uLongf got = uLongf(decoded.size());
        return uncompress(reinterpret_cast<Bytef*>(decoded.data()), &got, reinterpret_cast<const Bytef*>(block.data()),
                          uLong(length)) == Z_OK &&
               got == n;
    }

    // The stored values of a node of count values under its value mask.
    bool nodeValues(uint64_t count, const std::vector<uint8_t>& mask, const ValueLayout& layout, bool half,
                    bool decode, const uint64_t* active = nullptr) {
        uint8_t flag = 0;
        if (!value(flag) || flag > kAllValues) return false;
        uint64_t extra = 0;
        if (flag == 2 || flag == 4 || flag == 5) extra += uint64_t(layout.size);  // inactive value
        if (flag == 5) extra += uint64_t(layout.size);                              // a second one
        if (flag == 3 || flag == 4 || flag == 5) extra += mask.size();               // selection mask
        if (!skip(extra)) return false;
        const uint64_t stored =
            (compression & kActiveMask) && flag != kAllValues ? (active ? *active : popcount(mask)) : count;
        const bool fromHalf = half && layout.half > 0;
        if (fromHalf && stored == 0) return true;  // half values of an empty node store nothing
        return values(stored * uint64_t(fromHalf ? layout.half : layout.size), decode);
    }

    // An inner node of 2^(3 log2) values and its children. OpenVDB reads a
    // leaf's values under the mask of its topology, so each leaf's count of
    // active values is kept for the leaf values.
    bool node(int log2, const ValueLayout& layout, bool half) {
        const uint64_t count = uint64_t(1) << (3 * log2);
        std::vector<uint8_t> childMask(size_t(count / 8)), valueMask(size_t(count / 8));
        if (!read(childMask.data(), childMask.size()) || !read(valueMask.data(), valueMask.size())) return false;
        if (!nodeValues(count, valueMask, layout, half, true)) return false;
        const uint64_t children = popcount(childMask);
        if (log2 == 5) {
            for (uint64_t i = 0; i < children; ++i)
                if (!node(4, layout, half)) return false;
            return true;
        }
        std::vector<uint8_t> leafMask(64);
        for (uint64_t i = 0; i < children; ++i) {
            if (!read(leafMask.data(), leafMask.size())) return false;
            leafCounts.push_back(uint16_t(popcount(leafMask)));
        }
        return true;
    }

    // The root's entries: tiles, then children, each at a distinct key of
    // the root's grid of 4096^3, in the order of the root's table (x, then
    // y, then z), so that OpenVDB's tree holds the children in file order.
    bool topology(const ValueLayout& layout, bool half) {
        int32_t buffers = 0;
        uint32_t tiles = 0, children = 0;
        if (!value(buffers) || buffers != 1 || !skip(uint64_t(layout.size)) || !value(tiles) || !value(children))
            return false;
        const uint64_t tileBytes = uint64_t(12 + layout.size + 1);
        if (uint64_t(tiles) * tileBytes + uint64_t(children) * 12 > left()) return false;
        std::vector<Key> keys;
        Key previous{};
        for (uint32_t i = 0; i < tiles; ++i) {
            Key k;
            if (!value(k) || !skip(tileBytes - sizeof(k)) || !aligned(k) || (i > 0 && !(previous < k))) return false;
            keys.push_back(previous = k);
        }
        leafCounts.clear();
        for (uint32_t i = 0; i < children; ++i) {
            Key k;
            if (!value(k) || !aligned(k) || (i > 0 && !(previous < k))) return false;
            keys.push_back(previous = k);
            if (!node(5, layout, half)) return false;
        }
        std::sort(keys.begin(), keys.end());
        for (size_t i = 1; i < keys.size(); ++i)
            if (!(keys[i - 1] < keys[i])) return false;
        return true;
    }

    // The leaves' values, in the order of the topology; each repeats the
    // leaf's value mask, which must count the active values the same.
    bool leafValues(const ValueLayout& layout, bool half, std::vector<uint64_t>& starts) {
        std::vector<uint8_t> mask(64);
        starts.clear();
        starts.reserve(leafCounts.size());
        // The leaves' bytes pass through the window once, in large pieces.
        setWindow(kLeafWindow);
        bool ok = true;
        for (uint16_t active : leafCounts) {
            starts.push_back(pos);
            if (!read(mask.data(), mask.size())) {
                ok = false;
                break;
            }
            const uint64_t count = popcount(mask);
            if (count != active || !nodeValues(512, mask, layout, half, false, &count)) {
                ok = false;
                break;
            }
        }
        setWindow(kHeadWindow);
        return ok;
    }

    struct Key {
        int32_t c[3];
        bool operator<(const Key& o) const {
            return c[0] != o.c[0] ? c[0] < o.c[0] : c[1] != o.c[1] ? c[1] < o.c[1] : c[2] < o.c[2];
        }
    };
    static bool aligned(const Key& k) { return (k.c[0] & 4095) == 0 && (k.c[1] & 4095) == 0 && (k.c[2] & 4095) == 0; }

    std::vector<uint16_t> leafCounts;
};

VdbCheck::VdbCheck() : walker_(new Walker) {}
VdbCheck::~VdbCheck() = default;

int32_t VdbCheck::open(const char* path) {
    Walker& w = *walker_;
    w.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (w.fd < 0) return kCannotOpen;
    struct stat st;
    if (::fstat(w.fd, &st) != 0 || st.st_size < 0) return kCannotOpen;
    w.size = uint64_t(st.st_size);
    w.path = path;
    w.setWindow(Walker::kHeadWindow);

    int64_t magic = 0;
    uint8_t hasOffsets = 0;
    if (!w.value(magic) || magic != kMagic || !w.value(w.version)) return kDamaged;
    if (w.version < kFirstVersion || w.version > kLastVersion) return kUnsupported;
    if (!w.value(w.major) || !w.value(w.minor) || !w.value(hasOffsets) || !w.skip(36) || !w.metadata())
        return kDamaged;
    offsets_ = hasOffsets != 0;
    int32_t count = 0;
    if (!w.value(count) || count < 0) return kDamaged;
    for (int32_t i = 0; i < count; ++i) {
        Grid g;
        if (!w.string(g.unique) || !w.string(g.type) || !w.string(g.parent) || !w.value(g.gridPos) ||
            !w.value(g.blockPos) || !w.value(g.endPos))
            return kDamaged;
        const size_t suffix = sizeof(kHalfSuffix) - 1;
        if (g.type.size() > suffix && g.type.compare(g.type.size() - suffix, suffix, kHalfSuffix) == 0) {
            g.half = true;
            g.type.resize(g.type.size() - suffix);
        }
        g.name = openvdb::io::GridDescriptor::stripSuffix(g.unique);
        if (offsets_) {
            // The grid follows its descriptor; the next descriptor is at its
            // end. An instance has no blocks of its own.
            if (g.gridPos < int64_t(w.pos) || g.endPos < g.gridPos || uint64_t(g.endPos) > w.size ||
                (g.parent.empty() && (g.blockPos < g.gridPos || g.blockPos > g.endPos)))
                return kDamaged;
            w.pos = uint64_t(g.endPos);
            grids_.push_back(g);
            continue;
        }
        // Without offsets the grid follows its descriptor, and OpenVDB reads
        // it whole: an instance is its head alone, after its parent.
        g.gridPos = int64_t(w.pos);
        grids_.push_back(g);
        const size_t index = grids_.size() - 1;
        if (!head(grids_[index])) return kDamaged;
        const int32_t r = checkTree(index, 0);
        if (r != kOk) return r;
        w.pos = g.parent.empty() ? uint64_t(grids_[index].endPos) : grids_[index].topology;
    }
    if (!offsets_) return kOk;
    // The heads of all grids: OpenVDB reads them for any grid's metadata.
    for (Grid& g : grids_)
        if (!head(g)) return kDamaged;
    return kOk;
}

bool VdbCheck::head(Grid& g) {
    Walker& w = *walker_;
    if (g.gridPos < 0 || uint64_t(g.gridPos) > w.size) return false;
    w.pos = uint64_t(g.gridPos);
    if (!w.value(g.compression) || !w.metadata() || !w.transform()) return false;
    g.topology = w.pos;
    return true;
}

const VdbCheck::Grid* VdbCheck::lookup(const std::string& name) const {
    // OpenVDB's rule: "name[N]" is the grid of that unique name, a plain
    // name the first grid of that name.
    const std::string unique = openvdb::io::GridDescriptor::stringAsUniqueName(name);
    const bool exact = unique != openvdb::io::GridDescriptor::stripSuffix(unique);
    for (const Grid& g : grids_)
        if (exact ? g.unique == unique : g.name == unique) return &g;
    return nullptr;
}

bool VdbCheck::find(const std::string& name, bool* isFloat) const {
    const Grid* g = lookup(name);
    if (isFloat) *isFloat = g && g->type == kLayouts[0].type;
    return g != nullptr;
}

int32_t VdbCheck::checkGrid(const std::string& name) {
    const Grid* g = lookup(name);
    if (!g) return kDamaged;
    return checkTree(size_t(g - grids_.data()), 0);
}

bool VdbCheck::treeLayout(const std::string& name, TreeLayout* out) const {
    const Grid* g = lookup(name);
    if (!g || !out || !offsets_ || !g->parent.empty() || g->tree != kOk) return false;
    const Walker& w = *walker_;
    out->fileVersion = w.version;
    out->libraryMajor = w.major;
    out->libraryMinor = w.minor;
    out->compression = g->compression;
    out->half = g->half;
    out->topology = g->topology;
    out->buffers = uint64_t(g->blockPos);
    out->end = uint64_t(g->endPos);
    out->leaves = &g->leafStarts;
    return true;
}

int VdbCheck::descriptor() const { return walker_->fd; }

int32_t VdbCheck::checkTree(size_t index, int depth) {
    Walker& w = *walker_;
    Grid& g = grids_[index];
    if (g.tree >= 0) return g.tree;
    if (!g.parent.empty()) {
        // An instance reads the tree of its parent, an earlier grid.
        const Grid* parent = depth == 0 ? lookup(g.parent) : nullptr;
        if (!parent || parent >= &g || !parent->parent.empty()) return g.tree = kDamaged;
        return g.tree = checkTree(size_t(parent - grids_.data()), depth + 1);
    }
    const ValueLayout* layout = layoutOf(g.type);
    if (!layout) return g.tree = kUnsupported;
    w.pos = g.topology;
    w.compression = g.compression;
    if (!w.topology(*layout, g.half)) return g.tree = kDamaged;
    if (offsets_ && (g.blockPos < 0 || uint64_t(g.blockPos) != w.pos)) return g.tree = kDamaged;
    if (!w.leafValues(*layout, g.half, g.leafStarts)) {
        g.leafStarts.clear();
        return g.tree = kDamaged;
    }
    if (offsets_ && (g.endPos < 0 || uint64_t(g.endPos) != w.pos)) return g.tree = kDamaged;
    if (!offsets_) g.endPos = int64_t(w.pos);
    return g.tree = kOk;
}

}  // namespace ovdbio
