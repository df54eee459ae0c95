// Run-time libraries, files by UTF-8 names, the stopwatch and the point-box
// distance.
#include "kelto_render_max/utils/cdl_platform.h"

#include "platform/win/win32_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

using namespace CDLUtils;

#ifndef CDL_TESTLIB_PATH
#error "CDL_TESTLIB_PATH names the test library"
#endif

namespace {

// Exercises the platform helpers on a real shared library, real files and a clock that can be
// shifted. The library tests tell a fresh load from a kept one by a call counter inside the test
// library, and the file tests take the host's own stat as the reference. The timer tests move the
// performance counter through the stub instead of waiting, and CounterOffset puts it back
// afterwards. The last test checks squared distances from points to a box.
typedef int (*IntEntry)();

// Gives -1 when the entry is not found, so a failed lookup shows up as a wrong number instead of a
// jump through null.
int call(CdlDynamicLibrary& lib, const char* name) {
    void* entry = lib.getProc(name);
    return entry ? reinterpret_cast<IntEntry>(entry)() : -1;
}

}  // namespace

TEST(CdlDynamicLibrary, LoadsBindsAndReleases) {
    CdlDynamicLibrary lib;
    EXPECT_EQ(lib.getProc("cdlTestLibAnswer"), nullptr);  // nothing loaded
    ASSERT_TRUE(lib.load(CDL_TESTLIB_PATH));
    ASSERT_NE(lib.handle, nullptr);
    EXPECT_EQ(call(lib, "cdlTestLibAnswer"), 42);
    EXPECT_EQ(lib.getProc("cdlTestLibMissing"), nullptr);
    EXPECT_EQ(lib.getProc(nullptr), nullptr);
    EXPECT_EQ(call(lib, "cdlTestLibCalls"), 1);
    EXPECT_EQ(call(lib, "cdlTestLibCalls"), 2);

    HMODULE first = lib.handle;
    // While a library is loaded a further load is refused, even of the same path. The counter then
    // goes on to 3, where a fresh load would have started again at 1.
    EXPECT_FALSE(lib.load(CDL_TESTLIB_PATH));
    EXPECT_FALSE(lib.load("/no/such/library.so"));
    EXPECT_EQ(lib.handle, first);  // the first library stays
    EXPECT_EQ(call(lib, "cdlTestLibCalls"), 3);

    lib.unload();
    EXPECT_EQ(lib.handle, nullptr);
    EXPECT_EQ(lib.getProc("cdlTestLibAnswer"), nullptr);
    lib.unload();  // twice is harmless

    // Really released: the library's state starts over.
    ASSERT_TRUE(lib.load(CDL_TESTLIB_PATH));
    EXPECT_EQ(call(lib, "cdlTestLibCalls"), 1);
}

TEST(CdlDynamicLibrary, MissingLibraryFails) {
    CdlDynamicLibrary lib;
    EXPECT_FALSE(lib.load("/no/such/library.so"));
    EXPECT_EQ(lib.handle, nullptr);
    EXPECT_FALSE(lib.load(nullptr));
    EXPECT_EQ(lib.getProc("cdlTestLibAnswer"), nullptr);
    // A failed load leaves the handle free for a later one.
    EXPECT_TRUE(lib.load(CDL_TESTLIB_PATH));
}

TEST(CdlDynamicLibrary, LoadsByWindowsPathWithNonAsciiName) {
    test_support::TempDir dir;
    // Two-byte and three-byte UTF-8 sequences and a space: the name must survive the way to the
    // file system unchanged.
    std::string name = "biblioth\xC3\xA8que \xE2\x82\xAC.so";
    std::filesystem::copy_file(CDL_TESTLIB_PATH, dir.file(name));
    // Maps drive Q: to the temporary directory, so that the Windows path below leads to the copied
    // library.
    test_support::ScopedEnv drive("WINSTUB_DRIVE_Q", dir.path().c_str());
    CdlDynamicLibrary lib;
    ASSERT_TRUE(lib.load(("Q:\\" + name).c_str()));
    EXPECT_EQ(call(lib, "cdlTestLibAnswer"), 42);
}

