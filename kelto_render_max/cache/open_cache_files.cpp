/*
 * Keeps a process-wide hash set of claimed cache file paths, paired with a Windows lock over the
 * whole file. lockCacheFile claims the path, then locks the file; unlockCacheFile undoes both and
 * closes the stream, so a successful lock call needs a matching unlock call. Insertions and
 * removals shift entries to keep paths near their home slots. The set does no locking, so direct
 * users must hold openCacheFilesLock.
 */
#include "kelto_render_max/cache/open_cache_files.h"

#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/utils/tag_map.h"
#include "platform/win/win32_filelock.h"
#include "platform/win/win32_files.h"
#include "platform/win/win32_threads.h"

#include <cstring>

namespace {

// Tested before inserting: with 16 slots, 12 entries give 0.75 but 13 give 0.8125, so the
// fourteenth path doubles the table.
const double kMaxLoad = 0.8;
const double kMinLoad = 0.25;
// The table never shrinks below the size that holds this many at kMaxLoad.
const int32_t kMinEntries = 10;
// Past this neighbourhood a crowded table doubles instead of widening it.
const int32_t kWidestNeighbourhood = 31;
// Either wait in lockCacheFile can sleep 30 x 200 ms = 6 s, so a call may block for nearly 12 s.
const int kAttempts = 30;
const DWORD kRetryMilliseconds = 200;

uint32_t hashPath(const char* path) { return KUtils::hashlittle(path, std::strlen(path), 0); }

char* copyPath(const char* path) {
    size_t n = std::strlen(path) + 1;
    char* copy = nullptr;
    if (!CDLUtils::newArray(copy, n)) return nullptr;
    std::memcpy(copy, path, n);
    return copy;
}

}  // namespace

CacheFilePathSet::CacheFilePathSet()
    : slots_(nullptr), slotCount_(0), count_(0), neighbourhood_(kInitialNeighbourhood) {
    rehash(kInitialSlots);
}

CacheFilePathSet::~CacheFilePathSet() {
    for (int32_t i = 0; i < slotCount_; ++i) delete[] slots_[i].path;
    delete[] slots_;
}

void CacheFilePathSet::clear() {
    for (int32_t i = 0; i < slotCount_; ++i) delete[] slots_[i].path;
    delete[] slots_;
    // Cleared first so that rehash has nothing to move and does not free the old array again.
    slots_ = nullptr;
    slotCount_ = 0;
    count_ = 0;
    neighbourhood_ = kInitialNeighbourhood;
    rehash(kInitialSlots);
}

int32_t CacheFilePathSet::find(const char* path, uint32_t hash) const {
    if (slotCount_ == 0) return -1;
    const int32_t h = home(hash);
    for (int32_t d = 0; d < neighbourhood_ && d < slotCount_; ++d) {
        const Slot& s = slots_[(h + d) & (slotCount_ - 1)];
        // Entries have no gap between their home and their slot, so an empty slot ends the search.
        if (!s.path) return -1;
        if (s.hash == hash && std::strcmp(s.path, path) == 0) return (h + d) & (slotCount_ - 1);
    }
    return -1;
}

bool CacheFilePathSet::contains(const char* path) const { return path && find(path, hashPath(path)) >= 0; }

bool CacheFilePathSet::place(char* path, uint32_t hash) {
    const int32_t h = home(hash);
    const int32_t mask = slotCount_ - 1;
    int32_t empty = -1;
    for (int32_t d = 0; d < slotCount_; ++d)
        if (!slots_[(h + d) & mask].path) {
            empty = (h + d) & mask;
            break;
        }
    if (empty < 0) return false;
    // Bring the empty slot into the neighbourhood by moving entries whose own
    // home lets them go there.
    while (distance(h, empty) >= neighbourhood_) {
        bool moved = false;
        // Farthest slot first, to bring the gap back the most. With a neighbourhood of 4 and the
        // gap at slot 9, slot 6 is tried first: its entry may move if its home is 6, but not if it
        // is 5, since 9 - 5 = 4 is out of reach.
        for (int32_t back = neighbourhood_ - 1; back > 0 && !moved; --back) {
            const int32_t from = (empty - back) & mask;
            Slot& s = slots_[from];
            if (distance(home(s.hash), empty) < neighbourhood_) {
                slots_[empty] = s;
                s.path = nullptr;
                empty = from;
                moved = true;
            }
        }
        if (!moved) return false;
    }
    slots_[empty].path = path;
    slots_[empty].hash = hash;
    return true;
}

// Path pointers move over without copying the texts. Homes depend on the slot count, so entries
// are placed anew from their stored hashes.
bool CacheFilePathSet::rehash(int32_t newSlots) {
    Slot* fresh = nullptr;
    if (newSlots <= 0 || !CDLUtils::newArray(fresh, size_t(newSlots))) return false;
    for (int32_t i = 0; i < newSlots; ++i) fresh[i].path = nullptr;
    Slot* old = slots_;
    const int32_t oldCount = slotCount_;
    slots_ = fresh;
    slotCount_ = newSlots;
    neighbourhood_ = kInitialNeighbourhood;
    // The new table has free slots, so a wide enough neighbourhood always fits.
    for (int32_t i = 0; i < oldCount; ++i) {
        if (!old[i].path) continue;
        while (!place(old[i].path, old[i].hash)) neighbourhood_ += 4;
    }
    delete[] old;
    return true;
}

