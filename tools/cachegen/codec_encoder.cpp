/*
 * Turns float arrays into codec streams in two layers. A zone body is a header followed by raw
 * floats, one constant, or quantised integers that pass through delta coding, run symbols and a
 * bit-packed entropy coder. encodeStream builds one body per zone, and assembleStream then joins
 * the bodies with markers and, for containers, offset tables. A failure is reported through Misuse
 * and passed up as false or an empty vector, so each layer tests the result before using it. The
 * patch functions at the end edit finished bytes and rely on the positions or the zone count
 * already recorded.
 */
#include "tools/cachegen/codec_encoder.h"

#include "tools/cachegen/misuse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace cachegen {
namespace codec {

using cachegen::Misuse;

namespace {

// Stands in entropyPos for a zone without an entropy stream; encodeStream also uses it to decide
// which positions to fill in.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The fewest bits that hold value, at least 1.
int bitsFor(uint64_t value) {
    // Starting at 1 gives zero a field of one bit. The bits < 64 test must come first, because
    // shifting a 64-bit value by 64 is undefined. For 5 the shifts leave 2, 1, then 0, so the
    // result is 3.
    int bits = 1;
    while (bits < 64 && (value >> bits) != 0) ++bits;
    return bits;
}

// Widths of 64 and more are answered before the shift, which would be undefined for them. Callers
// rule out negative widths first.
bool fitsBits(uint64_t value, int bits) { return bits >= 64 || (value >> bits) == 0; }

void appendU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }

void appendU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

// The unsigned cast keeps the two's complement pattern, so -1 is written as four 0xFF bytes.
void appendI32(std::vector<uint8_t>& out, int32_t v) { appendU32(out, static_cast<uint32_t>(v)); }

// Copies the bit pattern rather than converting the value, so negative zero and NaN payloads reach
// the stream unchanged.
void appendF32(std::vector<uint8_t>& out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    appendU32(out, bits);
}

void appendBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Shared by quantise and dequantise so that both directions use the same offset. The zone header
// still stores the offset as given. Tiny negative offsets are not changed.
float effectiveOffset(float offset) { return (offset > 0.0f && offset < 1e-20f) ? 0.0f : offset; }

// Zero sizes are valid and give n = 0. n is written only on success.
bool zoneSize(const ZoneLayout& zoneLayout, int32_t& n) {
    if (zoneLayout.nx < 0 || zoneLayout.ny < 0 || zoneLayout.nz < 0) {
        Misuse() << "codec encoder: negative zone size " << zoneLayout.nx << " x " << zoneLayout.ny << " x "
                 << zoneLayout.nz;
        return false;
    }
    // Casting the first factor makes both multiplications 64-bit: 65536 x 65536 x 1 gives
    // 4294967296 and is refused below instead of wrapping to 0.
    int64_t total = int64_t(zoneLayout.nx) * zoneLayout.ny * zoneLayout.nz;
    if (total > std::numeric_limits<int32_t>::max()) {
        Misuse() << "codec encoder: zone of " << total << " values does not fit an int32 count";
        return false;
    }
    n = static_cast<int32_t>(total);
    return true;
}

// Codes of entries [a, a + m) under prefix; false when a split leaves a side
// empty (zero frequencies).
bool assignCodes(const std::vector<uint32_t>& freq, size_t a, size_t m, const std::string& prefix,
                 std::vector<std::string>& codes) {
    // Only an empty top-level list gets here, since the split check further down refuses empty
    // sides.
    if (m == 0) return true;
    if (m == 1) {
        codes[a] = prefix;
        return true;
    }
    // Summed in 64 bits because the total of several uint32 frequencies can exceed 32 bits.
    int64_t total = 0;
    for (size_t i = a; i < a + m; ++i) total += freq[i];
    const int64_t half = total / 2;
    size_t split = a + m;
    int64_t g = 0;
    for (size_t i = a; i < a + m; ++i) {
        const int64_t f = freq[i];
        if (g + f >= half) {
            // Picks the boundary nearer to half; a tie puts entry i on the left. Frequencies 3, 3,
            // 3 have half 4: at the second entry the distances are 1 before and 2 after, so the
            // split falls before it. Frequencies 5, 3, 2 split after the 5 and then after the 3,
            // giving codes 0, 10 and 11.
            split = (half - g < g + f - half) ? i : i + 1;
            break;
        }
        g += f;
    }
    // An empty side would make the recursion repeat the same range for ever. Positive frequencies
    // always leave entries on both sides, so only zeros lead here.
    if (split == a || split == a + m) return false;
    return assignCodes(freq, a, split - a, prefix + "0", codes) &&
           assignCodes(freq, split, a + m - split, prefix + "1", codes);
}

bool encodeFixed(const std::vector<int32_t>& symbols, int widthAsked, BitWriter& out) {
    // These defaults serve the empty list: base 0 and span 0, which bitsFor turns into width 1.
    int32_t low = 0;
    uint64_t span = 0;
    if (!symbols.empty()) {
        low = *std::min_element(symbols.begin(), symbols.end());
        const int32_t high = *std::max_element(symbols.begin(), symbols.end());
        // The difference is taken in 64 bits because it can exceed int32: the extremes -2147483648
        // and 2147483647 give 4294967295, which still fits the 32-bit maximum width.
        span = uint64_t(int64_t(high) - int64_t(low));
    }
    int width = widthAsked;
    if (width == 0) {
        width = bitsFor(span);
    } else if (width < 1 || width > 32 || !fitsBits(span, width)) {
        Misuse() << "codec encoder: " << width << " fixed-width bits cannot hold a symbol span of " << span;
        return false;
    }
    // The width is 1 to 32 here, so this byte is never 0, the value that announces a code table
    // instead.
    out.put(static_cast<uint64_t>(width), 8);
    out.put(static_cast<uint32_t>(low), 32);
    // Unsigned subtraction gives the true distance from low even where a signed one would
    // overflow. With low = -3, the symbol 4 is stored as 7.
    for (int32_t s : symbols) out.put(uint32_t(uint32_t(s) - uint32_t(low)), width);
    return true;
}

// Needs at least one symbol, or low would stay at the int32 maximum; encodeEntropy sends empty
// lists to encodeFixed.
bool encodeTable(const std::vector<int32_t>& symbols, const EntropyOptions& options, BitWriter& out) {
    const std::vector<TableEntry> table = buildCodeTable(symbols);
    int32_t low = std::numeric_limits<int32_t>::max();
    uint32_t maxFreq = 0;
    for (const TableEntry& e : table) {
        low = std::min(low, e.symbol);
        maxFreq = std::max(maxFreq, e.frequency);
    }
    // A second loop is needed because the distances depend on the final low.
    uint64_t maxValue = 0;
    for (const TableEntry& e : table) maxValue = std::max<uint64_t>(maxValue, uint64_t(int64_t(e.symbol) - low));

    // An option of 0 means choose, so the width used is at least 1. The limit of 63 below comes
    // from the 6-bit fields in which both widths are written.
    const int fBits = options.frequencyBits != 0 ? options.frequencyBits : bitsFor(maxFreq);
    const int vBits = options.valueBits != 0 ? options.valueBits : bitsFor(maxValue);
    if (fBits < 0 || fBits > 63 || !fitsBits(maxFreq, fBits)) {
        Misuse() << "codec encoder: " << fBits << " frequency bits cannot hold " << maxFreq;
        return false;
    }
    if (vBits < 0 || vBits > 63 || !fitsBits(maxValue, vBits)) {
        Misuse() << "codec encoder: " << vBits << " value bits cannot hold " << maxValue;
        return false;
    }

    // The zero byte takes the place of the fixed width and marks the table form.
    out.put(0, 8);
    out.put(table.size(), 32);
    out.put(static_cast<uint32_t>(low), 32);
    out.put(static_cast<uint64_t>(fBits), 6);
    out.put(static_cast<uint64_t>(vBits), 6);
    // Counted frequencies are at least 1, so starting from 0 makes the first entry write its
    // frequency. With repeats allowed, frequencies 3, 1, 1 produce the flags 1, 1, 0.
    uint32_t previous = 0;
    std::map<int32_t, const std::string*> codeOf;
    for (const TableEntry& e : table) {
        const bool writeFrequency = !options.repeatFrequencies || e.frequency != previous;
        out.putBit(writeFrequency);
        if (writeFrequency) out.put(e.frequency, fBits);
        previous = e.frequency;
        out.put(uint64_t(int64_t(e.symbol) - low), vBits);
        // Points into table, which must stay unmodified until the symbols below are written.
        codeOf[e.symbol] = &e.code;
    }
    // When there is only one distinct symbol its code is empty, and this loop adds no bits.
    for (int32_t s : symbols) out.putCode(*codeOf[s]);
    return true;
}

bool encodeEntropy(const std::vector<int32_t>& symbols, const EntropyOptions& options, std::vector<uint8_t>& out) {
    BitWriter bits;
    bool ok;
    // An empty list without fixedWidth takes the automatic width, whatever fixedWidthBits says.
    if (symbols.empty() && !options.fixedWidth)
        ok = encodeFixed(symbols, 0, bits);
    else if (options.fixedWidth)
        ok = encodeFixed(symbols, options.fixedWidthBits, bits);
    else
        ok = encodeTable(symbols, options, bits);
    if (!ok) return false;
    // out is replaced only on success; a failed call leaves it as it was.
    out = bits.take();
    return true;
}

// Carries over only the fixed-width settings, so zones that use a code table get the default
// options: repeated frequencies are left out and field widths are automatic.
EntropyOptions zoneEntropyOptions(const ZoneLayout& zoneLayout) {
    EntropyOptions options;
    options.fixedWidth = zoneLayout.fixedWidth;
    options.fixedWidthBits = zoneLayout.fixedWidthBits;
    return options;
}

// base is a separate argument because quantiseZone may have chosen it, in which case
// zoneLayout.base is not the value in use.
void appendQuantisedHeader(std::vector<uint8_t>& out, const ZoneLayout& zoneLayout, int32_t n, int32_t base) {
    appendU8(out, 2);
    if (zoneLayout.dims == 3) {
        appendI32(out, zoneLayout.nx);
        appendI32(out, zoneLayout.ny);
        appendI32(out, zoneLayout.nz);
    } else {
        appendI32(out, n);
    }
    appendF32(out, zoneLayout.scale);
    appendF32(out, zoneLayout.offset);
    appendI32(out, base);
    appendU8(out, static_cast<uint8_t>(zoneLayout.order));
}

// Must match appendQuantisedHeader byte for byte: 1 for the mode, 4 or 12 for the sizes, and 13
// for scale, offset, base and order. That is 18 bytes in 1-D and 26 in 3-D; encodeStream finds the
// entropy stream with it.
size_t quantisedHeaderSize(int dims) { return 1 + (dims == 3 ? 12 : 4) + 13; }

bool checkQuantisedLayout(const ZoneLayout& zoneLayout) {
    if (zoneLayout.dims != 1 && zoneLayout.dims != 3) {
        Misuse() << "codec encoder: a quantised zone is 1- or 3-dimensional, not " << zoneLayout.dims;
        return false;
    }
    // The header stores the order in one byte, so a larger one would be cut to its low 8 bits.
    if (zoneLayout.order < 0 || zoneLayout.order > 255) {
        Misuse() << "codec encoder: delta order " << zoneLayout.order << " does not fit a byte";
        return false;
    }
    return true;
}

bool encodeZoneBody(const float* values, const ZoneLayout& zoneLayout, std::vector<uint8_t>& out) {
    int32_t n;
    if (!zoneSize(zoneLayout, n)) return false;
    if (n > 0 && values == nullptr) {
        Misuse() << "codec encoder: no values for a zone of " << n;
        return false;
    }
    out.clear();
    switch (zoneLayout.mode) {
    case 0:
        appendU8(out, 0);
        appendI32(out, n);
        for (int32_t i = 0; i < n; ++i) appendF32(out, values[i]);
        break;
    case 1: {
        // An empty constant zone still has a value field, which is filled with 0.
        const float v = n > 0 ? values[0] : 0.0f;
        for (int32_t i = 1; i < n; ++i) {
            // Compares bit patterns, not numbers: 0.0 and -0.0 count as different, while identical
            // NaNs match.
            if (std::memcmp(&values[i], &v, sizeof v) != 0) {
                Misuse() << "codec encoder: constant zone with differing values at " << i;
                return false;
            }
        }
        appendU8(out, 1);
        appendI32(out, n);
        appendF32(out, v);
        break;
    }
    case 2: {
        QuantisedZone q;
        // Quantising comes before the header because the header contains the base it settles on.
        if (!quantiseZone(values, zoneLayout, q)) return false;
        std::vector<uint8_t> entropy;
        if (!encodeEntropy(q.symbols, zoneEntropyOptions(zoneLayout), entropy)) return false;
        appendQuantisedHeader(out, zoneLayout, n, q.base);
        appendBytes(out, entropy);
        break;
    }
    default:
        Misuse() << "codec encoder: unknown zone mode " << zoneLayout.mode;
        return false;
    }
    // The min keeps the unsigned subtraction from wrapping: dropping 100 bytes from a body of 10
    // leaves it empty.
    out.resize(out.size() - std::min(out.size(), zoneLayout.dropTailBytes));
    return true;
}

}  // namespace

