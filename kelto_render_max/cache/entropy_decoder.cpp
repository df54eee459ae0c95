/*
 * Turns a bit stream in memory into 32-bit symbols and expands runs of equal values from them.
 * InitDecoder comes first: it resets the state, reads the header and, for a coded stream, hands
 * over to readTable, which loads the entries, has buildTree split them into a code tree and
 * buildLookup flatten the top of that tree into a table. DecodeSymbol, or StartExpand followed by
 * ExpandNext, then draws symbols from the one bit position held in bits_, available_ and next_.
 * Reads work on a local copy of that position and write it back, so consecutive calls go on where
 * the last one stopped.
 */
#include "kelto_render_max/cache/entropy_decoder.h"

#include "kelto_render_max/cache/fill_block.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"

#include <algorithm>
#include <cstring>

namespace CDLUtils {

namespace {

// Longest code resolved by one table look-up; deeper codes walk the tree.
const int kLookupBits = 11;
// Entries of a code table that the node indexes (2S - 1) can address.
const uint32_t kMaxEntries = 1u << 29;

// Makes room without keeping the old contents: the old block is deleted before the new one is
// requested, so the two never exist together. If the allocation fails the capacity is already 0,
// so the next stream asks again instead of using a null block.
template<class T>
bool growBlock(T*& block, int64_t& capacity, int64_t needed) {
    if (needed <= capacity) return true;
    delete[] block;
    block = nullptr;
    capacity = 0;
    if (!newArray(block, size_t(needed))) return false;
    capacity = needed;
    return true;
}

// The sum is taken unsigned because signed overflow is undefined in C++; a field of 0xFFFFFFFF
// with a base of 5 gives 4.
inline int32_t addWrapped(uint32_t a, uint32_t b) { return int32_t(a + b); }

}  // namespace

// The bit reader's state in locals, so that stores into the output cannot
// force it back to memory.
struct EntropyDecoder::Reader {
    uint64_t bits;
    int available;
    const uint8_t* next;
    const uint8_t* end;

    explicit Reader(const EntropyDecoder& d)
        : bits(d.bits_), available(d.available_), next(d.next_), end(d.end_) {}
    Reader(uint64_t b, int a, const uint8_t* n, const uint8_t* e) : bits(b), available(a), next(n), end(e) {}
    void store(EntropyDecoder& d) const {
        d.bits_ = bits;
        d.available_ = available;
        d.next_ = next;
    }

