/*
 * Turns a FileContent into the bytes of one cache file, built in memory from front to back:
 * records, the end id, chunks, footer. writeQer and writeQerFile run a fresh Writer per call, and
 * a misuse or encoder failure travels up as false, so that no partial result is handed out. The
 * Writer notes positions in its layout as it appends, and records must come before chunks because
 * chunk 1006 takes its word count from there. A Damage value swaps declared counts, tags or magics
 * while the data behind them keeps its real size; byte patches and truncation follow once the
 * footer is in place. The expected-value helpers compute what decoding should return for the same
 * content, without building a file.
 */
#include "tools/cachegen/qer_writer.h"

#include "tools/cachegen/misuse.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace cachegen {
namespace qer {

using cachegen::Misuse;

namespace {

// Equals SIZE_MAX, which cannot be the position of a byte in a vector, so it cannot clash with a
// real offset.
constexpr size_t kNotWritten = std::numeric_limits<size_t>::max();

// Append-only buffer. Integers are split by shifts, lowest byte first, so the output is
// little-endian on any host; raw() copies memory as it stands and therefore suits byte data.
class Bytes {
public:
    std::vector<uint8_t> b;

    size_t size() const { return b.size(); }
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) {
        const uint64_t u = static_cast<uint64_t>(v);
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>((u >> (8 * i)) & 0xFF));
    }
    void f32(float v) {
        uint32_t u;
        // Copies the bit pattern, which a pointer cast could not do within the aliasing rules.
        // 1.0f is 0x3F800000 and lands in the file as 00 00 80 3F.
        std::memcpy(&u, &v, 4);
        u32(u);
    }
    void f64(double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        i64(static_cast<int64_t>(u));
    }
    void raw(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        b.insert(b.end(), p, p + n);
    }
    void raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    void text(const char* s) { raw(s, std::strlen(s)); }
    // Adds 0 to 3 zero bytes: 5 bytes grow to 8, while 8 stay 8. Word counts and offsets are
    // computed as size / 4, which would drop a partial word without this.
    void padToWords() {
        while (b.size() % 4 != 0) b.push_back(0);
    }
};

uint32_t floatBits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// Writes one file; `ok` turns false on misuse.
class Writer {
public:
    // Keeps references, not copies, so both arguments must outlive the Writer. A default Damage
    // argument lives until the end of the full call expression, which is long enough here.
    Writer(const FileContent& content, const Damage& damage) : content_(content), damage_(damage) {}

    bool write(std::vector<uint8_t>& out, Layout& layout);

private:
    const FileContent& content_;
    const Damage& damage_;
    // Filled while bytes are appended. Chunk positions count from the start of the chunk list
    // until write() shifts them to file positions.
    Layout layout_;

    // Replaces the declared number when the damage names this kind of count; the data that follows
    // is not resized to match. The cast keeps the low 32 bits, so an oversizeValue of 0x100000002
    // is written as 2.
    int32_t count32(Oversize which, int64_t real) const {
        return static_cast<int32_t>(damage_.oversize == which ? damage_.oversizeValue : real);
    }
    int64_t count64(Oversize which, int64_t real) const {
        return damage_.oversize == which ? damage_.oversizeValue : real;
    }
    // The info text of chunk 1001 is written through here as well, so Oversize::NameLength alters
    // its length along with the system names.
    void string(Bytes& out, const std::string& s) const {
        out.i32(count32(Oversize::NameLength, int64_t(s.size())));
        out.raw(s.data(), s.size());
    }

    bool codecStream(const float* values, size_t count, const CodecPacking& packing, int dims,
                     const std::array<int32_t, 3>& grid, std::vector<uint8_t>& out) const;
    bool zlib(const void* data, size_t bytes, std::vector<uint8_t>& out) const;
    bool checkParticleValues(const ParticleSystem& system, const ParticleChannel& channel) const;

    bool gridWords(Bytes& words) const;
    bool particleRecord(Bytes& out, size_t recordStart);
    bool chunk1002(Bytes& out) const;
    void chunk1000(Bytes& out) const;
    bool records(Bytes& out);
    bool chunks(Bytes& out);
    void chunk(Bytes& out, int32_t id, const Bytes& payload);
};

bool Writer::zlib(const void* data, size_t bytes, std::vector<uint8_t>& out) const {
    // compressBound gives the worst-case size for this input, so compress2 cannot run out of room.
    // The variable goes in as the capacity and comes back as the number of bytes produced.
    uLongf size = compressBound(static_cast<uLong>(bytes));
    out.assign(size, 0);
    const int rc = compress2(out.data(), &size, static_cast<const Bytef*>(data), static_cast<uLong>(bytes),
                             content_.zlibLevel);
    // A zlibLevel outside -1 to 9 ends up here, since compress2 rejects it with Z_STREAM_ERROR.
    if (rc != Z_OK) {
        Misuse() << "qer writer: compress2 failed with " << rc;
        return false;
    }
    out.resize(size);
    return true;
}