void BitWriter::put(uint64_t value, int width) {
    if (width < 0 || width > 64) {
        Misuse() << "BitWriter: field width " << width;
        return;
    }
    // A new zero byte is added whenever the bit count reaches a multiple of 8, so fields may
    // straddle bytes. put(5, 3) followed by put(1, 1) sets bits 0, 2 and 3 and gives the byte 13.
    for (int k = 0; k < width; ++k) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if ((value >> k) & 1u) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (1u << (bits_ % 8)));
        ++bits_;
    }
}

void BitWriter::putCode(const std::string& code) {
    for (char c : code) putBit(c == '1');
}

// bits_ must be reset together with bytes_. Otherwise the next put could skip adding a byte and
// write to the back of an empty vector.
std::vector<uint8_t> BitWriter::take() {
    std::vector<uint8_t> out;
    out.swap(bytes_);
    bits_ = 0;
    return out;
}

std::vector<std::string> shannonFanoCodes(const std::vector<uint32_t>& frequencies) {
    std::vector<std::string> codes(frequencies.size());
    // On failure codes may be partly filled, so an empty list is returned instead.
    if (!assignCodes(frequencies, 0, frequencies.size(), std::string(), codes)) {
        Misuse() << "codec encoder: a code tree split leaves one side empty (zero frequencies)";
        return {};
    }
    return codes;
}

