// Writer of .qer cache files, written from the file layout alone and apart
// from the reader, so that the reader, its tests, benchmark and fuzz seeds are
// fed by an independent writer; the driver writes its sample caches with it.
//
// File written (little-endian; a string is an int32 length and its bytes):
//   "QERA", records (int32 id + payload), int32 end id (outside 1 to 13)
//   data part: the end id above sits at the data offset and is the 4 bytes the
//     reader skips there; then chunks (int32 id, size, payload), int32 9999999
//     (chunk sizes int32 up to version 3, int64 from 4 on)
//   footer: version >= 4: int64 data offset, int32 version, "QERA2CDL"
//           version <= 3: int32 data offset, int32 version, "QERA2CDL"
//
// Records written, in this order when present: 1 channel mask, 2 transform,
// 3 grid (size and packed grid words), 4 frame number, 5 seconds per frame,
// 6 aux block, 8 frame time (float), 9, 10, 11, 12 settings, the extra
// records, then the particle record (7 or 13) when particles go there.
//
// Chunks written, in this order: the extra chunks (unknown ids to be skipped),
// 1000 (when systems are described), 1001, 1002 (when particles go there),
// 1003, 1004, 1005, 1006 (version >= 6, or when asked). Below version 3 the
// reader stops after chunk 1000, so chunk 1000 is written last there.
//
// Packed grid words (record 3): per channel int32 number, int32 word count p,
// p words; then the record 0, 0 that ends the walk. Channel 18 (packed colour):
// int64 byte count of the zlib stream, the stream of one int32 0xRRGGBB per
// cell (compress2), zero-padded to words. Every other channel: a codec stream
// of nx*ny*nz floats, three-dimensional zones up to version 4, one-dimensional
// from version 5 on, zero-padded to words.
//
// Particles: record 7 (raw words), record 13 (codec, component by component)
// or chunk 1002 (one packing method per channel); chunk 1000 describes the
// systems when asked. In records 7 and 13 every system writes the sub-chunks
// 1 (system value), 3 (extra), 2 (IDs, when it has any) and 0.
//
// All functions allocate through std::vector: call them outside a
// kelto_test::FaultScope. Misuse (wrong value counts, codec values that do not
// fit) is reported through cachegen::reportMisuse (a GoogleTest failure in
// test programs) and gives an empty file.
#pragma once

#include "tools/cachegen/codec_encoder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cachegen {
namespace qer {

constexpr int32_t kEndChunk = 9999999;
constexpr int32_t kChRGB32 = 18;

// How the floats of a grid channel or a codec-packed particle channel are
// written as a codec stream.
struct CodecPacking {
    // Zone settings (mode 0 raw, 1 constant, 2 quantised; scale, offset,
    // order, ...). `dims` and the zone size are set by the writer: 3-D zones
    // for grid channels up to version 4, 1-D zones otherwise.
    codec::ZoneLayout zone = rawZone();
    // More than 1: a zone container (0xFC02) of that many zones; grid channels
    // are split into slabs of whole z slices, other data into equal runs.
    int zoneCount = 1;

