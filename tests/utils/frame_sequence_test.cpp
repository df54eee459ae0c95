// Frame sequences: placeholders, frame numbers in names, folder listings and
// the search for the file of a frame or the nearest frame.
#include "kelto_render_max/utils/frame_sequence.h"

#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace CDLUtils;
using CindralEnum::EnumFiles;

namespace {

// The stream is a temporary that closes at the end of the statement, so the one-byte file is on
// disk before the caller's next line. The folder must already exist; a failed open is not reported
// here.
void touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "x"; }

// INT_MAX as the frame means "insert the text instead", so "*" turns a pattern into a wildcard;
// the text is cut to 15 characters, and a null text inserts nothing. INT_MIN also inserts nothing.
// The unsigned forms reinterpret a negative frame: -1 through %03u gives 4294967295, which is
// wider than the width and still not cut.
TEST(FrameFileName, ExpandsEveryPlaceholderForm) {
    const std::string longFolder(3000, 'd');
    const struct {
        const char* pattern;
        int frame;
        const char* text;
        std::string expected;
    } cases[] = {
        {"C:\\cache\\smoke_####.qer", 7, "", "C:\\cache\\smoke_0007.qer"},
        {"C:\\cache\\smoke_####.qer", INT_MAX, "*", "C:\\cache\\smoke_*.qer"},
        {"smoke_%05d.qer", -12, "", "smoke_-0012.qer"},
        {"smoke_%5d.qer", -12, "", "smoke_  -12.qer"},
        {"smoke_%d.qer", 42, "", "smoke_42.qer"},
        {"smoke_%i_%D_%I.qer", 3, "", "smoke_3_3_3.qer"},
        {"smoke_%03u.qer", -1, "", "smoke_4294967295.qer"},
        {"smoke_%U.qer", 5, "", "smoke_5.qer"},
        {"f_<frame>.vdb", 12, "", "f_12.vdb"},
        {"f_<frame4>.vdb", 12, "", "f_  12.vdb"},
        {"f_<frame04>.vdb", 12, "", "f_0012.vdb"},
        {"f_<frame04>.vdb", INT_MAX, "?", "f_?.vdb"},
        {"###############.qer", 5, "", "000000000005.qer"},  // 15 '#' pad to 12 digits
        {"f_%099d.qer", 5, "", "f_000000000000005.qer"},     // widths above 15 count as 15
        {"f_%d.qer", INT_MAX, "0123456789abcdefghij", "f_0123456789abcde.qer"},
        {"f_%d.qer", INT_MAX, nullptr, "f_.qer"},
        {"f_%d.qer", INT_MIN, "", "f_.qer"},
        {"C:\\run#2\\f_##.qer", 3, "", "C:\\run#2\\f_03.qer"},  // folders are copied unchanged
        {"/r%d/f_%d.qer", 3, "", "/r%d/f_3.qer"},
        {"f_%%d_%d.qer", 4, "", "f_%%d_4.qer"},
        {"f_%x_%.qer", 4, "", "f_%x_%.qer"},
        {"f_<frame_<frame2>.qer", 4, "", "f_<frame_ 4.qer"},
        {"f_%d_#_<frame>.qer", 9, "", "f_9_9_9.qer"},
        {"", 1, "", ""},
    };
    // The result is turned into a std::string so that contents are compared, not pointers. The
    // pattern and frame are streamed because a failing row is not otherwise identified.
    for (const auto& c : cases) EXPECT_EQ(std::string(makeFrameFileName(c.pattern, c.frame, c.text)), c.expected)
                                    << c.pattern << " " << c.frame;
    EXPECT_EQ(std::string(makeFrameFileName(nullptr, 1, "")), "");

    // A long pattern is never cut or written past its end.
    std::string pattern = longFolder + "/" + std::string(200, '#') + "_%015d.qer";
    // The 200 '#' shrink to 12 digits while %015d keeps its full 15, so the two numbers differ in
    // length although both show frame 42. The 3000-character folder has to come through whole.
    std::string expected = longFolder + "/000000000042_000000000000042.qer";
    EXPECT_EQ(std::string(makeFrameFileName(pattern.c_str(), 42, "")), expected);
}