// Cuts the values into zones and passes them to the encoder as one stream. With dims 3 the cut
// follows z slices of the grid; with dims 1 the grid is ignored and callers pass zeros. Returns
// false when the encoder yields nothing.
bool Writer::codecStream(const float* values, size_t count, const CodecPacking& packing, int dims,
                         const std::array<int32_t, 3>& grid, std::vector<uint8_t>& out) const {
    std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    codec::ZoneLayout zone = packing.zone;
    zone.dims = dims;
    const int wanted = std::max(1, packing.zoneCount);
    if (dims == 3) {
        // Having no more slabs than z slices keeps a slab from being empty; the lower bound of 1
        // also covers a depth of zero or less.
        const int slabs = std::max(1, std::min(wanted, grid[2]));
        const size_t slice = size_t(grid[0]) * size_t(grid[1]);
        for (int i = 0; i < slabs; ++i) {
            // Neighbouring slabs share a boundary, so they cover the depth without gap or overlap:
            // depth 5 in 2 slabs gives slices 0 to 1 and 2 to 4, thus nz 2 and 3. The 64-bit
            // product avoids overflow before the division.
            const int z0 = int(int64_t(grid[2]) * i / slabs);
            const int z1 = int(int64_t(grid[2]) * (i + 1) / slabs);
            codec::ZoneLayout z = zone;
            z.nx = grid[0];
            z.ny = grid[1];
            z.nz = z1 - z0;
            zones.emplace_back(z, slice * size_t(z1 - z0));
        }
    } else {
        // Same boundary scheme for a flat run of values: 10 values in 3 runs give lengths 3, 3 and
        // 4. The length travels beside the zone in the pair, and the zone's own size fields are
        // left as the packing has them.
        const size_t runs = std::max<size_t>(1, std::min<size_t>(size_t(wanted), count));
        for (size_t i = 0; i < runs; ++i) zones.emplace_back(zone, count * (i + 1) / runs - count * i / runs);
    }
    // A container needs every zone's output offset below the count, so no values means one zone.
    const bool single = count == 0 || (zones.size() == 1 && packing.zoneCount <= 1);
    if (count == 0) zones.resize(1);
    // A request for several zones that was clamped to one still writes a container: zoneCount 4
    // with a single value gives a container holding one zone. An empty input uses the single-zone
    // form whatever zoneCount says.
    const uint16_t version = single ? codec::kSingleZone : codec::kMultiZone;
    out = codec::encodeStream(values, zones, version);
    if (out.empty()) return false;
    // Overwrites the leading word after encoding, so the rest of the stream stays as the encoder
    // made it.
    if (damage_.badCodecWord) codec::putU16(out, 0, 0xBEEF);
    return true;
}

// Requires components times particles values: type 4 with 2 particles needs 6, and types 6 and 7
// need an empty vector. A negative particle count is treated as 0. The transposing loops index by
// these numbers and rely on this check.
bool Writer::checkParticleValues(const ParticleSystem& system, const ParticleChannel& channel) const {
    const size_t want = size_t(particleComponents(channel.type)) * size_t(std::max(0, system.particleCount));
    if (channel.values.size() != want) {
        Misuse() << "qer writer: system \"" << system.name << "\" channel " << channel.type << " has "
                      << channel.values.size() << " values, not " << want;
        return false;
    }
    return true;
}

// Builds the packed words of record 3 in a separate buffer, because their count has to be written
// ahead of them. Every channel payload ends on a word boundary.
bool Writer::gridWords(Bytes& words) const {
    const std::array<int32_t, 3>& g = content_.gridSize;
    // Negative sizes are raised to 0 first; cast directly to size_t they would turn into huge
    // numbers.
    const size_t n = size_t(std::max(0, g[0])) * size_t(std::max(0, g[1])) * size_t(std::max(0, g[2]));
    const int dims = content_.version <= 4 ? 3 : 1;
    for (const GridChannel& ch : content_.gridChannels) {
        Bytes payload;
        // Given words are copied unchecked and unpadded, with their own count, and skip the cell
        // count test and the packing below.
        if (ch.payloadWords) {
            words.i32(ch.number);
            words.i32(int32_t(ch.payloadWords->size()));
            for (uint32_t w : *ch.payloadWords) words.u32(w);
            continue;
        }
        if (ch.number == kChRGB32) {
            if (ch.rgb.size() != n) {
                Misuse() << "qer writer: packed colour has " << ch.rgb.size() << " cells, not " << n;
                return false;
            }
            Bytes cells;
            for (uint32_t w : ch.rgb) cells.u32(w);
            std::vector<uint8_t> packed;
            if (!zlib(cells.b.data(), cells.size(), packed)) return false;
            // The byte count covers the zlib stream without its padding. A 21-byte stream makes 8
            // + 21 = 29 bytes, padded to 32, so the channel's word count becomes 8 while this
            // field still says 21.
            payload.i64(int64_t(packed.size()));
            payload.raw(packed);
        } else {
            if (ch.values.size() != n) {
                Misuse() << "qer writer: grid channel " << ch.number << " has " << ch.values.size()
                              << " values, not " << n;
                return false;
            }
            std::vector<uint8_t> stream;
            if (!codecStream(ch.values.data(), n, ch.packing, dims, g, stream)) return false;
            payload.raw(stream);
        }
        payload.padToWords();
        words.i32(ch.number);
        words.i32(int32_t(payload.size() / 4));
        words.raw(payload.b);
    }
    if (content_.endGridWords) {
        words.i32(0);
        words.i32(0);
    }
    return true;
}

