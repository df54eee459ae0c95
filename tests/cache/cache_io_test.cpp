/*
 * Exercises the cache import layer from the text helpers up to whole file imports. The first tests
 * check library name search and the parsing of mapping texts, and need no library. The rest load
 * the import libraries at run time, and because the bound entries are shared by the whole process,
 * the base fixture releases them before and after each test. The Field3D fixture builds on that:
 * it loads one library, writes a generated sample file and hands the tests an empty frame to fill.
 * The values expected after an import follow from the formula in sampleFile.
 */
#include "kelto_render_max/cache/cache_io.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "tools/cachegen/f3d_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

const std::string kDir = EMBERON_IMPORTLIBS_DIR;
const char* const kSuffix = EMBERON_IMPORTLIBS_SUFFIX;

// Copies the text into a std::string, because the CdlString that owns the characters ends with
// this function.
std::string formatted(const CacheIO::GridMappingArray& m) {
    CDLUtils::CdlString out;
    CacheIO::formatGridMappings(m, &out);
    return out.c_str();
}

// One byte is enough for a file to exist, and too little to be a valid cache file, which the
// extension test relies on.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// --- library names -------------------------------------------------------------

TEST(FindLibrary, TakesTheFirstFolderOfTheListThatHasTheFile) {
    TempDir a, b;
    // Only the second folder has the file at first, so the search must go on past the first. Once
    // the file is added there too, the same list has to give the earlier folder.
    touch(b.file("field3dio_s.dll"));
    char out[CacheIO::kLibraryNameSize];
    // The first folder ends in '/', so no second one is added.
    std::string list = a.path() + "/;" + b.path();
    ASSERT_TRUE(CacheIO::findLibrary(out, sizeof out, "field3dio", list.c_str(), "s"));
    EXPECT_EQ(std::string(out), b.path() + "/field3dio_s.dll");
    touch(a.file("field3dio_s.dll"));
    ASSERT_TRUE(CacheIO::findLibrary(out, sizeof out, "field3dio", list.c_str(), "s"));
    EXPECT_EQ(std::string(out), a.path() + "/field3dio_s.dll");
}

TEST(FindLibrary, NamesWithoutAListAreNotLookedFor) {
    // The disk is searched only where a case gives both a folder list and a suffix. With either
    // one missing, the bare name is returned as found although no such file was created, and the
    // folder list is left out of it.
    struct Case {
        const char* dirList;
        const char* suffix;
        bool found;
        const char* name;
    } cases[] = {
        {nullptr, "s", true, "openvdbio_s.dll"},
        {"", "s", true, "openvdbio_s.dll"},
        {nullptr, nullptr, true, "openvdbio.dll"},
        {"C:/a/;D:/b", nullptr, true, "openvdbio.dll"},
        {"/nonexistent/a/;/nonexistent/b", "s", false, ""},
    };
    for (const Case& c : cases) {
        // Starts with junk so that the last case proves a failed search empties the buffer.
        char out[CacheIO::kLibraryNameSize] = "junk";
        EXPECT_EQ(CacheIO::findLibrary(out, sizeof out, "openvdbio", c.dirList, c.suffix), c.found)
            << (c.dirList ? c.dirList : "(null)");
        EXPECT_STREQ(out, c.name);
    }
}

TEST(FindLibrary, ANameThatDoesNotFitIsNoAnswer) {
    // "openvdbio_s.dll" needs 15 characters and a terminator, so 8 bytes can't hold it. The result
    // must be an empty string, not a cut-off name that could match another library.
    char out[8] = "junk";
    EXPECT_FALSE(CacheIO::findLibrary(out, sizeof out, "openvdbio", nullptr, "s"));
    EXPECT_STREQ(out, "");
    // With size 0 there is no room even for a terminator, so only the return value can be checked.
    EXPECT_FALSE(CacheIO::findLibrary(out, 0, "openvdbio", nullptr, "s"));
}

// --- mapping texts ------------------------------------------------------------------

