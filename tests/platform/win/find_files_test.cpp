// Folder listing with Windows wildcards: matching, order, attributes, times,
// drive folders, errors and allocation failures of the program heap.
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32.h"
#include "platform/win/win32_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::u16string wide(const std::string& s) {
    std::u16string out;
    for (unsigned char c : s) out += char16_t(c);  // ASCII names only
    return out;
}

// Keeps the low byte of each character, which is exact for the ASCII names used in these tests.
std::string narrow(const WCHAR* s) {
    std::string out;
    for (; *s; ++s) out += char(*s);
    return out;
}

void touch(const std::string& path, const std::string& content = "") {
    // The temporary stream closes at the end of the statement, so the content is on disk when the
    // function returns.
    std::ofstream(path, std::ios::binary) << content;
}

struct FindFiles : testing::Test {
    // The names differ in case, in digit count and in dots, so that each pattern below separates
    // some of them; sub.qer is a folder that matches like a file.
    void SetUp() override {
        for (const char* name : {"smoke_1.qer", "smoke_2.qer", "Smoke_10.qer", "SMOKE_3.QER", "fire_1.vdb", "noext",
                                 "a.b.c", "abc", "axbxc"})
            touch(dir.file(name));
        ::mkdir(dir.file("sub.qer").c_str(), 0777);
    }

    // The names listed for a pattern inside the folder, in order; empty with
    // the last error when nothing is listed.
    std::vector<std::string> list(const std::string& pattern, DWORD* error = nullptr) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(wide(dir.path() + "/" + pattern).c_str(), &data);
        // Failure is INVALID_HANDLE_VALUE, not null. The error is read at once, before another
        // call can change it.
        if (h == INVALID_HANDLE_VALUE) {
            if (error) *error = GetLastError();
            return names;
        }
        // FindFirstFileW has already delivered the first entry, so it is stored before the next is
        // asked for.
        do names.push_back(narrow(data.cFileName));
        while (FindNextFileW(h, &data));
        // Makes sure that the loop stopped at the end of the list and not on a failure.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(h));
        return names;
    }

    test_support::TempDir dir;
};

TEST_F(FindFiles, WildcardsMatchAsOnWindowsInCaseFoldedOrder) {
    typedef std::vector<std::string> Names;
    // Order is by character without regard to case: "smoke_1." comes before "Smoke_10" because '.'
    // sorts below '0', and 10 before 2 because digits are not read as numbers. A star may match
    // nothing, so a*b*c takes abc, while each ? needs one character. *.* also lists names without
    // a dot.
    const struct {
        const char* pattern;
        Names names;
    } cases[] = {
        {"smoke_*.qer", {"smoke_1.qer", "Smoke_10.qer", "smoke_2.qer", "SMOKE_3.QER"}},
        {"SMOKE_?.qer", {"smoke_1.qer", "smoke_2.qer", "SMOKE_3.QER"}},
        {"smoke_??.qer", {"Smoke_10.qer"}},
        {"*.QER", {"smoke_1.qer", "Smoke_10.qer", "smoke_2.qer", "SMOKE_3.QER", "sub.qer"}},
        {"smoke_2.qer", {"smoke_2.qer"}},
        {"a*b*c", {"a.b.c", "abc", "axbxc"}},
        {"a?b?c", {"a.b.c", "axbxc"}},
        {"*.*", {".", "..", "a.b.c", "abc", "axbxc", "fire_1.vdb", "noext", "smoke_1.qer", "Smoke_10.qer",
                 "smoke_2.qer", "SMOKE_3.QER", "sub.qer"}},
        {"*ext", {"noext"}},
        {"*c*", {"a.b.c", "abc", "axbxc"}},
    };
    for (const auto& c : cases) EXPECT_EQ(list(c.pattern), c.names) << c.pattern;
}