    static codec::ZoneLayout rawZone() {
        codec::ZoneLayout z;
        z.mode = 0;
        return z;
    }
    static CodecPacking raw() { return {}; }
    static CodecPacking quantised(float scale, float offset = 0.0f, int order = 0, int zoneCount = 1) {
        CodecPacking p;
        p.zone.mode = 2;
        p.zone.scale = scale;
        p.zone.offset = offset;
        p.zone.order = order;
        p.zoneCount = zoneCount;
        return p;
    }
    static CodecPacking constant() {
        CodecPacking p;
        p.zone.mode = 1;
        return p;
    }
};

struct GridChannel {
    int32_t number = 1;             // file channel number
    std::vector<float> values;      // nx*ny*nz floats (x fastest); not for channel 18
    std::vector<uint32_t> rgb;      // channel 18: one 0xRRGGBB per cell
    CodecPacking packing;
    // When set, written as the channel's payload words as they stand
    // (any p, also 0 or negative with no words).
    std::optional<std::vector<uint32_t>> payloadWords;
};

enum class ParticleStore {
    None,       // no particle data (chunk 1000 may still describe systems)
    Record7,    // channels unpacked in a record 7 block
    Record13,   // channels codec-packed in a record 13 block
    Chunk1002,  // channels packed per channel in chunk 1002
};

// Packing methods of chunk 1002.
enum class ParticlePacking : int32_t {
    Raw = 0,
    Zlib = 1,
    CodecInterleaved = 2,  // codec stream of the floats in particle order
    CodecPlanar = 3,       // codec stream component by component
    BitPlanes = 4,         // zlib stream of 32 bit planes per component
};

struct ParticleChannel {
    int32_t type = 0;
    // k * count values in particle order (all components of particle 0, then
    // of particle 1, ...); k = 3 for types 0, 1, 4, 8; 0 for 6, 7; 2 for 10;
    // else 1 (types 18 to 31: 1). Values are copied bit for bit except by
    // quantised codec zones.
    std::vector<float> values;
    ParticlePacking packing = ParticlePacking::Raw;  // chunk 1002
    CodecPacking codec;                               // codec packings and record 13
    std::optional<int32_t> methodOverride;            // chunk 1002: method number written instead
    std::optional<std::vector<uint8_t>> packedBytes;  // chunk 1002: these bytes as the packed form
};

struct ParticleSystem {
    std::string name;
    int32_t particleCount = 0;
    int32_t systemValue = 0;
    std::array<uint8_t, 8> systemExtra{};
    std::vector<ParticleChannel> channels;
    // Records 7 and 13: the ID sub-chunk (entropy stream of first ID and
    // differences). Chunk 1002: written as a raw type-10 channel (low word,
    // high word) unless the system has a type-10 channel of its own.
    std::vector<uint64_t> ids;
    // Chunk 1000: the channel mask written; unset: a bit per channel type.
    std::optional<int32_t> describedMask;
    // Records 7 and 13: write sub-chunks 1 and 3 (the end tag 0 always follows).
    bool writeSystemValue = true;
    bool writeSystemExtra = true;
};

struct Range {
    int32_t channel;
    float min;
    float max;
};

struct Record11 {
    std::array<uint8_t, 48> auxBlockA{};
    std::array<uint8_t, 48> auxBlockB{};
    std::array<uint8_t, 48> auxMatrix{};
    std::array<uint8_t, 8> settingsTail{};
};

struct RawBlock {
    int32_t id;
    std::vector<uint8_t> payload;
};

struct FileContent {
    int32_t version = 6;

    // Records.
    std::optional<int32_t> channelMask;                 // 1
    std::optional<std::array<float, 12>> transform;     // 2
    std::array<int32_t, 3> gridSize{{0, 0, 0}};         // 3 (written when nonzero or channels exist)
    std::vector<GridChannel> gridChannels;              // 3
    bool writeGridRecord = false;                       // 3 even without size or channels
    bool endGridWords = true;                           // 3: the closing record 0, 0
    std::optional<int32_t> record3Words;                // 3: w written instead of the word count
    std::optional<int32_t> frameNumber;                 // 4
    std::optional<float> secondsPerFrame;               // 5
    std::optional<std::array<uint8_t, 48>> auxBlockA;   // 6
    std::optional<float> frameTimeFloat;                // 8
    std::optional<std::pair<int32_t, float>> record9;   // 9: settingsValueB, settingsValueD
    std::optional<std::pair<double, double>> record10;  // 10: frameTime, settingsValueA
    std::optional<Record11> record11;                   // 11
    std::optional<std::vector<uint8_t>> settings;       // 12 (any size)
    std::vector<RawBlock> extraRecords;                 // written as id + payload
    int32_t recordEndId = 0;                            // outside 1 to 13

    // Particle systems.
    ParticleStore particleStore = ParticleStore::None;
    bool describeSystems = false;                        // chunk 1000
    std::optional<std::array<float, 6>> describedBounds; // chunk 1000; unset: from positions
    int32_t describedTail = 0;                           // chunk 1000: the int32 after the bounds
    std::vector<ParticleSystem> particleSystems;
    int zlibLevel = 6;