std::vector<TableEntry> buildCodeTable(const std::vector<int32_t>& symbols) {
    // The map yields symbols in ascending order and the stable sort keeps that order among equal
    // frequencies. Symbols 7, 2, 7, 5 become the entries 7, 2, 5 with codes 0, 10 and 11.
    std::map<int32_t, uint32_t> counts;
    for (int32_t s : symbols) ++counts[s];
    std::vector<TableEntry> table;
    for (const auto& c : counts) table.push_back(TableEntry{c.first, c.second, std::string()});
    std::stable_sort(table.begin(), table.end(),
                     [](const TableEntry& a, const TableEntry& b) { return a.frequency > b.frequency; });
    std::vector<uint32_t> freq;
    for (const TableEntry& e : table) freq.push_back(e.frequency);
    const std::vector<std::string> codes = shannonFanoCodes(freq);
    // The second bound covers an empty result from shannonFanoCodes; the entries then keep empty
    // codes.
    for (size_t i = 0; i < table.size() && i < codes.size(); ++i) table[i].code = codes[i];
    return table;
}

std::vector<uint8_t> encodeSymbols(const std::vector<int32_t>& symbols, const EntropyOptions& options) {
    std::vector<uint8_t> out;
    if (!encodeEntropy(symbols, options, out)) return {};
    return out;
}