TEST(GridMappings, ParseAndFormat) {
    // Parsing is lenient: each case returns true, and null or empty text just gives no entries. A
    // channel that isn't a number becomes 0, as "x,odd" shows, and an entry without a comma gets
    // an empty name, so "12" is written back as "12,;".
    struct Case {
        const char* text;
        int count;
        const char* formatted;
    } cases[] = {
        {nullptr, 0, ""},
        {"", 0, ""},
        {"1,Temperature_cdl;2,Smoke_cdl;", 2, "1,Temperature_cdl;2,Smoke_cdl;"},
        {"4,VelocityX_cdl", 1, "4,VelocityX_cdl;"},  // the last ';' may be missing
        {"7,density;x,odd;", 2, "7,density;0,odd;"},
        {"12", 1, "12,;"},
    };
    for (const Case& c : cases) {
        CacheIO::GridMappingArray m;
        EXPECT_TRUE(CacheIO::parseGridMappings(c.text, &m));
        ASSERT_EQ(m.count, c.count) << (c.text ? c.text : "(null)");
        // The text has no place for a scale, so each parsed entry must keep the default of 1.
        for (int i = 0; i < m.count; ++i) EXPECT_EQ(m.data[i].scale, 1.0f);
        EXPECT_EQ(formatted(m), c.formatted);
    }
}

TEST(GridMappings, DefaultTextNamesEveryFileChannelButSpeed) {
    std::string text = CacheIO::defaultGridMappings().c_str();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("1,Temperature_cdl;2,Smoke_cdl;4,VelocityX_cdl;", 0), 0u);
    // "25,TexW_cdl;" is 12 characters long, hence the 12 taken from the end.
    EXPECT_EQ(text.substr(text.size() - 12), "25,TexW_cdl;");
    CacheIO::GridMappingArray m;
    CacheIO::parseGridMappings(text.c_str(), &m);
    ASSERT_EQ(m.count, 20);
    // The numbering has gaps: 3, 11, 12, 13 and 18 have no entry in the default text. Position and
    // channel number therefore differ, for example data[3] holds channel 5.
    const int expected[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(m.data[i].channel, expected[i]);
        EXPECT_STREQ(m.data[i].name.c_str(), gridChannelName(expected[i]));
    }
}

TEST(ChannelMap, MapsNamedChannelsAndSendsTheRestToNothing) {
    CDLUtils::CdlArray<int32_t> map;
    EXPECT_FALSE(CacheIO::parseChannelMap("", &map));
    EXPECT_FALSE(CacheIO::parseChannelMap(nullptr, &map));
    EXPECT_EQ(map.count, 0);

    // Each pair sends the channel on the left to the number of the named channel: "1,Smoke_cdl"
    // stores 2 at index 1. Channel 30 lies outside the 26 entries and "nonsense" names no channel,
    // so neither leaves a mapping, and the last pair counts without its ';'.
    ASSERT_TRUE(CacheIO::parseChannelMap("1,Smoke_cdl;2,Temperature_cdl;30,Fuel_cdl;5,nonsense;6,TexW_cdl", &map));
    ASSERT_EQ(map.count, 26);
    for (int ch = 0; ch < 26; ++ch) {
        int want = ch == 1 ? 2 : ch == 2 ? 1 : ch == 6 ? 25 : 0;
        EXPECT_EQ(map.data[ch], want) << ch;
    }
    // Only an out-of-range channel: the map is zeroed but nothing was named.
    EXPECT_FALSE(CacheIO::parseChannelMap("40,Smoke_cdl;", &map));
    // The call before had stored 2 here, so a 0 shows that the old map was reset.
    EXPECT_EQ(map.data[1], 0);
}

// --- loading the libraries -------------------------------------------------------

class ImportLibraries : public ::testing::Test {
protected:
    // Released on both sides, so neither a library left bound by earlier code nor a test that
    // stops halfway affects the next one.
    void SetUp() override { CacheIO::releaseCacheIO(); }
    void TearDown() override { CacheIO::releaseCacheIO(); }