// Works in two passes. The first fills one block shared by all systems and notes where each
// channel starts; the second writes the block, then per system the name, count, offset table and
// sub-chunks. recordStart is the file position at which this body will be placed, needed to turn a
// local position into a file position.
bool Writer::particleRecord(Bytes& out, size_t recordStart) {
    const bool codecPacked = content_.particleStore == ParticleStore::Record13;
    Bytes block;
    std::vector<std::array<int32_t, 32>> offsets(content_.particleSystems.size());
    for (size_t s = 0; s < content_.particleSystems.size(); ++s) {
        const ParticleSystem& system = content_.particleSystems[s];
        // -1 marks a channel type the system does not have. Should a type occur twice, both sets
        // of data go into the block and the table keeps the later offset.
        offsets[s].fill(-1);
        for (const ParticleChannel& ch : system.channels) {
            if (ch.type < 0 || ch.type > 31) {
                Misuse() << "qer writer: particle record channel type " << ch.type << " outside 0 to 31";
                return false;
            }
            if (!checkParticleValues(system, ch)) return false;
            // Offsets count words from the start of the shared block, not bytes and not per
            // system. In a plain block, 3 positions take 9 words, so the next channel gets offset
            // 9.
            offsets[s][size_t(ch.type)] = int32_t(block.size() / 4) + damage_.particleOffsetDelta;
            if (!codecPacked) {
                for (float v : ch.values) block.f32(v);
                continue;
            }
            const size_t k = size_t(particleComponents(ch.type));
            // Types 6 and 7 have zero components; the lower bound of 1 prevents a division by
            // zero, and their value list is empty by the check above.
            const size_t count = ch.values.size() / std::max<size_t>(1, k);
            std::vector<float> planar(ch.values.size());
            // Regroups values by component: two positions x0 y0 z0 x1 y1 z1 become x0 x1 y0 y1 z0
            // z1. For particle 1, component 1, source index 4 goes to 1 * 2 + 1 = 3.
            for (size_t i = 0; i < count; ++i)
                for (size_t j = 0; j < k; ++j) planar[j * count + i] = ch.values[i * k + j];
            std::vector<uint8_t> stream;
            if (!codecStream(planar.data(), planar.size(), ch.codec, 1, {{0, 0, 0}}, stream)) return false;
            block.raw(stream);
            // Without the padding the next channel could start inside a word, and its word offset
            // would point to the wrong byte.
            block.padToWords();
        }
    }

    out.i32(count32(Oversize::BlockWords, int64_t(block.size() / 4)));
    // Taken after the block's word count and before its data, so it names the first data byte:
    // recordStart + 4.
    layout_.particleBlockPos = recordStart + out.size();
    out.raw(block.b);
    out.i32(count32(Oversize::SystemCount, int64_t(content_.particleSystems.size())));
    for (size_t s = 0; s < content_.particleSystems.size(); ++s) {
        const ParticleSystem& system = content_.particleSystems[s];
        string(out, system.name);
        out.i32(count32(Oversize::ParticleCount, system.particleCount));
        for (int32_t o : offsets[s]) out.i32(o);
        if (system.writeSystemValue) {
            out.i32(1);
            out.i32(system.systemValue);
        }
        // Sits between the value and extra sub-chunks and is a bare tag with no payload.
        if (damage_.unknownSubChunkTag != 0) out.i32(damage_.unknownSubChunkTag);
        if (system.writeSystemExtra) {
            out.i32(3);
            out.raw(system.systemExtra.data(), 8);
        }
        // Systems without IDs omit this sub-chunk entirely. An empty result from the ID encoder
        // aborts the whole file.
        if (!system.ids.empty()) {
            const std::vector<uint8_t> ids = codec::encodeParticleIds(system.ids);
            if (ids.empty()) return false;
            out.i32(2);
            out.i32(count32(Oversize::IdBytes, int64_t(ids.size())));
            out.raw(ids);
        }
        // Tag 0 ends the sub-chunk list and is needed even when the optional sub-chunks are
        // switched off.
        out.i32(0);
    }
    return true;
}