// A placeholder in a folder does not count, so "/r%d/a.qer" has none. An escaped %%d, another
// conversion such as %x, an unclosed "<frame" and "<frames>" are all plain text.
TEST(FrameFileName, RecognisesPlaceholdersInTheFileNameOnly) {
    const struct {
        const char* path;
        bool has;
    } cases[] = {
        {"C:\\c\\smoke_####.qer", true}, {"smoke_%d.qer", true},     {"smoke_%04u.qer", true},
        {"f_<frame>.vdb", true},         {"f_<frame03>.vdb", true},  {"smoke.qer", false},
        {"smoke_%%d.qer", false},        {"smoke_%x.qer", false},    {"f_<frame.vdb", false},
        {"f_<frames>.vdb", false},       {"C:\\run#2\\a.qer", false}, {"/r%d/a.qer", false},
        {"", false},                     {nullptr, false},
    };
    // Null is a legal argument of the function under test but not of the stream, hence the
    // substitute word in the message.
    for (const auto& c : cases) EXPECT_EQ(hasFramePlaceholder(c.path), c.has) << (c.path ? c.path : "null");
}

// The width includes the minus sign, which goes before zeros but after blanks: -12 in width 5 is
// "-0012" or "  -12". Width is a minimum, so 123456 stays whole in width 3, and zero or negative
// widths do not pad. Width 99 acts as 15: five blanks and the ten digits of INT_MAX. INT_MIN gives
// an empty string.
TEST(FrameFileName, FormatsFrameNumbers) {
    const struct {
        int value, width;
        bool zeroPad;
        const char* expected;
    } cases[] = {
        {-12, 5, true, "-0012"},   {-12, 5, false, "  -12"},        {7, 0, true, "7"},
        {7, -4, false, "7"},       {123456, 3, true, "123456"},     {INT_MIN, 5, true, ""},
        {INT_MAX, 99, false, "     2147483647"},                    {-2147483647, 15, true, "-00002147483647"},
    };
    for (const auto& c : cases) {
        // The function is not told the buffer's size, so callers have to use this constant. The
        // widest rows need 15 characters and the terminator.
        char buffer[kFrameNumberBufferSize];
        formatFrameNumber(c.value, buffer, c.width, c.zeroPad);
        EXPECT_STREQ(buffer, c.expected) << c.value << " " << c.width;
    }
}