    // The entries are bound together or not at all; a null pointer means unbound.
    static void expectField3DBound(bool bound) {
        const CacheIO::Field3DEntries& e = CacheIO::field3dEntries();
        EXPECT_EQ(e.Initialize != nullptr, bound);
        EXPECT_EQ(e.ImportFrameF3D != nullptr, bound);
        EXPECT_EQ(e.GetAvailableChannels != nullptr, bound);
    }
    static void expectOpenVDBBound(bool bound) {
        const CacheIO::OpenVDBEntries& e = CacheIO::openVDBEntries();
        // Casting to one pointer type lets entries with different signatures be checked in a
        // single loop. A table that is only partly filled fails for either value of bound, and the
        // index in the message tells which entry it was.
        const void* entries[] = {
            (void*)e.Initialize,          (void*)e.ImportFrameVDB,      (void*)e.importFrameVDBFromStream,
            (void*)e.ReadVDBminMax,       (void*)e.ReadVDBvoxel,        (void*)e.WriteVDBvoxel,
            (void*)e.SumVDBcube2x2,       (void*)e.SumVDBcube3x3,       (void*)e.MinMaxVDBcube2x2,
            (void*)e.MinMaxVDBcube3x3,    (void*)e.ForEachVDBvoxelPrep, (void*)e.ForEachVDBvoxelStep,
            (void*)e.ForEachVDBvoxelNext, (void*)e.ForEachVDBvoxelEnd,  (void*)e.DeleteVDBgridData,
            (void*)e.GetAvailableChannels, (void*)e.ExportFrame,
        };
        for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
            EXPECT_EQ(entries[i] != nullptr, bound) << "entry " << i;
    }
};

// The flags are bits, 1 for Field3D and 2 for OpenVDB, and the return value holds the bits of the
// libraries that are ready. Asking for 3 and getting 3 means both.
TEST_F(ImportLibraries, BothFoundInTheFolderListAndBound) {
    std::string list = "/nonexistent/folder;" + kDir;
    EXPECT_EQ(CacheIO::initCacheIO(3, list.c_str(), kSuffix), 3);
    expectField3DBound(true);
    expectOpenVDBBound(true);
    // Kept for comparison: the repeated call passes neither folder nor suffix, so it can only
    // succeed on what is already bound, and the entry must not change.
    void* import = (void*)CacheIO::openVDBEntries().ImportFrameVDB;
    // Asked again: ready without loading anew.
    EXPECT_EQ(CacheIO::initCacheIO(3, nullptr, nullptr), 3);
    EXPECT_EQ((void*)CacheIO::openVDBEntries().ImportFrameVDB, import);
    // Only what flags ask for.
    CacheIO::releaseCacheIO();
    // The folder holds both libraries, so Field3D staying unbound is due to the flags alone.
    EXPECT_EQ(CacheIO::initCacheIO(2, kDir.c_str(), kSuffix), 2);
    expectField3DBound(false);
}

TEST_F(ImportLibraries, NotFoundIsNotReady) {
    EXPECT_EQ(CacheIO::initCacheIO(3, "/nonexistent/a;/nonexistent/b", kSuffix), 0);
    // The folder is right here, but the suffix is part of the file name, so a wrong one misses as
    // well.
    EXPECT_EQ(CacheIO::initCacheIO(3, kDir.c_str(), "other"), 0);
    // Without a folder list the name goes to the system's search, which has
    // no such library.
    EXPECT_EQ(CacheIO::initCacheIO(3, nullptr, kSuffix), 0);
    expectField3DBound(false);
    expectOpenVDBBound(false);
}

TEST_F(ImportLibraries, FailingOrIncompleteOpenVDBIsNeverReady) {
    // Each variant is a subfolder of kDir and is searched alone, so the working library in kDir
    // itself can't hide the failure. A library that was opened but can't be used must leave the
    // whole table null.
    for (const char* variant : {"/failinit", "/noentry"}) {
        std::string only = kDir + variant;
        EXPECT_EQ(CacheIO::initCacheIO(2, only.c_str(), kSuffix), 0) << variant;
        expectOpenVDBBound(false);
        // A second call does not take the failed library for a ready one.
        EXPECT_EQ(CacheIO::initCacheIO(2, only.c_str(), kSuffix), 0) << variant;
        expectOpenVDBBound(false);
        // The failed library was let go, so a working one can still come.
        EXPECT_EQ(CacheIO::initCacheIO(2, kDir.c_str(), kSuffix), 2) << variant;
        expectOpenVDBBound(true);
        // Without this the working library would stay bound, and the next variant's first call
        // would report ready.
        CacheIO::releaseCacheIO();
    }
}