void Writer::chunk1000(Bytes& out) const {
    out.i32(count32(Oversize::SystemCount, int64_t(content_.particleSystems.size())));
    // Inverted start values: the first real position replaces both ends, and a system without
    // usable positions leaves the merged bounds as they are.
    std::array<float, 6> bounds{{1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f}};
    for (const ParticleSystem& system : content_.particleSystems) {
        // One bit per channel type, plus bit 10 for IDs, which may exist without a type-10
        // channel. Types 0 and 2 with IDs give 1 + 4 + 1024 = 1029. The shift is done unsigned so
        // that type 31 does not overflow.
        int32_t mask = 0;
        for (const ParticleChannel& ch : system.channels)
            if (ch.type >= 0 && ch.type < 32) mask |= int32_t(1u << ch.type);
        if (!system.ids.empty()) mask |= 1 << 10;
        string(out, system.name);
        out.i32(count32(Oversize::ParticleCount, system.particleCount));
        out.i32(system.describedMask.value_or(mask));
        out.i32(system.systemValue);
        const std::array<float, 6> b = positionBounds(system);
        for (int i = 0; i < 3; ++i) {
            bounds[size_t(i)] = std::min(bounds[size_t(i)], b[size_t(i)]);
            bounds[size_t(i) + 3] = std::max(bounds[size_t(i) + 3], b[size_t(i) + 3]);
        }
    }
    for (float v : content_.describedBounds.value_or(bounds)) out.f32(v);
    out.i32(content_.describedTail);
}

bool Writer::chunk1002(Bytes& out) const {
    out.i32(count32(Oversize::SystemCount, int64_t(content_.particleSystems.size())));
    for (const ParticleSystem& system : content_.particleSystems) {
        // A copy, because an ID channel may be appended and the content is const.
        std::vector<ParticleChannel> channels = system.channels;
        const bool hasIdChannel =
            std::any_of(channels.begin(), channels.end(), [](const ParticleChannel& c) { return c.type == 10; });
        // IDs become an ordinary raw channel and so pass the value count check too: a system needs
        // exactly one ID per particle here, or the write fails. A type-10 channel supplied by the
        // caller takes precedence and the id list is then ignored.
        if (!system.ids.empty() && !hasIdChannel) {
            ParticleChannel ids;
            ids.type = 10;
            ids.values = idChannelValues(system.ids);
            channels.push_back(ids);
        }
        string(out, system.name);
        out.i32(system.systemValue);
        out.i32(count32(Oversize::ParticleCount, system.particleCount));
        out.raw(system.systemExtra.data(), 8);
        out.i32(count32(Oversize::ChannelCount, int64_t(channels.size())));
        for (const ParticleChannel& ch : channels) {
            std::vector<uint8_t> packed;
            // Supplied bytes go out as they are, without a look at the channel's values or
            // packing.
            if (ch.packedBytes) {
                packed = *ch.packedBytes;
            } else {
                if (!checkParticleValues(system, ch)) return false;
                const size_t k = size_t(particleComponents(ch.type));
                const size_t count = size_t(std::max(0, system.particleCount));
                Bytes interleaved;
                for (float v : ch.values) interleaved.f32(v);
                switch (ch.packing) {
                case ParticlePacking::Raw:
                    packed = interleaved.b;
                    break;
                case ParticlePacking::Zlib:
                    if (!zlib(interleaved.b.data(), interleaved.size(), packed)) return false;
                    break;
                case ParticlePacking::CodecInterleaved:
                    if (!codecStream(ch.values.data(), ch.values.size(), ch.codec, 1, {{0, 0, 0}}, packed))
                        return false;
                    break;
                case ParticlePacking::CodecPlanar: {
                    std::vector<float> planar(ch.values.size());
                    for (size_t i = 0; i < count; ++i)
                        for (size_t j = 0; j < k; ++j) planar[j * count + i] = ch.values[i * k + j];
                    if (!codecStream(planar.data(), planar.size(), ch.codec, 1, {{0, 0, 0}}, packed)) return false;
                    break;
                }
                case ParticlePacking::BitPlanes: {
                    // Words per bit plane, rounded up: 32 particles fit in 1 word, 33 need 2.
                    // Unused high bits of the last word stay zero.
                    const size_t w = (count + 31) / 32;
                    std::vector<uint32_t> planes(k * 32 * w, 0);
                    for (size_t i = 0; i < count; ++i)
                        for (size_t j = 0; j < k; ++j) {
                            // Planes are ordered by component, then by bit from lowest to highest,
                            // with one bit per particle inside a plane. With 33 or more particles
                            // up to 64, w is 2, so particle 33, component 1, bit 5 falls in plane
                            // 37, word 37 * 2 + 1 = 75, bit 1.
                            const uint32_t u = floatBits(ch.values[i * k + j]);
                            for (size_t bit = 0; bit < 32; ++bit)
                                if ((u >> bit) & 1u) planes[(j * 32 + bit) * w + i / 32] |= 1u << (i % 32);
                        }
                    Bytes plain;
                    for (uint32_t p : planes) plain.u32(p);
                    if (!zlib(plain.b.data(), plain.size(), packed)) return false;
                    break;
                }
                }
            }
            out.i32(ch.type);
            // The enum values are the method numbers of the file. An override changes the number
            // alone; the bytes remain packed by ch.packing.
            out.i32(ch.methodOverride.value_or(int32_t(ch.packing)));
            out.i32(count32(Oversize::ChannelBytes, int64_t(packed.size())));
            out.raw(packed);
        }
    }
    return true;
}

