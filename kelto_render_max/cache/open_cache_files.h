// Cache files being read by this process, and the OS lock over a whole file.
//
// openCacheFiles holds the paths (byte for byte, no case folding) of the files
// that a reader of this process has locked and not yet given back, so that no
// two readers of the process read one path at once; openCacheFilesLock guards
// it and is held only for a look-up, insertion or removal. The OS byte-range
// lock over the whole file, shared for readers and exclusive for writers,
// keeps readers away from a file that another process is writing.
#pragma once

#include "kelto_render_max/cache/frame_record.h"

#include <cstdint>
#include <cstdio>

// A set of path texts: open addressing over a power-of-two number of slots,
// each path within H slots of its home slot (the lookup3 hash of its bytes,
// initial value 0, masked by the slot count). Not locked itself.
class CacheFilePathSet {
public:
    static const int32_t kInitialSlots = 16;
    static const int32_t kInitialNeighbourhood = 4;

    CacheFilePathSet();
    ~CacheFilePathSet();
    CacheFilePathSet(const CacheFilePathSet&) = delete;
    CacheFilePathSet& operator=(const CacheFilePathSet&) = delete;

    bool contains(const char* path) const;
    // Adds a copy of path. False when the path is null, already there, or
    // memory is short (the set is then unchanged).
    bool insert(const char* path);
    // False when the path is not there.
    bool remove(const char* path);
    // Removes every path and goes back to the initial size.
    void clear();

    int32_t count() const { return count_; }
    int32_t slotCount() const { return slotCount_; }
    int32_t neighbourhood() const { return neighbourhood_; }

private:
    struct Slot {
        char* path;  // null: empty
        uint32_t hash;
    };

    int32_t home(uint32_t hash) const { return int32_t(hash & uint32_t(slotCount_ - 1)); }
    int32_t distance(int32_t from, int32_t to) const { return (to - from) & (slotCount_ - 1); }
    int32_t find(const char* path, uint32_t hash) const;
    // Places an entry without the load test; false when it does not fit
    // within the neighbourhood (nothing changed).
    bool place(char* path, uint32_t hash);
    // Moves every entry into newSlots slots; false (unchanged) on shortage.
    bool rehash(int32_t newSlots);

    Slot* slots_;
    int32_t slotCount_;
    int32_t count_;
    int32_t neighbourhood_;
};

// The process-wide set and its lock (both made when the library loads).
CacheFilePathSet& openCacheFiles();
CRITICAL_SECTION* openCacheFilesLock();

// Registers path (waiting while another reader of this process has it: up to
// 30 attempts 200 ms apart) and locks the whole open file, shared or
// exclusive (up to 30 attempts 200 ms apart). False when either wait runs
// out, or for a null file or path; the path is then not left registered, and
// the file stays open (closing it is the caller's).
bool lockCacheFile(CindralFrameData* frame, FILE* file, const char* path, bool exclusive);

// Flushes the file to disk when the frame asks for it (flushOnUnlock),
// unlocks and closes the file and removes the path. True only when unlocking,
// closing and removal all succeeded. The path never stays registered: when
// the unlock fails the file is still closed (which drops its lock) and the
// result is false. A null file only removes the path (false).
bool unlockCacheFile(CindralFrameData* frame, FILE* file, const char* path);
