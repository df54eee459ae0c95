/*
 * Checks where log and debug text ends up: in a file under the folder that SystemDrive leads to,
 * at the debugger, or nowhere. The LogTest cases put a temporary folder in place of the drive,
 * choose a path with initLogFile or setLogFilePath, print, then compare the file's bytes with the
 * text winstub captured. The log path and the captured text outlast a single test, so the fixture
 * restores the one and clears the other.
 */
#include "kelto_render_max/utils/cdl_log.h"

#include "kelto_render_max/utils/cdl_string.h"
#include "platform/win/win32_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace CDLUtils;

namespace {

// Binary mode keeps line endings as they were written, so the comparisons see the exact bytes.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Points SystemDrive at a temporary folder and puts the log path back after.
class LogTest : public ::testing::Test {
protected:
    LogTest() : drive_("SystemDrive", dir_.path().c_str()), savedPath_(getLogFilePath()) {}
    ~LogTest() override {
        setLogFilePath(savedPath_.c_str());
        winstub::clearDebugOutput();
    }
    void SetUp() override { winstub::clearDebugOutput(); }

    std::string logFile() const { return dir_.path() + "/Emberon/Emberon 3ds Max 2018.log"; }

    // Must stay ahead of drive_, whose constructor takes this path; members are destroyed in
    // reverse, so drive_ is also gone before the folder it names.
    test_support::TempDir dir_;
    test_support::ScopedEnv drive_;
    std::string savedPath_;
};

TEST_F(LogTest, InitLogFileNamesTheFileOnTheSystemDrive) {
    initLogFile(false);
    EXPECT_EQ(std::string(getLogFilePath()), dir_.path() + "\\Emberon\\Emberon 3ds Max 2018.log");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/Emberon"));
    EXPECT_EQ(std::string(hostVersionString().c_str()), "3ds Max 2018");
    EXPECT_EQ(std::string(getDefaultWorkFolder().c_str()), dir_.path() + "\\Emberon\\");
}

TEST_F(LogTest, TextsAreAppendedUnchangedAfterEarlierRuns) {
    std::filesystem::create_directories(dir_.path() + "/Emberon");
    { std::ofstream(logFile()) << "earlier run\n"; }
    initLogFile(false);
    logPrintf("[INFO] value %d", 42);
    logPrintf(" continued %s\n", "here");
    // An empty result adds no bytes, so the next text follows directly.
    logPrintf("%s", "");
    logPrintf("100%% plain\n");
    EXPECT_EQ(readFile(logFile()), "earlier run\n[INFO] value 42 continued here\n100% plain\n");
    EXPECT_EQ(winstub::takeDebugOutput(), "");
}

TEST_F(LogTest, NullFormatDoesNothing) {
    initLogFile(false);
    logPrintf(nullptr);
    // initLogFile makes the folder but not the file, so a missing file shows that the null call
    // wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    EXPECT_EQ(winstub::takeDebugOutput(), "");
}

TEST_F(LogTest, WithoutPathOnlyDiagnosticsReachTheDebugger) {
    setLogFilePath("");
    logPrintf("plain text\n");
    logPrintf("#diagnostic %d\n", 7);
    EXPECT_EQ(winstub::takeDebugOutput(), "#diagnostic 7\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/Emberon"));
}

TEST_F(LogTest, LongDiagnosticIsCutForTheDebuggerOnly) {
    initLogFile(false);
    std::string text = "#" + std::string(1999, 'x');
    // The format supplies the # and c_str() + 1 skips the one in text, so the output equals text:
    // all 2000 characters in the file, the first 1023 at the debugger.
    logPrintf("#%s", text.c_str() + 1);
    EXPECT_EQ(readFile(logFile()), text);
    EXPECT_EQ(winstub::takeDebugOutput(), text.substr(0, 1023));
}

TEST_F(LogTest, UnopenableFileIsIgnored) {
    // A folder in place of the file: the open fails and nothing is reported.
    std::filesystem::create_directories(logFile());
    initLogFile(false);
    logPrintf("#lost in the file\n");
    EXPECT_EQ(winstub::takeDebugOutput(), "#lost in the file\n");
}

TEST(LogPath, SetLogFilePathCutsAndIgnoresNull) {
    std::string saved = getLogFilePath();
    std::string longPath(700, 'p');
    setLogFilePath(longPath.c_str());
    // Of 700 characters 511 are kept, and the null call below must leave that path as it is.
    EXPECT_EQ(std::string(getLogFilePath()), longPath.substr(0, 511));
    setLogFilePath(nullptr);
    EXPECT_EQ(std::string(getLogFilePath()), longPath.substr(0, 511));
    setLogFilePath(saved.c_str());
}

// The drive letter of the log folder, with the stand-in's drive mapped to a
// temporary folder.
TEST(LogPath, DriveComesFromSystemDriveElseC) {
    struct Case {
        const char* systemDrive;
        const char* letter;
        const char* expected;
    } cases[] = {
        {nullptr, "C", "C:\\Emberon\\"},
        {"", "C", "C:\\Emberon\\"},
        {"D:", "D", "D:\\Emberon\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemDrive ? c.systemDrive : "(unset)");
        // Each case gets a fresh folder, so an Emberon folder made by an earlier case cannot
        // satisfy the directory check.
        test_support::TempDir root;
        test_support::ScopedEnv mapped((std::string("WINSTUB_DRIVE_") + c.letter).c_str(), root.path().c_str());
        test_support::ScopedEnv drive("SystemDrive", c.systemDrive);
        EXPECT_EQ(std::string(getDefaultWorkFolder().c_str()), c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/Emberon"));
    }
}

TEST(DebugPrint, SendsUtf16ToTheDebuggerCutAt4095) {
    winstub::clearDebugOutput();
    // Unlike logPrintf without a log path, debugPrint needs no leading # to reach the debugger.
    // The accented letters take two UTF-8 bytes each and must come back as the same bytes.
    debugPrint("pool %s: %d threads\n", "\xC3\xA9t\xC3\xA9", 8);
    EXPECT_EQ(winstub::takeDebugOutput(), "pool \xC3\xA9t\xC3\xA9: 8 threads\n");
    std::string text(5000, 'y');
    debugPrint("%s", text.c_str());
    EXPECT_EQ(winstub::takeDebugOutput(), text.substr(0, 4095));
}

}  // namespace
