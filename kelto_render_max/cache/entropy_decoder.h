// The bit-level entropy decoder of the simulator's codec: a fixed-width or a
// Shannon-Fano coded symbol stream, read from memory. Used by the grid channel
// codec (quantised zones) and by the .qer reader (particle IDs).
//
// Stream: bits are taken from each byte starting with its least significant
// bit; a field of w bits is assembled least significant bit first.
//   8 bits W, 32 bits B.
//   W != 0: every symbol is W bits (W <= 32); its value is symbol + B.
//   W == 0: a code table of S = B entries: 32 bits C (base), 6 bits F
//   (frequency width), 6 bits V (value width), then per entry 1 bit "new
//   frequency" (+ F bits frequency when set, else the previous entry's
//   frequency, 0 for the first) and V bits value. A symbol's value is its
//   leaf's value + C.
//
// Every read stays inside [data, end) given to InitDecoder: a stream that
// ends inside a symbol is invalid, it is never read past.
#pragma once

#include <cstdint>

namespace CDLUtils {

class EntropyDecoder {
public:
    // Results: 0 done; 2 invalid stream; 3 out of memory.
    enum Result : int { kOk = 0, kInvalid = 2, kOutOfMemory = 3 };

    EntropyDecoder();
    ~EntropyDecoder();
    EntropyDecoder(const EntropyDecoder&) = delete;
    EntropyDecoder& operator=(const EntropyDecoder&) = delete;

    // Reads the header and the code table of a stream in [data, end) and
    // builds its code. A table whose tree cannot be built (widths above 32,
    // zero total frequency, a split with an empty side, more entries than
    // the input can hold) is invalid. Buffers are kept for later streams.
    int InitDecoder(const void* data, const void* end);

    // Fills count values: a symbol s >= 0 appends s + base (32-bit wrap), a
    // symbol s < 0 appends -s copies of the last value. A run that would go
    // past count is cut at count (logged, still a success). A run as the
    // first symbol, or a stream that ends early, is invalid.
    int DecodeAndExpand(int32_t* values, int64_t count, int32_t base);

    // DecodeAndExpand piece by piece: StartExpand sets the count and the
    // base, each ExpandNext fills the next n values of the count (a run may
    // go on into the next piece). The pieces together hold what one
    // DecodeAndExpand would give, with the same results and messages; after
    // a failed piece, or for more values than the count has left, ExpandNext
    // is invalid.
    int StartExpand(int64_t count, int32_t base);
    int ExpandNext(int32_t* values, int64_t n);

    // Reads one symbol (its coded value plus the stream's base), no runs.
    int DecodeSymbol(int32_t& value);

    // Bytes of the stream touched so far (a partly read byte counts).
    int64_t bytesConsumed() const;
    // True after a successful InitDecoder.
    bool ready() const { return ready_; }
    // W of the header (0: code table).
    int fixedWidth() const { return fixedWidth_; }
    // B for fixed width, C for a code table.
    int32_t base() const { return base_; }
    // Entries of the code table (0 for fixed width).
    int64_t entryCount() const { return entryCount_; }
    // Length in bits of the longest code (0 for fixed width).
    int maxCodeLength() const { return maxDepth_; }

private:
    struct Node {
        // Children (bit 0, bit 1); -1 on a leaf. While the tree is built
        // they hold the node's entry range [left, right).
        int32_t left;
        int32_t right;
        // A leaf's symbol (value + C).
        int32_t symbol;
        int32_t depth;
    };
    // One entry per combination of the next lookupBits_ bits.
    struct Lookup {
        // Leaf: the symbol. Deeper code: the node reached after lookupBits_ bits.
        int32_t symbol;
        // Leaf: code length (<= lookupBits_). Deeper code: kDeeper.
        int32_t length;
    };
    static const int32_t kDeeper = -1;

    struct Reader;
    struct Code;

    bool readField(int bits, uint32_t& value);
    int readTable(uint32_t entries);
    int buildTree();
    void buildLookup();
    Code code() const;
    template<bool Fixed>
    static bool readOne(Reader& r, const Code& c, int32_t& symbol);
    template<bool Fixed>
    int expand(int32_t* values, int64_t n);

    // Bit reader: bits_ holds available_ unread bits, next_ the next byte.
    const uint8_t* start_;
    const uint8_t* next_;
    const uint8_t* end_;
    uint64_t bits_;
    int available_;

    bool ready_;
    int fixedWidth_;
    int32_t base_;
    int64_t entryCount_;
    int maxDepth_;
    int lookupBits_;

    // Table entries (values) and their running frequency sums.
    int32_t* values_;
    int64_t valuesCapacity_;
    uint64_t* sums_;
    int64_t sumsCapacity_;
    Node* nodes_;
    int64_t nodesCapacity_;
    Lookup* lookup_;
    int64_t lookupCapacity_;

    // The expansion under way: values of its count filled so far, the
    // count, the base, the last value and the copies of it a run still owes.
    int64_t expandFilled_;
    int64_t expandCount_;
    int32_t expandBase_;
    uint32_t expandLast_;
    int64_t expandRun_;
};

}  // namespace CDLUtils