std::vector<uint8_t> encodeSymbols(const std::vector<int32_t>& symbols, bool fixedWidth, int fixedWidthBits) {
    EntropyOptions options;
    options.fixedWidth = fixedWidth;
    options.fixedWidthBits = fixedWidthBits;
    return encodeSymbols(symbols, options);
}

std::vector<uint8_t> encodeParticleIds(const std::vector<uint64_t>& ids, const EntropyOptions& options) {
    std::vector<int32_t> symbols;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The unsigned difference wraps when IDs decrease. For IDs 10 then 7 it is 2^64 - 3, which
        // is stored as the symbols -3 (low half) and -1 (high half).
        const uint64_t d = i == 0 ? ids[0] : ids[i] - ids[i - 1];
        symbols.push_back(static_cast<int32_t>(static_cast<uint32_t>(d & 0xFFFFFFFFu)));
        symbols.push_back(static_cast<int32_t>(static_cast<uint32_t>(d >> 32)));
    }
    return encodeSymbols(symbols, options);
}

bool quantise(float x, float scale, float offset, int32_t& v) {
    // Calculated in double, which holds every int32 exactly, so the range test below is exact too.
    // Halves round away from zero: -2.5 becomes -3.
    const double q = std::round((double(x) - double(effectiveOffset(offset))) * double(scale));
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well. It must precede the cast, which is undefined for values outside int32.
    if (!(q >= double(std::numeric_limits<int32_t>::min()) && q <= double(std::numeric_limits<int32_t>::max())))
        return false;
    v = static_cast<int32_t>(q);
    return true;
}