TEST_F(FindFiles, ReportsWhyNothingIsListed) {
    DWORD error = 0;
    EXPECT_TRUE(list("smoke_*.vdb", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(list("missing/*", &error).empty());
    // A missing folder is told apart from an existing folder in which nothing matches.
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(list("", &error).empty());  // a folder without a name pattern
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FindFirstFileW(u"*", nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FindFiles, HandlesAreFindHandlesOnly) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide(dir.file("abc")).c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(h));  // not a kernel handle
    // The name has no wildcard, so its one match was used up by the first call. The answer also
    // shows that the failed CloseHandle left the search open.
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    // The first close ended the handle; from here on it is invalid for both functions, no longer
    // merely at its end.
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(FindClose(nullptr));
}

TEST_F(FindFiles, FillsAttributesSizeAndTimes) {
    touch(dir.file("data.bin"), std::string(1234, 'x'));
    // 2020-01-01 00:00:00 UTC and a quarter second.
    const struct timespec times[2] = {{1577836800, 250000000}, {1577836800, 250000000}};
    // Sets access and write time to a known moment, with a fraction that whole seconds would lose.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("data.bin").c_str(), times, 0), 0);
    ::chmod(dir.file("data.bin").c_str(), 0444);
    touch(dir.file(".hidden"));

    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide(dir.file("data.bin")).c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The record was filled by value, so it can be checked after the search is closed.
    FindClose(h);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(data.nFileSizeLow, 1234u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    // FILETIME counts 100 ns units from 1601: the Unix seconds times 10,000,000, plus 2,500,000
    // for the quarter second, plus the distance from 1601 to 1970.
    const uint64_t expected = 1577836800ULL * 10000000ULL + 2500000ULL + 116444736000000000ULL;
    EXPECT_EQ((uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime, expected);
    EXPECT_EQ((uint64_t(data.ftLastAccessTime.dwHighDateTime) << 32) | data.ftLastAccessTime.dwLowDateTime,
              expected);
    ::chmod(dir.file("data.bin").c_str(), 0644);

    h = FindFirstFileW(wide(dir.file("sub.qer")).c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // A folder reports size 0, whatever size the file system gives for it.
    EXPECT_EQ(data.nFileSizeLow, 0u);

    h = FindFirstFileW(wide(dir.file(".hidden")).c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    // The leading dot is what makes the file hidden.
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);

    h = FindFirstFileW(wide(dir.file("abc")).c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    // NORMAL stands alone: it is reported when no other attribute applies, never combined with
    // one.
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FindFiles, DrivePathsUseTheDriveFolders) {
    // Maps drive Q to the test folder for the length of this test.
    test_support::ScopedEnv drive("WINSTUB_DRIVE_Q", dir.path().c_str());
    ::mkdir(dir.file("cache").c_str(), 0777);
    touch(dir.file("cache/f_0001.qer"));
    EXPECT_EQ(winstub::mapPath("Q:\\cache\\f_0001.qer"), dir.path() + "/cache/f_0001.qer");

    WIN32_FIND_DATAW data;
    // The second pattern varies the drive's case, the slashes and the name's case; its four ?
    // match the digits 0001.
    for (const char16_t* pattern : {u"Q:\\cache\\f_*.qer", u"q:/cache/F_????.QER"}) {
        HANDLE h = FindFirstFileW(pattern, &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(narrow(data.cFileName), "f_0001.qer");
        FindClose(h);
    }
}

TEST_F(FindFiles, ListingDoesNotUseTheProgramHeap) {
    // The stand-in keeps its records on the C heap: every allocation of the
    // program failing changes nothing.
    std::u16string pattern = wide(dir.path() + "/smoke_*.qer");
    WIN32_FIND_DATAW data;
    // Starts after the pattern is built, so the faults cover the search from its first call to its
    // close.
    kelto_test::FaultScope all(-1);
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The first match came with FindFirstFileW, so counting starts at 1; three more make the four
    // smoke files.
    int count = 1;
    while (FindNextFileW(h, &data)) ++count;
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(count, 4);
}

}  // namespace