// Appends the records in a fixed order to a buffer that starts at file offset 0, so out.size() is
// a file position throughout.
bool Writer::records(Bytes& out) {
    out.text(damage_.wrongRecordMagic ? "QERB" : "QERA");
    // Notes the position before the id is appended, so positionOf leads to the id word and not to
    // the payload.
    auto begin = [&](int32_t id) {
        layout_.records.emplace_back(id, out.size());
        out.i32(id);
    };
    if (content_.channelMask) {
        begin(1);
        out.i32(*content_.channelMask);
    }
    if (content_.transform) {
        begin(2);
        for (float v : *content_.transform) out.f32(v);
    }
    const std::array<int32_t, 3>& g = content_.gridSize;
    if (content_.writeGridRecord || !content_.gridChannels.empty() || g[0] != 0 || g[1] != 0 || g[2] != 0) {
        Bytes words;
        // Packed before begin(3), since the grid size and word count precede the words in the
        // record.
        if (!gridWords(words)) return false;
        begin(3);
        // The size damage hits all three dimensions, but the channels were already packed with the
        // real ones.
        for (int32_t v : g) out.i32(count32(Oversize::GridSize, v));
        // Oversize::GridWords wins over record3Words when both are set.
        out.i32(count32(Oversize::GridWords, content_.record3Words.value_or(int32_t(words.size() / 4))));
        layout_.packedGridPos = out.size();
        // Keeps the true word count, untouched by the overrides, for chunk 1006.
        layout_.packedGridWords = words.size() / 4;
        out.raw(words.b);
    }
    if (content_.frameNumber) {
        begin(4);
        out.i32(*content_.frameNumber);
    }
    if (content_.secondsPerFrame) {
        begin(5);
        out.f32(*content_.secondsPerFrame);
    }
    if (content_.auxBlockA) {
        begin(6);
        out.raw(content_.auxBlockA->data(), 48);
    }
    if (content_.frameTimeFloat) {
        begin(8);
        out.f32(*content_.frameTimeFloat);
    }
    if (content_.record9) {
        begin(9);
        out.i32(content_.record9->first);
        out.f32(content_.record9->second);
    }
    if (content_.record10) {
        begin(10);
        out.f64(content_.record10->first);
        out.f64(content_.record10->second);
    }
    if (content_.record11) {
        begin(11);
        out.raw(content_.record11->auxBlockA.data(), 48);
        out.raw(content_.record11->auxBlockB.data(), 48);
        out.raw(content_.record11->auxMatrix.data(), 48);
        out.raw(content_.record11->settingsTail.data(), 8);
    }
    if (content_.settings) {
        begin(12);
        out.i32(count32(Oversize::SettingsSize, int64_t(content_.settings->size())));
        out.raw(*content_.settings);
    }
    for (const RawBlock& r : content_.extraRecords) {
        begin(r.id);
        out.raw(r.payload);
    }
    if (content_.particleStore == ParticleStore::Record7 || content_.particleStore == ParticleStore::Record13) {
        begin(content_.particleStore == ParticleStore::Record7 ? 7 : 13);
        Bytes body;
        // begin() has already appended the id, so out.size() is the place where the body will
        // start. Calling them in the other order would put particleBlockPos 4 bytes too low.
        if (!particleRecord(body, out.size())) return false;
        out.raw(body.b);
    }
    return true;
}

// The declared size counts the payload without the id and size fields. The noted position is
// relative to the buffer passed in.
void Writer::chunk(Bytes& out, int32_t id, const Bytes& payload) {
    layout_.chunks.emplace_back(id, out.size());
    out.i32(id);
    const int64_t size = count64(Oversize::ChunkSize, int64_t(payload.size()));
    if (content_.version >= 4)
        out.i64(size);
    else
        out.i32(static_cast<int32_t>(size));
    out.raw(payload.b);
}