float dequantise(int32_t v, float scale, float offset) {
    // Multiplies by a float reciprocal rather than dividing, as the reader does; a division can
    // round differently in the last bit.
    const float inverse = 1.0f / scale;
    return static_cast<float>(v) * inverse + effectiveOffset(offset);
}

void forwardDeltas1D(std::vector<int32_t>& v, int order) {
    const size_t n = v.size();
    // i runs downwards so that v[i - 1] still holds its value from before this pass. Pass p leaves
    // the first p values alone. With order 2, the values 1, 4, 9, 16 become 1, 3, 5, 7 and then 1,
    // 3, 2, 2.
    for (int p = 1; p <= order; ++p)
        for (size_t i = n; i-- > size_t(p);) v[i] = int32_t(uint32_t(v[i]) - uint32_t(v[i - 1]));
}

void forwardDeltas3D(std::vector<int32_t>& v, int nx, int ny, int nz, int order) {
    // Strides for x-fastest storage: a step in y skips nx values, a step in z skips nx * ny.
    const size_t sx = 1, sy = size_t(nx), sz = size_t(nx) * size_t(ny);
    const int length[3] = {nx, ny, nz};
    const size_t stride[3] = {sx, sy, sz};
    for (int p = 1; p <= order; ++p) {
        // The reader undoes x, then y, then z within a pass: invert z first.
        for (int axis = 2; axis >= 0; --axis) {
            // The two axes other than the current one; together u and w visit the start of every
            // line along it.
            const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
            for (int u = 0; u < length[a1]; ++u) {
                for (int w = 0; w < length[a2]; ++w) {
                    const size_t line = size_t(u) * stride[a1] + size_t(w) * stride[a2];
                    // Runs downwards for the same reason as in 1-D. A line of p or fewer values is
                    // left unchanged by pass p.
                    for (int j = length[axis] - 1; j >= p; --j) {
                        const size_t at = line + size_t(j) * stride[axis];
                        v[at] = int32_t(uint32_t(v[at]) - uint32_t(v[at - stride[axis]]));
                    }
                }
            }
        }
    }
}