    // Chunks.
    std::optional<std::string> infoText;                   // 1001
    std::vector<Range> ranges;                             // 1003
    std::vector<std::pair<int32_t, int64_t>> values64;     // 1004
    std::optional<std::array<uint8_t, 24>> chunk1005;      // 1005
    std::optional<int64_t> packedWordsChunk;               // 1006: value instead of the word count
    bool writeChunk1006 = false;                           // 1006 also below version 6
    std::vector<RawBlock> extraChunks;                     // written first; size from the payload
};

// Ways to break a file.
enum class Oversize {
    None,
    SystemCount,     // n of records 7/13, chunk 1000 and 1002
    ParticleCount,   // every system's particle count (records 7/13, 1000, 1002)
    BlockWords,      // D of records 7/13
    NameLength,      // every system name's length
    SettingsSize,    // s of record 12
    IdBytes,         // b of the ID sub-chunk
    ChannelBytes,    // b of every chunk 1002 channel
    ChannelCount,    // m of every chunk 1002 system
    RangeCount,      // n of chunk 1003
    Values64Count,   // n of chunk 1004
    ChunkSize,       // size of every chunk
    GridSize,        // nx, ny and nz of record 3
    GridWords,       // w of record 3 (and chunk 1006)
};

struct Damage {
    int64_t truncateAt = -1;        // >= 0: keep the first N bytes
    bool wrongMagic = false;        // footer magic "QERA2CDX"
    bool wrongRecordMagic = false;  // "QERB" at offset 0
    bool negativeOffset = false;    // data offset -1 (int32 or int64 by version)
    int32_t unknownSubChunkTag = 0; // nonzero: every system of records 7/13 writes it after its value tag
    bool badCodecWord = false;      // every codec stream starts with 0xBEEF
    Oversize oversize = Oversize::None;
    int64_t oversizeValue = 0x7FFFFFFF;  // written in place of the count (truncated to the field's width)
    int32_t particleOffsetDelta = 0;     // added to every channel offset of records 7/13
    std::vector<std::pair<size_t, uint8_t>> patches;  // bytes set after writing (inside the file only)
};

// Byte positions in a written file (before truncation).
struct Layout {
    size_t dataOffset = 0;                           // the skipped 4 bytes (the record end id)
    size_t footerPos = 0;                            // first footer byte
    std::vector<std::pair<int32_t, size_t>> records; // id and position of its id word
    std::vector<std::pair<int32_t, size_t>> chunks;  // id and position of its id word (end id included)
    size_t particleBlockPos = 0;                     // first word of the record 7/13 block
    size_t packedGridPos = 0;                        // first packed grid word of record 3
    size_t packedGridWords = 0;
    size_t positionOf(int32_t recordId) const;       // SIZE_MAX when not written
    size_t chunkPositionOf(int32_t chunkId) const;   // SIZE_MAX when not written
};

// Components of a particle channel type as the file stores them.
int particleComponents(int32_t type);

// The file bytes; empty after a misuse (reported).
std::vector<uint8_t> writeQer(const FileContent& content, const Damage& damage = {}, Layout* layout = nullptr);
// Writes the bytes to path; false when the bytes or the file cannot be made.
bool writeQerFile(const std::string& path, const FileContent& content, const Damage& damage = {});

// What the reader gives back for a grid channel (codec values as decoded).
std::vector<float> expectedGridValues(const FileContent& content, const GridChannel& channel);
// What the reader gives back for a particle channel, in particle order
// (codec values as decoded; the store decides which codec packing applies).
std::vector<float> expectedParticleValues(const FileContent& content, const ParticleChannel& channel);
// Bounds of a system's positions as the reader computes them: particles whose
// x + y + z is not finite or at least 100000 in size are left out; min starts
// at +1e20, max at -1e20. Also the bounds chunk 1000 gets by default (merged
// over the systems).
std::array<float, 6> positionBounds(const ParticleSystem& system);

// A small file with every record, a grid channel, two particle systems with
// IDs and ranges: a base for tests that change one thing.
FileContent sampleContent(int32_t version = 6, ParticleStore store = ParticleStore::Record13);

// Floats with these bit patterns (for IDs and other integer channel data).
std::vector<float> wordsAsFloats(const std::vector<uint32_t>& words);
// The words of a type-10 channel: low, high of every ID.
std::vector<float> idChannelValues(const std::vector<uint64_t>& ids);

}  // namespace qer
}  // namespace cachegen