bool Writer::chunks(Bytes& out) {
    for (const RawBlock& c : content_.extraChunks) {
        Bytes payload;
        payload.raw(c.payload);
        chunk(out, c.id, payload);
    }
    // Built once and placed by version: ahead of the other regular chunks from version 3 on,
    // behind them below that.
    Bytes c1000;
    if (content_.describeSystems) chunk1000(c1000);
    const bool c1000Last = content_.version < 3;
    if (content_.describeSystems && !c1000Last) chunk(out, 1000, c1000);
    if (content_.infoText) {
        Bytes p;
        string(p, *content_.infoText);
        chunk(out, 1001, p);
    }
    if (content_.particleStore == ParticleStore::Chunk1002) {
        Bytes p;
        if (!chunk1002(p)) return false;
        chunk(out, 1002, p);
    }
    if (!content_.ranges.empty()) {
        Bytes p;
        p.i32(count32(Oversize::RangeCount, int64_t(content_.ranges.size())));
        for (const Range& r : content_.ranges) {
            p.i32(r.channel);
            p.f32(r.min);
            p.f32(r.max);
        }
        chunk(out, 1003, p);
    }
    if (!content_.values64.empty()) {
        Bytes p;
        p.i32(count32(Oversize::Values64Count, int64_t(content_.values64.size())));
        for (const auto& v : content_.values64) {
            p.i32(v.first);
            p.i64(v.second);
        }
        chunk(out, 1004, p);
    }
    if (content_.chunk1005) {
        Bytes p;
        p.raw(content_.chunk1005->data(), 24);
        chunk(out, 1005, p);
    }
    if (content_.version >= 6 || content_.writeChunk1006 || content_.packedWordsChunk) {
        Bytes p;
        // Falls back to the count noted by records(), which is 0 when record 3 was not written.
        // Oversize::GridWords changes this field as well as the one in record 3.
        p.i64(count64(Oversize::GridWords, content_.packedWordsChunk.value_or(int64_t(layout_.packedGridWords))));
        chunk(out, 1006, p);
    }
    if (content_.describeSystems && c1000Last) chunk(out, 1000, c1000);
    // The end id is listed like a chunk, so chunkPositionOf can find it, but it has neither size
    // nor payload.
    layout_.chunks.emplace_back(kEndChunk, out.size());
    out.i32(kEndChunk);
    return true;
}

bool Writer::write(std::vector<uint8_t>& result, Layout& layout) {
    // Clears positions from an earlier call; the lists are appended to and would otherwise hold
    // both runs.
    layout_ = Layout();
    Bytes out;
    if (!records(out)) return false;

    // The data offset points at the end id itself, 4 bytes ahead of the first chunk.
    layout_.dataOffset = out.size();
    out.i32(content_.recordEndId);
    Bytes list;
    if (!chunks(list)) return false;
    // Must run before the list is appended, while out.size() is still the list's start. With a
    // data offset of 100 the list begins at 104, so a chunk at 0 moves to 104.
    for (auto& c : layout_.chunks) c.second += out.size();
    out.raw(list.b);

    layout_.footerPos = out.size();
    const int64_t offset = damage_.negativeOffset ? -1 : int64_t(layout_.dataOffset);
    // The offset width follows the version, so the footer takes 8 + 4 + 8 = 20 bytes from version
    // 4 on and 16 below.
    if (content_.version >= 4)
        out.i64(offset);
    else
        out.i32(static_cast<int32_t>(offset));
    out.i32(content_.version);
    out.text(damage_.wrongMagic ? "QERA2CDX" : "QERA2CDL");

    // Applied to the complete file, so patches can reach the footer, and later patches of the same
    // byte win. Positions are tested against the size before truncation.
    for (const auto& patch : damage_.patches) {
        if (patch.first >= out.size()) {
            Misuse() << "qer writer: patch at " << patch.first << " beyond " << out.size() << " bytes";
            return false;
        }
        out.b[patch.first] = patch.second;
    }
    // A limit at or beyond the file size changes nothing. The layout keeps describing the full
    // file.
    if (damage_.truncateAt >= 0 && size_t(damage_.truncateAt) < out.size()) out.b.resize(size_t(damage_.truncateAt));
    // Both outputs are assigned at the very end, so a failed write leaves the caller's variables
    // as they were.
    result = std::move(out.b);
    layout = layout_;
    return true;
}

}  // namespace

size_t Layout::positionOf(int32_t recordId) const {
    for (const auto& r : records)
        if (r.first == recordId) return r.second;
    return kNotWritten;
}

// Returns the first match in file order. Extra chunks are written first, so one that reuses a
// regular id hides the regular chunk here.
size_t Layout::chunkPositionOf(int32_t chunkId) const {
    for (const auto& c : chunks)
        if (c.first == chunkId) return c.second;
    return kNotWritten;
}

// The writer's size checks and transposing loops depend on this table; a changed entry alters what
// counts as a valid value list. Types not listed, negative ones included, have one component.
int particleComponents(int32_t type) {
    switch (type) {
    case 0:
    case 1:
    case 4:
    case 8:
        return 3;
    case 6:
    case 7:
        return 0;
    case 10:
        return 2;
    default:
        return 1;
    }
}

// An empty vector signals failure, and *layout is then not touched. Damage with truncateAt 0 gives
// an empty vector too, but does fill the layout.
std::vector<uint8_t> writeQer(const FileContent& content, const Damage& damage, Layout* layout) {
    std::vector<uint8_t> out;
    Layout where;
    if (!Writer(content, damage).write(out, where)) return {};
    if (layout != nullptr) *layout = where;
    return out;
}