bool quantiseZone(const float* values, const ZoneLayout& zoneLayout, QuantisedZone& out) {
    if (!checkQuantisedLayout(zoneLayout)) return false;
    int32_t n;
    if (!zoneSize(zoneLayout, n)) return false;
    if (n > 0 && values == nullptr) {
        Misuse() << "codec encoder: no values for a zone of " << n;
        return false;
    }
    // Clears results from an earlier use; without it the symbols would be appended to old ones.
    out = QuantisedZone();
    out.deltas.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        if (!quantise(values[i], zoneLayout.scale, zoneLayout.offset, out.deltas[size_t(i)])) {
            Misuse() << "codec encoder: value " << values[i] << " at " << i << " does not quantise to an int32";
            return false;
        }
    }
    if (zoneLayout.dims == 3)
        forwardDeltas3D(out.deltas, zoneLayout.nx, zoneLayout.ny, zoneLayout.nz, zoneLayout.order);
    else
        forwardDeltas1D(out.deltas, zoneLayout.order);

    // Taking the smallest delta as base makes the smallest symbol 0.
    if (zoneLayout.autoBase)
        out.base = out.deltas.empty() ? 0 : *std::min_element(out.deltas.begin(), out.deltas.end());
    else
        out.base = zoneLayout.base;
    for (int32_t i = 0; i < n; ++i) {
        // Symbols must not be negative because negative ones mean runs. The 64-bit difference also
        // catches a wide spread: deltas -2000000000 and 2000000000 would need the symbol
        // 4000000000 and are refused.
        const int64_t s = int64_t(out.deltas[size_t(i)]) - out.base;
        if (s < 0 || s > std::numeric_limits<int32_t>::max()) {
            Misuse() << "codec encoder: delta value " << out.deltas[size_t(i)] << " at " << i
                          << " gives symbol " << s << " over base " << out.base;
            return false;
        }
    }

    if (zoneLayout.runFirst) out.symbols.push_back(-1);
    size_t i = 0;
    // Runs are sought among the deltas, not the original values, so a steady ramp compresses too.
    // Values 0, 1, 2, 3 with order 1 give deltas 0, 1, 1, 1 and the symbols 0, 1, -2.
    while (i < out.deltas.size()) {
        const int32_t v = out.deltas[i];
        out.symbols.push_back(int32_t(int64_t(v) - out.base));
        ++i;
        if (!zoneLayout.useRuns) continue;
        size_t k = 0;
        while (i + k < out.deltas.size() && out.deltas[i + k] == v) ++k;
        // A run of zero copies must write nothing, since the symbol 0 stands for a value equal to
        // base.
        if (k > 0) out.symbols.push_back(-int32_t(k));
        i += k;
    }
    return true;
}

std::vector<float> expectedOutput(const float* values, const ZoneLayout& zoneLayout) {
    int32_t n;
    if (!zoneSize(zoneLayout, n)) return {};
    std::vector<float> out;
    if (zoneLayout.mode == 2) {
        // Deltas, base and runs are skipped because they are exact integer steps; only the
        // rounding in quantise changes the values. values must hold n floats.
        for (int32_t i = 0; i < n; ++i) {
            int32_t v = 0;
            if (!quantise(values[i], zoneLayout.scale, zoneLayout.offset, v)) {
                Misuse() << "codec encoder: value " << values[i] << " does not quantise to an int32";
                return {};
            }
            out.push_back(dequantise(v, zoneLayout.scale, zoneLayout.offset));
        }
    } else if (zoneLayout.mode == 1) {
        out.assign(size_t(n), n > 0 ? values[0] : 0.0f);
    } else {
        out.assign(values, values + n);
    }
    return out;
}

std::vector<uint8_t> encodeZone(const float* values, const ZoneLayout& zoneLayout) {
    std::vector<uint8_t> out;
    if (!encodeZoneBody(values, zoneLayout, out)) return {};
    return out;
}

