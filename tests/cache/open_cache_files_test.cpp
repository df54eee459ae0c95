// The set of open cache files, the whole-file OS locks of the Windows
// stand-in, and lockCacheFile / unlockCacheFile, also against a lock that
// another process holds.
#include "kelto_render_max/cache/open_cache_files.h"

#include "kelto_render_max/utils/tag_map.h"
#include "platform/win/win32.h"
#include "platform/win/win32_filelock_testing.h"
#include "platform/win/win32_threads_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program. LockHolder copies it to build the
// environment of its child.
extern char** environ;

namespace {

// --- the path set ---------------------------------------------------------------

TEST(CacheFilePathSet, GrowsAndShrinksWithItsLoad) {
    CacheFilePathSet set;
    EXPECT_EQ(set.slotCount(), 16);
    EXPECT_EQ(set.neighbourhood(), 4);
    // 13 paths in 16 slots are a load of 0.8125, close to the limit of 0.8 that AgreesWithAModel
    // checks, so either 16 or 32 slots is accepted here. The fourteenth path would make it 0.875
    // and must have led to 32.
    for (int i = 0; i < 13; ++i) ASSERT_TRUE(set.insert(("C:\\cache\\frame" + std::to_string(i) + ".qer").c_str()));
    EXPECT_LE(set.slotCount(), 32);
    ASSERT_TRUE(set.insert("C:\\cache\\frame13.qer"));
    EXPECT_EQ(set.slotCount(), 32);
    EXPECT_EQ(set.count(), 14);
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(set.contains(("C:\\cache\\frame" + std::to_string(i) + ".qer").c_str()));
    // Removing the paths one by one has to undo the growth as well, without a call of clear().
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(set.remove(("C:\\cache\\frame" + std::to_string(i) + ".qer").c_str()));
    EXPECT_EQ(set.count(), 0);
    EXPECT_EQ(set.slotCount(), 16);
}

TEST(CacheFilePathSet, PathsAreComparedByteForByte) {
    CacheFilePathSet set;
    ASSERT_TRUE(set.insert("C:\\Cache\\a.qer"));
    EXPECT_FALSE(set.insert("C:\\Cache\\a.qer"));
    EXPECT_FALSE(set.contains("c:\\cache\\a.qer"));
    EXPECT_FALSE(set.contains("C:/Cache/a.qer"));
    EXPECT_TRUE(set.insert("c:\\cache\\a.qer"));
    EXPECT_TRUE(set.insert("C:/Cache/a.qer"));
    // The empty string is a path like any other, while a null pointer is refused by insert and
    // contains alike.
    EXPECT_TRUE(set.insert(""));
    EXPECT_TRUE(set.contains(""));
    // Three spellings of one path and the empty string. The repeated insert returned false and
    // added nothing.
    EXPECT_EQ(set.count(), 4);
    EXPECT_FALSE(set.remove("C:\\Cache\\b.qer"));
    EXPECT_FALSE(set.insert(nullptr));
    EXPECT_FALSE(set.contains(nullptr));
    EXPECT_TRUE(set.remove("C:\\Cache\\a.qer"));
    EXPECT_FALSE(set.contains("C:\\Cache\\a.qer"));
    EXPECT_TRUE(set.contains("c:\\cache\\a.qer"));
}

// Random insertions and removals against a model: every path stays findable
// through neighbourhood moves, backward shifts, doublings and halvings.
TEST(CacheFilePathSet, AgreesWithAModel) {
    CacheFilePathSet set;
    std::set<std::string> model;
    // The fixed seed gives the same sequence on each run, so the step printed by a failure can be
    // reached again.
    std::mt19937 random(11);
    for (int step = 0; step < 20000; ++step) {
        const std::string path = "/cache/f" + std::to_string(random() % 700);
        // A path is present if its last step was an insertion, so the set drifts towards 0.6 * 700
        // = 420 paths in the first half and falls towards 0.35 * 700 = 245 in the second. That
        // drives both the doublings and the halvings.
        const bool add = random() % 100 < (step < 10000 ? 60u : 35u);
        if (add)
            ASSERT_EQ(set.insert(path.c_str()), model.insert(path).second) << step;
        else
            ASSERT_EQ(set.remove(path.c_str()), model.erase(path) == 1) << step;
        ASSERT_EQ(set.count(), int32_t(model.size()));
        // Looking up all 700 paths at each step would be slow, so it is done at 21 steps, from 0
        // to 19940. It also covers absent paths, which must not be found.
        if (step % 997 == 0)
            for (int i = 0; i < 700; ++i) {
                const std::string p = "/cache/f" + std::to_string(i);
                ASSERT_EQ(set.contains(p.c_str()), model.count(p) == 1) << step << " " << p;
            }
    }
    // The load may reach 0.8 exactly; the small term only absorbs rounding of the division.
    EXPECT_LE(double(set.count()) / set.slotCount(), 0.8 + 1e-9);
    set.clear();
    EXPECT_EQ(set.count(), 0);
    EXPECT_EQ(set.slotCount(), 16);
}

// Paths that share one home slot widen the neighbourhood and stay findable.
TEST(CacheFilePathSet, CrowdedHomeSlot) {
    CacheFilePathSet set;
    std::vector<std::string> crowd;
    // Looks for names whose hash ends in the four bits 0011, which is home slot 3 in a table of
    // 16. About one name in 16 fits, so some 200 tries are enough; the upper bound only keeps the
    // loop finite. If the set's hash or its seed changes, this choice has to follow.
    for (int i = 0; crowd.size() < 12 && i < 100000; ++i) {
        std::string p = "p" + std::to_string(i);
        if ((KUtils::hashlittle(p.data(), p.size(), 0) & 15u) == 3u) crowd.push_back(p);
    }
    ASSERT_EQ(crowd.size(), 12u);
    for (const std::string& p : crowd) ASSERT_TRUE(set.insert(p.c_str()));
    // 12 of 16 slots are a load of 0.75, below the limit, so the crowd cannot be relieved by
    // doubling the table.
    EXPECT_EQ(set.slotCount(), 16);
    // Twelve paths with one home need at least twelve slots within its reach, while a new set
    // starts with a neighbourhood of 4.
    EXPECT_GE(set.neighbourhood(), 12);
    for (const std::string& p : crowd) EXPECT_TRUE(set.contains(p.c_str()));
    // Every second path goes, which opens gaps between the others. The odd ones must still be
    // found across them and the even ones must not.
    for (size_t i = 0; i < crowd.size(); i += 2) ASSERT_TRUE(set.remove(crowd[i].c_str()));
    for (size_t i = 0; i < crowd.size(); ++i) EXPECT_EQ(set.contains(crowd[i].c_str()), i % 2 == 1) << i;
}

// --- the OS locks of the stand-in -----------------------------------------------

struct File {
    FILE* f = nullptr;
    File(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {}
    ~File() {
        if (f) std::fclose(f);
    }
    // The handle belongs to the open stream and must not be used after the stream is closed.
    HANDLE handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }
    // Gives the stream away. It is needed before unlockCacheFile, which closes the stream itself;
    // without it the destructor would close it a second time.
    FILE* release() {
        FILE* out = f;
        f = nullptr;
        return out;
    }
};

// The stream is closed on return, so a file opened afterwards sees the whole text.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Locks from offset 0 over the largest length the two halves can express, 2^64 - 1 bytes. With
// flags 0 the lock is shared and the call waits; LOCKFILE_FAIL_IMMEDIATELY makes it return FALSE
// instead of waiting.
BOOL lockAll(HANDLE h, DWORD flags) {
    OVERLAPPED o = {};
    return LockFileEx(h, flags, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &o);
}

// Names the same offset and length as lockAll, because UnlockFileEx releases a range only as it
// was locked.
BOOL unlockAll(HANDLE h) {
    OVERLAPPED o = {};
    return UnlockFileEx(h, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &o);
}

const DWORD kExclusiveNow = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;

// Locks of two opens of one file conflict inside one process, as they do
// between processes.
TEST(FileLockStandIn, OpensOfOneFileConflict) {
    test_support::TempDir dir;
    const std::string path = dir.file("a.qer");
    writeFile(path, "QERA");
    File reader1(path, "rb"), reader2(path, "rb"), writer(path, "r+b");
    ASSERT_TRUE(reader1.f && reader2.f && writer.f);
    EXPECT_TRUE(lockAll(reader1.handle(), LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_TRUE(lockAll(reader2.handle(), LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_FALSE(lockAll(writer.handle(), kExclusiveNow));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // One of two shared locks is gone, and the other alone must still keep the writer out.
    EXPECT_TRUE(unlockAll(reader1.handle()));
    EXPECT_FALSE(lockAll(writer.handle(), kExclusiveNow));
    std::fclose(reader2.release());  // closing drops the lock of that open
    EXPECT_TRUE(lockAll(writer.handle(), kExclusiveNow));
    EXPECT_FALSE(lockAll(reader1.handle(), LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // The whole-file lock reaches far past the end of the file.
    OVERLAPPED far = {};
    // A high word of 7 puts the start at 7 * 2^32 = 30064771072, while the file has 4 bytes. Only
    // the length of the writer's lock can make this range conflict.
    far.OffsetHigh = 7;
    EXPECT_FALSE(LockFileEx(reader1.handle(), LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &far));
    EXPECT_TRUE(unlockAll(writer.handle()));
    EXPECT_TRUE(LockFileEx(reader1.handle(), LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &far));
}

TEST(FileLockStandIn, PartialRangesAndWaiting) {
    test_support::TempDir dir;
    const std::string path = dir.file("b.qer");
    writeFile(path, "0123456789");
    File a(path, "r+b"), b(path, "r+b");
    // low starts at byte 0 and high at byte 100. With a length of 100 they cover 0 to 99 and 100
    // to 199, which touch but do not overlap, so both opens can hold an exclusive lock. The file
    // has only 10 bytes; ranges past its end can be locked too.
    OVERLAPPED low = {}, high = {};
    high.Offset = 100;
    ASSERT_TRUE(LockFileEx(a.handle(), kExclusiveNow, 0, 100, 0, &low));
    EXPECT_TRUE(LockFileEx(b.handle(), kExclusiveNow, 0, 100, 0, &high));
    EXPECT_FALSE(LockFileEx(b.handle(), kExclusiveNow, 0, 1, 0, &low));
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the range.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        OVERLAPPED o = {};
        got = LockFileEx(b.handle(), LOCKFILE_EXCLUSIVE_LOCK, 0, 100, 0, &o) != FALSE;
    });
    // The pause gives the waiter time to reach the call. If it is slower than that, got is still
    // false, so a loaded machine cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    // The unlock has to come before the join, since the waiter returns only once the range is
    // free.
    EXPECT_TRUE(UnlockFileEx(a.handle(), 0, 100, 0, &low));
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST(FileLockStandIn, BadArguments) {
    test_support::TempDir dir;
    const std::string path = dir.file("c.qer");
    writeFile(path, "x");
    File reader(path, "rb");
    OVERLAPPED o = {};
    // Each case runs through both LockFileEx and UnlockFileEx, which must reject it with the same
    // error code.
    struct Case {
        const char* name;
        HANDLE handle;
        DWORD reserved, low, high;
        OVERLAPPED* overlapped;
        DWORD error;
    } cases[] = {
        {"null handle", nullptr, 0, 1, 0, &o, ERROR_INVALID_HANDLE},
        {"invalid handle", INVALID_HANDLE_VALUE, 0, 1, 0, &o, ERROR_INVALID_HANDLE},
        {"closed descriptor", reinterpret_cast<HANDLE>(intptr_t(999) << 3 | 5), 0, 1, 0, &o, ERROR_INVALID_HANDLE},
        {"no overlapped", reader.handle(), 0, 1, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"reserved word", reader.handle(), 1, 1, 0, &o, ERROR_INVALID_PARAMETER},
        {"empty range", reader.handle(), 0, 0, 0, &o, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the last error shows that the code checked below was set by this call and not
        // left over from the previous one.
        SetLastError(0);
        EXPECT_FALSE(LockFileEx(c.handle, LOCKFILE_FAIL_IMMEDIATELY, c.reserved, c.low, c.high, c.overlapped));
        EXPECT_EQ(GetLastError(), c.error);
        SetLastError(0);
        EXPECT_FALSE(UnlockFileEx(c.handle, c.reserved, c.low, c.high, c.overlapped));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // An exclusive lock needs a file open for writing.
    EXPECT_FALSE(lockAll(reader.handle(), kExclusiveNow));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(_get_osfhandle(-1), -1);
    EXPECT_EQ(_get_osfhandle(999), -1);
    EXPECT_EQ(_fileno(nullptr), -1);
    EXPECT_FALSE(FlushFileBuffers(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FlushFileBuffers(reader.handle()));
}

// --- lockCacheFile / unlockCacheFile ------------------------------------------------

bool registered(const std::string& path) {
    EnterCriticalSection(openCacheFilesLock());
    bool in = openCacheFiles().contains(path.c_str());
    LeaveCriticalSection(openCacheFilesLock());
    return in;
}

// Sleeps of the waits cost no real time; the fake time tells how long the
// waits were.
class CacheFileLocks : public ::testing::Test {
protected:
    void SetUp() override {
        // With FakeSleep::advance a sleep moves the fake time forward and returns at once, so one
        // thread can run through all attempts. Time starts at 0, which lets tests compare
        // GetTickCount64() with plain totals.
        winstub::installFakeClock(0, winstub::FakeSleep::advance);
        path = dir.file("frame0001.qer");
        writeFile(path, "QERA....QERA2CDL");
        frame = std::make_unique<CindralFrameData>();
    }
    void TearDown() override {
        winstub::removeFakeClock();
        // Takes back injected failures that a test did not use up, so that they cannot hit the
        // next test.
        winstub::failFileUnlocks(0);
        winstub::failFileFlushes(0);
        // The set outlives the test, so a path left in it would stay registered for the rest of
        // the process. This check runs after the locals of the test body are gone.
        EXPECT_FALSE(registered(path)) << "a path stayed registered";
    }
    test_support::TempDir dir;
    std::string path;
    // Handed to both functions, which also accept null in its place. Its flushOnUnlock decides
    // whether unlockCacheFile flushes the file to disk.
    std::unique_ptr<CindralFrameData> frame;
};

TEST_F(CacheFileLocks, LockAndUnlock) {
    File reader(path, "rb");
    ASSERT_TRUE(lockCacheFile(frame.get(), reader.f, path.c_str(), false));
    EXPECT_TRUE(registered(path));
    EXPECT_EQ(GetTickCount64(), 0u);  // no waiting
    File writer(path, "r+b");
    EXPECT_FALSE(lockAll(writer.handle(), kExclusiveNow));  // the shared lock holds
    // unlockCacheFile takes the stream over and closes it, hence release().
    EXPECT_TRUE(unlockCacheFile(frame.get(), reader.release(), path.c_str()));
    EXPECT_FALSE(registered(path));
    EXPECT_TRUE(lockAll(writer.handle(), kExclusiveNow));
    EXPECT_TRUE(unlockAll(writer.handle()));
}

TEST_F(CacheFileLocks, RegisteredPathWaitsThirtyAttempts) {
    File first(path, "rb"), second(path, "rb");
    ASSERT_TRUE(lockCacheFile(frame.get(), first.f, path.c_str(), false));
    uint64_t start = GetTickCount64();
    // Both readers want a shared lock, and the OS would grant both. It is the registered path that
    // holds the second one back, for 30 attempts of 200 ms, or 6000 ms of fake time.
    EXPECT_FALSE(lockCacheFile(frame.get(), second.f, path.c_str(), false));
    EXPECT_EQ(GetTickCount64() - start, 30u * 200u);
    // The failed call must not remove an entry it did not make, or a third reader could get in
    // beside the first.
    EXPECT_TRUE(registered(path));  // still the first reader's
    EXPECT_TRUE(unlockCacheFile(frame.get(), first.release(), path.c_str()));
    // The second file is still open and can be locked now.
    start = GetTickCount64();
    EXPECT_TRUE(lockCacheFile(frame.get(), second.f, path.c_str(), false));
    EXPECT_EQ(GetTickCount64(), start);
    EXPECT_TRUE(unlockCacheFile(frame.get(), second.release(), path.c_str()));
}

TEST_F(CacheFileLocks, SecondReaderProceedsWhenTheFirstFinishes) {
    winstub::removeFakeClock();
    // With FakeSleep::block a sleeper stays asleep until the test advances the clock, so the test
    // decides when the waiter tries again.
    winstub::installFakeClock(0, winstub::FakeSleep::block);
    File first(path, "rb"), second(path, "rb");
    ASSERT_TRUE(lockCacheFile(frame.get(), first.f, path.c_str(), false));
    std::atomic<int> result{-1};
    // The result stays -1 while the call runs and becomes 0 or 1 when it returns, so the main
    // thread can tell waiting from failing.
    std::thread waiter([&] { result = lockCacheFile(frame.get(), second.f, path.c_str(), false) ? 1 : 0; });
    while (winstub::fakeClockSleepers() == 0) std::this_thread::yield();
    // 1000 ms is well short of the 6000 ms after which the waiter would give up.
    winstub::advanceFakeClock(200 * 5);  // some attempts pass
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(unlockCacheFile(frame.get(), first.release(), path.c_str()));
    // One step may come before the waiter has gone back to sleep and then wake nobody, so the
    // clock is advanced until a result appears.
    while (result.load() == -1) {
        winstub::advanceFakeClock(200);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(unlockCacheFile(frame.get(), second.release(), path.c_str()));
}

TEST_F(CacheFileLocks, HeldOsLockLeavesNoPathBehind) {
    File writer(path, "r+b"), reader(path, "rb");
    // The lock is taken directly, without lockCacheFile, so the path is not registered and only
    // the OS lock stands in the way.
    ASSERT_TRUE(lockAll(writer.handle(), kExclusiveNow));
    const uint64_t start = GetTickCount64();
    EXPECT_FALSE(lockCacheFile(frame.get(), reader.f, path.c_str(), false));
    EXPECT_EQ(GetTickCount64() - start, 30u * 200u);
    // The path is registered before the OS lock is tried, so giving up has to remove it again.
    // Otherwise the file could not be read again in this process.
    EXPECT_FALSE(registered(path));
    ASSERT_TRUE(unlockAll(writer.handle()));
    EXPECT_TRUE(lockCacheFile(frame.get(), reader.f, path.c_str(), false));
    // The total is unchanged since the failed call, so the second call got the lock without
    // sleeping.
    EXPECT_EQ(GetTickCount64() - start, 30u * 200u);  // at once
    EXPECT_TRUE(unlockCacheFile(frame.get(), reader.release(), path.c_str()));
}

TEST_F(CacheFileLocks, ExclusiveLockKeepsReadersOut) {
    File writer(path, "r+b"), reader(path, "rb");
    ASSERT_TRUE(lockCacheFile(frame.get(), writer.f, path.c_str(), true));
    // A shared request is refused, which shows that the last argument true asked for an exclusive
    // lock. After the unlock the same request succeeds.
    EXPECT_FALSE(lockAll(reader.handle(), LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_TRUE(unlockCacheFile(frame.get(), writer.release(), path.c_str()));
    EXPECT_TRUE(lockAll(reader.handle(), LOCKFILE_FAIL_IMMEDIATELY));
}

// A failed unlock still closes the file (dropping its lock) and removes the
// path, so that the file can be read again in this process.
TEST_F(CacheFileLocks, FailedUnlockLeavesNothingBehind) {
    File reader(path, "rb");
    ASSERT_TRUE(lockCacheFile(frame.get(), reader.f, path.c_str(), false));
    // Makes the next unlock of a range fail, and only that one: the unlockAll further down works
    // again.
    winstub::failFileUnlocks(1);
    EXPECT_FALSE(unlockCacheFile(frame.get(), reader.release(), path.c_str()));
    EXPECT_FALSE(registered(path));
    File writer(path, "r+b");
    // The exclusive lock is granted, so closing the stream has dropped the shared lock that the
    // failed unlock left in place.
    EXPECT_TRUE(lockAll(writer.handle(), kExclusiveNow));
    EXPECT_TRUE(unlockAll(writer.handle()));
    File again(path, "rb");
    const uint64_t start = GetTickCount64();
    EXPECT_TRUE(lockCacheFile(frame.get(), again.f, path.c_str(), false));
    EXPECT_EQ(GetTickCount64(), start);
    EXPECT_TRUE(unlockCacheFile(frame.get(), again.release(), path.c_str()));
}

TEST_F(CacheFileLocks, FlushOnUnlock) {
    File writer(path, "r+b");
    ASSERT_TRUE(lockCacheFile(frame.get(), writer.f, path.c_str(), true));
    // The text may still sit in the stream's buffer. It replaces the first four bytes of the file,
    // which were QERA, and must be in the file once unlockCacheFile returns.
    std::fputs("QERB", writer.f);
    // The counter runs on across tests, so only the difference counts.
    const int64_t flushes = winstub::fileFlushCount();
    frame->flushOnUnlock = true;
    EXPECT_TRUE(unlockCacheFile(frame.get(), writer.release(), path.c_str()));
    EXPECT_EQ(winstub::fileFlushCount(), flushes + 1);
    std::ifstream in(path, std::ios::binary);
    // Four blanks to start with, so a read that delivers nothing cannot compare equal.
    std::string head(4, ' ');
    in.read(&head[0], 4);
    EXPECT_EQ(head, "QERB");
    // A failed flush to disk does not keep the file locked.
    File again(path, "r+b");
    ASSERT_TRUE(lockCacheFile(frame.get(), again.f, path.c_str(), true));
    winstub::failFileFlushes(1);
    // The unlock still reports success, so its result does not tell whether the data was flushed
    // to disk.
    EXPECT_TRUE(unlockCacheFile(frame.get(), again.release(), path.c_str()));
    frame->flushOnUnlock = false;
    File third(path, "r+b");
    // With a null frame there is no flushOnUnlock to ask, and the file is not flushed.
    ASSERT_TRUE(lockCacheFile(nullptr, third.f, path.c_str(), true));
    EXPECT_TRUE(unlockCacheFile(nullptr, third.release(), path.c_str()));
    // Three unlocks but one count: the failed flush is not counted and the last unlock asks for
    // none.
    EXPECT_EQ(winstub::fileFlushCount(), flushes + 1);
}

TEST_F(CacheFileLocks, NullArguments) {
    File reader(path, "rb");
    EXPECT_FALSE(lockCacheFile(frame.get(), nullptr, path.c_str(), false));
    EXPECT_FALSE(lockCacheFile(frame.get(), reader.f, nullptr, false));
    EXPECT_FALSE(registered(path));
    // Nothing is registered at this point, so there is no path to give back either.
    EXPECT_FALSE(unlockCacheFile(frame.get(), nullptr, path.c_str()));
    ASSERT_TRUE(lockCacheFile(frame.get(), reader.f, path.c_str(), false));
    // Without the stream the path is still given back.
    EXPECT_FALSE(unlockCacheFile(frame.get(), nullptr, path.c_str()));
    EXPECT_FALSE(registered(path));
    EXPECT_FALSE(unlockCacheFile(frame.get(), reader.release(), nullptr));
    // Bad arguments are refused before any wait. With the retries the clock would stand at 6000 or
    // more.
    EXPECT_EQ(GetTickCount64(), 0u);
}

// --- a lock held by another process ---------------------------------------------------

const char* const kChildFile = "EMBERON_LOCK_CHILD_FILE";
// The child inherits its pipe ends across exec and learns their descriptor numbers from these
// variables, written as decimal text.
const char* const kChildReadyFd = "EMBERON_LOCK_CHILD_READY_FD";
const char* const kChildReleaseFd = "EMBERON_LOCK_CHILD_RELEASE_FD";

// Runs only as the child of CacheFileLocksAcrossProcesses: takes an exclusive
// lock on the file, reports it, and holds it until told to let go.
TEST(OpenCacheFilesChild, HoldExclusiveLock) {
    const char* file = std::getenv(kChildFile);
    // In an ordinary run of the suite the variable is missing and the test skips itself, before
    // the other two variables are read.
    if (!file) GTEST_SKIP() << "runs as a child process only";
    const int ready = std::atoi(std::getenv(kChildReadyFd));
    const int release = std::atoi(std::getenv(kChildReleaseFd));
    File writer(file, "r+b");
    ASSERT_NE(writer.f, nullptr);
    ASSERT_TRUE(lockAll(writer.handle(), kExclusiveNow));
    char c = 'L';
    // The byte goes out only after the lock is held, so whoever reads it can rely on the lock.
    ASSERT_EQ(::write(ready, &c, 1), 1);
    // Blocks until the parent sends a byte. If the parent goes away, the pipe ends and read
    // returns 0; the test then fails and the destructor of writer closes the file, which drops the
    // lock.
    ASSERT_EQ(::read(release, &c, 1), 1);
    EXPECT_TRUE(unlockAll(writer.handle()));
}

// Runs this test program again as a child that holds the lock. The order is construct, waitLocked,
// then letGo; the destructor calls letGo too, so the child is reaped even if a test stops early.
// If no pipes could be made, pid_ stays -1 and waitLocked returns false.
class LockHolder {
public:
    explicit LockHolder(const std::string& file) {
        int readyPipe[2], releasePipe[2];
        if (::pipe(readyPipe) != 0 || ::pipe(releasePipe) != 0) return;
        // Everything the child needs is made before the fork: between fork
        // and exec the child only calls async-signal-safe functions.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(std::string(kChildFile) + "=" + file);
        env.push_back(std::string(kChildReadyFd) + "=" + std::to_string(readyPipe[1]));
        env.push_back(std::string(kChildReleaseFd) + "=" + std::to_string(releasePipe[0]));
        // These pointers lead into the strings of env, so env must not change between here and
        // execve.
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        char name[] = "open_cache_files_child";
        // Limits the child to the one test that holds the lock, so it does not run the suite, and
        // start children, itself.
        char filter[] = "--gtest_filter=OpenCacheFilesChild.HoldExclusiveLock";
        char* argv[] = {name, filter, nullptr};
        const int quiet = ::open("/dev/null", O_WRONLY);
        pid_ = ::fork();
        // The child closes its copies of the parent's pipe ends. With its own write end of the
        // release pipe open, its read would never see the parent go away. /proc/self/exe starts
        // the same program again, and 127 tells the parent that this failed.
        if (pid_ == 0) {
            ::close(readyPipe[0]);
            ::close(releasePipe[1]);
            if (quiet >= 0) ::dup2(quiet, 1);  // failures still reach stderr
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(127);
        }
        // The parent closes the child's ends as well. Once the child dies, no write end of the
        // ready pipe is left and waitLocked sees the end of the pipe instead of waiting out its
        // time.
        if (quiet >= 0) ::close(quiet);
        ::close(readyPipe[1]);
        ::close(releasePipe[0]);
        ready_ = readyPipe[0];
        release_ = releasePipe[1];
    }
    ~LockHolder() {
        // Does nothing if a test has already called letGo, because pid_ is then -1.
        letGo();
        if (ready_ >= 0) ::close(ready_);
    }
    // Waits until the child holds the lock (10 s at most).
    bool waitLocked() {
        if (pid_ <= 0) return false;
        pollfd p = {ready_, POLLIN, 0};
        char c;
        // poll also returns 1 when the child has died and the pipe has ended. The read then gives
        // 0 bytes, so the result is false.
        return ::poll(&p, 1, 10000) == 1 && ::read(ready_, &c, 1) == 1;
    }
    // Tells the child to let go and waits for it; its exit status.
    int letGo() {
        if (pid_ <= 0) return -1;
        char c = 'R';
        // The byte lets the child finish its test normally. Closing the pipe after it leaves
        // nothing open for a second call.
        if (release_ >= 0) {
            (void)!::write(release_, &c, 1);
            ::close(release_);
            release_ = -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // 0 means that the child's test passed, including its unlock; 127 means that it could not
        // be started; -1 stands for a child ended by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1, release_ = -1;
};

TEST_F(CacheFileLocks, ReaderWaitsForAnotherProcessWriting) {
    winstub::removeFakeClock();
    // Only this process runs on the fake clock. The child waits on its pipe and is not affected by
    // it.
    winstub::installFakeClock(0, winstub::FakeSleep::block);
    LockHolder child(path);
    ASSERT_TRUE(child.waitLocked());
    File reader(path, "rb");
    std::atomic<int> result{-1};
    // No one in this process has the path, so the waiter registers it at once and then sleeps
    // between its attempts at the OS lock. The check of registered() can run meanwhile only
    // because the set's lock is not held during a sleep.
    std::thread waiter([&] { result = lockCacheFile(frame.get(), reader.f, path.c_str(), false) ? 1 : 0; });
    while (winstub::fakeClockSleepers() == 0) std::this_thread::yield();
    EXPECT_TRUE(registered(path));  // registered while waiting for the OS lock
    winstub::advanceFakeClock(200 * 3);
    EXPECT_EQ(result.load(), -1);
    // letGo returns after the child has exited, so the OS lock is free before the clock moves on.
    EXPECT_EQ(child.letGo(), 0);
    while (result.load() == -1) {
        winstub::advanceFakeClock(200);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(unlockCacheFile(frame.get(), reader.release(), path.c_str()));
}

TEST_F(CacheFileLocks, AnotherProcessHoldingTooLong) {
    LockHolder child(path);
    ASSERT_TRUE(child.waitLocked());
    File reader(path, "rb");
    EXPECT_FALSE(lockCacheFile(frame.get(), reader.f, path.c_str(), false));
    // The fake clock started at 0 and no earlier call slept, so the reading is the whole wait of
    // 6000 ms.
    EXPECT_EQ(GetTickCount64(), 30u * 200u);
    EXPECT_FALSE(registered(path));
    EXPECT_EQ(child.letGo(), 0);
    EXPECT_TRUE(lockCacheFile(frame.get(), reader.f, path.c_str(), false));
    EXPECT_TRUE(unlockCacheFile(frame.get(), reader.release(), path.c_str()));
}

}  // namespace