TEST(PlatformFiles, OpenAndStatByUtf8Names) {
    test_support::TempDir dir;
    std::string name = dir.file("caf\xC3\xA9 \xE6\x97\xA5.qer");
    FILE* out = fopenUtf8(name.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::fwrite("12345", 1, 5, out), 5u);
    std::fclose(out);

    std::ifstream check(name);  // the same file under its Linux name
    std::string contents;
    check >> contents;
    EXPECT_EQ(contents, "12345");

    FILE* in = fopenUtf8(name.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::fclose(in);

    struct stat st;
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    FileStatus status = {};
    ASSERT_EQ(statFile(status, name.c_str()), 0);
    EXPECT_EQ(status.size, 5);
    EXPECT_EQ(status.mtime, int64_t(st.st_mtim.tv_sec));
    EXPECT_EQ(status.atime, int64_t(st.st_atim.tv_sec));
    EXPECT_EQ(status.ctime, int64_t(st.st_ctim.tv_sec));
    EXPECT_EQ(getFileTime(name.c_str()), int64_t(st.st_mtim.tv_sec));
    // 0 is the answer for a failure, so equality alone would not rule that out.
    EXPECT_NE(getFileTime(name.c_str()), 0);
}

TEST(PlatformFiles, MissingFilesAndBadNames) {
    test_support::TempDir dir;
    std::string missing = dir.file("missing.qer");
    FileStatus status = {1, 2, 3, 4};
    EXPECT_EQ(statFile(status, missing.c_str()), ENOENT);
    EXPECT_EQ(status.size, 1);  // unchanged
    EXPECT_EQ(status.mtime, 2);
    EXPECT_EQ(statFile(status, nullptr), EINVAL);
    EXPECT_EQ(getFileTime(missing.c_str()), 0);
    EXPECT_EQ(getFileTime(""), 0);
    EXPECT_EQ(getFileTime(nullptr), 0);
    EXPECT_EQ(fopenUtf8(missing.c_str(), "rb"), nullptr);
    EXPECT_EQ(fopenUtf8(nullptr, "rb"), nullptr);
    EXPECT_EQ(fopenUtf8(missing.c_str(), nullptr), nullptr);
}

namespace {

struct CounterOffset {
    // The offset outlives the scope unless it is reset, hence the destructor, which also runs when
    // an ASSERT leaves early. Create it after the timer, or the shift is already in the timer's
    // start value.
    explicit CounterOffset(int64_t counts) { winstub::setPerformanceCounterOffset(counts); }
    ~CounterOffset() { winstub::setPerformanceCounterOffset(0); }
};

}  // namespace

TEST(PerfTimer, UnitsAndMissingCounter) {
    PerfTimer timer;
    EXPECT_GT(timer.frequency, 0);
    EXPECT_EQ(timer.last, timer.start);
    EXPECT_EQ(timer.elapsed(4), 0);
    EXPECT_EQ(timer.elapsed(0), 0);
    EXPECT_GE(timer.elapsed(PerfTimer::kNanoseconds), 0);

    // The failure is on only while the timer is built. The later zeros therefore come from its
    // stored frequency of 0, which must not become a divisor.
    winstub::setPerformanceCounterFails(true);
    PerfTimer without;
    winstub::setPerformanceCounterFails(false);
    EXPECT_EQ(without.frequency, 0);
    EXPECT_EQ(without.elapsed(PerfTimer::kMilliseconds), 0);
    EXPECT_EQ(without.elapsed(PerfTimer::kNanoseconds), 0);
}

TEST(PerfTimer, LongRunsDoNotOverflow) {
    PerfTimer timer;
    ASSERT_GT(timer.frequency, 0);
    const int64_t seconds = 30LL * 86400;  // a month later
    // At 10 MHz 2592000 seconds are 2.592e13 counts. Multiplying them by 1e9 before dividing would
    // give 2.592e22, far above the 64-bit limit of about 9.22e18, though the result of 2.592e15 ns
    // fits.
    CounterOffset later(seconds * timer.frequency);
    const int64_t ns = timer.elapsed(PerfTimer::kNanoseconds);
    EXPECT_GE(ns, seconds * 1000000000LL);
    EXPECT_LT(ns, (seconds + 60) * 1000000000LL);
    const int64_t us = timer.elapsed(PerfTimer::kMicroseconds);
    EXPECT_GE(us, seconds * 1000000LL);
    EXPECT_LT(us, (seconds + 60) * 1000000LL);
    const int64_t ms = timer.elapsed(PerfTimer::kMilliseconds);
    EXPECT_GE(ms, seconds * 1000LL);
    EXPECT_LT(ms, (seconds + 60) * 1000LL);
}

TEST(PerfTimer, NanosecondsSaturateBeyondTheRange) {
    PerfTimer timer;
    ASSERT_GT(timer.frequency, 0);
    // About 950 years at 10 MHz: more nanoseconds than 64 bits hold.
    CounterOffset later(INT64_MAX / 32);
    // About 2.88e10 seconds at that rate: 2.88e19 ns is clamped to the largest value, while
    // 2.88e13 ms still fits.
    EXPECT_EQ(timer.elapsed(PerfTimer::kNanoseconds), INT64_MAX);
    EXPECT_GT(timer.elapsed(PerfTimer::kMilliseconds), 0);
}

TEST(PointBoxDistanceSq, DistanceToTheNearestFaceEdgeOrCorner) {
    const KUtils::Vector box[2] = {KUtils::Vector(0, 0, 0), KUtils::Vector(10, 20, 30)};
    struct Case {
        KUtils::Vector p;
        float expected;
    };
    // Each axis adds the square of how far the point lies outside, or 0 within: (-4, 23, 15) is 4
    // below in x and 3 above in y, so 16 + 9 + 0 = 25.
    const Case cases[] = {
        {KUtils::Vector(5, 5, 5), 0},
        {KUtils::Vector(0, 0, 0), 0},
        {KUtils::Vector(10, 20, 30), 0},  // at the maximum
        {KUtils::Vector(-4, 23, 15), 25},
        {KUtils::Vector(5, -2, 5), 4},
        {KUtils::Vector(5, 5, 33), 9},
        {KUtils::Vector(-1, -2, -3), 14},
        {KUtils::Vector(12, 23, 34), 4 + 9 + 16},
        {KUtils::Vector(-1, 10, 31), 2},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(pointBoxDistanceSq(box, c.p), c.expected) << c.p.x << " " << c.p.y << " " << c.p.z;
}