std::vector<uint8_t> encodeQuantisedZoneSymbols(const ZoneLayout& zoneLayout, const std::vector<int32_t>& symbols) {
    if (!checkQuantisedLayout(zoneLayout)) return {};
    int32_t n;
    if (!zoneSize(zoneLayout, n)) return {};
    std::vector<uint8_t> entropy;
    if (!encodeEntropy(symbols, zoneEntropyOptions(zoneLayout), entropy)) return {};
    std::vector<uint8_t> out;
    appendQuantisedHeader(out, zoneLayout, n, zoneLayout.base);
    appendBytes(out, entropy);
    // The cut is made on header and entropy stream together, so a large dropTailBytes reaches into
    // the header as well.
    out.resize(out.size() - std::min(out.size(), zoneLayout.dropTailBytes));
    return out;
}

std::vector<uint8_t> assembleStream(const std::vector<std::vector<uint8_t>>& bodies,
                                    const std::vector<size_t>& counts, uint16_t version, StreamLayout* layout) {
    // Filled locally and copied out at the end, so a failed call leaves the caller's layout
    // untouched.
    StreamLayout where;
    std::vector<uint8_t> out;
    if (bodies.size() != counts.size()) {
        Misuse() << "codec encoder: " << bodies.size() << " zones but " << counts.size() << " counts";
        return {};
    }
    if (version == kSingleZone) {
        if (bodies.size() != 1) {
            Misuse() << "codec encoder: a single-zone stream of " << bodies.size() << " zones";
            return {};
        }
        // Here the zone marker doubles as the version word, so the zone starts at 0 and its body
        // at 2.
        appendU16(out, kSingleZone);
        where.zonesPos = 0;
        where.zonePos.push_back(0);
        where.bodyPos.push_back(out.size());
        where.entropyPos.push_back(kNone);
        where.outputOffset.push_back(0);
        appendBytes(out, bodies[0]);
    } else {
        if (bodies.size() > 0xFFFF) {
            Misuse() << "codec encoder: " << bodies.size() << " zones do not fit the zone count";
            return {};
        }
        const size_t z = bodies.size();
        appendU16(out, version);
        appendU16(out, static_cast<uint16_t>(z));
        where.tablePos = out.size();
        // Running sum of the counts, in floats. Each offset is checked before it is written; the
        // total after the last zone is not stored.
        size_t output = 0;
        for (size_t i = 0; i < z; ++i) {
            if (output > size_t(std::numeric_limits<int32_t>::max())) {
                Misuse() << "codec encoder: output offset " << output << " does not fit an int32";
                return {};
            }
            appendI32(out, static_cast<int32_t>(output));
            where.outputOffset.push_back(output);
            output += counts[i];
        }
        size_t input = 0;
        for (size_t i = 0; i < z; ++i) {
            if (input > size_t(std::numeric_limits<int32_t>::max())) {
                Misuse() << "codec encoder: input offset " << input << " does not fit an int32";
                return {};
            }
            appendI32(out, static_cast<int32_t>(input));
            // Each zone takes two bytes more than its body, for the marker. Bodies of 10 and 20
            // bytes get the input offsets 0 and 12; with two zones the tables end at byte 20, so
            // the second zone starts at 32.
            input += 2 + bodies[i].size();
        }
        where.zonesPos = out.size();
        for (size_t i = 0; i < z; ++i) {
            where.zonePos.push_back(out.size());
            appendU16(out, kSingleZone);
            where.bodyPos.push_back(out.size());
            where.entropyPos.push_back(kNone);
            appendBytes(out, bodies[i]);
        }
    }
    if (layout != nullptr) *layout = where;
    return out;
}

