// Encoder of the simulator's float-array codec stream, written from the stream
// format alone, so that the decoder (CDLUtils::SGCompressor) and the
// particle-ID reader are tested against an independent writer.
//
// Stream (little-endian):
//   uint16 version: 0xFC01 single zone; 0xFC02 / 0xFC03 zone container
//     container: uint16 Z, int32[Z] output offsets (floats), int32[Z] input
//     offsets (bytes from the end of the tables), then Z zones, each starting
//     with the uint16 marker 0xFC01
//   zone: uint8 mode, then
//     0 raw:        int32 n, n floats
//     1 constant:   int32 n, float v
//     2 quantised:  int32 n (1-D) or int32 nx, ny, nz (3-D, x fastest),
//                   float scale, float offset, int32 base, uint8 order,
//                   entropy-coded symbols
//
// Entropy-coded stream: bits LSB first within each byte, fields LSB first.
//   8 bits W, 32 bits B
//   W != 0: every symbol is W bits, value = bits + B
//   W == 0: B entries; 32 bits C, 6 bits F, 6 bits V, then per entry
//           1 bit "new frequency follows", [F bits frequency], V bits value;
//           symbols are Shannon-Fano codes over the entries, value = leaf + C
//
// Quantised zones: v = round((x - offset) * scale), forward-delta coded
// `order` times, stored as symbols v - base (>= 0) and run symbols -k
// (k more copies of the last value). The reader gives
// float(v) * (1 / scale) + offset.
//
// All functions report misuse (values that do not fit the asked-for zone)
// through cachegen::reportMisuse (a GoogleTest failure in test programs) and
// return an empty vector. They allocate through
// std::vector: call them outside a kelto_test::FaultScope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cachegen {
namespace codec {

constexpr uint16_t kSingleZone = 0xFC01;  // also the marker of every zone
constexpr uint16_t kMultiZone = 0xFC02;
constexpr uint16_t kMultiZoneAlt = 0xFC03;

// Appends bit fields least significant bit first; bytes fill from their least
// significant bit. The last byte is padded with zero bits.
class BitWriter {
public:
    // Writes the low `width` bits of value (0 to 64 bits).
    void put(uint64_t value, int width);
    void putBit(bool bit) { put(bit ? 1u : 0u, 1); }
    // Writes a code given as text of '0' and '1', first character first.
    void putCode(const std::string& code);