bool writeQerFile(const std::string& path, const FileContent& content, const Damage& damage) {
    std::vector<uint8_t> out;
    Layout where;
    // Builds the bytes before opening the path, so a misuse does not truncate a file that already
    // exists there.
    if (!Writer(content, damage).write(out, where)) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return bool(file);
}

// Packed colour comes back as three planes of floats, red then green then blue; other channels
// come back as the codec would decode them. Any payloadWords override is not considered.
std::vector<float> expectedGridValues(const FileContent& content, const GridChannel& channel) {
    const std::array<int32_t, 3>& g = content.gridSize;
    const size_t n = size_t(std::max(0, g[0])) * size_t(std::max(0, g[1])) * size_t(std::max(0, g[2]));
    if (channel.number == kChRGB32) {
        // The buffer is sized by the number of colours while the planes lie n cells apart, so the
        // channel must hold exactly one colour per grid cell.
        std::vector<float> out(3 * channel.rgb.size());
        for (size_t i = 0; i < channel.rgb.size(); ++i) {
            const uint32_t w = channel.rgb[i];
            // The factor is 1/255 as a float: byte 255 gives about 1 and byte 0 gives 0.
            out[i] = float((w >> 16) & 255) * 0.003921569f;
            out[n + i] = float((w >> 8) & 255) * 0.003921569f;
            out[2 * n + i] = float(w & 255) * 0.003921569f;
        }
        return out;
    }
    // Treats the channel as one flat zone over all its values, whatever zoneCount and the file
    // version say.
    codec::ZoneLayout zone = channel.packing.zone;
    zone.dims = 1;
    zone.nx = int(channel.values.size());
    zone.ny = zone.nz = 1;
    return codec::expectedOutput(channel.values.data(), zone);
}

std::vector<float> expectedParticleValues(const FileContent& content, const ParticleChannel& channel) {
    bool codecPacked = content.particleStore == ParticleStore::Record13;
    // Chunk 1002 decides per channel, record 13 packs all channels with the codec, and the
    // remaining stores return the values unchanged.
    if (content.particleStore == ParticleStore::Chunk1002)
        codecPacked = channel.packing == ParticlePacking::CodecInterleaved ||
                      channel.packing == ParticlePacking::CodecPlanar;
    if (!codecPacked || channel.values.empty()) return channel.values;
    codec::ZoneLayout zone = channel.codec.zone;
    zone.dims = 1;
    zone.nx = int(channel.values.size());
    zone.ny = zone.nz = 1;
    return codec::expectedOutput(channel.values.data(), zone);
}

std::array<float, 6> positionBounds(const ParticleSystem& system) {
    std::array<float, 6> b{{1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f}};
    for (const ParticleChannel& ch : system.channels) {
        if (ch.type != 0) continue;
        // The bound i + 2 skips an incomplete triple at the end of the list.
        for (size_t i = 0; i + 2 < ch.values.size(); i += 3) {
            const float* p = &ch.values[i];
            const float sum = p[0] + p[1] + p[2];
            // One test on the sum covers all three coordinates: a NaN or infinity in any of them
            // makes the sum non-finite. (60000, 50000, 0) is left out with 110000, while (1000000,
            // -1000000, 0) counts because its sum is 0.
            if (!std::isfinite(sum) || std::fabs(sum) >= 100000.0f) continue;
            for (size_t j = 0; j < 3; ++j) {
                b[j] = std::min(b[j], p[j]);
                b[j + 3] = std::max(b[j + 3], p[j]);
            }
        }
    }
    return b;
}

std::vector<float> wordsAsFloats(const std::vector<uint32_t>& words) {
    std::vector<float> out(words.size());
    // An empty vector may return a null data pointer, which memcpy does not allow even for zero
    // bytes.
    if (!words.empty()) std::memcpy(out.data(), words.data(), 4 * words.size());
    return out;
}

// Two words per ID, matching the two components of type 10: ID 0x100000002 gives the words 2 and
// 1. The floats merely carry bits and have no numeric meaning.
std::vector<float> idChannelValues(const std::vector<uint64_t>& ids) {
    std::vector<uint32_t> words;
    for (uint64_t id : ids) {
        words.push_back(static_cast<uint32_t>(id & 0xFFFFFFFFu));
        words.push_back(static_cast<uint32_t>(id >> 32));
    }
    return wordsAsFloats(words);
}

