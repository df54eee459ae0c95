// An append-only sequence of the renderer SDK utilities: a chain of blocks
// whose entries never move, freed only as a whole. Not thread-safe; its users
// lock around it.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "kelto_render_max/utils/cdl_memory.h"
#include "platform/kelto/kelto_alloc.h"

namespace KUtils {

// A plain int counter (the sequences are single-threaded).
struct IntCounter {
    int value;
    IntCounter() : value(0) {}
    void add(int delta) { value += delta; }
    void set(int v) { value = v; }
    int get() const { return value; }
};

// Blocks come from the renderer's allocator.
template<class T, class Counter>
struct DefaultAllocator {
    typedef Counter CounterType;
    static void* allocate(size_t bytes) { return vmalloc(bytes); }
    static void release(void* block) { vfree(block); }
};

namespace SequenceDetail {

// One block: header of 32 bytes, then capacity entries.
template<class T>
struct Block {
    Block* next;
    Block* previous;
    int used;
    int capacity;
    long long reserved;

    static constexpr size_t kHeaderBytes = 32;
    T* entries() { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + kHeaderBytes); }
    const T* entries() const {
        return reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + kHeaderBytes);
    }
};

}  // namespace SequenceDetail

// T: the entry type; N: the least entries of a new block; ZeroFill: non-zero
// zero-fills appended entries before they are constructed; Allocator: where
// the blocks come from and which counter type counts.
template<class T, int N, int ZeroFill, class Allocator>
class SequenceST {
public:
    typedef SequenceDetail::Block<T> Block;
    typedef typename Allocator::CounterType Counter;

    static_assert(N > 0, "blocks hold at least one entry");
    static_assert(alignof(T) <= Block::kHeaderBytes, "entry alignment fits the block header");

    SequenceST() : first(nullptr), last(nullptr) {}
    ~SequenceST() { clear(); }
    SequenceST(const SequenceST&) = delete;
    SequenceST& operator=(const SequenceST&) = delete;

    // k consecutive default-constructed entries, or null when k < 1 or no
    // block could be allocated. Never throws.
    T* tryAppend(int k = 1) {
        if (k < 1) return nullptr;
        Block* block = nullptr;
        if (last && last->capacity - last->used >= k) {
            block = last;
        } else {
            for (Block* b = first; b; b = b->next) {
                if (b->capacity - b->used >= k) {
                    block = b;
                    break;
                }
            }
        }
        if (!block) {
            block = newBlock(k > N ? k : N);
            if (!block) return nullptr;
        }
        T* out = block->entries() + block->used;
        if (ZeroFill) std::memset(static_cast<void*>(out), 0, sizeof(T) * size_t(k));
        for (int i = 0; i < k; ++i) new (out + i) T();
        block->used += k;
        entryCount.add(k);
        return out;
    }

    // As tryAppend, but a block that cannot be allocated raises
    // KUtils::ExceptionMsg.
    T* append(int k = 1) {
        T* out = tryAppend(k);
        if (!out && k >= 1) throw ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
        return out;
    }

    // Appends one copy of value; false when no room could be had.
    bool tryPush(const T& value) {
        T* slot = tryAppend(1);
        if (!slot) return false;
        *slot = value;
        return true;
    }

    // Removes the first entry equal to value, putting the sequence's last
    // entry in its place (entries' values move, the sequence stays compact).
    // False when absent.
    bool removeValue(const T& value) {
        for (Block* b = first; b; b = b->next) {
            T* e = b->entries();
            for (int i = 0; i < b->used; ++i) {
                if (!(e[i] == value)) continue;
                Block* tailBlock = last;
                while (tailBlock && tailBlock->used == 0) tailBlock = tailBlock->previous;
                T& tailEntry = tailBlock->entries()[tailBlock->used - 1];
                if (&tailEntry != &e[i]) e[i] = tailEntry;
                tailEntry.~T();
                tailBlock->used -= 1;
                entryCount.add(-1);
                return true;
            }
        }
        return false;
    }

    // Calls f(entry) for every entry, block by block.
    template<class F>
    void forEach(F f) {
        for (Block* b = first; b; b = b->next) {
            T* e = b->entries();
            for (int i = 0; i < b->used; ++i) f(e[i]);
        }
    }

    // The first entry for which pred answers true, or null.
    template<class P>
    T* findIf(P pred) {
        for (Block* b = first; b; b = b->next) {
            T* e = b->entries();
            for (int i = 0; i < b->used; ++i)
                if (pred(e[i])) return e + i;
        }
        return nullptr;
    }

    // Exchanges the contents of two sequences (no entry moves).
    void swap(SequenceST& other) {
        Block* b = first;
        first = other.first;
        other.first = b;
        b = last;
        last = other.last;
        other.last = b;
        Counter c = entryCount;
        entryCount = other.entryCount;
        other.entryCount = c;
        c = byteCount;
        byteCount = other.byteCount;
        other.byteCount = c;
    }

    // Entry i in walking order, or null.
    T* at(int i) {
        if (i < 0) return nullptr;
        for (Block* b = first; b; b = b->next) {
            if (i < b->used) return b->entries() + i;
            i -= b->used;
        }
        return nullptr;
    }

    // Destroys every entry and frees every block.
    void clear() {
        Block* b = first;
        while (b) {
            Block* next = b->next;
            T* e = b->entries();
            for (int i = 0; i < b->used; ++i) e[i].~T();
            Allocator::release(b);
            b = next;
        }
        first = last = nullptr;
        entryCount.set(0);
        byteCount.set(0);
    }

    int count() const { return entryCount.get(); }
    // 32 per block plus its entries.
    int bytes() const { return byteCount.get(); }
    Block* firstBlock() const { return first; }

private:
    Block* newBlock(int capacity) {
        const size_t bytes = Block::kHeaderBytes + sizeof(T) * size_t(capacity);
        void* memory = Allocator::allocate(bytes);
        if (!memory) return nullptr;
        Block* b = static_cast<Block*>(memory);
        b->next = nullptr;
        b->previous = last;
        b->used = 0;
        b->capacity = capacity;
        b->reserved = 0;
        if (last) last->next = b;
        else first = b;
        last = b;
        byteCount.add(int(bytes));
        return b;
    }

    Block* first;
    Block* last;
    Counter entryCount;
    Counter byteCount;
};

}  // namespace KUtils