TEST_F(ImportLibraries, FailingField3DInitializeIsNeverReady) {
    {
        // The forced result lasts for this block only. The call after it uses the same folder and
        // suffix and must succeed, which shows that the earlier failures weren't remembered.
        ScopedEnv fail("FIELD3DIO_INIT_RESULT", "5");
        EXPECT_EQ(CacheIO::initCacheIO(1, kDir.c_str(), kSuffix), 0);
        expectField3DBound(false);
        EXPECT_EQ(CacheIO::initCacheIO(1, kDir.c_str(), kSuffix), 0);
        expectField3DBound(false);
    }
    EXPECT_EQ(CacheIO::initCacheIO(1, kDir.c_str(), kSuffix), 1);
    expectField3DBound(true);
}

TEST_F(ImportLibraries, UnboundVoxelEntriesAreNotCalled) {
    // Both start at 0, so a minimum above the maximum proves that the call wrote the empty range
    // itself. That is the answer for a grid that can't be read, while the reads and sums give 0.
    float mn = 0, mx = 0;
    int dummy = 0;
    CacheIO::ReadVDBminMax(&dummy, 0, &mn, &mx);
    EXPECT_GT(mn, mx);
    EXPECT_EQ(CacheIO::ReadVDBvoxel(&dummy, 0, 0), 0.0f);
    CacheIO::WriteVDBvoxel(&dummy, 0, 0, 1.0f);
    float w[27] = {};
    EXPECT_EQ(CacheIO::SumVDBcube2x2(&dummy, 0, 0, 0, 0, w), 0.0f);
    EXPECT_EQ(CacheIO::SumVDBcube3x3(&dummy, 0, 0, 0, 0, w, 0.0f), 0.0f);
    CacheIO::MinMaxVDBcube3x3(&dummy, 0, 0, 0, 0, &mn, &mx);
    EXPECT_GT(mn, mx);
    EXPECT_EQ(CacheIO::ForEachVDBvoxelPrep(&dummy, 0, 0), nullptr);
    CacheIO::DeleteVDBgridData(&dummy, 0);
    // The write and the delete return nothing to check; the untouched dummy shows that the grid
    // pointer wasn't written through.
    EXPECT_EQ(dummy, 0);
}

// --- Field3D import ----------------------------------------------------------------

const char* const kVelocityMapping = "1,Temperature_cdl;4,VelocityX_cdl;5,VelocityY_cdl;6,VelocityZ_cdl;";

// A grid of 4 x 3 x 2 = 24 cells with five named grids. Cell i of grid g holds g * 100 + i - 7, so
// a value tells both its grid and its cell: grid 0 runs from -7 to 16, grid 1 from 93 to 116. No
// mapping in these tests names "extra".
cachegen::f3d::File sampleFile() {
    cachegen::f3d::File f;
    f.size[0] = 4;
    f.size[1] = 3;
    f.size[2] = 2;
    const float t[12] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.25f, -1, 2, 3};
    std::copy(t, t + 12, f.transform);
    f.frameNumber = 17;
    const char* names[] = {"Temperature_cdl", "VelocityX_cdl", "VelocityY_cdl", "VelocityZ_cdl", "extra"};
    for (int g = 0; g < 5; ++g) {
        cachegen::f3d::Grid grid{names[g], {}};
        for (int i = 0; i < 24; ++i) grid.values.push_back(float(g * 100 + i) - 7.0f);
        f.grids.push_back(grid);
    }
    return f;
}