bool CacheFilePathSet::insert(const char* path) {
    if (!path) return false;
    const uint32_t hash = hashPath(path);
    if (find(path, hash) >= 0) return false;
    if (slotCount_ == 0 && !rehash(kInitialSlots)) return false;
    if (double(count_) / slotCount_ > kMaxLoad && !rehash(slotCount_ * 2)) return false;
    char* copy = copyPath(path);
    if (!copy) return false;
    while (!place(copy, hash)) {
        // The neighbourhood grows 4, 8 and so on to 32 before this can hold. Doubling resets it to
        // 4, and the loop then retries from the path's new home.
        if (neighbourhood_ > kWidestNeighbourhood && double(count_) / slotCount_ >= 0.5) {
            if (!rehash(slotCount_ * 2)) {
                delete[] copy;
                return false;
            }
        } else {
            neighbourhood_ += 4;
        }
    }
    ++count_;
    return true;
}

bool CacheFilePathSet::remove(const char* path) {
    if (!path) return false;
    int32_t hole = find(path, hashPath(path));
    if (hole < 0) return false;
    const int32_t mask = slotCount_ - 1;
    delete[] slots_[hole].path;
    slots_[hole].path = nullptr;
    --count_;
    // Backward shift: later entries of the run move into the hole when it
    // lies between their home and their slot.
    for (int32_t d = 1; d < neighbourhood_ && d < slotCount_; ++d) {
        const int32_t at = (hole + d) & mask;
        Slot& s = slots_[at];
        if (!s.path) break;
        // With the hole at 6, an entry in slot 7 whose home is 5 gives 2 >= 1 and moves. One whose
        // home is 7 gives 0 >= 1 and stays, since find never looks before the home.
        if (distance(home(s.hash), at) >= distance(hole, at)) {
            slots_[hole] = s;
            s.path = nullptr;
            hole = at;
            d = 0;
        }
    }
    const int32_t half = slotCount_ / 2;
    // At 32 slots, dropping to 7 entries gives 0.21875 and halves the table, as 16 * 0.8 = 12.8
    // reaches 10. A failed rehash just leaves the larger table in use.
    if (double(count_) / slotCount_ < kMinLoad && half * kMaxLoad >= kMinEntries) rehash(half);
    return true;
}

namespace {

// Built when the library loads; the function-local statics also serve
// callers that come during static initialisation.
CacheFilePathSet& pathSet() {
    static CacheFilePathSet set;
    return set;
}

KUtils::CriticalSection& pathSetLock() {
    static KUtils::CriticalSection lock;
    return lock;
}

struct BuildAtLoad {
    BuildAtLoad() {
        pathSetLock();
        pathSet();
    }
} g_buildAtLoad;

// Whole file: offset 0, the largest length.
BOOL lockWholeFile(HANDLE handle, bool exclusive) {
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    // Failing at once leaves the waiting to lockCacheFile, which can then give up.
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
    return LockFileEx(handle, flags, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &overlapped);
}

// Windows needs the unlocked range to match the locked one exactly, so change both functions
// together.
BOOL unlockWholeFile(HANDLE handle) {
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    return UnlockFileEx(handle, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &overlapped);
}

// The stream still owns this handle; fclose closes it, so never pass it to CloseHandle.
HANDLE handleOf(FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

bool removePath(const char* path) {
    KUtils::CriticalSection& lock = pathSetLock();
    lock.enter();
    KUtils::CriticalSectionGuard guard(lock);
    return pathSet().remove(path);
}

}  // namespace

CacheFilePathSet& openCacheFiles() { return pathSet(); }

CRITICAL_SECTION* openCacheFilesLock() { return pathSetLock().get(); }

// The path is claimed even for shared access, because shared locks on two handles do not exclude
// each other.
bool lockCacheFile(CindralFrameData* frame, FILE* file, const char* path, bool exclusive) {
    (void)frame;
    if (!file || !path) return false;
    KUtils::CriticalSection& lock = pathSetLock();
    bool registered = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        lock.enter();
        // Test and insertion share one hold of the lock, so two threads cannot both claim the
        // path.
        if (!pathSet().contains(path)) {
            // A shortage counts as a failed attempt like a busy path.
            registered = pathSet().insert(path);
            lock.leave();
            if (registered) break;
        } else {
            lock.leave();
        }
        Sleep(kRetryMilliseconds);
    }
    if (!registered) return false;

    HANDLE handle = handleOf(file);
    if (handle != INVALID_HANDLE_VALUE) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (lockWholeFile(handle, exclusive)) return true;
            Sleep(kRetryMilliseconds);
        }
    }
    // Also reached directly when the stream has no valid handle; a path left claimed would make
    // later calls time out.
    removePath(path);
    return false;
}

bool unlockCacheFile(CindralFrameData* frame, FILE* file, const char* path) {
    bool unlocked = false, closed = false;
    if (file) {
        HANDLE handle = handleOf(file);
        // fflush comes first because FlushFileBuffers only writes out what the system already
        // holds.
        if (frame && frame->flushOnUnlock && std::fflush(file) == 0 && handle != INVALID_HANDLE_VALUE)
            FlushFileBuffers(handle);
        unlocked = handle != INVALID_HANDLE_VALUE && unlockWholeFile(handle);
        // Closed also when the unlock failed: closing the only open of the
        // file drops its lock, and the stream is the caller's no longer.
        closed = std::fclose(file) == 0;
    }
    // Runs after the close, so no waiting thread claims the path while this stream is open. Inside
    // the return expression, && would skip it after a failed unlock.
    bool removed = path && removePath(path);
    return unlocked && closed && removed;
}