// INT_MAX stands for "no frame" and is also the answer for digits too large for an int, such as
// 99999999999. A minus directly before the digits belongs to the number, so "smoke-5.qer" is frame
// -5. Later text without digits is skipped: "frame_0012_final" gives 12.
TEST(FrameNumbers, ReadTheLastDigitsBeforeTheExtension) {
    const struct {
        const char* name;
        int frame;
    } cases[] = {
        {"C:\\r2.0\\frame_0012_final.vdb", 12},
        {"C:\\r2.0\\frame", INT_MAX},
        {"C:\\r2\\frame.qer", INT_MAX},  // digits of the folder do not count
        {"smoke_-0007.qer", -7},
        {"smoke-5.qer", -5},
        {"12.qer", 12},
        {"smoke_99999999999.qer", INT_MAX},
        {"smoke.qer", INT_MAX},
        {"a/b.c/", INT_MAX},
        {nullptr, INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFrameNumber(c.name), c.frame) << (c.name ? c.name : "null");
}

// The text around the stars has to match from the start of the name, so "xa_5.qer" fails against
// "a_*.qer" and the reverse fails too. With several stars, each one must give the same number:
// "f_3_3" is frame 3, "f_3_4" is none.
TEST(FrameNumbers, ReadTheFrameWhereTheWildcardHasAStar) {
    const struct {
        const char* file;
        const char* wildcard;
        int frame;
    } cases[] = {
        {"C:\\c\\smoke_0007.qer", "C:\\c\\smoke_*.qer", 7},
        {"C:\\c\\smoke_-0012.qer", "C:\\c\\smoke_*.qer", -12},
        {"C:\\c\\smoke_  -12.qer", "C:\\c\\smoke_*.qer", -12},  // blank padding of %5d
        {"C:\\c\\s 12.qer", "C:\\c\\s *.qer", 12},
        {"C:\\c\\SMOKE_0007.QER", "C:\\c\\smoke_*.qer", 7},     // names compare without case
        {"C:\\c\\smoke_0007.qer", "C:\\c\\smoke_*.vdb", 7},     // extensions are not compared
        {"C:\\c\\f_3_v2.qer", "C:\\c\\f_*_v2.qer", 3},
        {"C:\\c\\f_3_3.qer", "C:\\c\\f_*_*.qer", 3},
        {"C:\\c\\f_3_4.qer", "C:\\c\\f_*_*.qer", INT_MAX},      // every star the same frame
        {"C:\\c\\fire_0007.qer", "C:\\c\\smoke_*.qer", INT_MAX},
        {"C:\\c\\smoke_x.qer", "C:\\c\\smoke_*.qer", INT_MAX},
        {"C:\\c\\smoke.qer", "C:\\c\\smoke.qer", INT_MAX},      // no star
        {"C:\\c\\smoke_7", "C:\\c\\smoke_*", INT_MAX},          // no extension
        {"xa_5.qer", "a_*.qer", INT_MAX},
        {"a_5.qer", "xa_*.qer", INT_MAX},
        {"a_5.qer", "a_*.qer", 5},
        {"a_99999999999.qer", "a_*.qer", INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFrameByWildcard(c.file, c.wildcard), c.frame) << c.file;
    EXPECT_EQ(parseFrameByWildcard(nullptr, "a_*.qer"), INT_MAX);
}

// Only a dot in the file name starts an extension: the one in "r2.0" is ignored, and "a.b.Vdb" is
// split at its last dot. The result has no dot and is empty when there is no extension.
TEST(FrameNumbers, FileExtensionIsLowerCase) {
    EXPECT_EQ(std::string(getFileExtension("C:\\c\\Smoke_0001.QER")), "qer");
    EXPECT_EQ(std::string(getFileExtension("C:\\c\\a.b.Vdb")), "vdb");
    EXPECT_EQ(std::string(getFileExtension("C:\\r2.0\\frame")), "");
    EXPECT_EQ(std::string(getFileExtension("noext")), "");
    EXPECT_EQ(std::string(getFileExtension(nullptr)), "");
}

// Copies the entries, so a result stays valid after the list is refilled or cleared. Indexes below
// count() must give non-null items, since a std::string cannot be built from null.
std::vector<std::string> items(const StringList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count(); ++i) out.push_back(list.item(i));
    return out;
}

TEST(FindFiles, ListsFullPathsAndFolders) {
    test_support::TempDir dir;
    touch(dir.file("s_1.qer"));
    touch(dir.file("s_2.qer"));
    touch(dir.file("other.vdb"));
    ::mkdir(dir.file("s_dir.qer").c_str(), 0777);
    // A name that is not UTF-8 comes back byte for byte.
    const std::string raw = "s_\xff\xfe.qer";
    touch(dir.file(raw));

    StringList list;
    ASSERT_TRUE(findFiles(list, (dir.path() + "/s_*.qer").c_str()));
    // The comparison includes the order: '1', '2', 'd' and the byte 0xff ascend as unsigned bytes.
    // The folder s_dir.qer is listed like a file.
    EXPECT_EQ(items(list), (std::vector<std::string>{dir.file("s_1.qer"), dir.file("s_2.qer"),
                                                      dir.file("s_dir.qer"), dir.file(raw)}));
    EXPECT_EQ(list.item(-1), nullptr);
    // Four items were listed, so 4 is the first index past the end; both ends give null instead of
    // reading outside the table.
    EXPECT_EQ(list.item(4), nullptr);

    // The pattern's own folder spelling is kept.
    ASSERT_TRUE(listFiles(CdlString((dir.path() + "\\other.*").c_str()), list));
    // A successful listing replaces the earlier four entries instead of adding to them.
    EXPECT_EQ(items(list), (std::vector<std::string>{dir.path() + "\\other.vdb"}));

    // "." and ".." are never listed.
    ::mkdir(dir.file("empty").c_str(), 0777);
    EXPECT_FALSE(findFiles(list, dir.file("empty/*").c_str()));
    // Nothing listed: the list stays as it was.
    EXPECT_FALSE(findFiles(list, dir.file("*.f3d").c_str()));
    EXPECT_FALSE(findFiles(list, dir.file("missing/*").c_str()));
    EXPECT_FALSE(findFiles(list, nullptr));
    // Checked after four failed calls, the null pattern included, to show that none of them
    // touched the entry of the last success.
    EXPECT_EQ(items(list), (std::vector<std::string>{dir.path() + "\\other.vdb"}));
    list.clear();
    EXPECT_EQ(list.count(), 0);
}

// The loop moves the allocation fault along by one per pass, so that it strikes at different
// stages of the listing. A pass may end in two ways only: false with an empty list, or true with
// all 150 files. A shortened list reported as success would fail here.
TEST(FindFiles, MemoryShortageGivesFalseWithoutLeaks) {
    test_support::TempDir dir;
    for (int i = 0; i < 150; ++i) touch(dir.file("f_" + std::to_string(i) + ".qer"));  // the table grows
    const std::string pattern = dir.file("f_*.qer");
    // Created after the folder and the pattern have taken their memory, so the closing check
    // concerns what the loop leaves behind.
    test_support::LiveBlocks blocks;
    int failures = 0;
    for (int skip = 0; skip < 200; ++skip) {
        StringList list;
        bool ok;
        {
            // The scope ends before the expectations below, so the fault is confined to findFiles
            // and cannot hit the test framework's own allocations.
            kelto_test::FaultScope fault(1, skip);
            ok = findFiles(list, pattern.c_str());
        }
        if (!ok) {
            ++failures;
            EXPECT_EQ(list.count(), 0);
        } else {
            EXPECT_EQ(list.count(), 150);
        }
    }
    // Guards the test itself: if the faults did not reach findFiles, the passes would all succeed
    // and prove nothing.
    EXPECT_GT(failures, 100);
    blocks.expectLeakFree();
}

// A folder of sequence files and searches over it.
struct SequenceSearch : testing::Test {
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    void make(const std::vector<std::string>& names) {
        for (const std::string& n : names) touch(path(n));
    }

    // googletest builds a new fixture object for each test, so files made in one test are not seen
    // by the next.
    test_support::TempDir dir;
};

// Mode 1 takes the nearest frame, mode 2 only the target itself. For target 6 with files 1, 5 and
// 8, mode 1 finds 5 (distance 1 against 2) and mode 2 finds nothing. Ties follow listing order,
// which is by name and not by number: for target 10, u_14 beats u_6 because "14" sorts before "6".
// Names must also fit the padding: for target 4, p_03 is nearer but p_0010 is taken.
TEST_F(SequenceSearch, FindsTheFrameOrTheNearestFrame) {
    const struct {
        std::vector<std::string> files;
        const char* pattern;
        int target;
        int mode;
        // True does not mean that a file was found: several rows return true with an empty path.
        // Callers have to look at foundPath as well.
        bool result;
        const char* found;  // name, or "" for none
    } cases[] = {
        // padded
        {{"s_0001.qer", "s_0002.qer", "s_0003.qer", "s_0005.qer", "s_0008.qer"}, "s_####.qer", 3, 2, true,
         "s_0003.qer"},
        {{"s_0001.qer", "s_0005.qer", "s_0008.qer"}, "s_####.qer", 6, 2, true, ""},
        {{"s_0001.qer", "s_0005.qer", "s_0008.qer"}, "s_####.qer", 6, 1, true, "s_0005.qer"},
        {{"s_0001.qer", "s_0005.qer", "s_0008.qer"}, "s_####.qer", 7, 1, true, "s_0008.qer"},
        {{"s_0001.qer", "s_0005.qer", "s_0008.qer"}, "s_####.qer", 100, 1, true, "s_0008.qer"},
        {{"s_0001.qer", "s_0005.qer", "s_0008.qer"}, "s_####.qer", -100, 1, true, "s_0001.qer"},
        // a gap, and a file whose padding does not agree with the pattern
        {{"p_0003.vdb", "p_03.vdb", "p_0010.vdb"}, "p_####.vdb", 4, 1, true, "p_0003.vdb"},
        {{"p_03.vdb", "p_0010.vdb"}, "p_####.vdb", 4, 1, true, "p_0010.vdb"},
        // a single file is taken by its frame alone
        {{"o_0042.vdb"}, "o_####.vdb", 0, 1, true, "o_0042.vdb"},
        // negative frames
        {{"n_-003.vdb", "n_-002.vdb", "n_0000.vdb", "n_0002.vdb"}, "n_%04d.vdb", -10, 1, true, "n_-003.vdb"},
        {{"n_-003.vdb", "n_-002.vdb", "n_0000.vdb", "n_0002.vdb"}, "n_%04d.vdb", -2, 2, true, "n_-002.vdb"},
        {{"n_-003.vdb", "n_-002.vdb", "n_0000.vdb", "n_0002.vdb"}, "n_%04d.vdb", -1, 1, true, "n_-002.vdb"},
        // unpadded; equal distance keeps the file listed first
        {{"u_4.vdb", "u_6.vdb"}, "u_%d.vdb", 5, 1, true, "u_4.vdb"},
        {{"u_6.vdb", "u_14.vdb"}, "u_%d.vdb", 10, 1, true, "u_14.vdb"},
        {{"u_3.vdb", "u_4.vdb", "u_6.vdb"}, "u_<frame>.vdb", 5, 1, true, "u_4.vdb"},
        // blank padding
        {{"b_  1.vdb", "b_  5.vdb"}, "b_%3d.vdb", 4, 1, true, "b_  5.vdb"},
        {{"b_  1.vdb", "b_  5.vdb"}, "b_%3d.vdb", 5, 2, true, "b_  5.vdb"},
        // frames far apart do not overflow the distance
        {{"e_-2000000000.vdb", "e_2000000000.vdb"}, "e_%d.vdb", 1000000000, 1, true, "e_2000000000.vdb"},
        // unpadded .qer files through a padded pattern
        {{"smoke_8.qer", "smoke_9.qer"}, "smoke_####.qer", 9, 1, true, "smoke_9.qer"},
        {{"smoke_8.vdb", "smoke_9.vdb"}, "smoke_####.vdb", 9, 1, true, ""},
        {{"smoke_8.qer", "smoke_9.qer"}, "smoke_####.qer", 9, 2, true, "smoke_9.qer"},
        {{"smoke_8.qer", "smoke_9.qer"}, "smoke_####.qer", 7, 2, true, ""},
        {{"r_7_v2.qer", "r_9_v2.qer"}, "r_####_v2.qer", 8, 1, true, "r_7_v2.qer"},
        // names compare without case, as Windows lists them
        {{"case_0002.qer"}, "Case_####.qer", 2, 2, true, "case_0002.qer"},
        {{"case_0002.qer", "case_0004.qer"}, "CASE_####.QER", 3, 1, true, "case_0002.qer"},
        // nothing listed
        {{"s_0001.qer"}, "t_####.qer", 1, 1, false, ""},
        {{"s_0001.qer"}, "t_####.qer", 1, 2, true, ""},
        // no placeholder: the file itself
        {{"single.qer"}, "single.qer", 5, 1, true, "single.qer"},
        {{"single.qer"}, "single.qer", 5, 2, true, "single.qer"},
        {{"single.qer"}, "missing.qer", 5, 2, false, ""},
    };
    for (const auto& c : cases) {
        // Rows reuse names such as s_0001.qer with different neighbours, so each gets its own
        // folder; leftovers would change which frame is nearest.
        test_support::TempDir folder;
        for (const std::string& n : c.files) touch(folder.file(n));
        std::string pattern = folder.file(c.pattern);
        // The exact flag of the constructor and the mode passed to enumerate are separate
        // arguments, and they are kept in agreement here.
        EnumFiles search(c.target, c.mode == EnumFiles::kExact);
        EXPECT_EQ(search.enumerate(pattern.c_str(), c.mode), c.result) << c.pattern << " " << c.target;
        std::string expected = *c.found ? folder.file(c.found) : "";
        EXPECT_EQ(std::string(search.foundPath), expected) << c.pattern << " " << c.target << " mode " << c.mode;
    }
}

TEST_F(SequenceSearch, RefusesBadArguments) {
    EnumFiles search(1, 0);
    EXPECT_FALSE(search.enumerate(nullptr, 1));
    // The file exists and fits the pattern, so the refusal that follows can only come from mode 3.
    make({"s_0001.qer"});
    EXPECT_FALSE(search.enumerate(path("s_####.qer").c_str(), 3));
    EXPECT_TRUE(search.foundPath.isEmpty());
    // INT_MIN marks "nothing found yet", and refused calls leave it in place.
    EXPECT_EQ(search.foundFrame, INT_MIN);
}

// Feeds onFile directly, without a folder, so the order of offers is fixed by the test. A new file
// must be strictly nearer to replace the current one: 4 and 16 are both 6 away from 10, so a4
// stays until 9 arrives at distance 1. INT_MAX, the "no frame" value, is ignored.
TEST(EnumFilesOffers, NearerFilesWinAndTheFirstOfAFrameStays) {
    EnumFiles nearest(10, 0);
    nearest.onFile(INT_MAX, "none");
    EXPECT_TRUE(nearest.foundPath.isEmpty());
    nearest.onFile(4, "a4");
    nearest.onFile(16, "b16");  // as far: the first stays
    nearest.onFile(4, "c4");    // same frame: the first stays
    EXPECT_EQ(std::string(nearest.foundPath), "a4");
    nearest.onFile(9, "d9");
    EXPECT_EQ(std::string(nearest.foundPath), "d9");
    EXPECT_EQ(nearest.foundFrame, 9);

    EnumFiles exact(10, 1);
    exact.onFile(9, "a9");
    // In exact mode a near miss is not kept even when it is the only offer so far.
    EXPECT_TRUE(exact.foundPath.isEmpty());
    exact.onFile(10, "b10");
    exact.onFile(10, "c10");
    EXPECT_EQ(std::string(exact.foundPath), "b10");
}

TEST_F(SequenceSearch, CallsTheHooksOfADerivedSearch) {
    struct Recording : EnumFiles {
        Recording() : EnumFiles(2, 0) {}
        // The pattern arrives with its placeholder unexpanded, together with the mode given to
        // enumerate.
        void onBegin(const char* pattern, int mode) override {
            begins.push_back(std::string(pattern) + "/" + std::to_string(mode));
        }
        void onFile(int frame, const char* file) override {
            offers.push_back(frame);
            // The base method does the choosing, so an override has to forward to it; without this
            // call foundPath would not be set.
            EnumFiles::onFile(frame, file);
        }
        std::vector<std::string> begins;
        std::vector<int> offers;
    };
    make({"s_0001.qer", "s_0003.qer", "s_0005.qer"});
    Recording search;
    ASSERT_TRUE(search.enumerate(path("s_####.qer").c_str(), 1));
    EXPECT_EQ(search.begins, (std::vector<std::string>{path("s_####.qer") + "/1"}));
    // Files farther away than the current best are offered too, in listing order. Frames 1 and 3
    // are both one away from target 2, so the first one listed wins below.
    EXPECT_EQ(search.offers, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(std::string(search.foundPath), path("s_0001.qer"));
}

}  // namespace
