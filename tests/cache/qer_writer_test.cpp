// The test-only .qer writer: hand-assembled bytes pin the layout, and a small
// parser written here from the layout reads every written file back.
#include "tools/cachegen/qer_writer.h"

#include "kelto_render_max/cache/entropy_decoder.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace {

using namespace cachegen::qer;
using Bytes = std::vector<uint8_t>;

// --- byte helpers for the hand-made fixtures --------------------------------

void put32(Bytes& b, uint32_t v) {
    // Writes the low byte first by shifting, so the fixtures come out little-endian whatever the
    // host order. 1006 is 0x3EE and becomes EE 03 00 00, the bytes that the layout tests spell out
    // by hand.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Copies the characters without a terminator or a length prefix. Names and the info text in the
// format need an int32 length in front, which the caller must put first.
void putText(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Precondition: n must not exceed b.size(), since the iterator would otherwise start before the
// buffer. parseQer tests the file size before it calls this.
Bytes tail(const Bytes& b, size_t n) { return Bytes(b.end() - std::ptrdiff_t(n), b.end()); }

// --- a small parser of the layout --------------------------------------------

class Cursor {
public:
    // Keeps a reference, so the buffer must outlive the cursor. The end is clamped to the buffer,
    // which lets callers pass a limit computed from file fields, such as the data offset plus 4.
    Cursor(const Bytes& b, size_t pos, size_t end) : b_(b), pos_(pos), end_(std::min(end, b.size())) {}
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    void fail() { ok_ = false; }

    // Failure is sticky: a read that does not fit returns a zero value, leaves the position alone
    // and makes later reads fail too. Callers can therefore read several fields in a row and test
    // ok() once, but must test it before giving a zero a meaning.
    template<class T>
    T get() {
        T v{};
        if (!ok_ || end_ - pos_ < sizeof(T)) {
            ok_ = false;
            return v;
        }
        // Fields are not aligned: after a one-letter name the next int32 starts at an odd distance
        // from the name's length. Copying the bytes works at any address, where a cast pointer
        // would not.
        std::memcpy(&v, &b_[pos_], sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    Bytes bytes(int64_t n) {
        // The count usually comes straight from the file. A negative one is refused before the
        // cast to unsigned, which would turn it into a huge size, and the rest is compared with
        // what remains instead of adding to the position, which could overflow. Zero is valid and
        // gives an empty result.
        if (!ok_ || n < 0 || uint64_t(n) > end_ - pos_) {
            ok_ = false;
            return {};
        }
        Bytes out(b_.begin() + std::ptrdiff_t(pos_), b_.begin() + std::ptrdiff_t(pos_ + size_t(n)));
        pos_ += size_t(n);
        return out;
    }
    std::string str() {
        // If the length cannot be read, get() returns 0 and bytes() then sees the failed state, so
        // the result is an empty string and ok() is false.
        const Bytes s = bytes(get<int32_t>());
        return std::string(s.begin(), s.end());
    }
    template<size_t N>
    std::array<uint8_t, N> block() {
        // Starts from zeros so that a failed read still returns a defined block. The size is fixed
        // by the type and is not stored in the file.
        std::array<uint8_t, N> out{};
        const Bytes s = bytes(N);
        if (ok_) std::copy(s.begin(), s.end(), out.begin());
        return out;
    }

private:
    const Bytes& b_;
    size_t pos_;
    size_t end_;
    bool ok_ = true;
};

// One particle system as read back from either store. Channel values are kept interleaved per
// particle however the file ordered them, so one comparison serves the raw, planar and bit-plane
// forms.
struct PSystem {
    std::string name;
    int32_t count = 0;
    int32_t value = 0;
    std::array<uint8_t, 8> extra{};
    std::map<int32_t, std::vector<float>> channels;  // particle order
    std::map<int32_t, int32_t> methods;              // chunk 1002
    // Filled from sub-chunk 2 of records 7 and 13. Chunk 1002 has no such stream; there the ids
    // come back as the floats of channel 10 and this stays empty.
    std::vector<uint64_t> ids;
};

struct PDescribed {
    std::string name;
    int32_t count, mask, value;
};

// Collects what the file holds, as read. The lists are appended to, so each parse needs a fresh
// object. Optional members tell an absent record or chunk from one that holds zeros; the plain
// members stay at their defaults when their record is absent.
struct Parsed {
    int32_t version = 0;
    int64_t dataOffset = 0;
    std::vector<int32_t> chunkIds;
    std::map<int32_t, Bytes> unknownChunks;
    std::vector<PDescribed> described;
    std::array<float, 6> bounds{};
    int32_t describedTail = 0;
    std::string info;
    std::vector<Range> ranges;
    std::vector<std::pair<int32_t, int64_t>> values64;
    std::optional<std::array<uint8_t, 24>> c1005;
    std::optional<int64_t> c1006;

    std::vector<int32_t> recordIds;
    int32_t endId = 0;
    std::optional<int32_t> channelMask;
    std::array<float, 12> transform{};
    std::array<int32_t, 3> grid{};
    // The word count written inside record 3. From version 6 on it does not decide how much is
    // read, because chunk 1006 does, so it is kept apart from gridWords.size() and the two can be
    // compared.
    int32_t record3Words = 0;
    std::vector<uint32_t> gridWords;
    std::map<int32_t, std::vector<float>> gridChannels;
    std::vector<uint32_t> rgb;
    int32_t frameNumber = 0;
    float secondsPerFrame = 0;
    std::array<uint8_t, 48> aux6{};
    float frameTime8 = 0;
    std::pair<int32_t, float> r9{};
    std::pair<double, double> r10{};
    Record11 r11;
    Bytes settings;
    int32_t particleRecord = 0;
    int32_t blockWords = 0;
    std::vector<PSystem> systems;
};

// Succeeds only if the stream inflates to exactly outBytes. A longer result makes uncompress fail
// for lack of room, and a shorter one is caught by the size test, so a wrong count or component
// number shows up here.
bool inflateAll(const Bytes& in, size_t outBytes, Bytes& out) {
    out.assign(outBytes, 0);
    uLongf size = uLongf(outBytes);
    return uncompress(out.data(), &size, in.data(), uLong(in.size())) == Z_OK && size == outBytes;
}

// dims picks the codec form, 3 for the three-dimensional one and any other value for the
// one-dimensional one. The output is sized before the call because the decoder writes through a
// plain pointer and is told the capacity in floats, not bytes.
bool decodeCodec(int dims, const uint8_t* data, size_t bytes, size_t count, std::vector<float>& out) {
    out.assign(count, 0.0f);
    if (dims == 3) {
        auto c = std::make_unique<CDLUtils::SGCompressor<3>>();
        return c->decompress(data, int64_t(bytes), out.data(), int64_t(count)) == 0;
    }
    auto c = std::make_unique<CDLUtils::SGCompressor<1>>();
    return c->decompress(data, int64_t(bytes), out.data(), int64_t(count)) == 0;
}

// Turns component-after-component order into particle order. With k = 3 and count = 2 the input is
// x0 x1 y0 y1 z0 z1; y1 sits at 1 * 2 + 1 = 3 and goes to 1 * 3 + 1 = 4. The input must hold k *
// count floats.
std::vector<float> interleave(const std::vector<float>& planar, size_t k, size_t count) {
    std::vector<float> out(planar.size());
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < k; ++j) out[i * k + j] = planar[j * count + i];
    return out;
}

// Each id is two entropy-coded symbols, the low and then the high 32 bits. The first id is stored
// as it is and the later ones as differences from the one before. The sums wrap modulo 2^64, so a
// falling sequence works: 3 after 5 is stored as 2^64 - 2.
bool decodeIds(const Bytes& stream, int32_t count, std::vector<uint64_t>& ids) {
    CDLUtils::EntropyDecoder d;
    if (d.InitDecoder(stream.data(), stream.data() + stream.size()) != 0) return false;
    uint64_t last = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t lo, hi;
        if (d.DecodeSymbol(lo) != 0 || d.DecodeSymbol(hi) != 0) return false;
        // The symbols are signed, so they pass through uint32_t before widening. A low half of -7
        // cast directly to 64 bits would set the whole high half to ones and swamp the real high
        // symbol.
        const uint64_t v = uint64_t(uint32_t(lo)) | (uint64_t(uint32_t(hi)) << 32);
        last = i == 0 ? v : last + v;
        ids.push_back(last);
    }
    return true;
}

// Reads the system count, then per system the name, value, particle count, 8 extra bytes and a
// channel list. Here the value stands before the count, while in records 7 and 13 the count
// follows the name and the value sits in a tagged sub-chunk. An unknown method fails the parse,
// since its payload could not be interpreted.
bool parseChunk1002(Cursor& c, Parsed& p) {
    const int32_t n = c.get<int32_t>();
    for (int32_t s = 0; s < n && c.ok(); ++s) {
        PSystem sys;
        sys.name = c.str();
        sys.value = c.get<int32_t>();
        sys.count = c.get<int32_t>();
        sys.extra = c.block<8>();
        const int32_t m = c.get<int32_t>();
        for (int32_t i = 0; i < m && c.ok(); ++i) {
            const int32_t type = c.get<int32_t>();
            const int32_t method = c.get<int32_t>();
            const Bytes packed = c.bytes(c.get<int32_t>());
            // Tested before the sizes below are worked out, because a failed read would have left
            // type, method or the payload at zero or empty and these could pass for a valid empty
            // channel.
            if (!c.ok()) return false;
            const size_t k = size_t(particleComponents(type)), count = size_t(sys.count);
            std::vector<float>& v = sys.channels[type];
            sys.methods[type] = method;
            Bytes plain;
            // Methods 0 and 1 hold the interleaved floats, plain or deflated, and 2 holds them
            // codec-packed. Method 3 is codec-packed by component and needs reordering, and 4 is a
            // deflated set of bit planes. The numbers equal the ParticlePacking values, which
            // expectSameSystems checks.
            switch (method) {
            case 0:
                if (packed.size() != 4 * k * count) return false;
                v.resize(k * count);
                // A system without particles leaves both vectors empty, and their data() may be
                // null. memcpy must not be given a null pointer even for zero bytes, hence the
                // guard here and at the similar copies.
                if (!v.empty()) std::memcpy(v.data(), packed.data(), packed.size());
                break;
            case 1:
                if (!inflateAll(packed, 4 * k * count, plain)) return false;
                v.resize(k * count);
                if (!v.empty()) std::memcpy(v.data(), plain.data(), plain.size());
                break;
            case 2:
            case 3:
                // Particle channels use the one-dimensional codec form whatever the file version,
                // unlike the grid channels, whose form changes after version 4.
                if (!decodeCodec(1, packed.data(), packed.size(), k * count, v)) return false;
                if (method == 3) v = interleave(v, k, count);
                break;
            case 4: {
                // Words per plane, one bit for each particle and rounded up: 33 particles need 2
                // words and 70 need 3. A component has 32 planes of 4-byte words, which gives the
                // factor 128 below, so 33 one-component particles inflate to 2 * 1 * 128 = 256
                // bytes.
                const size_t w = (count + 31) / 32;
                if (!inflateAll(packed, w * k * 128, plain)) return false;
                std::vector<uint32_t> planes(plain.size() / 4);
                if (!plain.empty()) std::memcpy(planes.data(), plain.data(), plain.size());
                std::vector<uint32_t> words(k * count, 0);
                // Undoes the transposition. Bit b of component j has its own plane, number j * 32
                // + b, in which particle i is bit i % 32 of word i / 32. For particle 32, bit 31
                // and w = 2 with one component, that is word 31 * 2 + 1 = 63, bit 0.
                for (size_t i = 0; i < count; ++i)
                    for (size_t j = 0; j < k; ++j)
                        for (size_t b = 0; b < 32; ++b)
                            if ((planes[(j * 32 + b) * w + i / 32] >> (i % 32)) & 1u) words[i * k + j] |= 1u << b;
                v = wordsAsFloats(words);
                break;
            }
            default:
                return false;
            }
        }
        p.systems.push_back(sys);
    }
    return c.ok();
}

bool parseChunks(const Bytes& f, Parsed& p) {
    // The data offset points at the record end id, which is 4 bytes wide, and the chunk list
    // starts right after it. In the smallest file the offset is 4 and the first chunk id is at 8.
    Cursor c(f, size_t(p.dataOffset) + 4, f.size());
    for (;;) {
        const int32_t id = c.get<int32_t>();
        if (!c.ok()) return false;
        p.chunkIds.push_back(id);
        if (id == kEndChunk) return true;
        // The size field grows from 32 to 64 bits at version 4, the same version at which the
        // footer's data offset does.
        const int64_t size = p.version >= 4 ? c.get<int64_t>() : c.get<int32_t>();
        const size_t start = c.pos();
        if (!c.ok() || size < 0 || uint64_t(size) > f.size() - start) return false;
        // Each chunk gets its own cursor, limited to its payload, so a wrong count inside one
        // chunk fails there and does not run on into the next. The outer cursor stays at the
        // payload start until the chunk is done.
        Cursor k(f, start, start + size_t(size));
        switch (id) {
        case 1000: {
            const int32_t n = k.get<int32_t>();
            for (int32_t i = 0; i < n && k.ok(); ++i) {
                PDescribed d;
                d.name = k.str();
                d.count = k.get<int32_t>();
                d.mask = k.get<int32_t>();
                d.value = k.get<int32_t>();
                p.described.push_back(d);
            }
            // The six bounds and the trailing value stand once after the list, so they are read
            // even when the system count is zero.
            for (float& b : p.bounds) b = k.get<float>();
            p.describedTail = k.get<int32_t>();
            break;
        }
        case 1001:
            p.info = k.str();
            break;
        case 1002:
            if (!parseChunk1002(k, p)) return false;
            break;
        case 1003: {
            const int32_t n = k.get<int32_t>();
            for (int32_t i = 0; i < n && k.ok(); ++i) {
                Range r;
                r.channel = k.get<int32_t>();
                r.min = k.get<float>();
                r.max = k.get<float>();
                p.ranges.push_back(r);
            }
            break;
        }
        case 1004: {
            const int32_t n = k.get<int32_t>();
            for (int32_t i = 0; i < n && k.ok(); ++i) {
                // Read in a statement of its own because the order in which function arguments are
                // evaluated is unspecified. Two reads inside one emplace_back call could swap
                // index and value.
                const int32_t index = k.get<int32_t>();
                p.values64.emplace_back(index, k.get<int64_t>());
            }
            break;
        }
        case 1005:
            p.c1005 = k.block<24>();
            break;
        case 1006:
            p.c1006 = k.get<int64_t>();
            break;
        default:
            // Unknown chunks are kept as raw bytes, which also moves k to the end so that the
            // exact-size test below holds for them. A second chunk with the same id replaces the
            // first.
            p.unknownChunks[id] = k.bytes(size);
            break;
        }
        // Known chunks must fill their size exactly.
        if (!k.ok() || k.pos() != start + size_t(size)) return false;
        // Only k has moved so far; this takes the outer cursor over the payload to the next chunk
        // id.
        c.bytes(size);
        // Below version 3 the list stops after chunk 1000, without looking for an end id. The
        // round trip test checks that 1000 is then the last id seen.
        if (id == 1000 && p.version < 3) return true;
    }
}

// Walks records of channel number, payload length in words and payload. A length below 1 closes
// the list, and so does running out of words, so an empty grid is valid. The codec form is
// three-dimensional up to version 4 and one-dimensional from 5 on.
bool parseGridWords(Parsed& p) {
    const size_t n = size_t(p.grid[0]) * size_t(p.grid[1]) * size_t(p.grid[2]);
    size_t at = 0;
    const std::vector<uint32_t>& w = p.gridWords;
    while (at + 1 < w.size()) {
        const int32_t ch = int32_t(w[at]);
        const int32_t len = int32_t(w[at + 1]);
        if (len < 1) return true;
        // The loop condition ensures that at least two words remain at this point, so the
        // subtraction cannot wrap.
        if (size_t(len) > w.size() - at - 2) return false;
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(&w[at + 2]);
        // The packed colour does not use the float codec: its payload is an int64 byte count
        // followed by a zlib stream. The count is needed because the payload length is in whole
        // words and may be larger than the stream. The stream must inflate to 4 bytes per cell.
        if (ch == kChRGB32) {
            int64_t bytes;
            std::memcpy(&bytes, payload, 8);
            if (bytes < 0 || uint64_t(bytes) > 4 * size_t(len) - 8) return false;
            Bytes plain;
            if (!inflateAll(Bytes(payload + 8, payload + 8 + bytes), 4 * n, plain)) return false;
            p.rgb.resize(n);
            std::memcpy(p.rgb.data(), plain.data(), plain.size());
        } else if (!decodeCodec(p.version <= 4 ? 3 : 1, payload, 4 * size_t(len), n, p.gridChannels[ch])) {
            return false;
        }
        // Skips the two header words and the payload. In the hand-made grid record the channel has
        // 4 payload words, so the next header is read at word 6; its length is 0 and ends the
        // walk, 8 words in all.
        at += size_t(len) + 2;
    }
    return true;
}

// The record puts one block of channel data first and a table of systems after it. Each system
// lists 32 offsets into that block, one for each channel type. Record 7 stores plain interleaved
// floats there, and record 13 stores codec streams ordered by component.
bool parseParticleRecord(Cursor& c, Parsed& p, bool codecPacked) {
    p.blockWords = c.get<int32_t>();
    const Bytes block = c.bytes(int64_t(p.blockWords) * 4);
    const int32_t n = c.get<int32_t>();
    for (int32_t s = 0; s < n && c.ok(); ++s) {
        PSystem sys;
        sys.name = c.str();
        sys.count = c.get<int32_t>();
        for (int32_t type = 0; type < 32; ++type) {
            const int32_t o = c.get<int32_t>();
            // Offsets count words, not bytes, and a negative one means that the system lacks this
            // channel. A failed cursor also lands here; the remaining turns then do nothing, and
            // the tag loop below reports the failure.
            if (o < 0 || !c.ok()) continue;
            const size_t k = size_t(particleComponents(type)), count = size_t(sys.count);
            // An offset equal to the block size is allowed, since a channel without particles
            // takes no room. Refusing larger ones keeps the subtractions below from going
            // negative.
            if (o > p.blockWords) return false;
            std::vector<float>& v = sys.channels[type];
            if (!codecPacked) {
                if (k * count > size_t(p.blockWords - o)) return false;
                v.resize(k * count);
                if (!v.empty()) std::memcpy(v.data(), &block[4 * size_t(o)], 4 * v.size());
            } else {
                // The table gives no length for a channel, so the decoder is handed everything up
                // to the end of the block and is told how many floats to produce.
                if (!decodeCodec(1, block.data() + 4 * size_t(o), 4 * size_t(p.blockWords - o), k * count, v))
                    return false;
                v = interleave(v, k, count);
            }
        }
        for (;;) {
            const int32_t tag = c.get<int32_t>();
            // Must come before the tag is looked at: a read past the end returns 0, which would
            // otherwise pass for the tag that ends the system.
            if (!c.ok()) return false;
            if (tag == 0) break;
            if (tag == 1) {
                sys.value = c.get<int32_t>();
            } else if (tag == 2) {
                if (!decodeIds(c.bytes(c.get<int32_t>()), sys.count, sys.ids)) return false;
            } else if (tag == 3) {
                sys.extra = c.block<8>();
            } else {
                // Sub-chunks carry no common size field, so an unknown tag cannot be stepped over
                // and the parse has to stop.
                return false;
            }
        }
        p.systems.push_back(sys);
    }
    return c.ok();
}

bool parseRecords(const Bytes& f, Parsed& p) {
    // The limit lies just behind the end id at the data offset, so a record whose length is wrong
    // cannot read on into the chunk list.
    Cursor c(f, 0, size_t(p.dataOffset) + 4);
    if (c.bytes(4) != Bytes{'Q', 'E', 'R', 'A'}) return false;
    for (;;) {
        const int32_t id = c.get<int32_t>();
        if (!c.ok()) return false;
        // An id outside 1 to 13 ends the list; it need not be 0, and one test writes 77. It must
        // also be the last thing before the chunks. Records carry no size, so a misread record
        // would shift what follows, and this position test catches that.
        if (id < 1 || id > 13) {
            p.endId = id;
            return c.pos() == size_t(p.dataOffset) + 4;
        }
        p.recordIds.push_back(id);
        switch (id) {
        case 1:
            p.channelMask = c.get<int32_t>();
            break;
        case 2:
            for (float& v : p.transform) v = c.get<float>();
            break;
        case 3: {
            for (int32_t& v : p.grid) v = c.get<int32_t>();
            p.record3Words = c.get<int32_t>();
            // From version 6 on the word count comes from chunk 1006, so the chunks must have been
            // parsed already. If the chunk is absent, -1 makes a negative byte count, which
            // Cursor::bytes refuses.
            const int64_t words = p.version >= 6 ? p.c1006.value_or(-1) : p.record3Words;
            const Bytes raw = c.bytes(words * 4);
            if (!c.ok()) return false;
            p.gridWords.resize(raw.size() / 4);
            if (!raw.empty()) std::memcpy(p.gridWords.data(), raw.data(), raw.size());
            if (!parseGridWords(p)) return false;
            break;
        }
        case 4:
            p.frameNumber = c.get<int32_t>();
            break;
        case 5:
            p.secondsPerFrame = c.get<float>();
            break;
        case 6:
            p.aux6 = c.block<48>();
            break;
        case 7:
        case 13:
            p.particleRecord = id;
            if (!parseParticleRecord(c, p, id == 13)) return false;
            break;
        case 8:
            p.frameTime8 = c.get<float>();
            break;
        case 9:
            p.r9.first = c.get<int32_t>();
            p.r9.second = c.get<float>();
            break;
        case 10:
            p.r10.first = c.get<double>();
            p.r10.second = c.get<double>();
            break;
        case 11:
            p.r11.auxBlockA = c.block<48>();
            p.r11.auxBlockB = c.block<48>();
            p.r11.auxMatrix = c.block<48>();
            p.r11.settingsTail = c.block<8>();
            break;
        case 12:
            p.settings = c.bytes(c.get<int32_t>());
            break;
        }
        if (!c.ok()) return false;
    }
}

// Works from the end of the file: 8 bytes of magic, 4 of version before it, and before that the
// data offset, 8 bytes wide from version 4 on and 4 bytes below. The version has to be read first
// because it decides where the offset starts.
bool parseQer(const Bytes& f, Parsed& p) {
    if (f.size() < 16 || tail(f, 8) != Bytes{'Q', 'E', 'R', 'A', '2', 'C', 'D', 'L'}) return false;
    std::memcpy(&p.version, &f[f.size() - 12], 4);
    if (p.version >= 4) {
        if (f.size() < 20) return false;
        std::memcpy(&p.dataOffset, &f[f.size() - 20], 8);
    } else {
        int32_t o;
        std::memcpy(&o, &f[f.size() - 16], 4);
        p.dataOffset = o;
    }
    // The record part begins with a 4-byte magic, so an end id cannot lie before position 4. This
    // also refuses a negative offset before it is converted to unsigned.
    if (p.dataOffset < 4 || uint64_t(p.dataOffset) > f.size()) return false;
    // The chunks go first although they stand later in the file, because record 3 takes its size
    // from chunk 1006 from version 6 on.
    return parseChunks(f, p) && parseRecords(f, p);
}

// Compares bit patterns instead of values. With == a NaN would differ from itself, and 0.0f and
// -0.0f would pass as equal; channels that carry arbitrary 32-bit words need the exact bits.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
}

// --- hand-made fixtures ------------------------------------------------------

TEST(QerWriterLayout, MinimalVersion6FileByHand) {
    FileContent content;  // version 6, nothing else
    Bytes want;
    putText(want, "QERA");
    put32(want, 0);        // record end id, at the data offset 4
    put32(want, 1006);     // chunk 1006, int64 size 8, no packed words
    put64(want, 8);
    put64(want, 0);
    put32(want, 9999999);  // 7F 96 98 00
    put64(want, 4);        // footer: int64 data offset, version, magic
    put32(want, 6);
    putText(want, "QERA2CDL");
    EXPECT_EQ(writeQer(content), want);
    // Repeats the footer as literal bytes, so the check does not rest only on the put helpers that
    // built the expected file.
    const Bytes footer = {0x04, 0, 0, 0, 0, 0, 0, 0, 0x06, 0, 0, 0, 'Q', 'E', 'R', 'A', '2', 'C', 'D', 'L'};
    EXPECT_EQ(tail(want, 20), footer);
    EXPECT_EQ(Bytes(want.end() - 24, want.end() - 20), (Bytes{0x7F, 0x96, 0x98, 0x00}));
}

TEST(QerWriterLayout, FooterWidthFollowsVersion) {
    const Bytes magic = {'Q', 'E', 'R', 'A', '2', 'C', 'D', 'L'};
    const struct {
        int32_t version;
        Bytes footer;
    } cases[] = {
        {2, cat({{4, 0, 0, 0, 2, 0, 0, 0}, magic})},
        {3, cat({{4, 0, 0, 0, 3, 0, 0, 0}, magic})},
        {4, cat({{4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, magic})},
        {5, cat({{4, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}, magic})},
    };
    // With no content the record end id sits at 4 in each file, and only the width of the offset
    // changes the length: 12 + 16 = 28 bytes for versions 2 and 3, and 12 + 20 = 32 for 4 and 5.
    for (const auto& c : cases) {
        FileContent content;
        content.version = c.version;
        const Bytes file = writeQer(content);
        // "QERA", end id, end chunk, footer: no chunk 1006 below version 6.
        ASSERT_EQ(file.size(), 12 + c.footer.size()) << c.version;
        EXPECT_EQ(tail(file, c.footer.size()), c.footer) << c.version;
    }
}

// Each of the two records is an id and a 4-byte value, so record 4 starts at 4 + 8 = 12 and the
// end id at 20, which is also the data offset. The end id 77 shows that the writer passes on a
// value other than 0.
TEST(QerWriterLayout, TwoRecordsByHand) {
    FileContent content;
    content.version = 5;
    content.channelMask = 0x12345678;
    content.frameNumber = -2;
    content.recordEndId = 77;
    Layout layout;
    const Bytes file = writeQer(content, {}, &layout);
    const Bytes want = {'Q', 'E', 'R', 'A', 1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                        77, 0, 0, 0};
    ASSERT_GE(file.size(), want.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + std::ptrdiff_t(want.size())), want);
    EXPECT_EQ(layout.dataOffset, 20u);
    EXPECT_EQ(layout.positionOf(4), 12u);
}

TEST(QerWriterLayout, ChunkListWithUnknownChunkByHand) {
    for (int32_t version : {3, 4}) {
        FileContent content;
        content.version = version;
        content.extraChunks = {{4242, {0xAA, 0xBB, 0xCC}}};
        content.infoText = "hi";
        const Bytes file = writeQer(content);
        // Gives the size field in the width of the version under test, so one expected chunk list
        // serves both sides of the change at version 4.
        auto size = [&](uint64_t v) {
            Bytes b;
            if (version >= 4)
                put64(b, v);
            else
                put32(b, uint32_t(v));
            return b;
        };
        // 4242 is 0x1092 and is expected ahead of chunk 1001. The info text takes 6 bytes, a
        // 4-byte length and two characters. With version 3 the list is 29 bytes long, with version
        // 4 it is 37, 4 more for each of the two size fields.
        const Bytes chunks = cat({{0x92, 0x10, 0, 0}, size(3), {0xAA, 0xBB, 0xCC},  // 4242, unknown
                                  {0xE9, 0x03, 0, 0}, size(6), {2, 0, 0, 0, 'h', 'i'},  // 1001
                                  {0x7F, 0x96, 0x98, 0x00}});
        const size_t footer = version >= 4 ? 20 : 16;
        ASSERT_EQ(file.size(), 8 + chunks.size() + footer) << version;
        EXPECT_EQ(Bytes(file.begin() + 8, file.end() - std::ptrdiff_t(footer)), chunks) << version;
    }
}

TEST(QerWriterLayout, GridRecordByHand) {
    // One raw codec channel of 2 cells, then the closing record: 8 words.
    const Bytes words = {1, 0, 0, 0, 4, 0, 0, 0,                         // channel 1, 4 words
                         0x01, 0xFC, 0, 2, 0, 0, 0,                      // single zone, raw, n = 2
                         0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0,             // 1.0f, -2.0f, padding
                         0, 0, 0, 0, 0, 0, 0, 0};                        // end of the channel records
    for (int32_t version : {5, 6}) {
        FileContent content;
        content.version = version;
        content.gridSize = {{2, 1, 1}};
        GridChannel ch;
        ch.values = {1.0f, -2.0f};
        content.gridChannels = {ch};
        if (version == 6) content.record3Words = -5;  // ignored from version 6 on: chunk 1006 holds the size
        Layout layout;
        const Bytes file = writeQer(content, {}, &layout);
        const Bytes head = cat({{'Q', 'E', 'R', 'A', 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
                                version == 6 ? Bytes{0xFB, 0xFF, 0xFF, 0xFF} : Bytes{8, 0, 0, 0}, words});
        ASSERT_GE(file.size(), head.size());
        EXPECT_EQ(Bytes(file.begin(), file.begin() + std::ptrdiff_t(head.size())), head) << version;
        if (version == 6) {
            const size_t at = layout.chunkPositionOf(1006);
            // The chunk takes 20 bytes: a 4-byte id, an int64 size of 8 and an int64 word count of
            // 8. The count is right here although record 3 carries -5.
            ASSERT_NE(at, SIZE_MAX);
            EXPECT_EQ(Bytes(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + 20)),
                      (Bytes{0xEE, 0x03, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
}

TEST(QerWriterLayout, Record7ByHand) {
    FileContent content;
    content.version = 5;
    content.particleStore = ParticleStore::Record7;
    ParticleSystem s;
    s.name = "a";
    s.particleCount = 1;
    s.systemValue = 9;
    s.systemExtra = {{1, 2, 3, 4, 5, 6, 7, 8}};
    ParticleChannel ch;
    ch.type = 2;
    ch.values = {1.5f};
    s.channels = {ch};
    s.ids = {5};
    content.particleSystems = {s};

    Bytes want = {'Q', 'E', 'R', 'A', 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xC0, 0x3F,  // D = 1, 1.5f
                  1, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 0, 0, 0};                     // n, name, count
    // The offset table has one entry for each of the 32 types. Type 2 starts at word 0 of the
    // block, and the others hold -1 for absent.
    for (int t = 0; t < 32; ++t) put32(want, t == 2 ? 0u : 0xFFFFFFFFu);
    // The writer is expected to emit the sub-chunks in the order 1, 3, 2: the value 9, the 8 extra
    // bytes, then the tag of the id stream, whose length and bytes follow. parseParticleRecord
    // accepts them in any order, so this test is what fixes the order.
    want.insert(want.end(), {1, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0});
    // The id bytes come from the encoder itself, so this test pins their place and their length
    // prefix but not the coding. ParticleIdsKeepTheirOrder decodes such a stream.
    const Bytes ids = cachegen::codec::encodeParticleIds({5});
    put32(want, uint32_t(ids.size()));
    want.insert(want.end(), ids.begin(), ids.end());
    put32(want, 0);  // end of the system
    put32(want, 0);  // record end id
    const Bytes file = writeQer(content);
    ASSERT_GE(file.size(), want.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + std::ptrdiff_t(want.size())), want);
}

TEST(QerWriterLayout, BitPlanesOf33Particles) {
    FileContent content;
    content.particleStore = ParticleStore::Chunk1002;
    ParticleSystem s;
    s.name = "p";
    s.particleCount = 33;
    ParticleChannel ch;
    ch.type = 2;
    ch.packing = ParticlePacking::BitPlanes;
    std::vector<uint32_t> words(33);
    for (uint32_t i = 0; i < 33; ++i) words[i] = i * 0x01010101u;
    // The last particle is the one that needs a second word per plane. Its value sets bits 0, 2
    // and 31, so both the first and the last plane have a set bit there.
    words[32] = 0x80000005u;
    ch.values = wordsAsFloats(words);
    s.channels = {ch};
    content.particleSystems = {s};
    Layout layout;
    const Bytes file = writeQer(content, {}, &layout);
    const size_t at = layout.chunkPositionOf(1002);
    ASSERT_NE(at, SIZE_MAX);
    // Skips the chunk id and the 64-bit size, 4 + 8 bytes, to reach the system count.
    Cursor c(file, at + 12, file.size());
    ASSERT_EQ(c.get<int32_t>(), 1);
    EXPECT_EQ(c.str(), "p");
    c.bytes(16);  // value, count, extra
    ASSERT_EQ(c.get<int32_t>(), 1);
    EXPECT_EQ(c.get<int32_t>(), 2);
    EXPECT_EQ(c.get<int32_t>(), 4);
    const Bytes packed = c.bytes(c.get<int32_t>());
    ASSERT_TRUE(c.ok());
    Bytes plain;
    ASSERT_TRUE(inflateAll(packed, 2 * 1 * 128, plain));  // planes of W = 2 words
    std::vector<uint32_t> planes(64);
    std::memcpy(planes.data(), plain.data(), plain.size());
    // Particle 32's bit b is bit 0 of the second word of plane b.
    for (int b = 0; b < 32; ++b) EXPECT_EQ(planes[size_t(b) * 2 + 1], (words[32] >> b) & 1u) << b;
    // Particle 1 (0x01010101): bit 1 of the first word of planes 0, 8, 16, 24.
    EXPECT_EQ(planes[0] & 2u, 2u);
    EXPECT_EQ(planes[2] & 2u, 0u);
    EXPECT_EQ(planes[16] & 2u, 2u);
}

TEST(QerWriterLayout, Record13StoresComponentsOneAfterAnother) {
    FileContent content;
    content.particleStore = ParticleStore::Record13;
    ParticleSystem s;
    s.name = "v";
    s.particleCount = 2;
    ParticleChannel ch;
    ch.type = 4;
    ch.values = {1, 2, 3, 4, 5, 6};  // x0 y0 z0 x1 y1 z1
    s.channels = {ch};
    content.particleSystems = {s};
    Layout layout;
    const Bytes file = writeQer(content, {}, &layout);
    // Raw single zone: FC01, mode 0, n = 6, then x0 x1 y0 y1 z0 z1.
    Cursor c(file, layout.particleBlockPos, file.size());
    // The header fields are 2, 1 and 4 bytes wide, so the count starts at byte 3 and the floats at
    // byte 7. The stream has to be read field by field, as its parts are not aligned to words.
    EXPECT_EQ(c.get<uint16_t>(), 0xFC01);
    EXPECT_EQ(c.get<uint8_t>(), 0);
    EXPECT_EQ(c.get<int32_t>(), 6);
    for (float want : {1.0f, 4.0f, 2.0f, 5.0f, 3.0f, 6.0f}) EXPECT_EQ(c.get<float>(), want);
}

TEST(QerWriterLayout, GridZonesAreThreeDimensionalUpToVersion4) {
    for (int32_t version : {4, 5}) {
        FileContent content;
        content.version = version;
        // The 24 cells are split into two zones of 12. In version 4 a zone states its extent as 4,
        // 3, 1, one layer along the third axis; in version 5 it states just the count 12, and the
        // scale comes right after it.
        content.gridSize = {{4, 3, 2}};
        GridChannel ch;
        ch.number = 2;
        for (int i = 0; i < 24; ++i) ch.values.push_back(float(i % 5));
        ch.packing = CodecPacking::quantised(1.0f, 0.0f, 1, 2);
        content.gridChannels = {ch};
        Layout layout;
        const Bytes file = writeQer(content, {}, &layout);
        // Channel 2, p words, container of 2 zones; the first zone's header.
        Cursor c(file, layout.packedGridPos, file.size());
        EXPECT_EQ(c.get<int32_t>(), 2);
        c.get<int32_t>();
        EXPECT_EQ(c.get<uint16_t>(), 0xFC02);
        EXPECT_EQ(c.get<uint16_t>(), 2);
        EXPECT_EQ(c.get<int32_t>(), 0);
        EXPECT_EQ(c.get<int32_t>(), 12);  // second zone's output offset
        c.bytes(8);
        EXPECT_EQ(c.get<uint16_t>(), 0xFC01);
        EXPECT_EQ(c.get<uint8_t>(), 2);
        if (version == 4) {
            EXPECT_EQ(c.get<int32_t>(), 4);
            EXPECT_EQ(c.get<int32_t>(), 3);
            EXPECT_EQ(c.get<int32_t>(), 1);
        } else {
            EXPECT_EQ(c.get<int32_t>(), 12);
            EXPECT_EQ(c.get<float>(), 1.0f);  // scale follows n at once
        }
    }
}

// --- round trips through the parser -----------------------------------------

void expectSameSystems(const FileContent& content, const Parsed& p) {
    // A fatal assertion, since the loop indexes both lists. It leaves only this helper and not the
    // test that called it, but the failure is still recorded against that test.
    ASSERT_EQ(p.systems.size(), content.particleSystems.size());
    for (size_t i = 0; i < p.systems.size(); ++i) {
        const ParticleSystem& want = content.particleSystems[i];
        const PSystem& got = p.systems[i];
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.count, want.particleCount);
        EXPECT_EQ(got.value, want.systemValue);
        EXPECT_EQ(got.extra, want.systemExtra);
        for (const ParticleChannel& ch : want.channels) {
            ASSERT_EQ(got.channels.count(ch.type), 1u) << want.name << " " << ch.type;
            // Compares with the values the writer says a decoder should give, not with the input,
            // because quantised packing can change them.
            EXPECT_TRUE(sameBits(got.channels.at(ch.type), expectedParticleValues(content, ch)))
                << want.name << " " << ch.type;
            if (content.particleStore == ParticleStore::Chunk1002) {
                EXPECT_EQ(got.methods.at(ch.type), int32_t(ch.packing));
            }
        }
        // The ids take a different path in each store: chunk 1002 returns them as the float values
        // of channel 10, the records as a decoded 64-bit stream.
        if (content.particleStore == ParticleStore::Chunk1002) {
            if (!want.ids.empty()) {
                EXPECT_TRUE(sameBits(got.channels.at(10), idChannelValues(want.ids)));
            }
        } else {
            EXPECT_EQ(got.ids, want.ids);
        }
    }
}

struct RoundTripCase {
    int32_t version;
    ParticleStore store;
    bool describe;
};

class QerWriterRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(QerWriterRoundTrip, ParserReadsBackTheSample) {
    const RoundTripCase& rc = GetParam();
    FileContent content = sampleContent(rc.version, rc.store);
    content.describeSystems = rc.describe;
    content.extraChunks = {{31337, {1, 2, 3, 4, 5}}};
    const Bytes file = writeQer(content);
    Parsed p;
    ASSERT_TRUE(parseQer(file, p));

    EXPECT_EQ(p.version, rc.version);
    // Listed in the order expected in the file, which is not purely by number: a particle record,
    // even number 7, comes after record 12.
    std::vector<int32_t> records = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12};
    if (rc.store == ParticleStore::Record7) records.push_back(7);
    if (rc.store == ParticleStore::Record13) records.push_back(13);
    EXPECT_EQ(p.recordIds, records);
    EXPECT_EQ(*p.channelMask, *content.channelMask);
    EXPECT_EQ(p.transform, *content.transform);
    EXPECT_EQ(p.grid, content.gridSize);
    EXPECT_EQ(p.frameNumber, *content.frameNumber);
    EXPECT_EQ(p.secondsPerFrame, *content.secondsPerFrame);
    EXPECT_EQ(p.aux6, *content.auxBlockA);
    EXPECT_EQ(p.frameTime8, *content.frameTimeFloat);
    EXPECT_EQ(p.r9, *content.record9);
    EXPECT_EQ(p.r10, *content.record10);
    EXPECT_EQ(p.r11.auxBlockA, content.record11->auxBlockA);
    EXPECT_EQ(p.r11.auxBlockB, content.record11->auxBlockB);
    EXPECT_EQ(p.r11.auxMatrix, content.record11->auxMatrix);
    EXPECT_EQ(p.r11.settingsTail, content.record11->settingsTail);
    EXPECT_EQ(p.settings, *content.settings);
    EXPECT_EQ(p.endId, 0);

    for (const GridChannel& ch : content.gridChannels) {
        if (ch.number == kChRGB32) {
            EXPECT_EQ(p.rgb, ch.rgb);
        } else {
            ASSERT_EQ(p.gridChannels.count(ch.number), 1u) << ch.number;
            EXPECT_TRUE(sameBits(p.gridChannels.at(ch.number), expectedGridValues(content, ch))) << ch.number;
        }
    }
    // For version 6 the parser took the size of gridWords from chunk 1006, so this checks that the
    // count in the record agrees with the chunk. For lower versions both sides come from the
    // record.
    EXPECT_EQ(p.record3Words, int32_t(p.gridWords.size()));
    EXPECT_EQ(p.c1006.has_value(), rc.version >= 6);

    EXPECT_EQ(p.chunkIds.front(), 31337);
    EXPECT_EQ(p.unknownChunks.at(31337), (Bytes{1, 2, 3, 4, 5}));
    if (rc.describe && rc.version < 3) {
        EXPECT_EQ(p.chunkIds.back(), 1000);  // the list ends after it
    } else {
        EXPECT_EQ(p.chunkIds.back(), kEndChunk);
    }
    EXPECT_EQ(p.info, *content.infoText);
    ASSERT_EQ(p.ranges.size(), content.ranges.size());
    for (size_t i = 0; i < p.ranges.size(); ++i) {
        EXPECT_EQ(p.ranges[i].channel, content.ranges[i].channel);
        EXPECT_EQ(p.ranges[i].min, content.ranges[i].min);
        EXPECT_EQ(p.ranges[i].max, content.ranges[i].max);
    }
    EXPECT_EQ(p.values64, content.values64);
    EXPECT_EQ(p.c1005, content.chunk1005);

    if (rc.describe) {
        ASSERT_EQ(p.described.size(), content.particleSystems.size());
        EXPECT_EQ(p.described[0].name, "liquid");
        EXPECT_EQ(p.described[0].count, 3);
        // The mask has bit t set for channel type t, here types 0, 2 and 10, which makes 1 + 4 +
        // 1024 = 1029.
        EXPECT_EQ(p.described[0].mask, (1 << 0) | (1 << 2) | (1 << 10));
        EXPECT_EQ(p.described[1].mask, (1 << 0) | (1 << 4) | (1 << 10) | (1 << 12));
        EXPECT_EQ(p.described[1].value, -3);
        // Bounds over both systems' positions.
        EXPECT_EQ(p.bounds, (std::array<float, 6>{{-10, -11, -12, 10, 11, 12}}));
    } else {
        EXPECT_TRUE(p.described.empty());
    }
    if (rc.store == ParticleStore::None) {
        EXPECT_TRUE(p.systems.empty());
    } else {
        expectSameSystems(content, p);
    }
}

// A selection, not all combinations. There are cases on both sides of each layout change: 3 and 4
// for the wider sizes, 4 and 5 for the grid codec form, 5 and 6 for chunk 1006. Version 2 with
// described systems covers the list that ends after chunk 1000.
INSTANTIATE_TEST_SUITE_P(
    VersionsAndStores, QerWriterRoundTrip,
    ::testing::Values(RoundTripCase{2, ParticleStore::Record7, true}, RoundTripCase{2, ParticleStore::None, true},
                      RoundTripCase{3, ParticleStore::Record13, false}, RoundTripCase{4, ParticleStore::Chunk1002, true},
                      RoundTripCase{4, ParticleStore::Record13, false}, RoundTripCase{5, ParticleStore::Record7, false},
                      RoundTripCase{5, ParticleStore::Chunk1002, false}, RoundTripCase{6, ParticleStore::Record13, true},
                      RoundTripCase{6, ParticleStore::Chunk1002, true}, RoundTripCase{6, ParticleStore::None, false}));

TEST(QerWriter, EveryChunk1002PackingRoundTrips) {
    const ParticlePacking packings[] = {ParticlePacking::Raw, ParticlePacking::Zlib, ParticlePacking::CodecInterleaved,
                                        ParticlePacking::CodecPlanar, ParticlePacking::BitPlanes};
    for (ParticlePacking packing : packings) {
        for (int zones : {1, 3}) {
            FileContent content;
            content.particleStore = ParticleStore::Chunk1002;
            ParticleSystem s;
            s.name = "all";
            s.particleCount = 70;  // more than two bit-plane words
            for (int32_t type : {0, 2, 6, 10, 12}) {
                ParticleChannel ch;
                ch.type = type;
                ch.packing = packing;
                ch.codec = CodecPacking::quantised(8.0f, 0.0f, 1, zones);
                // The values are multiples of 0.125 from 0 to 1.25, so times the scale of 8 they
                // are the whole numbers 0 to 10.
                for (int i = 0; i < particleComponents(type) * 70; ++i) ch.values.push_back(float(i % 11) * 0.125f);
                s.channels.push_back(ch);
            }
            content.particleSystems = {s};
            Parsed p;
            ASSERT_TRUE(parseQer(writeQer(content), p)) << int(packing);
            expectSameSystems(content, p);
        }
    }
}

// The last difference is 2^40 + 2 - 9 = 2^40 - 7, that is a high half of 255 and a low half of
// 0xFFFFFFF9. It fails if the decoder drops the high symbol or sign-extends the low one.
TEST(QerWriter, ParticleIdsKeepTheirOrder) {
    FileContent content;
    content.particleStore = ParticleStore::Record7;
    ParticleSystem s;
    s.name = "ids";
    s.particleCount = 4;
    s.ids = {5, 3, 9, (uint64_t(1) << 40) + 2};  // differences 5, -2, 6, and one above 32 bits
    content.particleSystems = {s};
    Parsed p;
    ASSERT_TRUE(parseQer(writeQer(content), p));
    ASSERT_EQ(p.systems.size(), 1u);
    EXPECT_EQ(p.systems[0].ids, s.ids);
}

TEST(QerWriter, QuantisedGridValuesMatchWhatTheDecoderGives) {
    for (int32_t version : {3, 4, 5, 6}) {
        FileContent content;
        content.version = version;
        content.gridSize = {{5, 4, 3}};
        GridChannel ch;
        ch.number = 6;
        for (int i = 0; i < 60; ++i) ch.values.push_back(std::sin(float(i) * 0.3f) * 2.0f);
        ch.packing = CodecPacking::quantised(1000.0f, 0.0f, 2, 3);
        content.gridChannels = {ch};
        Parsed p;
        ASSERT_TRUE(parseQer(writeQer(content), p)) << version;
        const std::vector<float> want = expectedGridValues(content, ch);
        EXPECT_TRUE(sameBits(p.gridChannels.at(6), want)) << version;
        // Ties the expected values to the input. The comparison above would also pass if the
        // expectation and the file were wrong in the same way. The tolerance equals one step at a
        // scale of 1000.
        EXPECT_NEAR(want[7], ch.values[7], 1e-3f);
    }
}

TEST(QerWriter, FileBytesMatchTheBuffer) {
    test_support::TempDir dir;
    const FileContent content = sampleContent();
    const std::string path = dir.file("frame.qer");
    ASSERT_TRUE(writeQerFile(path, content));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function.
    const Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, writeQer(content));
    // The directory does not exist, and the writer must report that by returning false.
    EXPECT_FALSE(writeQerFile(dir.file("missing/frame.qer"), content));
}

TEST(QerWriter, MisuseIsReported) {
    FileContent content;
    content.particleStore = ParticleStore::Record7;
    ParticleSystem s;
    s.name = "short";
    s.particleCount = 2;
    ParticleChannel ch;
    ch.type = 0;
    ch.values = {1, 2, 3};  // one particle's worth
    s.channels = {ch};
    content.particleSystems = {s};
    // Starts non-empty, so that the check for an empty result proves the call returned one. The
    // flag written below starts as true for the same reason.
    Bytes file = {1};
    // The macro catches the failure that the writer raises and passes only if there is exactly one
    // with this text. Type 0 has 3 components, so 2 particles need 6 values.
    EXPECT_NONFATAL_FAILURE(file = writeQer(content), "has 3 values, not 6");
    EXPECT_TRUE(file.empty());

    FileContent grid;
    grid.gridSize = {{2, 2, 2}};
    GridChannel g;
    g.values = {1};
    grid.gridChannels = {g};
    test_support::TempDir dir;
    bool written = true;
    EXPECT_NONFATAL_FAILURE(written = writeQerFile(dir.file("bad.qer"), grid), "not 8");
    EXPECT_FALSE(written);
}

// --- switches that break a file ---------------------------------------------

int64_t readAt(const Bytes& f, size_t pos, size_t width) {
    // Width 8 reads an int64 and other widths read an int32, which is sign-extended on return. A
    // stored -1 therefore compares equal to -1 in both sizes. The caller must keep the field
    // inside the buffer.
    if (width == 8) {
        int64_t v;
        std::memcpy(&v, &f[pos], 8);
        return v;
    }
    int32_t v;
    std::memcpy(&v, &f[pos], 4);
    return v;
}

TEST(QerWriterDamage, SwitchesBreakWhatTheySay) {
    // One version with a 4-byte data offset and one with an 8-byte offset, so each switch is tried
    // with both footer forms.
    for (int32_t version : {3, 6}) {
        const FileContent content = sampleContent(version, ParticleStore::Record13);
        Layout clean;
        const Bytes good = writeQer(content, {}, &clean);
        Parsed ok;
        ASSERT_TRUE(parseQer(good, ok));

        Damage d;
        d.truncateAt = 37;
        EXPECT_EQ(writeQer(content, d), Bytes(good.begin(), good.begin() + 37));
        d.truncateAt = int64_t(good.size()) + 10;  // past the end: whole file
        EXPECT_EQ(writeQer(content, d), good);

        // The switches add up, so the object is reset before the next one is tried. Otherwise the
        // truncation would still apply.
        d = Damage();
        d.wrongMagic = true;
        Bytes bad = writeQer(content, d);
        EXPECT_EQ(tail(bad, 8), (Bytes{'Q', 'E', 'R', 'A', '2', 'C', 'D', 'X'}));
        // Putting the last letter back must restore the good file, which proves that the switch
        // changed this one byte and nothing else.
        bad[bad.size() - 1] = 'L';
        EXPECT_EQ(bad, good);

        d = Damage();
        d.wrongRecordMagic = true;
        bad = writeQer(content, d);
        EXPECT_EQ(bad[3], 'B');
        Parsed p;
        EXPECT_FALSE(parseQer(bad, p));

        d = Damage();
        d.negativeOffset = true;
        bad = writeQer(content, d);
        EXPECT_EQ(readAt(bad, clean.footerPos, version >= 4 ? 8 : 4), -1);
        EXPECT_EQ(bad.size(), good.size());

        d = Damage();
        d.unknownSubChunkTag = 42;
        Layout where;
        bad = writeQer(content, d, &where);
        // A fresh result, because the parser appends to its lists and would add to what the failed
        // parse before it had left.
        p = Parsed();
        EXPECT_FALSE(parseQer(bad, p));
        EXPECT_EQ(bad.size(), good.size() + 8);  // one tag per system

        d = Damage();
        d.badCodecWord = true;
        bad = writeQer(content, d, &where);
        // The first two words of the packed grid are channel number and length, so the codec word
        // is at byte 8, in the low half of the int32. A particle channel has no such header, and
        // its codec word is at the start of the block.
        EXPECT_EQ(readAt(bad, where.packedGridPos + 8, 4) & 0xFFFF, 0xBEEF);
        EXPECT_EQ(readAt(bad, where.particleBlockPos, 4) & 0xFFFF, 0xBEEF);
        p = Parsed();
        EXPECT_FALSE(parseQer(bad, p));

        d = Damage();
        d.patches = {{0, 'X'}};
        bad = writeQer(content, d);
        EXPECT_EQ(bad[0], 'X');
        // The position equals the file size, the first one outside the file, so this tests the
        // exact limit of a patch.
        d.patches = {{good.size(), 0}};
        EXPECT_NONFATAL_FAILURE(bad = writeQer(content, d), "beyond");
        EXPECT_TRUE(bad.empty());

        d = Damage();
        d.particleOffsetDelta = 1000;
        p = Parsed();
        EXPECT_FALSE(parseQer(writeQer(content, d), p));
    }
}

TEST(QerWriterDamage, OversizedCountsLandInTheirFields) {
    FileContent content = sampleContent(6, ParticleStore::Record13);
    content.describeSystems = true;
    // A second sample is needed because a file holds its particles in one store, and the channel
    // count and byte count fields exist in chunk 1002 only. Version 4 has 64-bit chunk sizes as
    // well, so the same 12-byte chunk head applies.
    FileContent c1002 = sampleContent(4, ParticleStore::Chunk1002);
    const size_t chunkHead6 = 12;  // id + int64 size
    // Positions are summed from field widths. In record 13 the table starts behind the block; the
    // first particle count is 14 bytes in, after the system count, the name length and the 6
    // letters of "liquid". In chunk 1002 the channel count is at 16 + 10 + 16 = 42 from the chunk
    // start, and the first byte count at 54.
    const struct {
        Oversize what;
        const FileContent* content;
        // Field position in the damaged file, from its layout and bytes.
        std::function<size_t(const Layout&, const Bytes&)> where;
        size_t width;
    } cases[] = {
        {Oversize::GridSize, &content, [](const Layout& l, const Bytes&) { return l.positionOf(3) + 4; }, 4},
        {Oversize::GridWords, &content, [](const Layout& l, const Bytes&) { return l.positionOf(3) + 16; }, 4},
        {Oversize::GridWords, &content, [&](const Layout& l, const Bytes&) { return l.chunkPositionOf(1006) + chunkHead6; }, 8},
        {Oversize::SettingsSize, &content, [](const Layout& l, const Bytes&) { return l.positionOf(12) + 4; }, 4},
        {Oversize::BlockWords, &content, [](const Layout& l, const Bytes&) { return l.positionOf(13) + 4; }, 4},
        {Oversize::SystemCount, &content,
         [](const Layout& l, const Bytes& f) { return l.particleBlockPos + 4 * size_t(readAt(f, l.positionOf(13) + 4, 4)); }, 4},
        {Oversize::SystemCount, &content, [&](const Layout& l, const Bytes&) { return l.chunkPositionOf(1000) + chunkHead6; }, 4},
        {Oversize::NameLength, &content,
         [](const Layout& l, const Bytes& f) { return l.particleBlockPos + 4 * size_t(readAt(f, l.positionOf(13) + 4, 4)) + 4; }, 4},
        {Oversize::ParticleCount, &content,
         [](const Layout& l, const Bytes& f) { return l.particleBlockPos + 4 * size_t(readAt(f, l.positionOf(13) + 4, 4)) + 14; }, 4},
        {Oversize::RangeCount, &content, [&](const Layout& l, const Bytes&) { return l.chunkPositionOf(1003) + chunkHead6; }, 4},
        {Oversize::Values64Count, &content, [&](const Layout& l, const Bytes&) { return l.chunkPositionOf(1004) + chunkHead6; }, 4},
        {Oversize::ChunkSize, &content, [](const Layout& l, const Bytes&) { return l.chunkPositionOf(1001) + 4; }, 8},
        // chunk 1002: n, name "liquid", value, count, extra, m, then type, method, b
        {Oversize::ChannelCount, &c1002, [&](const Layout& l, const Bytes&) { return l.chunkPositionOf(1002) + 16 + 10 + 16; }, 4},
        {Oversize::ChannelBytes, &c1002, [&](const Layout& l, const Bytes&) { return l.chunkPositionOf(1002) + 16 + 10 + 20 + 8; }, 4},
    };
    for (const auto& c : cases) {
        Damage d;
        d.oversize = c.what;
        d.oversizeValue = 0x7FFFFF00;
        Layout layout;
        const Bytes bad = writeQer(*c.content, d, &layout);
        const Bytes good = writeQer(*c.content);
        // The damage must replace a number without adding or removing data. Equal sizes also allow
        // the same position to be used in both files below.
        ASSERT_EQ(bad.size(), good.size()) << int(c.what);
        const size_t at = c.where(layout, bad);
        ASSERT_LE(at + c.width, bad.size()) << int(c.what);
        EXPECT_EQ(readAt(bad, at, c.width), 0x7FFFFF00) << int(c.what);
        // Makes sure that the value was not there in the undamaged file, so the match above is due
        // to the switch.
        EXPECT_NE(readAt(good, at, c.width), 0x7FFFFF00) << int(c.what);
    }

    // The ID byte count sits just before the ID stream of the first system.
    Damage d;
    d.oversize = Oversize::IdBytes;
    d.oversizeValue = 12345;
    const Bytes bad = writeQer(content, d);
    const Bytes good = writeQer(content);
    ASSERT_EQ(bad.size(), good.size());
    // Finds the field by looking for the first byte that differs from the good file. 12345 is
    // 0x3039, so the count begins with 39 30, and the difference falls on its first byte as long
    // as the true count does not end in 0x39.
    size_t diff = 0;
    while (diff < bad.size() && bad[diff] == good[diff]) ++diff;
    // Leaves room for reading the 4-byte tag in front of the count.
    ASSERT_GE(diff, 4u);
    const size_t at = diff;  // the low byte of the count differs first
    EXPECT_EQ(readAt(bad, at, 4), 12345);
    EXPECT_EQ(readAt(good, at - 4, 4), 2);  // the sub-chunk tag
}

}  // namespace
