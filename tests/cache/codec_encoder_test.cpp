// The test encoder of the codec stream: hand-assembled bytes pin its reading of
// the bit layout, and a small reference reader written from the stream rules
// (slow and literal, apart from the product decoder) checks round trips.
#include "tools/cachegen/codec_encoder.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace codec = cachegen::codec;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Reference reader

class RefBits {
public:
    // The reader borrows the bytes and keeps no copy, so the buffer must outlive it.
    RefBits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Collects width bits, the first one read becoming bit 0 of value. A width of 0 succeeds with
    // value 0 and consumes nothing. When the data runs out it returns false with the bits read so
    // far already consumed, so callers give up at once and do not retry.
    bool get(int width, uint64_t& value) {
        value = 0;
        for (int k = 0; k < width; ++k) {
            if (pos_ >= size_ * 8) return false;
            // Bit pos_ % 8 of byte pos_ / 8, counted from the low end: position 10 is bit 2 of
            // byte 1.
            const uint64_t bit = (data_[pos_ / 8] >> (pos_ % 8)) & 1u;
            value |= bit << k;
            ++pos_;
        }
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A node of the decoding tree. Children are indices into RefCoder::nodes, not pointers, because
// that vector grows while the tree is built. A leaf keeps its children at -1, and an inner node
// leaves value unused.
struct RefNode {
    bool leaf = false;
    uint64_t value = 0;
    int child[2] = {-1, -1};
};

// What the header of a symbol stream sets up. A nonzero width means fixed-width symbols and an
// empty node list; width 0 means symbols are found by walking nodes from index 0. In both forms
// base is added to the raw value.
struct RefCoder {
    uint64_t width = 0;
    int32_t base = 0;
    std::vector<RefNode> nodes;
};

// Builds the subtree for entries a to a + m - 1 and hands back its node's index. The node is
// appended before its children, so the outermost call on an empty vector puts the root at index 0,
// which refSymbol relies on.
bool refBuild(const std::vector<uint64_t>& freq, const std::vector<uint64_t>& value, size_t a, size_t m,
              std::vector<RefNode>& nodes, int& index) {
    index = static_cast<int>(nodes.size());
    nodes.emplace_back();
    if (m == 1) {
        nodes[size_t(index)].leaf = true;
        nodes[size_t(index)].value = value[a];
        return true;
    }
    // The split aims at half of the total, rounded down, and ends the left part on whichever side
    // of the crossing entry lies nearer. With 1, 1, 2 the half is 2; the second entry reaches it
    // exactly, 2 - 1 < 2 - 2 fails, and the left part keeps both ones.
    uint64_t t = 0;
    for (size_t i = a; i < a + m; ++i) t += freq[i];
    const int64_t half = int64_t(t / 2);
    size_t leftEnd = a + m;
    int64_t g = 0;
    for (size_t i = a; i < a + m; ++i) {
        const int64_t f = int64_t(freq[i]);
        if (g + f >= half) {
            // The strict comparison settles ties: when both ends are equally far from the half,
            // the crossing entry stays in the left part. The encoder has to break ties the same
            // way, or its codes would lead to other leaves.
            leftEnd = half - g < g + f - half ? i : i + 1;
            break;
        }
        g += f;
    }
    // Both parts need at least one entry, or the recursion would not shrink. A zero frequency can
    // cause this: for 0, 4 the half is 2, the tie at the second entry puts both entries on the
    // left, and the right part is empty.
    if (leftEnd == a || leftEnd == a + m) return false;
    int left, right;
    if (!refBuild(freq, value, a, leftEnd - a, nodes, left)) return false;
    if (!refBuild(freq, value, leftEnd, a + m - leftEnd, nodes, right)) return false;
    // The children are linked by index only after both recursive calls, since each call may
    // reallocate nodes and would leave a reference to this node dangling.
    nodes[size_t(index)].child[0] = left;
    nodes[size_t(index)].child[1] = right;
    return true;
}

// Reads the header and leaves the bit position on the first symbol. The 32-bit field after the
// width has two meanings: the base for fixed-width streams, or the number of table entries when
// the width is 0. The coder must arrive with an empty node list.
bool refInit(RefBits& in, RefCoder& coder) {
    uint64_t w, b;
    if (!in.get(8, w) || !in.get(32, b)) return false;
    coder.width = w;
    if (w != 0) {
        coder.base = static_cast<int32_t>(static_cast<uint32_t>(b));
        return true;
    }
    // The table form goes on with the 32-bit base, then 6 bits each for the widths of the
    // frequency and value fields. Its header is thus 8 + 32 + 32 + 6 + 6 = 84 bits, and the
    // entries follow with no padding.
    uint64_t c, fBits, vBits;
    if (!in.get(32, c) || !in.get(6, fBits) || !in.get(6, vBits)) return false;
    coder.base = static_cast<int32_t>(static_cast<uint32_t>(c));
    std::vector<uint64_t> freq, value;
    uint64_t previous = 0;
    for (uint64_t e = 0; e < b; ++e) {
        // A clear flag means that the entry repeats the frequency of the one before and omits the
        // field. Before the first entry that frequency counts as 0.
        uint64_t flag, f = previous, v;
        if (!in.get(1, flag)) return false;
        if (flag && !in.get(int(fBits), f)) return false;
        if (!in.get(int(vBits), v)) return false;
        freq.push_back(f);
        value.push_back(v);
        previous = f;
    }
    if (freq.empty()) return false;
    int root;
    return refBuild(freq, value, 0, freq.size(), coder.nodes, root);
}

// Decodes one symbol. If the table has a single entry, the root is itself a leaf, so the walk ends
// at once and no bit is consumed; the stream then says nothing about how many symbols there are.
bool refSymbol(RefBits& in, const RefCoder& coder, int32_t& symbol) {
    uint64_t raw;
    if (coder.width != 0) {
        if (!in.get(int(coder.width), raw)) return false;
    } else {
        int at = 0;
        while (!coder.nodes[size_t(at)].leaf) {
            uint64_t bit;
            if (!in.get(1, bit)) return false;
            at = coder.nodes[size_t(at)].child[bit];
        }
        raw = coder.nodes[size_t(at)].value;
    }
    // The sum is taken in uint32_t so that it wraps instead of overflowing. Symbols spanning the
    // whole int32 range need this: base -2147483648 plus raw 4294967295 gives 2147483647.
    symbol = static_cast<int32_t>(static_cast<uint32_t>(raw) + static_cast<uint32_t>(coder.base));
    return true;
}

// The caller passes the count because the header does not carry one. Bits left after the last
// symbol are not looked at, so padding in the final byte does no harm.
bool refSymbols(const Bytes& bytes, size_t count, std::vector<int32_t>& out) {
    RefBits in(bytes.data(), bytes.size());
    RefCoder coder;
    if (!refInit(in, coder)) return false;
    out.assign(count, 0);
    for (size_t i = 0; i < count; ++i)
        if (!refSymbol(in, coder, out[i])) return false;
    return true;
}

// A bounds-checked cursor over the byte-aligned fields. A read that does not fit returns false and
// leaves both the cursor and v unchanged. memcpy copes with unaligned fields and takes the bytes
// in host order, so the stream's low-byte-first values rely on a little-endian host.
struct RefCursor {
    const uint8_t* p;
    size_t left;
    template <typename T>
    bool read(T& v) {
        if (left < sizeof(T)) return false;
        std::memcpy(&v, p, sizeof(T));
        p += sizeof(T);
        left -= sizeof(T);
        return true;
    }
};

// One zone from its mode byte; writes at most `room` floats to out.
bool refZone(RefCursor in, int dims, float* out, size_t room) {
    uint8_t mode;
    if (!in.read(mode)) return false;
    // Both modes begin with a count. Mode 0 then holds one float per output value; mode 1 holds a
    // single float, read on the first pass and repeated from v.
    if (mode == 0 || mode == 1) {
        int32_t n;
        if (!in.read(n) || n < 0 || size_t(n) > room) return false;
        float v = 0.0f;
        for (int32_t i = 0; i < n; ++i) {
            if ((mode == 0 || i == 0) && !in.read(v)) return false;
            out[i] = v;
        }
        // A constant zone of length 0 never enters the loop, yet its value must still be present,
        // so it is read here just to check that it fits.
        return mode == 0 || n > 0 || in.read(v);
    }
    if (mode != 2) return false;
    // The number of size fields comes from dims, which the caller supplies, because nothing in the
    // zone records it. Missing dimensions stay 1, so the product is right for 1-D zones too.
    int32_t size[3] = {0, 1, 1};
    for (int d = 0; d < dims; ++d)
        if (!in.read(size[d]) || size[d] < 0) return false;
    const int64_t n = int64_t(size[0]) * size[1] * size[2];
    float scale, offset;
    int32_t base;
    uint8_t order;
    if (!in.read(scale) || !in.read(offset) || !in.read(base) || !in.read(order)) return false;
    // The count is held against the room before any symbol is decoded, so an oversized zone fails
    // without writing to out.
    if (n > int64_t(room)) return false;

    RefBits bits(in.p, in.left);
    RefCoder coder;
    if (!refInit(bits, coder)) return false;
    std::vector<int32_t> v;
    // Symbols are read until n values exist, since the number of symbols is not stored. A symbol
    // of 0 or more is a value above base; a negative one, -k, appends k further copies of the last
    // value.
    while (int64_t(v.size()) < n) {
        int32_t s;
        if (!refSymbol(bits, coder, s)) return false;
        if (s >= 0) {
            v.push_back(int32_t(uint32_t(s) + uint32_t(base)));
        } else {
            // Negated in 64 bits, because the smallest int32 has no positive counterpart in 32
            // bits.
            const int64_t copies = -int64_t(s);
            // A run needs an earlier value to copy and may not pass the end of the zone. It may
            // end exactly there.
            if (v.empty() || int64_t(v.size()) + copies > n) return false;
            v.insert(v.end(), size_t(copies), v.back());
        }
    }
    // Unsigned addition wraps, so deltas that wrapped in the encoder are undone exactly.
    auto add = [](int32_t& to, int32_t from) { to = int32_t(uint32_t(to) + uint32_t(from)); };
    // Undoes the delta passes from the last to the first. Pass p starts at index p and uses sums
    // already updated in the same pass. With order 2, 3, 1, 1, 1 becomes 3, 1, 2, 3 in pass 2 and
    // 3, 4, 6, 9 in pass 1. Swapping the passes would give other numbers because their starts
    // differ. A pass whose start lies beyond the length does nothing.
    for (int p = order; p >= 1; --p) {
        if (dims == 1) {
            for (int64_t i = p; i < n; ++i) add(v[size_t(i)], v[size_t(i - 1)]);
            continue;
        }
        // In 3-D x runs fastest, then y, then z, and each pass sums along all three axes before
        // the next lower p. The axes do not influence one another, so only the order of the passes
        // matters.
        const int64_t nx = size[0], ny = size[1], nz = size[2];
        auto at = [&](int64_t x, int64_t y, int64_t z) -> int32_t& { return v[size_t((z * ny + y) * nx + x)]; };
        for (int64_t z = 0; z < nz; ++z)
            for (int64_t y = 0; y < ny; ++y)
                for (int64_t x = p; x < nx; ++x) add(at(x, y, z), at(x - 1, y, z));
        for (int64_t z = 0; z < nz; ++z)
            for (int64_t x = 0; x < nx; ++x)
                for (int64_t y = p; y < ny; ++y) add(at(x, y, z), at(x, y - 1, z));
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x)
                for (int64_t z = p; z < nz; ++z) add(at(x, y, z), at(x, y, z - 1));
    }
    // The tests compare results bit for bit, so the arithmetic must follow the same steps as the
    // expected output: multiply by the rounded reciprocal, then add the offset. Dividing by scale
    // can differ in the last bit.
    const float inverse = 1.0f / scale;
    // Only tiny positive offsets are dropped; zero and negative offsets pass through as they are.
    if (offset > 0.0f && offset < 1e-20f) offset = 0.0f;
    for (int64_t i = 0; i < n; ++i) out[i] = float(v[size_t(i)]) * inverse + offset;
    return true;
}

// Decodes a whole stream into out, whose size is the room available. Word 0xFC01 means that one
// zone fills the rest; 0xFC02 and 0xFC03 are both read as a container of zones. After a failure
// out may already hold values from earlier zones.
bool refStream(const Bytes& bytes, int dims, std::vector<float>& out) {
    RefCursor in{bytes.data(), bytes.size()};
    uint16_t version;
    if (!in.read(version)) return false;
    if (version == 0xFC01) return refZone(in, dims, out.data(), out.size());
    if (version != 0xFC02 && version != 0xFC03) return false;
    uint16_t z;
    if (!in.read(z)) return false;
    // Both tables are read in full before any zone, all output offsets first and then all input
    // offsets. Output offsets count floats. Input offsets count bytes from the end of the tables,
    // where the cursor now stands.
    std::vector<int32_t> outAt(z), inAt(z);
    for (auto& o : outAt)
        if (!in.read(o)) return false;
    for (auto& i : inAt)
        if (!in.read(i)) return false;
    // Every start must lie strictly inside its buffer, so an offset equal to the end is refused.
    // This pass covers all zones before the first is decoded, so a bad offset in a later zone
    // leaves out untouched.
    for (uint16_t i = 0; i < z; ++i) {
        if (inAt[i] < 0 || size_t(inAt[i]) >= in.left) return false;
        if (outAt[i] < 0 || size_t(outAt[i]) >= out.size()) return false;
    }
    for (uint16_t i = 0; i < z; ++i) {
        // The tables hold starts only: a zone ends where the next one begins, and the last one
        // ends with the buffer. Starts must therefore not decrease. Bounding each zone this way
        // keeps a short zone from reading on into its neighbour.
        const size_t inEnd = i + 1 < z ? size_t(inAt[i + 1]) : in.left;
        const size_t outEnd = i + 1 < z ? size_t(outAt[i + 1]) : out.size();
        if (inEnd < size_t(inAt[i]) || outEnd < size_t(outAt[i])) return false;
        RefCursor zone{in.p + inAt[i], inEnd - size_t(inAt[i])};
        // Each zone in a container opens with its own two-byte word ahead of the mode byte. It is
        // stepped over here; the test of mixed zones checks its bytes.
        uint16_t marker;
        if (!zone.read(marker)) return false;
        if (!refZone(zone, dims, out.data() + outAt[i], outEnd - size_t(outAt[i]))) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

std::vector<float> smoothValues(size_t n, unsigned seed) {
    // The fixed seed makes a run repeatable. The standard fixes the engine's sequence but not the
    // distribution's, so the floats may differ between standard libraries, and no test should pin
    // them to literal values.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> step(-0.4f, 0.4f);
    std::vector<float> v(n);
    float x = 3.0f;
    for (size_t i = 0; i < n; ++i) {
        // A draw divisible by 4 keeps x as it was, so repeats occur at random places, about one
        // value in four. They give the run coding something to work on, while steps of at most
        // about 0.4 keep the deltas small.
        if (rng() % 4 != 0) x += step(rng);  // every fourth value repeats
        v[i] = x;
    }
    return v;
}

// Compares representations rather than values: 0.0 and -0.0 count as different, and a NaN matches
// the same NaN. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectSameBits(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_EQ(0, std::memcmp(&actual[i], &expected[i], sizeof(float))) << "at " << i << ": " << actual[i]
                                                                            << " != " << expected[i];
}

// Shifts put the low byte first whatever the host's byte order, so 2.5f, which is 0x40200000,
// gives 00 00 20 40.
Bytes floatBytes(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------------------
// Hand-assembled bytes

TEST(CodecEncoderBits, FieldsGoLeastSignificantBitFirst) {
    // 5 in 3 bits, 0xAB in 8, 0x1F in 5: 0x55D | 0x1F << 11 = 0xFD5D; one more
    // bit opens a third byte.
    codec::BitWriter w;
    w.put(5, 3);
    w.put(0xAB, 8);
    w.put(0x1F, 5);
    EXPECT_EQ(w.bytes(), (Bytes{0x5D, 0xFD}));
    w.putBit(true);
    // The characters of a code go out from left to right. After the set bit 16, the 0 lands in bit
    // 17 and the 1 in bit 18, so the third byte is 1 + 4 = 5.
    w.putCode("01");
    EXPECT_EQ(w.bitCount(), 19u);
    EXPECT_EQ(w.take(), (Bytes{0x5D, 0xFD, 0x05}));
    // take() hands over the bytes and leaves the writer empty, so the next field starts again at
    // bit 0.
    EXPECT_EQ(w.bitCount(), 0u);
    w.put(0x8877665544332211ull, 64);
    EXPECT_EQ(w.bytes(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

// Both streams open with the width byte and the 32-bit base, low byte first, and then hold each
// symbol minus the base. The first needs 3 x 3 = 9 bits, which is why a final zero byte appears
// for the last bit.
TEST(CodecEncoderBits, FixedWidthStreamOfThreeSymbols) {
    // B = -2 (smallest symbol), stored 6, 0, 3 in W = 3 bits:
    // bits 0,1,1 0,0,0 1,1,0 -> 0xC6, 0x00.
    EXPECT_EQ(codec::encodeSymbols({4, -2, 1}, true), (Bytes{0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0xC6, 0x00}));
    // W given: 5 bits, B = 5, stored 0, 2, 1 -> bits 00000 01000 10000 -> 0x40, 0x04.
    EXPECT_EQ(codec::encodeSymbols({5, 7, 6}, true, 5), (Bytes{0x05, 0x05, 0x00, 0x00, 0x00, 0x40, 0x04}));
}

TEST(CodecEncoderBits, CodeTableOfThreeEntries) {
    // Frequencies 3, 3, 3: total 9, half 4; entry 1 reaches it (g = 3) and
    // 4 - 3 < 6 - 4, so the left part ends before it: codes 0, 10, 11.
    const std::vector<int32_t> symbols = {6, 5, 8, 5, 6, 8, 8, 6, 5};
    // The table is ordered by symbol, not by first appearance: the input starts with 6, yet 5
    // comes first. The values in the stream are the distances 0, 1 and 3 from the smallest symbol.
    const auto table = codec::buildCodeTable(symbols);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].symbol, 5);
    EXPECT_EQ(table[0].code, "0");
    EXPECT_EQ(table[1].symbol, 6);
    EXPECT_EQ(table[1].code, "10");
    EXPECT_EQ(table[2].symbol, 8);
    EXPECT_EQ(table[2].code, "11");
    // W 0, S 3, C 5, F 2, V 2 (bits 72-83: 0x82 and the low half of 0x70),
    // entries 1|11|00, 0|10, 0|11, then the 15 code bits 10 0 11 0 10 11 11 10 0.
    EXPECT_EQ(codec::encodeSymbols(symbols),
              (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x82, 0x70, 0xE4, 0xAC, 0x0F}));
}

TEST(CodecEncoderBits, ShannonFanoSplitRule) {
    struct Case {
        std::vector<uint32_t> freq;
        std::vector<std::string> codes;
    };
    // These cases follow the rule that refBuild repeats on the reading side. Five ones show the
    // recursion: half is 2, so the split is 2 and 3; the right part has half 1 and splits into 1
    // and 2, giving 10, 110 and 111.
    const Case cases[] = {
        {{7}, {""}},
        {{5, 3}, {"0", "1"}},
        {{1, 1, 2}, {"00", "01", "1"}},
        {{2, 2, 2}, {"00", "01", "1"}},  // 3 - 2 < 4 - 3 fails: ends after
        {{3, 3, 3}, {"0", "10", "11"}},  // 4 - 3 < 6 - 4 holds: ends before
        {{4, 2, 1}, {"0", "10", "11"}},
        {{1, 1, 1, 1, 1}, {"00", "01", "10", "110", "111"}},
        {{1, 8, 1}, {"00", "01", "1"}},  // half 5 reached at 8: 5 - 1 < 9 - 5 fails
        {{1, 9, 1}, {"0", "10", "11"}},  // half 5 reached at 9: 5 - 1 < 10 - 5 holds
    };
    for (const Case& c : cases) EXPECT_EQ(codec::shannonFanoCodes(c.freq), c.codes);
    // A zero frequency leaves one part of the split without entries, so no codes can be made. The
    // encoder must report this as one nonfatal failure whose text contains "empty".
    EXPECT_NONFATAL_FAILURE(codec::shannonFanoCodes({0, 4}), "empty");
}

TEST(CodecEncoderZones, HandAssembledZones) {
    const float constant[] = {2.5f, 2.5f, 2.5f};
    codec::ZoneLayout c;
    c.mode = 1;
    c.nx = 3;
    EXPECT_EQ(codec::encodeZone(constant, c), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x40}));
    // A single-zone stream is the zone's bytes with the version word in front, low byte first, and
    // no tables.
    EXPECT_EQ(codec::encodeStream(constant, {{c, 3}}, codec::kSingleZone),
              (Bytes{0x01, 0xFC, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x40}));

    const float raw[] = {1.0f, -2.0f};
    codec::ZoneLayout r;
    r.mode = 0;
    r.nx = 2;
    EXPECT_EQ(codec::encodeZone(raw, r),
              (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));

    // 1, 2, 3 with order 1 -> 1, 1, 1; base 1 -> symbols 0, run -2; fixed
    // width B = -2, W = 2: stored 2, 0 -> bits 01 00 -> 0x02.
    const float ramp[] = {1.0f, 2.0f, 3.0f};
    // Mode, dims, scale and offset keep their defaults. The expected bytes show them as mode 2,
    // one size field, scale 1 and offset 0.
    codec::ZoneLayout q;
    q.nx = 3;
    q.order = 1;
    q.fixedWidth = true;
    EXPECT_EQ(codec::encodeZone(ramp, q), cat({{0x02, 0x03, 0x00, 0x00, 0x00}, floatBytes(1.0f), floatBytes(0.0f),
                                               {0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x02}}));

    // 3-D header: nx, ny, nz; 3, 3 at scale 2, offset 0.5 -> 5, 5; base 5,
    // symbols 0, -1; B = -1, W = 1: bits 1 0 -> 0x01.
    const float pair[] = {3.0f, 3.0f};
    codec::ZoneLayout g;
    g.dims = 3;
    g.nx = 2;
    g.scale = 2.0f;
    g.offset = 0.5f;
    g.fixedWidth = true;
    EXPECT_EQ(codec::encodeZone(pair, g),
              cat({{0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, floatBytes(2.0f),
                   floatBytes(0.5f), {0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}));
}

TEST(CodecEncoderZones, TwoZoneContainer) {
    const float values[] = {1.0f, 1.0f, 1.0f, 0.5f};
    codec::ZoneLayout c;
    c.mode = 1;
    codec::ZoneLayout r;
    r.mode = 0;
    codec::StreamLayout layout;
    // Neither layout sets nx, so the counts 3 and 1 come from the pairs. Each zone takes 2 + 1 + 4
    // + 4 = 11 bytes, which puts the second at input offset 11.
    const Bytes stream = codec::encodeStream(values, {{c, 3}, {r, 1}}, codec::kMultiZone, &layout);
    const Bytes expected = {0x02, 0xFC, 0x02, 0x00,                          // version, Z
                            0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  // output offsets 0, 3
                            0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00,  // input offsets 0, 11
                            0x01, 0xFC, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F,
                            0x01, 0xFC, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F};
    EXPECT_EQ(stream, expected);
    // Positions in the layout are absolute. The tables begin after the two 16-bit words and take 2
    // x 2 x 4 = 16 bytes, so zones start at 20. A body position skips the zone's own word and
    // points at its mode byte.
    EXPECT_EQ(layout.tablePos, 4u);
    EXPECT_EQ(layout.zonesPos, 20u);
    EXPECT_EQ(layout.zonePos, (std::vector<size_t>{20, 31}));
    EXPECT_EQ(layout.bodyPos, (std::vector<size_t>{22, 33}));
    EXPECT_EQ(layout.outputOffset, (std::vector<size_t>{0, 3}));
}

// ---------------------------------------------------------------------------
// Round trips through the reference reader

TEST(CodecEncoderRoundTrip, EntropyStreams) {
    std::mt19937 rng(7);
    std::vector<int32_t> wide;
    for (int i = 0; i < 300; ++i) wide.push_back(int32_t(rng()));
    // The two limits guarantee the widest possible spread: the distance from base to the largest
    // symbol is 4294967295, which needs all 32 bits and relies on wrapping in the reader.
    wide.push_back(std::numeric_limits<int32_t>::min());
    wide.push_back(std::numeric_limits<int32_t>::max());
    std::vector<int32_t> skewed;
    // The smaller of two draws favours low values, so frequencies are uneven and code lengths
    // differ. Symbols range from -20 to 43, and the negative ones check the base.
    for (int i = 0; i < 2000; ++i) skewed.push_back(int32_t(std::min<unsigned>(rng() % 64, rng() % 64)) - 20);

    struct Case {
        const char* name;
        std::vector<int32_t> symbols;
        codec::EntropyOptions options;
    };
    codec::EntropyOptions fixed;
    fixed.fixedWidth = true;
    codec::EntropyOptions fixed32 = fixed;
    fixed32.fixedWidthBits = 32;
    codec::EntropyOptions everyFrequency;
    everyFrequency.repeatFrequencies = false;
    codec::EntropyOptions wideFields;
    // The field widths are stored in 6 bits, so 63 is the largest that can be written. Both are
    // far wider than the data needs, and the reader has to take them from the header.
    wideFields.frequencyBits = 40;
    wideFields.valueBits = 63;
    const Case cases[] = {
        {"one symbol, table", {9, 9, 9, 9}, {}},
        {"one symbol, fixed", {-9, -9}, fixed},
        {"skewed, table", skewed, {}},
        {"skewed, fixed", skewed, fixed},
        {"skewed, every frequency written", skewed, everyFrequency},
        {"skewed, wide F and V", skewed, wideFields},
        {"full int32 range, table", wide, {}},
        {"full int32 range, fixed", wide, fixed},
        {"small range, 32-bit fixed", {0, 1, 2, -1}, fixed32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = codec::encodeSymbols(c.symbols, c.options);
        std::vector<int32_t> back;
        ASSERT_TRUE(refSymbols(bytes, c.symbols.size(), back));
        EXPECT_EQ(back, c.symbols);
    }
    // One distinct symbol needs no code bits: 84 header bits and one entry
    // (1 + 10 + 1 bits).
    EXPECT_EQ(codec::encodeSymbols(std::vector<int32_t>(1000, 5)).size(), 12u);
    // No symbols: a fixed-width header only.
    EXPECT_EQ(codec::encodeSymbols({}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
}

// Each id is stored as the 64-bit difference from the one before, split into a low and a high
// 32-bit word; the first is stored whole. From 5 to 0x100000007 the difference is 0x100000002, so
// the words are 2 and 1.
TEST(CodecEncoderRoundTrip, ParticleIds) {
    const std::vector<uint64_t> ids = {5, 0x100000007ull, 6, 0xFFFFFFFFFFFFFFFFull, 0, 42, 42};
    const Bytes bytes = codec::encodeParticleIds(ids);
    std::vector<int32_t> words;
    ASSERT_TRUE(refSymbols(bytes, 2 * ids.size(), words));
    uint64_t id = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Going through uint32_t stops a negative low word from spreading its sign into the high
        // half.
        const uint64_t d = uint64_t(uint32_t(words[2 * i])) | (uint64_t(uint32_t(words[2 * i + 1])) << 32);
        // The sum wraps modulo 2^64, so ids may fall as well as rise. The step down to 6 is stored
        // as 0xFFFFFFFEFFFFFFFF and still restores 6.
        id = i == 0 ? d : id + d;
        EXPECT_EQ(id, ids[i]) << "at " << i;
    }
}

TEST(CodecEncoderRoundTrip, EveryModeAndForm) {
    struct Case {
        int mode, dims, nx, ny, nz, order;
        bool runs, fixed;
        float scale, offset;
    };
    // Besides the plain forms, the list covers lengths shorter than the order and an empty 0 x 3 x
    // 3 grid. The reader parses the entropy header even for an empty zone, so the encoder has to
    // write one there.
    const Case cases[] = {
        {0, 1, 40, 1, 1, 0, true, false, 1.0f, 0.0f},      {1, 1, 40, 1, 1, 0, true, false, 1.0f, 0.0f},
        {2, 1, 200, 1, 1, 0, true, false, 100.0f, 0.0f},   {2, 1, 200, 1, 1, 1, true, false, 100.0f, 2.0f},
        {2, 1, 200, 1, 1, 2, false, false, 100.0f, -1.0f}, {2, 1, 200, 1, 1, 3, true, true, 1000.0f, 0.0f},
        {2, 1, 2, 1, 1, 5, true, false, 10.0f, 0.0f},      // order beyond the length
        {2, 1, 200, 1, 1, 1, true, true, 64.0f, 1e-30f},   // tiny offset counts as 0
        {2, 3, 5, 4, 3, 0, true, false, 100.0f, 0.0f},     {2, 3, 5, 4, 3, 1, true, true, 100.0f, 0.5f},
        {2, 3, 6, 3, 4, 2, false, false, 50.0f, 0.0f},     {2, 3, 4, 5, 6, 3, true, false, 20.0f, 3.0f},
        {2, 3, 7, 1, 2, 2, true, true, 100.0f, 0.0f},      {2, 3, 0, 3, 3, 1, true, false, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " dims " << c.dims << " " << c.nx << "x" << c.ny
                                        << "x" << c.nz << " order " << c.order << " runs " << c.runs << " fixed "
                                        << c.fixed);
        codec::ZoneLayout zoneLayout;
        zoneLayout.mode = c.mode;
        zoneLayout.dims = c.dims;
        zoneLayout.nx = c.nx;
        zoneLayout.ny = c.ny;
        zoneLayout.nz = c.nz;
        zoneLayout.order = c.order;
        zoneLayout.useRuns = c.runs;
        zoneLayout.fixedWidth = c.fixed;
        zoneLayout.scale = c.scale;
        zoneLayout.offset = c.offset;
        const size_t n = size_t(c.nx) * size_t(c.ny) * size_t(c.nz);
        // Mode 1 can only encode equal values, so it gets a flat array, while the other modes get
        // the random walk.
        std::vector<float> values = c.mode == 1 ? std::vector<float>(n, 0.25f) : smoothValues(n, unsigned(n + 3));
        const std::vector<float> expected = codec::expectedOutput(values.data(), zoneLayout);
        // Rounding to the nearest step may move a value by at most half a step, for example 0.005
        // at scale 100; the small extra term allows for float rounding. Without this check a wrong
        // expectation could agree with an equally wrong decode.
        for (size_t i = 0; i < n && c.mode == 2; ++i)
            ASSERT_LE(std::fabs(expected[i] - values[i]), 0.5f / c.scale + 1e-5f) << "at " << i;

        const Bytes stream = codec::encodeStream(values.data(), {{zoneLayout, n}}, codec::kSingleZone);
        // Four spare floats make the room larger than the zone. They must keep -7 after decoding,
        // which shows that the count in the header, not the size of the buffer, decides how much
        // is written.
        std::vector<float> out(n + 4, -7.0f);
        ASSERT_TRUE(refStream(stream, c.dims, out));
        expectSameBits(std::vector<float>(out.begin(), out.begin() + long(n)), expected);
        for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], -7.0f);
    }
}

TEST(CodecEncoderRoundTrip, RunsShrinkTheSymbols) {
    const std::vector<float> values = {2, 2, 2, 2, 5, 5, 2};
    codec::ZoneLayout zoneLayout;
    zoneLayout.nx = int(values.size());
    codec::QuantisedZone q;
    ASSERT_TRUE(codec::quantiseZone(values.data(), zoneLayout, q));
    // The automatic base is the smallest value, 2. Four twos become 0 and a run of -3, two fives
    // become 3 and -1, and the last 2 is 0 again: five symbols for seven values.
    EXPECT_EQ(q.base, 2);
    EXPECT_EQ(q.symbols, (std::vector<int32_t>{0, -3, 3, -1, 0}));
    zoneLayout.useRuns = false;
    ASSERT_TRUE(codec::quantiseZone(values.data(), zoneLayout, q));
    EXPECT_EQ(q.symbols, (std::vector<int32_t>{0, 0, 0, 0, 3, 3, 0}));
    // With a base given by hand each symbol is the delta minus the base, so 2 becomes 12 and -3
    // becomes 7. The base must not exceed the smallest delta, since a negative symbol would be
    // read as a run.
    zoneLayout.autoBase = false;
    zoneLayout.base = -10;
    zoneLayout.order = 1;
    ASSERT_TRUE(codec::quantiseZone(values.data(), zoneLayout, q));
    EXPECT_EQ(q.deltas, (std::vector<int32_t>{2, 0, 0, 0, 3, 0, -3}));
    EXPECT_EQ(q.symbols, (std::vector<int32_t>{12, 10, 10, 10, 13, 10, 7}));
}

TEST(CodecEncoderRoundTrip, ForwardDeltasInvertTheReadersUndo) {
    // 1, 2, 4 with order 2 -> 1, 1, 1 (the reader: 1, 1, 2, then 1, 2, 4).
    std::vector<int32_t> v = {1, 2, 4};
    codec::forwardDeltas1D(v, 2);
    EXPECT_EQ(v, (std::vector<int32_t>{1, 1, 1}));
    // Wrapping values survive.
    v = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1};
    codec::forwardDeltas1D(v, 1);
    // Modulo 2^32, the largest int32 minus the smallest is 0xFFFFFFFF, or -1, and -1 minus the
    // largest is 0x80000000, the smallest again.
    EXPECT_EQ(v, (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::min()}));
    // 2 x 2 x 1 order 1: x deltas then y deltas of the x deltas.
    v = {1, 3, 4, 10};
    codec::forwardDeltas3D(v, 2, 2, 1, 1);
    EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST(CodecEncoderRoundTrip, ContainerOfMixedZones) {
    std::vector<float> all = smoothValues(300, 11);
    // The second zone covers values 100 to 149 and is written in constant mode, which demands
    // equal values.
    for (size_t i = 100; i < 150; ++i) all[i] = 9.0f;
    codec::ZoneLayout raw, constant, line, grid;
    raw.mode = 0;
    constant.mode = 1;
    line.order = 2;
    line.scale = 500.0f;
    grid.dims = 3;
    grid.nx = 5;
    grid.ny = 10;
    grid.nz = 3;
    grid.order = 1;
    grid.scale = 100.0f;
    struct Form {
        int dims;
        codec::ZoneLayout quantised;
        size_t headerSize;  // mode byte to entropy stream
    };
    // The 1-D header is mode 1, size 4, scale 4, offset 4, base 4 and order 1, together 18 bytes.
    // Two more sizes make it 26 in 3-D.
    const Form forms[] = {{1, line, 18}, {3, grid, 26}};
    for (const Form& form : forms) {
        const std::vector<std::pair<codec::ZoneLayout, size_t>> zones = {
            {raw, 100}, {constant, 50}, {form.quantised, 150}};
        for (uint16_t version : {codec::kMultiZone, codec::kMultiZoneAlt}) {
            SCOPED_TRACE(testing::Message() << "dims " << form.dims << " version " << std::hex << version);
            codec::StreamLayout layout;
            const Bytes stream = codec::encodeStream(all.data(), zones, version, &layout);
            ASSERT_EQ(layout.zonePos.size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(stream[layout.zonePos[i]], 0x01);
                EXPECT_EQ(stream[layout.zonePos[i] + 1], 0xFC);
                EXPECT_EQ(stream[layout.bodyPos[i]], zones[i].first.mode);
            }
            // A zone without an entropy stream is marked with the largest size_t, as 0 would be a
            // valid-looking position.
            EXPECT_EQ(layout.entropyPos[0], std::numeric_limits<size_t>::max());
            EXPECT_EQ(layout.entropyPos[2], layout.bodyPos[2] + form.headerSize);
            std::vector<float> out(300);
            // One dims value serves the whole stream. The raw and constant zones ignore it, so
            // they can share a container with either quantised form.
            ASSERT_TRUE(refStream(stream, form.dims, out));
            size_t at = 0;
            for (const auto& zone : zones) {
                codec::ZoneLayout zoneLayout = zone.first;
                // encodeStream takes the length from the pair, but expectedOutput sees only the
                // layout, so nx is filled in here. The grid keeps its own 5 x 10 x 3 = 150.
                if (zoneLayout.mode != 2 || zoneLayout.dims == 1) zoneLayout.nx = int(zone.second);
                expectSameBits(std::vector<float>(out.begin() + long(at), out.begin() + long(at + zone.second)),
                               codec::expectedOutput(all.data() + at, zoneLayout));
                at += zone.second;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Malformed streams on purpose

TEST(CodecEncoderMalformed, SwitchesBreakTheStream) {
    const std::vector<float> values = smoothValues(64, 5);
    codec::ZoneLayout q;
    q.order = 1;
    q.scale = 100.0f;
    codec::ZoneLayout r;
    r.mode = 0;
    const std::vector<std::pair<codec::ZoneLayout, size_t>> zones = {{q, 32}, {r, 32}};
    codec::StreamLayout layout;
    const Bytes good = codec::encodeStream(values.data(), zones, codec::kMultiZone, &layout);
    std::vector<float> out(64);
    // The unpatched stream has to decode first; otherwise the rejections below would prove nothing
    // about the patches.
    ASSERT_TRUE(refStream(good, 1, out));

    // An unknown version word keeps the container layout.
    const Bytes unknown = codec::encodeStream(values.data(), zones, 0xFC04);
    EXPECT_EQ(unknown[0], 0x04);
    EXPECT_EQ(Bytes(unknown.begin() + 2, unknown.end()), Bytes(good.begin() + 2, good.end()));
    EXPECT_FALSE(refStream(unknown, 1, out));

    struct Patch {
        const char* name;
        void (*apply)(Bytes&, const codec::StreamLayout&, size_t);
    };
    // Each patch breaks one rule of refStream or refZone. Both "at the end" offsets equal the size
    // of their buffer, the first value refused. The oversized count asks for 33 values in the raw
    // second zone, where only 64 - 32 = 32 fit.
    const Patch patches[] = {
        {"input offset at the end",
         [](Bytes& b, const codec::StreamLayout& l, size_t) {
             codec::setInputOffset(b, 1, int32_t(b.size() - l.zonesPos));
         }},
        {"negative input offset",
         [](Bytes& b, const codec::StreamLayout&, size_t) { codec::setInputOffset(b, 0, -1); }},
        {"output offset at the end", [](Bytes& b, const codec::StreamLayout&, size_t n) {
             codec::setOutputOffset(b, 1, int32_t(n));
         }},
        {"oversized count", [](Bytes& b, const codec::StreamLayout& l, size_t) { codec::setZoneCount(b, l, 1, 33); }},
        {"wrong version word", [](Bytes& b, const codec::StreamLayout&, size_t) { codec::putU16(b, 0, 0x1234); }},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.name);
        Bytes bad = good;
        p.apply(bad, layout, out.size());
        // Makes sure that the patch really changed a byte, so a rejection can be put down to it.
        EXPECT_NE(bad, good);
        EXPECT_FALSE(refStream(bad, 1, out));
    }

    // A truncated entropy stream: the zone loses its last bytes and the tables
    // still match the shorter zone.
    codec::ZoneLayout cut = q;
    // Padding takes up at most 7 bits of the last byte, so losing 3 bytes is sure to remove real
    // stream bits. The next zone's input offset moves down by the same 3, and the reader runs out
    // at the zone's end instead of reading on into the raw zone.
    cut.dropTailBytes = 3;
    codec::StreamLayout cutLayout;
    const Bytes truncated = codec::encodeStream(values.data(), {{cut, 32}, {r, 32}}, codec::kMultiZone, &cutLayout);
    EXPECT_EQ(truncated.size(), good.size() - 3);
    EXPECT_EQ(cutLayout.zonePos[1], layout.zonePos[1] - 3);
    EXPECT_FALSE(refStream(truncated, 1, out));

    // A run as the first symbol.
    codec::ZoneLayout first = q;
    first.runFirst = true;
    EXPECT_FALSE(refStream(codec::encodeStream(values.data(), {{first, 32}, {r, 32}}, codec::kMultiZone), 1, out));
}

TEST(CodecEncoderMalformed, HandPickedSymbols) {
    // 7, -3, 2 over base 0 in a zone of 5: 7, 7, 7, 7, 2 (order 0, scale 1).
    codec::ZoneLayout zoneLayout;
    zoneLayout.nx = 5;
    zoneLayout.base = 0;
    std::vector<float> out(5);
    // The symbols are passed straight in, bypassing quantisation, so streams that the normal path
    // would not produce can be written. The result starts at the mode byte, hence the version word
    // in front.
    const Bytes runs = cat({{0x01, 0xFC}, codec::encodeQuantisedZoneSymbols(zoneLayout, {7, -3, 2})});
    ASSERT_TRUE(refStream(runs, 1, out));
    EXPECT_EQ(out, (std::vector<float>{7, 7, 7, 7, 2}));
    // Order 1 and 2 on 1, 1, 1.
    zoneLayout.nx = 3;
    zoneLayout.order = 1;
    out.assign(3, 0.0f);
    ASSERT_TRUE(refStream(cat({{0x01, 0xFC}, codec::encodeQuantisedZoneSymbols(zoneLayout, {1, 1, 1})}), 1, out));
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
    zoneLayout.order = 2;
    ASSERT_TRUE(refStream(cat({{0x01, 0xFC}, codec::encodeQuantisedZoneSymbols(zoneLayout, {1, 1, 1})}), 1, out));
    EXPECT_EQ(out, (std::vector<float>{1, 2, 4}));
    // A run longer than the zone, and a run first, fail the reference.
    zoneLayout.order = 0;
    // The zone now has 3 values: after the 1, a run of 5 would make 6. In the next stream the run
    // comes before any value that it could copy.
    EXPECT_FALSE(refStream(cat({{0x01, 0xFC}, codec::encodeQuantisedZoneSymbols(zoneLayout, {1, -5})}), 1, out));
    EXPECT_FALSE(refStream(cat({{0x01, 0xFC}, codec::encodeQuantisedZoneSymbols(zoneLayout, {-1, 1, 2})}), 1, out));
}

// On bad input the encoder raises one nonfatal test failure with a telling word in its text and
// returns no bytes. Starting result as {1} makes the first check for emptiness meaningful.
TEST(CodecEncoderMisuse, ReportsAndReturnsNothing) {
    const float mixed[] = {1.0f, 2.0f};
    const float huge[] = {3e9f, 0.0f};
    codec::ZoneLayout constant;
    constant.mode = 1;
    constant.nx = 2;
    codec::ZoneLayout quantised;
    quantised.nx = 2;
    // Base 5 lies above the values 1 and 2. The symbols would be -4 and -3, which the reader would
    // take for runs.
    codec::ZoneLayout lowBase = quantised;
    lowBase.autoBase = false;
    lowBase.base = 5;
    codec::ZoneLayout badOrder = quantised;
    // The order is stored in one byte, so 255 is the largest that fits.
    badOrder.order = 256;
    codec::ZoneLayout badMode = quantised;
    badMode.mode = 3;
    Bytes result = {1};
    EXPECT_NONFATAL_FAILURE(result = codec::encodeZone(mixed, constant), "differing");
    EXPECT_TRUE(result.empty());
    EXPECT_NONFATAL_FAILURE(result = codec::encodeZone(huge, quantised), "int32");
    EXPECT_TRUE(result.empty());
    EXPECT_NONFATAL_FAILURE(result = codec::encodeZone(mixed, lowBase), "base");
    EXPECT_NONFATAL_FAILURE(result = codec::encodeZone(mixed, badOrder), "order");
    EXPECT_NONFATAL_FAILURE(result = codec::encodeZone(mixed, badMode), "mode");
    // The smallest symbol, 0, is the base, and 9 needs 4 bits where only 3 are given.
    EXPECT_NONFATAL_FAILURE(result = codec::encodeSymbols({0, 9}, true, 3), "fixed-width");
    EXPECT_TRUE(result.empty());
    codec::ZoneLayout grid = quantised;
    grid.dims = 3;
    // The layout describes 2 x 1 x 1 = 2 values while the pair claims 3. A grid's size must match
    // its count, since nx cannot simply be replaced as in 1-D.
    EXPECT_NONFATAL_FAILURE(result = codec::encodeStream(mixed, {{grid, 3}}, codec::kSingleZone), "given 3");
    EXPECT_NONFATAL_FAILURE(result = codec::encodeStream(mixed, {{constant, 1}, {constant, 1}}, codec::kSingleZone),
                            "single-zone");
}

}  // namespace