// The content satisfies the writer's count checks for all particle stores. describeSystems stays
// off, so chunk 1000 is missing until a caller sets it.
FileContent sampleContent(int32_t version, ParticleStore store) {
    FileContent content;
    content.version = version;
    content.channelMask = 0x26;
    content.transform = {{1, 0, 0, 0, 1, 0, 0, 0, 1, -2, -1.5f, 0.25f}};
    content.gridSize = {{4, 3, 2}};
    const size_t n = 4 * 3 * 2;

    GridChannel smoke;
    smoke.number = 2;
    for (size_t i = 0; i < n; ++i) smoke.values.push_back(float(i % 7) * 0.25f - 0.5f);
    // Two zones suit the grid depth of 2: up to version 4 they are two slabs of one 4 x 3 slice,
    // later two runs of 12 values.
    smoke.packing = CodecPacking::quantised(100.0f, 0.0f, 1, 2);
    GridChannel temperature;
    temperature.number = 1;
    for (size_t i = 0; i < n; ++i) temperature.values.push_back(300.0f + float(i) * 1.5f);
    GridChannel colour;
    colour.number = kChRGB32;
    // The mask keeps the top byte zero once the product outgrows 24 bits: cell 15 gives 0x1020300,
    // stored as 0x020300.
    for (size_t i = 0; i < n; ++i) colour.rgb.push_back(uint32_t(0x102030u * (i + 1)) & 0xFFFFFFu);
    content.gridChannels = {temperature, smoke, colour};

    content.frameNumber = 17;
    content.secondsPerFrame = 1.0f / 30.0f;
    std::array<uint8_t, 48> aux{};
    for (size_t i = 0; i < aux.size(); ++i) aux[i] = uint8_t(i + 1);
    content.auxBlockA = aux;
    content.frameTimeFloat = 0.5f;
    content.record9 = std::make_pair(int32_t(3), 2.5f);
    content.record10 = std::make_pair(0.5666666666666667, 12.75);
    Record11 r11;
    // The byte ranges of the four blocks do not overlap (0x40 to 0x6F, 0x80 to 0xAF, 0xC0 to 0xD7,
    // 0xF0 to 0xF7), so a byte's value tells which block it came from.
    for (size_t i = 0; i < 48; ++i) {
        r11.auxBlockA[i] = uint8_t(0x40 + i);
        r11.auxBlockB[i] = uint8_t(0x80 + i);
        r11.auxMatrix[i] = uint8_t(0xC0 + i / 2);
    }
    for (size_t i = 0; i < 8; ++i) r11.settingsTail[i] = uint8_t(0xF0 + i);
    content.record11 = r11;
    std::vector<uint8_t> settings(40);
    for (size_t i = 0; i < settings.size(); ++i) settings[i] = uint8_t(3 * i);
    content.settings = settings;

    content.particleStore = store;
    // Between them the two systems use all five packing methods of chunk 1002. Records 7 and 13
    // ignore those methods; record 13 uses the codec settings instead.
    ParticleSystem liquid;
    liquid.name = "liquid";
    liquid.particleCount = 3;
    liquid.systemValue = 7;
    liquid.systemExtra = {{1, 2, 3, 4, 5, 6, 7, 8}};
    ParticleChannel pos;
    pos.type = 0;
    pos.values = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, -1.0f, 0.0f, 4.0f};
    pos.packing = ParticlePacking::Zlib;
    ParticleChannel age;
    age.type = 2;
    age.values = {0.25f, 0.5f, 0.75f};
    age.packing = ParticlePacking::CodecInterleaved;
    age.codec = CodecPacking::quantised(4.0f);
    liquid.channels = {pos, age};
    liquid.ids = {100, 101, 105};

    ParticleSystem foam;
    foam.name = "foam";
    foam.particleCount = 2;
    foam.systemValue = -3;
    foam.systemExtra = {{9, 9, 9, 9, 0, 0, 0, 1}};
    ParticleChannel fpos;
    fpos.type = 0;
    fpos.values = {10.0f, 11.0f, 12.0f, -10.0f, -11.0f, -12.0f};
    fpos.packing = ParticlePacking::BitPlanes;
    ParticleChannel vel;
    vel.type = 4;
    vel.values = {1, 2, 3, 4, 5, 6};
    vel.packing = ParticlePacking::CodecPlanar;
    ParticleChannel density;
    density.type = 12;
    density.values = {0.125f, 8.0f};
    density.packing = ParticlePacking::Raw;
    foam.channels = {fpos, vel, density};
    // Descending IDs, so the step from the first to the second is negative, unlike in the other
    // system.
    foam.ids = {9, 4};
    content.particleSystems = {liquid, foam};

    content.infoText = "sample frame";
    // These match the grid data above: channel 1 runs from 300 to 300 + 23 * 1.5 = 334.5, channel
    // 2 from -0.5 to 6 * 0.25 - 0.5 = 1. Change them together.
    content.ranges = {{1, 300.0f, 334.5f}, {2, -0.5f, 1.0f}};
    // The first value needs more than 32 bits and the second is negative, so both halves of the
    // int64 field matter.
    content.values64 = {{0, int64_t(1) << 40}, {5, -2}};
    std::array<uint8_t, 24> c1005{};
    for (size_t i = 0; i < c1005.size(); ++i) c1005[i] = uint8_t(0xA0 + i);
    content.chunk1005 = c1005;
    return content;
}

}  // namespace qer
}  // namespace cachegen