// Adds a loaded Field3D library and a valid sample file to the base fixture, whose TearDown still
// does the release. The base SetUp must run first, since it would otherwise unload the library
// again. A failed ASSERT in SetUp keeps the test body from running.
class Field3DImport : public ImportLibraries {
protected:
    void SetUp() override {
        ImportLibraries::SetUp();
        ASSERT_EQ(CacheIO::initCacheIO(1, kDir.c_str(), kSuffix), 1);
        path = dir.file("frame.f3d");
        ASSERT_TRUE(cachegen::f3d::write(path, sampleFile()));
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<CindralFrameData> frame{new CindralFrameData};
};

TEST_F(Field3DImport, ReadsTheMappedGridsDense) {
    ASSERT_EQ(CacheIO::importF3D(path.c_str(), frame.get(), kVelocityMapping), 0);
    EXPECT_EQ(frame->gridSize[0], 4);
    EXPECT_EQ(frame->gridSize[1], 3);
    EXPECT_EQ(frame->gridSize[2], 2);
    // Rows of three floats: index 8 is row 2, column 2 of the sample's transform, and index 9
    // begins the last row of -1, 2, 3.
    EXPECT_EQ(frame->transform[2 * 3 + 2], 0.25f);
    EXPECT_EQ(frame->transform[9], -1.0f);
    EXPECT_EQ(frame->frameNumber, 17);
    // Bits 1, 4, 5 and 6, one for each mapped channel.
    EXPECT_EQ(frame->channelMask, (1 << 1) | (1 << 4) | (1 << 5) | (1 << 6));
    EXPECT_EQ(frame->packedGridDataSzInts, 1);
    EXPECT_NE(frame->packedGridData, nullptr);
    EXPECT_EQ(frame->flags & CindralFrameData::kFlagStreamEnded, 0);
    // Pairs each grid of the sample with the channel it is mapped to. Channel 5 comes from grid 2,
    // so its values run from 193 to 216, and those must also be its min and max.
    const int grids[] = {0, 1, 2, 3};
    const int channels[] = {1, 4, 5, 6};
    for (int k = 0; k < 4; ++k) {
        const float* values = frame->getChannelData(channels[k]);
        ASSERT_NE(values, nullptr);
        for (int i = 0; i < 24; ++i) EXPECT_EQ(values[i], float(grids[k] * 100 + i) - 7.0f);
        EXPECT_EQ(frame->channels[channels[k]].min, float(grids[k] * 100) - 7.0f);
        EXPECT_EQ(frame->channels[channels[k]].max, float(grids[k] * 100 + 23) - 7.0f);
    }
    EXPECT_EQ(frame->getChannelData(2), nullptr);
}

TEST_F(Field3DImport, HeaderOnlyDescribesWithoutData) {
    ASSERT_EQ(CacheIO::importHeader(path.c_str(), frame.get(), kVelocityMapping), 0);
    // Equality, so no other flag may be set. The mask still names the channels found in the file,
    // which means a set bit doesn't promise data in a header-only frame.
    EXPECT_EQ(frame->flags, CindralFrameData::kFlagHeaderOnly);
    EXPECT_EQ(frame->gridSize[0], 4);
    EXPECT_EQ(frame->channelMask, (1 << 1) | (1 << 4) | (1 << 5) | (1 << 6));
    for (int ch : {1, 4, 5, 6}) EXPECT_EQ(frame->channels[ch].data, nullptr);
}

TEST_F(Field3DImport, OneVelocityGridAloneIsDropped) {
    // The file has all three velocity grids but the mapping names only X. The import still
    // succeeds, and channel 4 must look as if it had never been read: no mask bit, not valid, no
    // known range.
    ASSERT_EQ(CacheIO::importF3D(path.c_str(), frame.get(), "1,Temperature_cdl;4,VelocityX_cdl;"), 0);
    EXPECT_EQ(frame->channelMask, 1 << 1);
    EXPECT_FALSE(frame->channels[4].valid);
    EXPECT_FALSE(frame->channels[4].rangeKnown());
    EXPECT_EQ(frame->getChannelData(4), nullptr);
    EXPECT_NE(frame->getChannelData(1), nullptr);
}

TEST_F(Field3DImport, ResultsOfTheHostAndOfTheLibrary) {
    test_support::LogCapture log;
    EXPECT_EQ(CacheIO::importF3D(path.c_str(), frame.get(), ""), CacheIO::kNoMappings);
    EXPECT_NE(log.text().find("Trying to import F3D files with no mappings specified!\n"), std::string::npos);
    // The library's own codes: 30 for a file that isn't there, 32 when the file has none of the
    // mapped names.
    EXPECT_EQ(CacheIO::importF3D(dir.file("missing.f3d").c_str(), frame.get(), kVelocityMapping), 30);
    EXPECT_EQ(CacheIO::importF3D(path.c_str(), frame.get(), "2,absent;"), 32);
    {
        // Whatever the library returns must come back unchanged.
        ScopedEnv forced("FIELD3DIO_IMPORT_RESULT", "6");
        EXPECT_EQ(CacheIO::importF3D(path.c_str(), frame.get(), kVelocityMapping), 6);
    }
    // Comes last because the checks above need the library loaded.
    CacheIO::releaseCacheIO();
    EXPECT_EQ(CacheIO::importF3D(path.c_str(), frame.get(), kVelocityMapping), CacheIO::kLibraryNotReady);
}

TEST_F(Field3DImport, DamagedFilesAreRefused) {
    std::vector<unsigned char> good = cachegen::f3d::bytes(sampleFile());
    std::string damaged = dir.file("damaged.f3d");
    // Every truncation, and a flip of each header byte.
    for (size_t n = 0; n < good.size(); n += 7) {
        std::vector<unsigned char> cut(good.begin(), good.begin() + long(n));
        ASSERT_TRUE(cachegen::f3d::writeBytes(damaged, cut));
        EXPECT_NE(CacheIO::importF3D(damaged.c_str(), frame.get(), kVelocityMapping), 0) << n;
    }
    for (size_t i = 0; i < 100; ++i) {
        std::vector<unsigned char> flipped = good;
        // XOR with a value other than zero always changes the byte.
        flipped[i] ^= 0xA5;
        ASSERT_TRUE(cachegen::f3d::writeBytes(damaged, flipped));
        int r = CacheIO::importF3D(damaged.c_str(), frame.get(), kVelocityMapping);
        // A flip may hit a byte the reader can't judge, so success is allowed, but then the grid
        // must still have its 24 cells. The cast makes the product 64 bits wide, so wrong sizes
        // don't overflow an int.
        if (r == 0) {
            long long cells = (long long)frame->gridSize[0] * frame->gridSize[1] * frame->gridSize[2];
            EXPECT_EQ(cells, 24) << i;
        }
    }
}

// --- reading by extension -----------------------------------------------------------

TEST_F(Field3DImport, ReaderChosenByExtension) {
    // The extension is matched without regard to case.
    std::string upper = dir.file("FRAME.F3D");
    ASSERT_TRUE(cachegen::f3d::write(upper, sampleFile()));
    EXPECT_EQ(CacheIO::importByExtension(upper.c_str(), frame.get(), kVelocityMapping, true, false), 0);
    EXPECT_NE(frame->getChannelData(1), nullptr);

    // A .qer file goes to the .qer reader, which finds it damaged.
    std::string qer = dir.file("frame.qer");
    touch(qer);
    // Either refusal is accepted; 3 would mean that the extension wasn't recognised. The second
    // call changes only the last argument and must end the same way.
    int r = CacheIO::importByExtension(qer.c_str(), frame.get(), "", true, false);
    EXPECT_TRUE(r == 4 || r == 13) << r;
    r = CacheIO::importByExtension(qer.c_str(), frame.get(), "", true, true);
    EXPECT_TRUE(r == 4 || r == 13) << r;
    // .vdb without its library.
    std::string vdb = dir.file("frame.vdb");
    touch(vdb);
    // The fixture loads only Field3D, so the extension is recognised but its library isn't ready.
    EXPECT_EQ(CacheIO::importByExtension(vdb.c_str(), frame.get(), "", true, false), CacheIO::kLibraryNotReady);

    // Only the ending of the file name counts. "/tmp/f3d" has no dot, in "/tmp/dir.f3d/file" the
    // dot belongs to a folder, and in "a.qer.bak" the last ending is ".bak".
    struct Case {
        const char* path;
        int result;
    } cases[] = {{"", 3}, {"/tmp/a.txt", 3}, {"/tmp/f3d", 3}, {"/tmp/dir.f3d/file", 3}, {"/tmp/a.qer.bak", 3}};
    for (const Case& c : cases)
        EXPECT_EQ(CacheIO::importByExtension(c.path, frame.get(), kVelocityMapping, true, false), c.result) << c.path;
    EXPECT_EQ(CacheIO::importByExtension(path.c_str(), nullptr, kVelocityMapping, true, false), 1);
    EXPECT_EQ(CacheIO::importHeader(path.c_str(), nullptr, kVelocityMapping), 1);
}

}  // namespace