std::vector<uint8_t> encodeStream(const float* values, const std::vector<std::pair<ZoneLayout, size_t>>& zones,
                                  uint16_t version, StreamLayout* layout) {
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<size_t> counts;
    std::vector<size_t> entropyAt;
    size_t first = 0;
    for (const auto& zone : zones) {
        // A copy, because the sizes may be overwritten below.
        ZoneLayout zoneLayout = zone.first;
        const size_t count = zone.second;
        if (zoneLayout.mode == 2 && zoneLayout.dims == 3) {
            // The 3-D sizes go into the header and must agree with the values consumed, or the
            // following zones would read from the wrong place.
            if (int64_t(zoneLayout.nx) * zoneLayout.ny * zoneLayout.nz != int64_t(count)) {
                Misuse() << "codec encoder: a " << zoneLayout.nx << " x " << zoneLayout.ny << " x " << zoneLayout.nz
                              << " zone given " << count << " values";
                return {};
            }
        } else {
            if (count > size_t(std::numeric_limits<int32_t>::max())) {
                Misuse() << "codec encoder: zone of " << count << " values";
                return {};
            }
            // Raw and constant zones also take their size from the count, even when dims is 3.
            zoneLayout.nx = static_cast<int>(count);
            zoneLayout.ny = zoneLayout.nz = 1;
        }
        if (count > 0 && values == nullptr) {
            Misuse() << "codec encoder: no values for a zone of " << count;
            return {};
        }
        std::vector<uint8_t> body;
        // An empty zone passes null so that no arithmetic is done on values, which may itself be
        // null.
        if (!encodeZoneBody(count > 0 ? values + first : nullptr, zoneLayout, body)) return {};
        bodies.push_back(std::move(body));
        counts.push_back(count);
        entropyAt.push_back(zoneLayout.mode == 2 ? quantisedHeaderSize(zoneLayout.dims) : kNone);
        first += count;
    }
    StreamLayout where;
    std::vector<uint8_t> out = assembleStream(bodies, counts, version, &where);
    // Even a container without zones has its version and count words, so an empty result can only
    // mean failure.
    if (out.empty()) return {};
    // assembleStream does not look inside the bodies and leaves every entropyPos at kNone; the
    // offsets within the bodies are added here.
    for (size_t i = 0; i < entropyAt.size(); ++i)
        if (entropyAt[i] != kNone) where.entropyPos[i] = where.bodyPos[i] + entropyAt[i];
    if (layout != nullptr) *layout = where;
    return out;
}

void putU16(std::vector<uint8_t>& bytes, size_t pos, uint16_t value) {
    if (pos + 2 > bytes.size()) {
        Misuse() << "codec encoder: patch at " << pos << " beyond " << bytes.size() << " bytes";
        return;
    }
    bytes[pos] = static_cast<uint8_t>(value & 0xFF);
    bytes[pos + 1] = static_cast<uint8_t>(value >> 8);
}

void putI32(std::vector<uint8_t>& bytes, size_t pos, int32_t value) {
    if (pos + 4 > bytes.size()) {
        Misuse() << "codec encoder: patch at " << pos << " beyond " << bytes.size() << " bytes";
        return;
    }
    const uint32_t u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[pos + size_t(i)] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
}

void setOutputOffset(std::vector<uint8_t>& bytes, size_t zone, int32_t value) {
    // The output table starts after the version and the zone count, 4 bytes in, so zone 1 is at
    // byte 8. zone must be below the stored count to stay in this table.
    putI32(bytes, 4 + 4 * zone, value);
}

void setInputOffset(std::vector<uint8_t>& bytes, size_t zone, int32_t value) {
    if (bytes.size() < 4) {
        Misuse() << "codec encoder: no zone table in " << bytes.size() << " bytes";
        return;
    }
    // Z is read back from the stream itself, because the input table follows Z output offsets.
    // With Z = 3, zone 1 is at 4 + 12 + 4 = 20. Changing the count bytes first would move this
    // position.
    const size_t z = size_t(bytes[2]) | (size_t(bytes[3]) << 8);
    putI32(bytes, 4 + 4 * z + 4 * zone, value);
}

void setZoneCount(std::vector<uint8_t>& bytes, const StreamLayout& layout, size_t zone, int32_t value) {
    if (zone >= layout.bodyPos.size()) {
        Misuse() << "codec encoder: no zone " << zone;
        return;
    }
    // The count, or nx, comes straight after the mode byte in all three modes, so one offset
    // serves them all.
    putI32(bytes, layout.bodyPos[zone] + 1, value);
}

}  // namespace codec
}  // namespace cachegen