    // Tops the buffer up to at least 56 bits, or to the end of the input.
    // Bits above `available` are either zero or the stream's own next bits.
    inline void fill() {
        if (end - next >= 8) {
            uint64_t word;
            std::memcpy(&word, next, 8);
            // With 13 bits held, the shift puts 51 new bits above them, but next moves by (63 -
            // 13) >> 3 = 6 bytes and the count becomes 13 | 56 = 61. The 3 surplus bits stay
            // uncounted, and the next refill ORs the same stream bits onto them, which changes
            // nothing. The first byte must be the lowest of the loaded word, as on a little-endian
            // machine.
            bits |= word << available;
            next += (63 - available) >> 3;
            available |= 56;
        } else {
            // An 8-byte load would pass the end here. A byte is taken only while 8 bits are free,
            // so the count ends at 64 at most.
            while (available <= 56 && next < end) {
                bits |= uint64_t(*next++) << available;
                available += 8;
            }
        }
    }
    inline void skip(int n) {
        bits >>= n;
        available -= n;
    }
};

EntropyDecoder::EntropyDecoder()
    : start_(nullptr),
      next_(nullptr),
      end_(nullptr),
      bits_(0),
      available_(0),
      ready_(false),
      fixedWidth_(0),
      base_(0),
      entryCount_(0),
      maxDepth_(0),
      lookupBits_(0),
      values_(nullptr),
      valuesCapacity_(0),
      sums_(nullptr),
      sumsCapacity_(0),
      nodes_(nullptr),
      nodesCapacity_(0),
      lookup_(nullptr),
      lookupCapacity_(0),
      expandFilled_(0),
      expandCount_(0),
      expandBase_(0),
      expandLast_(0),
      expandRun_(0) {}

EntropyDecoder::~EntropyDecoder() {
    delete[] values_;
    delete[] sums_;
    delete[] nodes_;
    delete[] lookup_;
}

// Whole bytes still unread in the buffer are given back. After the 40 header bits of a long
// stream, next_ is 7 bytes in and 16 bits are left, so the result is 7 - 2 = 5.
int64_t EntropyDecoder::bytesConsumed() const { return int64_t(next_ - start_) - available_ / 8; }

// Serves widths up to 32. A failed read returns before the store and leaves the position where it
// was; width 0 gives 0 and succeeds even at the end of the input.
bool EntropyDecoder::readField(int width, uint32_t& value) {
    Reader r(*this);
    if (r.available < width) r.fill();
    if (r.available < width) return false;
    value = width == 0 ? 0u : uint32_t(r.bits & ((uint64_t(1) << width) - 1));
    r.skip(width);
    r.store(*this);
    return true;
}

int EntropyDecoder::InitDecoder(const void* data, const void* end) {
    // Cleared first so that an early return leaves the decoder unready, even when an earlier
    // stream was loaded before.
    ready_ = false;
    fixedWidth_ = 0;
    base_ = 0;
    entryCount_ = 0;
    maxDepth_ = 0;
    lookupBits_ = 0;
    bits_ = 0;
    available_ = 0;
    expandFilled_ = expandCount_ = expandRun_ = 0;
    start_ = next_ = end_ = static_cast<const uint8_t*>(data);
    if (!data || !end || end < data) {
        logPrintf("Encode InitDecoder header truncated!\n");
        return kInvalid;
    }
    end_ = static_cast<const uint8_t*>(end);

    uint32_t width = 0, b = 0;
    if (!readField(8, width) || !readField(32, b)) {
        logPrintf("Encode InitDecoder header truncated!\n");
        return kInvalid;
    }
    if (width != 0) {
        if (width > 32) {
            logPrintf("Encode InitDecoder invalid code table!\n");
            return kInvalid;
        }
        fixedWidth_ = int(width);
        base_ = int32_t(b);
        ready_ = true;
        return kOk;
    }
    int result = readTable(b);
    if (result == kOk) ready_ = true;
    return result;
}

int EntropyDecoder::readTable(uint32_t entries) {
    uint32_t c = 0, freqWidth = 0, valueWidth = 0;
    if (!readField(32, c) || !readField(6, freqWidth) || !readField(6, valueWidth)) {
        logPrintf("Encode InitDecoder header truncated!\n");
        return kInvalid;
    }
    base_ = int32_t(c);
    // Every entry takes at least its flag bit and its value.
    const uint64_t bitsLeft = uint64_t(available_) + 8 * uint64_t(end_ - next_);
    // Tested before anything is allocated, so a short stream cannot ask for a huge table: 1000
    // entries with 8-bit values need 9000 unread bits. The product is at most 2^29 * 33 and cannot
    // overflow 64 bits.
    if (freqWidth > 32 || valueWidth > 32 || entries > kMaxEntries ||
        uint64_t(entries) * (1 + valueWidth) > bitsLeft) {
        logPrintf("Encode InitDecoder invalid code table!\n");
        return kInvalid;
    }
    entryCount_ = entries;
    // An empty table builds no tree: no symbol can be read from it.
    if (entries == 0) return kOk;

    if (!growBlock(values_, valuesCapacity_, entries) || !growBlock(sums_, sumsCapacity_, int64_t(entries) + 1)) {
        logPrintf("Encode InitDecoder srt failed!\n");
        return kOutOfMemory;
    }
    // Declared outside the loop because an entry without the flag reuses it. Frequencies 5,
    // repeated, 3 give the sums 0, 5, 10, 13; 2^29 entries of 32 bits each still fit the 64-bit
    // sums.
    uint32_t frequency = 0;
    sums_[0] = 0;
    for (uint32_t k = 0; k < entries; ++k) {
        uint32_t flag = 0, value = 0;
        if (!readField(1, flag) || (flag && !readField(int(freqWidth), frequency)) ||
            !readField(int(valueWidth), value)) {
            logPrintf("Encode InitDecoder header truncated!\n");
            return kInvalid;
        }
        values_[k] = addWrapped(value, c);
        sums_[k + 1] = sums_[k] + frequency;
    }
    if (sums_[entries] == 0) {
        logPrintf("Encode InitDecoder invalid code table!\n");
        return kInvalid;
    }
    // A binary tree with S leaves has S - 1 inner nodes. The block gets its full size beforehand
    // because buildTree keeps a reference into it while it appends nodes.
    if (!growBlock(nodes_, nodesCapacity_, 2 * int64_t(entries) - 1)) {
        logPrintf("Encode InitDecoder tree failed!\n");
        return kOutOfMemory;
    }
    int result = buildTree();
    if (result != kOk) return result;
    // With a single entry the root is itself a leaf: depth and lookupBits_ are 0, the look-up has
    // one slot, and reading the symbol takes no bits.
    lookupBits_ = std::min(maxDepth_, kLookupBits);
    if (!growBlock(lookup_, lookupCapacity_, int64_t(1) << lookupBits_)) {
        logPrintf("Encode InitDecoder tree failed!\n");
        return kOutOfMemory;
    }
    buildLookup();
    return kOk;
}

// Shannon-Fano: a node over entries [a, b) with total t splits at the first
// entry whose running sum reaches t/2, the entry going to the side that
// leaves the halves closer. Nodes are made in breadth-first order, so the
// node array itself is the work queue.
int EntropyDecoder::buildTree() {
    const int32_t entries = int32_t(entryCount_);
    nodes_[0] = Node{0, entries, 0, 0};
    int32_t made = 1;
    maxDepth_ = 0;
    for (int32_t k = 0; k < made; ++k) {
        Node& node = nodes_[k];
        const int32_t a = node.left, b = node.right;
        if (b - a == 1) {
            node = Node{-1, -1, values_[a], node.depth};
            maxDepth_ = std::max(maxDepth_, node.depth);
            continue;
        }
        // Frequencies 4, 3, 2, 1 have the sums 0, 4, 7, 9, 10, so half is 5 and the first sum
        // reaching it is 7, at entry 1. Before that entry lie 4 (1 short), through it 7 (2 over),
        // so the split is at 1 and entry 0 gets a one-bit code. On a tie the entry goes left.
        const uint64_t half = (sums_[b] - sums_[a]) / 2;
        const uint64_t* at = std::lower_bound(sums_ + a + 1, sums_ + b + 1, sums_[a] + half);
        const int32_t i = int32_t(at - sums_) - 1;
        const uint64_t before = sums_[i] - sums_[a];
        const uint64_t through = sums_[i + 1] - sums_[a];
        const int32_t split = half - before < through - half ? i : i + 1;
        // Only zero frequencies can leave one side empty.
        if (split == a || split == b) {
            logPrintf("Encode InitDecoder invalid code table!\n");
            return kInvalid;
        }
        const int32_t depth = node.depth + 1;
        nodes_[made] = Node{a, split, 0, depth};
        nodes_[made + 1] = Node{split, b, 0, depth};
        // The range is already copied into a and b, so left and right can now take the child
        // indexes. Children lie behind their parent in the array, which lets the loop reach them
        // later.
        node = Node{made, made + 1, 0, node.depth};
        made += 2;
    }
    return kOk;
}

// Bit k of a look-up index is the k-th bit read, the first bit choosing at
// the root.
void EntropyDecoder::buildLookup() {
    struct Step {
        int32_t node;
        int32_t depth;
        uint32_t code;
    };
    // Popping a node and pushing two adds one entry per level, and no node below lookupBits_ is
    // pushed, so the stack holds at most lookupBits_ + 1 steps.
    Step stack[2 * kLookupBits + 4];
    int top = 0;
    stack[top++] = Step{0, 0, 0};
    const uint32_t size = 1u << lookupBits_;
    while (top > 0) {
        const Step step = stack[--top];
        const Node& node = nodes_[step.node];
        if (node.left < 0) {
            // A short code owns all indexes that begin with it. With lookupBits_ 3, a leaf of
            // depth 2 and code 1 fills the slots 1 and 5, whatever the third bit is.
            for (uint32_t index = step.code; index < size; index += 1u << step.depth)
                lookup_[index] = Lookup{node.symbol, step.depth};
        } else if (step.depth == lookupBits_) {
            lookup_[step.code] = Lookup{step.node, kDeeper};
        } else {
            stack[top++] = Step{node.right, step.depth + 1, step.code | (1u << step.depth)};
            stack[top++] = Step{node.left, step.depth + 1, step.code};
        }
    }
}

// The code of the current stream, copied into locals of the decoding loops.
struct EntropyDecoder::Code {
    int width;
    uint64_t widthMask;
    uint32_t fixedBase;
    const Lookup* lookup;
    const Node* nodes;
    int lookupBits;
    uint64_t lookupMask;
};

EntropyDecoder::Code EntropyDecoder::code() const {
    // For a fixed-width stream or an empty table the look-up and node pointers may be null or
    // belong to an earlier stream, so callers test fixedWidth_ and entryCount_ before they read
    // through them.
    return Code{fixedWidth_, (uint64_t(1) << fixedWidth_) - 1, uint32_t(base_), lookup_, nodes_, lookupBits_,
                (uint64_t(1) << lookupBits_) - 1};
}

// One symbol; false when the input ends inside it.
template<bool Fixed>
inline bool EntropyDecoder::readOne(Reader& r, const Code& c, int32_t& symbol) {
    if (r.available < 32) r.fill();
    if (Fixed) {
        if (r.available < c.width) return false;
        symbol = addWrapped(uint32_t(r.bits & c.widthMask), c.fixedBase);
        r.skip(c.width);
        return true;
    }
    const Lookup e = c.lookup[r.bits & c.lookupMask];
    if (e.length >= 0) {
        // Near the end the index may contain zero bits that the stream does not have. A code no
        // longer than the available bits was matched by real bits alone; a longer one is refused.
        if (e.length > r.available) return false;
        r.skip(e.length);
        symbol = e.symbol;
        return true;
    }
    if (c.lookupBits > r.available) return false;
    r.skip(c.lookupBits);
    int32_t n = e.symbol;
    while (c.nodes[n].left >= 0) {
        // Codes have no length limit here, so the walk may drain the buffer and refill it several
        // times before it meets a leaf.
        if (r.available == 0) r.fill();
        if (r.available == 0) return false;
        n = (r.bits & 1) ? c.nodes[n].right : c.nodes[n].left;
        r.skip(1);
    }
    symbol = c.nodes[n].symbol;
    return true;
}

template<bool Fixed>
int EntropyDecoder::expand(int32_t* values, int64_t count) {
    const Code c = code();
    // The reader in plain locals, so that it stays in registers.
    uint64_t bits = bits_;
    int available = available_;
    const uint8_t* next = next_;
    const uint8_t* const end = end_;

    int result = kOk;
    int64_t i = 0;
    uint32_t last = expandLast_;
    const uint32_t base = uint32_t(expandBase_);
    // The rest of a run begun in the piece before.
    if (expandRun_ > 0) {
        // If the run outlasts this piece too, i equals count, the loop below is skipped and the
        // rest stays in expandRun_.
        i = std::min(expandRun_, count);
        fillBlock(values, i, int32_t(last));
        expandRun_ -= i;
    }
    while (i < count) {
        int32_t symbol;
        if (end - next >= 8) {
            // At least 8 bytes left: refill without checks; a code of at most
            // lookupBits (or a fixed width) always fits the 56 bits.
            if (available < 32) {
                uint64_t word;
                std::memcpy(&word, next, 8);
                bits |= word << available;
                next += (63 - available) >> 3;
                available |= 56;
            }
            if (Fixed) {
                symbol = addWrapped(uint32_t(bits & c.widthMask), c.fixedBase);
                bits >>= c.width;
                available -= c.width;
            } else {
                const Lookup e = c.lookup[bits & c.lookupMask];
                if (e.length >= 0) {
                    symbol = e.symbol;
                    bits >>= e.length;
                    available -= e.length;
                } else {
                    // A code longer than the look-up table: walk the tree.
                    Reader r(bits, available, next, end);
                    // On failure the locals are not updated, so the stored position is the start
                    // of the symbol that could not be read.
                    if (!readOne<false>(r, c, symbol)) {
                        logPrintf("DecodeAndExpand - code stream ends before the last symbol\n");
                        result = kInvalid;
                        break;
                    }
                    bits = r.bits, available = r.available, next = r.next;
                }
            }
        } else {
            // Near the end of the input every read is checked.
            Reader r(bits, available, next, end);
            if (!readOne<Fixed>(r, c, symbol)) {
                logPrintf("DecodeAndExpand - code stream ends before the last symbol\n");
                result = kInvalid;
                break;
            }
            bits = r.bits, available = r.available, next = r.next;
        }
        if (symbol >= 0) {
            // The base is added to plain values only; runs copy the finished value. With base 10
            // the symbols 5, -3, 2 give 15, 15, 15, 15, 12.
            last = uint32_t(symbol) + base;
            values[i++] = int32_t(last);
            continue;
        }
        // Values of earlier pieces count as well, so a later piece may open with a run and copy
        // expandLast_.
        if (expandFilled_ + i == 0) {
            logPrintf("DecodeAndExpand - constant sequence without a value before it\n");
            result = kInvalid;
            break;
        }
        // Widened before the sign change, because the negative of the smallest int32 does not fit
        // an int32.
        int64_t run = -int64_t(symbol);
        const int64_t left = expandCount_ - expandFilled_ - i;
        if (run > left) {
            // The run is cut at the count; the zone stays good.
            logPrintf("DecodeAndExpand - constant sequence longer than expected\n");
            run = left;
        }
        // A run of 10 with 4 places left in this piece writes 4 and leaves 6 in expandRun_ for the
        // next one. It was already cut to the whole count, so that rest cannot exceed the later
        // pieces.
        const int64_t here = std::min(run, count - i);
        fillBlock(values + i, here, int32_t(last));
        i += here;
        expandRun_ = run - here;
    }
    bits_ = bits;
    available_ = available;
    next_ = next;
    expandLast_ = last;
    // A failed expansion has nothing more to give.
    expandFilled_ = result == kOk ? expandFilled_ + count : expandCount_;
    return result;
}

int EntropyDecoder::DecodeAndExpand(int32_t* values, int64_t count, int32_t base) {
    // Tested before StartExpand, so a null target does not disturb an expansion under way.
    if (count > 0 && !values) {
        logPrintf("DecodeAndExpand - decoder not ready\n");
        return kInvalid;
    }
    const int result = StartExpand(count, base);
    return result == kOk ? ExpandNext(values, count) : result;
}

int EntropyDecoder::StartExpand(int64_t count, int32_t base) {
    // Only the expansion state is reset, not the bit position: a second expansion reads on behind
    // the symbols of the first. If a check below fails, the count stays 0 and ExpandNext refuses
    // any values.
    expandFilled_ = expandCount_ = expandRun_ = 0;
    expandLast_ = 0;
    expandBase_ = base;
    if (!ready_ || count < 0) {
        logPrintf("DecodeAndExpand - decoder not ready\n");
        return kInvalid;
    }
    // Keeps expand away from a look-up table that was not built for this stream.
    if (count > 0 && !fixedWidth_ && entryCount_ == 0) {
        logPrintf("DecodeAndExpand - code stream ends before the last symbol\n");
        return kInvalid;
    }
    expandCount_ = count;
    return kOk;
}

int EntropyDecoder::ExpandNext(int32_t* values, int64_t n) {
    if (!ready_ || n < 0 || n > expandCount_ - expandFilled_ || (n > 0 && !values)) {
        logPrintf("DecodeAndExpand - decoder not ready\n");
        // Marks the count as used up, so later non-empty pieces fail too instead of going on after
        // a gap.
        expandFilled_ = expandCount_;
        return kInvalid;
    }
    if (n == 0) return kOk;
    return fixedWidth_ ? expand<true>(values, n) : expand<false>(values, n);
}

int EntropyDecoder::DecodeSymbol(int32_t& value) {
    if (!ready_) {
        logPrintf("Encode Decode without a code!\n");
        return kInvalid;
    }
    // Stored back only on success; a symbol cut off by the end leaves the position unchanged.
    Reader r(*this);
    const Code c = code();
    const bool ok = fixedWidth_ ? readOne<true>(r, c, value) : entryCount_ > 0 && readOne<false>(r, c, value);
    if (!ok) {
        logPrintf("Encode Decode stream ends inside a symbol!\n");
        return kInvalid;
    }
    r.store(*this);
    return kOk;
}

}  // namespace CDLUtils