    size_t bitCount() const { return bits_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take();

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// Codes of a Shannon-Fano tree over entries in the given order: a node over
// entries [a, a + m) with total t splits at the first entry i whose running
// sum g + freq(i) reaches t / 2 (rounded down); the left part ends after i,
// or before i when t/2 - g < g + freq(i) - t/2. Left is bit 0, right bit 1.
// A single entry gets the empty code.
std::vector<std::string> shannonFanoCodes(const std::vector<uint32_t>& frequencies);

// One entry of a code table as written.
struct TableEntry {
    int32_t symbol;      // the symbol itself (stored as symbol - C)
    uint32_t frequency;  // number of occurrences
    std::string code;
};

// The table encodeSymbols writes for these symbols: one entry per distinct
// symbol, by descending frequency, equal frequencies by ascending symbol.
std::vector<TableEntry> buildCodeTable(const std::vector<int32_t>& symbols);

struct EntropyOptions {
    bool fixedWidth = false;
    int fixedWidthBits = 0;         // 1..32; 0: the fewest that hold max - min
    bool repeatFrequencies = true;  // false: every entry writes its frequency
    int frequencyBits = 0;          // F, 0..63; 0: the fewest (at least 1)
    int valueBits = 0;              // V, 0..63; 0: the fewest (at least 1)
};

// The entropy-coded stream of the symbols alone (no runs are made here: a
// negative symbol is written as it is). An empty list is written fixed-width
// (W = 1, B = 0, no symbol bits).
std::vector<uint8_t> encodeSymbols(const std::vector<int32_t>& symbols, const EntropyOptions& options);
std::vector<uint8_t> encodeSymbols(const std::vector<int32_t>& symbols, bool fixedWidth = false,
                                   int fixedWidthBits = 0);

// The particle-ID stream of a .qer particle system: per ID the low then the
// high 32 bits of ID[0], then of ID[i] - ID[i-1] (64-bit wrap).
std::vector<uint8_t> encodeParticleIds(const std::vector<uint64_t>& ids, const EntropyOptions& options = {});

struct ZoneLayout {
    int mode = 2;  // 0 raw, 1 constant, 2 quantised
    int dims = 1;  // quantised zones: 1 or 3
    // Size of the zone: n = nx * ny * nz values in both forms (a 1-D zone of n
    // values: nx = n). encodeStream sets it from its counts for 1-D zones.
    int nx = 0, ny = 1, nz = 1;
    float scale = 1.0f;
    float offset = 0.0f;
    bool autoBase = true;  // base = smallest delta-coded value
    int base = 0;          // used when autoBase is false; must keep v - base >= 0
    int order = 0;         // delta passes, 0..255
    bool useRuns = true;   // repeats of the last value become run symbols
    bool fixedWidth = false;
    int fixedWidthBits = 0;  // 0: choose
    // Malformed streams: prepend a run symbol -1 before the first value, and
    // drop this many bytes from the end of the zone.
    bool runFirst = false;
    size_t dropTailBytes = 0;
};

// Quantises one value as the writer does (offsets in (0, 1e-20) count as 0,
// as the reader takes them); false when it does not fit an int32.
bool quantise(float x, float scale, float offset, int32_t& v);
// The float the reader gives for the integer v.
float dequantise(int32_t v, float scale, float offset);

// Forward deltas, the exact inverse of the reader's undo (32-bit wrap).
// 1-D: for pass p = 1..order, for i = n-1 down to p: v[i] -= v[i-1].
// 3-D: for pass p = 1..order, axes z, y, x, the same along every line.
void forwardDeltas1D(std::vector<int32_t>& v, int order);
void forwardDeltas3D(std::vector<int32_t>& v, int nx, int ny, int nz, int order);

// The integer values and the symbols a quantised zone stores (before the
// entropy coder): after quantising and forward deltas; base as chosen.
struct QuantisedZone {
    std::vector<int32_t> deltas;
    int32_t base = 0;
    std::vector<int32_t> symbols;
};
bool quantiseZone(const float* values, const ZoneLayout& zoneLayout, QuantisedZone& out);

// The floats the reader gives back for the zone (raw and constant: the values;
// quantised: the dequantised values).
std::vector<float> expectedOutput(const float* values, const ZoneLayout& zoneLayout);

// One zone from its mode byte on (without the 0xFC01 marker); reads
// nx * ny * nz values.
std::vector<uint8_t> encodeZone(const float* values, const ZoneLayout& zoneLayout);

// A quantised zone with a header from the zone settings (n or nx, ny, nz,
// scale, offset, order, and base as given: autoBase is not used) and the given
// symbols as its entropy stream, unchecked: for runs in odd places and symbol
// counts that disagree with n.
std::vector<uint8_t> encodeQuantisedZoneSymbols(const ZoneLayout& zoneLayout, const std::vector<int32_t>& symbols);

// Byte positions in a stream, for patching it.
struct StreamLayout {
    size_t tablePos = 0;                // output offsets (container only)
    size_t zonesPos = 0;                // first byte after the tables (container only)
    std::vector<size_t> zonePos;        // marker (container) or version word (single zone)
    std::vector<size_t> bodyPos;        // mode byte
    std::vector<size_t> entropyPos;     // entropy stream; SIZE_MAX when not quantised
    std::vector<size_t> outputOffset;   // in floats
};

// A whole stream. version 0xFC01 takes exactly one zone; any other word gets
// the container layout (so unknown words can be written too). Zone i reads
// `count` values from values + sum of the earlier counts; a 1-D zone's n is
// its count, a 3-D zone's nx * ny * nz must equal it.
std::vector<uint8_t> encodeStream(const float* values, const std::vector<std::pair<ZoneLayout, size_t>>& zones,
                                  uint16_t version, StreamLayout* layout = nullptr);

// A stream of ready zone bodies (as encodeZone gives them) with the given
// output counts.
std::vector<uint8_t> assembleStream(const std::vector<std::vector<uint8_t>>& bodies,
                                    const std::vector<size_t>& counts, uint16_t version,
                                    StreamLayout* layout = nullptr);

// Patching helpers for malformed streams (little-endian; the position must be
// inside the bytes).
void putU16(std::vector<uint8_t>& bytes, size_t pos, uint16_t value);
void putI32(std::vector<uint8_t>& bytes, size_t pos, int32_t value);
// Container tables: zone i's output offset (floats) and input offset (bytes).
void setOutputOffset(std::vector<uint8_t>& bytes, size_t zone, int32_t value);
void setInputOffset(std::vector<uint8_t>& bytes, size_t zone, int32_t value);
// The stored n (1-D, raw, constant) or nx (3-D) of a zone of a stream.
void setZoneCount(std::vector<uint8_t>& bytes, const StreamLayout& layout, size_t zone, int32_t value);

}  // namespace codec
}  // namespace cachegen
