// The driver run as a child process on a temporary folder: the sample cache,
// what info reports about it, slices as pictures, and the error roads.
#include "tests/support/picture_png.h"
#include "tools/cachegen/codec_encoder.h"
#include "tools/cachegen/f3d_writer.h"
#include "tools/cachegen/qer_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/json_value.h"
#include "tests/tools/run_tool.h"
#include "tools/cachegen/procedural_plume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using tools_test::Json;
using tools_test::Outcome;
using tools_test::readFile;

// Temperature, smoke, packed colour and two particle systems, with a channel
// mask that names exactly those channels.
cachegen::qer::FileContent sampleWithParticles() {
    // Sets the mask by hand so that it agrees with the stored channels: bit 1 is temperature, bit
    // 2 smoke and bit 18 packed colour. That one colour bit shows up in info as three names, red,
    // green and blue, so three bits give five listed channels.
    cachegen::qer::FileContent content = cachegen::qer::sampleContent();
    content.channelMask = (1 << 1) | (1 << 2) | (1 << 18);
    return content;
}

// Gives each test its own temporary folder, mapped as the driver's drive C, and ways to run the
// driver and read its JSON. A run is a separate process, so the tests pass state from one run to
// the next through files in that folder and not through memory.
class Emberon : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so dir must stay declared above drive_:
    // the variable is set from the folder's path. Teardown goes the other way, and the variable is
    // put back before the folder goes.
    Emberon() : drive_("WINSTUB_DRIVE_C", dir.path().c_str()) {}

    Outcome run(const std::vector<std::string>& args) { return tools_test::runTool(EMBERON_TOOL, args, dir); }

    // info's JSON for path (and a time), checked to be one JSON object.
    Json info(const std::vector<std::string>& args) {
        // The caller passes the file and its options; the command word goes in front, so {path,
        // "--time", "2"} runs as info path --time 2.
        std::vector<std::string> all = {"info"};
        all.insert(all.end(), args.begin(), args.end());
        Outcome r = run(all);
        // These are EXPECT checks because gtest's ASSERT macros return without a value and so do
        // not compile in a function that returns one. After a failure the caller still gets a
        // Json, perhaps an empty one. Tests that expect a warning or a non-zero status call run
        // and the parser themselves, since both count as failures here.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Json json;
        EXPECT_TRUE(tools_test::JsonParser::parse(r.out, &json)) << r.out;
        EXPECT_EQ(json.kind, Json::Object);
        return json;
    }

    // Keeps the order in which info lists the channels, so comparing the result with a vector
    // checks order as well as content.
    static std::vector<std::string> channelNames(const Json& json) {
        std::vector<std::string> names;
        for (const Json& c : json["channels"].items) names.push_back(c["name"].text);
        return names;
    }

    TempDir dir;

private:
    ScopedEnv drive_;
};

// check loads the shared library, sets it up through its exports as the main
// plug-in does and gives it back; the log file lands in the mapped drive.
TEST_F(Emberon, CheckLoadsAndSetsUpTheLibrary) {
    Outcome r = run({"check"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("libemberon_kelto.so (loaded, set up)"), std::string::npos) << r.out;
    // The log's own file name is left open: the match ends at the slash after the folder Emberon,
    // which must lie in this test's temporary folder.
    const std::string log = dir.file("Emberon");
    EXPECT_NE(r.out.find("log file: " + log + "/"), std::string::npos) << r.out;
    EXPECT_NE(run({"check", "extra"}).exitCode, 0);
}

// Checks the sample command from both sides: which files it writes, and whether info reads back
// from one of them the numbers that the generator gives when called directly in this process.
TEST_F(Emberon, SampleSequenceReportsThePlume) {
    const std::string folder = dir.file("sample");
    Outcome sample = run({"sample", folder, "--frames", "3", "--size", "16", "--colour"});
    ASSERT_EQ(sample.exitCode, 0) << sample.err;
    for (const char* name : {"plume_0000.qer", "plume_0001.qer", "plume_0002.qer"})
        EXPECT_FALSE(readFile(folder + "/" + name).empty()) << name;
    // Three frames are numbered 0 to 2. An empty text stands for a missing file here, so this
    // shows that the sequence stops in time.
    EXPECT_TRUE(readFile(folder + "/plume_0003.qer").empty());

    Json json = info({folder + "/plume_0001.qer"});
    EXPECT_EQ(json["frame"].number, 1);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(json["gridSize"][i].number, 16);
    EXPECT_NEAR(json["secondsPerFrame"].number, 1.0 / 30.0, 1e-7);
    ASSERT_EQ(json["particleSystems"].items.size(), 1u);
    EXPECT_EQ(json["particleSystems"][0]["name"].text, cachegen::kPlumeSparkName);
    EXPECT_EQ(json["particleSystems"][0]["count"].number, cachegen::kPlumeSparkCount);
    EXPECT_EQ(channelNames(json), (std::vector<std::string>{"temperature", "smoke", "speed", "velx", "vely", "velz",
                                                             "red", "green", "blue", "fuel"}));

    // The numbers are those of the frame the generator makes, to the
    // precision the file stores.
    cachegen::PlumeOptions options;
    // Size and frame must match the sample command above and the file read back, plume_0001.qer;
    // with other values the statistics below would belong to a different plume.
    options.size = {{16, 16, 16}};
    options.frame = 1;
    cachegen::PlumeFrame plume;
    ASSERT_TRUE(cachegen::makePlume(options, &plume));
    // The JSON number is narrowed to float first, because the file holds floats; EXPECT_FLOAT_EQ
    // then allows the last few units of rounding.
    for (size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(float(json["transform"][i].number), plume.transform[i]) << i;
    for (const Json& c : json["channels"].items) {
        const std::vector<float>* values = plume.channel(int32_t(c["channel"].number));
        // The JSON's channel number picks the generated values to compare with. A channel for
        // which the generated frame has no values is passed over.
        if (!values) continue;
        auto [lo, hi] = std::minmax_element(values->begin(), values->end());
        double sum = 0;
        for (float v : *values) sum += v;
        // The tolerance follows the channel's largest magnitude, taken from both ends because
        // velocities can be negative. A range of -2 to 1 has peak 2 and so a tolerance of 2/4096,
        // about 0.0005. An all-zero channel gets tolerance 0 and must match exactly.
        const double peak = std::max(std::fabs(*lo), std::fabs(*hi));
        const double step = peak / 4096.0;
        EXPECT_NEAR(c["min"].number, *lo, step) << c["name"].text;
        EXPECT_NEAR(c["max"].number, *hi, step) << c["name"].text;
        EXPECT_NEAR(c["mean"].number, sum / double(values->size()), step) << c["name"].text;
    }
}

// Shows how --time picks frames from a #### pattern: whole times outside the sequence are held to
// its ends, and times between two frames mix them.
TEST_F(Emberon, PatternReadsTheNearestFrameAndBlendsBetweenFrames) {
    const std::string folder = dir.file("seq");
    ASSERT_EQ(run({"sample", folder, "--frames", "3", "--size", "8"}).exitCode, 0);
    const std::string pattern = folder + "/plume_####.qer";
    // Puts one digit after three zeros, so it names frames 0 to 9 and no others.
    auto file = [&](int frame) { return folder + "/plume_000" + std::to_string(frame) + ".qer"; };
    // Pairs of a time and the frame expected for it. The sequence holds frames 0 to 2, so 99 falls
    // back to 2 and -5 to 0.
    const std::pair<const char*, int> whole[] = {{"0", 0}, {"2", 2}, {"99", 2}, {"-5", 0}};
    for (const auto& [time, frame] : whole) {
        Json json = info({pattern, "--time", time});
        EXPECT_EQ(json["frame"].number, frame) << time;
        EXPECT_EQ(json["file"].text, file(frame)) << time;
    }
    // A fractional time blends its two frames; the frame number is truncated.
    Json json = info({pattern, "--time", "1.6"});
    EXPECT_EQ(json["frame"].number, 1);
    // The share in the label is the way from the earlier frame to the later one: 1.6 lies 0.60
    // past frame 1 on the road to frame 2. The earlier file is named first.
    EXPECT_EQ(json["file"].text, "blend 0.60 of " + file(1) + " + " + file(2));
}

// Runs info on two kinds of cache, a .qer file with particle systems and a Field3D file, and
// expects the same JSON layout from both.
TEST_F(Emberon, InfoListsParticleSystemsAndImportedCaches) {
    const std::string qer = dir.file("particles.qer");
    ASSERT_TRUE(cachegen::qer::writeQerFile(qer, sampleWithParticles()));
    Json json = info({qer});
    ASSERT_EQ(json["particleSystems"].items.size(), 2u);
    EXPECT_EQ(json["particleSystems"][0]["name"].text, "liquid");
    EXPECT_EQ(json["particleSystems"][0]["count"].number, 3);
    EXPECT_EQ(json["particleSystems"][1]["name"].text, "foam");
    EXPECT_EQ(json["particleSystems"][1]["count"].number, 2);
    EXPECT_EQ(json["gridSize"][0].number, 4);
    EXPECT_EQ(channelNames(json), (std::vector<std::string>{"temperature", "smoke", "red", "green", "blue"}));

    // A Field3D cache goes through the import library beside the driver.
    cachegen::f3d::File f3d;
    // The grid has 3 x 2 x 2 = 12 cells, which is why the list below holds twelve values. A change
    // to one needs the same change to the other.
    f3d.size[0] = 3, f3d.size[1] = 2, f3d.size[2] = 2;
    f3d.frameNumber = 5;
    f3d.grids.push_back({"Smoke_cdl", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}});
    const std::string f3dPath = dir.file("frame.f3d");
    ASSERT_TRUE(cachegen::f3d::write(f3dPath, f3d));
    json = info({f3dPath});
    EXPECT_EQ(channelNames(json), std::vector<std::string>{"smoke"});
    EXPECT_EQ(json["channels"][0]["min"].number, 0);
    EXPECT_EQ(json["channels"][0]["max"].number, 11);
    // The values 0 to 11 add up to 66, and 66 / 12 = 5.5, which a double holds exactly, so no
    // tolerance is needed.
    EXPECT_EQ(json["channels"][0]["mean"].number, 5.5);
}

// Checks the shape of a slice for each axis, then which way up a side view is.
TEST_F(Emberon, SliceIsAPictureAcrossTheAxis) {
    cachegen::PlumeOptions options;
    // Three different sizes, so that a slice with two axes swapped has the wrong width or height
    // and cannot pass unnoticed.
    options.size = {{12, 10, 20}};
    options.frame = 8;
    cachegen::PlumeFrame plume;
    ASSERT_TRUE(cachegen::makePlume(options, &plume));
    const std::string file = dir.file("tall.qer");
    ASSERT_TRUE(cachegen::writePlumeFrame(file, plume));

    struct Case {
        const char* axis;
        int width, height;
    };
    // The picture spans the two axes that are not cut, the first of them as its width: across x it
    // is y by z (10 x 20), across y it is x by z (12 x 20), across z it is x by y (12 x 10).
    for (const Case& c : {Case{"x", 10, 20}, Case{"y", 12, 20}, Case{"z", 12, 10}}) {
        const std::string png = dir.file(std::string("slice_") + c.axis + ".png");
        Outcome r = run({"slice", file, "--channel", "temperature", "-o", png, "--axis", c.axis});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        winstub::Picture picture;
        ASSERT_TRUE(test_support::readPng(png, &picture)) << c.axis;
        EXPECT_EQ(picture.width, c.width) << c.axis;
        EXPECT_EQ(picture.height, c.height) << c.axis;
    }
    // Upright: the fire near the source is low in a side view.
    winstub::Picture side;
    ASSERT_TRUE(test_support::readPng(dir.file("slice_y.png"), &side));
    // Adds up the lowest byte of each pixel along a row. Row 0 is the top of the picture, so fire
    // low in the plume must give its largest sum at a high row number.
    std::vector<long> rows(size_t(side.height), 0);
    for (int y = 0; y < side.height; ++y)
        for (int x = 0; x < side.width; ++x) rows[size_t(y)] += long(side.at(x, y) & 0xFF);
    const long hottest = long(std::max_element(rows.begin(), rows.end()) - rows.begin());
    // The picture is 20 rows high, so the brightest row must be row 13 or lower down (2 * 20 / 3
    // in whole numbers). A picture upside down, or one that is black throughout, fails.
    EXPECT_GE(hottest, 2 * side.height / 3);
    EXPECT_LT(rows[0], rows[size_t(hottest)] / 4);
}

// Runs mistakes of the command line, the input and the output through one set of checks, so a new
// mistake needs no more than a line in the table.
TEST_F(Emberon, ErrorsAreOneLineAndNonZero) {
    const std::string good = dir.file("good.qer");
    ASSERT_TRUE(cachegen::qer::writeQerFile(good, sampleWithParticles()));
    std::vector<uint8_t> bytes = cachegen::qer::writeQer(sampleWithParticles());
    // Cutting the file in half takes its end away and leaves the start as written.
    bytes.resize(bytes.size() / 2);
    const std::string damaged = dir.file("damaged.qer");
    // The stream is a temporary: it is destroyed at the end of the statement, which flushes and
    // closes the file before the driver is started on it.
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));
    const std::string text = dir.file("notes.txt");
    std::ofstream(text) << "not a cache\n";
    const std::string png = dir.file("out.png");

    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Some neighbouring cases differ in a point that matters: "heat" is no channel name at all,
    // while "fuel" is a known one that this file does not hold. For sample, the path good is an
    // existing file, so no folder can be made there.
    const Case cases[] = {
        {{"info", dir.file("missing.qer")}, "no such file"},
        {{"info", dir.file("none_####.qer")}, "no file of the sequence"},
        {{"info", damaged}, "damaged.qer"},
        {{"info", text}, "unknown cache file type"},
        {{"slice", good, "--channel", "heat", "-o", png}, "unknown channel \"heat\""},
        {{"slice", good, "--channel", "fuel", "-o", png}, "has no channel fuel"},
        {{"slice", good, "--channel", "smoke", "-o", dir.file("no/such/folder/out.png")}, "cannot write"},
        {{"slice", good, "--channel", "smoke"}, "needs -o"},
        {{"slice", good, "--channel", "smoke", "-o", png, "--axis", "w"}, "--axis takes x, y or z"},
        {{"info", good, "--time", "soon"}, "--time takes a number"},
        {{"info"}, "info needs a file"},
        {{"info", good, good}, "one file only"},
        {{"info", good, "--verbose"}, "unknown option --verbose"},
        {{"sample", dir.file("s"), "--size", "2"}, "--size takes 4 to 256"},
        {{"sample", dir.file("s"), "--frames"}, "--frames needs a value"},
        {{"sample", good}, "cannot make the folder"},
        {{"render"}, "render needs a cache file"},
        {{"paint"}, "unknown command paint"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        std::string what = c.args[0] + " " + c.says;
        EXPECT_NE(r.exitCode, 0) << what;
        EXPECT_EQ(r.out, "") << what;
        // Counting line ends makes sure that the message is one whole line; the rfind at position
        // 0 then asks for the driver's name at its very start.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
        EXPECT_EQ(r.err.rfind("emberon: ", 0), 0u) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    }
    // The slice cases that name this path all fail, so no picture may be left behind, not even a
    // partial one.
    EXPECT_TRUE(readFile(png).empty());
}

// The bytes of a file with one change of 4 or 8 bytes at pos.
template<class T>
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, size_t pos, T value) {
    // The type of value decides how many bytes change: int32_t writes 4 and int64_t writes 8, so
    // callers spell the type out. memcpy is used because pos need not be aligned. The value must
    // fit before the end of bytes. The vector is taken by value, so the caller's original stays
    // whole for the next patch.
    std::memcpy(&bytes[pos], &value, sizeof value);
    return bytes;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 std::streamsize(bytes.size()));
}

// Damaged copies of real cache files: each gives one line on stderr that says
// what is wrong, a non-zero exit status and nothing on stdout.
TEST_F(Emberon, DamagedCachesSayWhatIsWrong) {
    namespace qer = cachegen::qer;
    qer::Layout layout;
    const std::vector<uint8_t> good = qer::writeQer(sampleWithParticles(), {}, &layout);
    ASSERT_FALSE(good.empty());
    // The three grid sizes 4, 3 and 2 follow one another from here as 4-byte integers, so axis k
    // lies at sizeAt + 4 * k. The position comes from the layout that the writer filled in, not
    // from a fixed number.
    const size_t sizeAt = layout.positionOf(3) + 4;
    const size_t end = good.size();
    qer::Layout v3Layout;
    // A second file of version 3, because its footer holds the data offset in 4 bytes, 16 before
    // the end, while good holds it in 8 bytes, 20 before the end. Both widths are tried with a
    // negative offset.
    const std::vector<uint8_t> v3 = qer::writeQer(qer::sampleContent(3, qer::ParticleStore::Record7), {}, &v3Layout);

    struct Damaged {
        std::string name;
        std::vector<uint8_t> bytes;
        const char* says;
    };
    // Each entry spoils one thing and carries the text it must cause. grown.qer, for instance,
    // turns the last size from 2 into 3, so the header claims 4 x 3 x 3 = 36 cells over data
    // stored for 24.
    std::vector<Damaged> files = {
        {"negative64.qer", patched(good, end - 20, int64_t(-5)), "the footer's data offset -5 lies outside the file"},
        {"far64.qer", patched(good, end - 20, int64_t(1) << 40), "data offset 1099511627776 lies outside the file"},
        {"negative32.qer", patched(v3, v3.size() - 16, int32_t(-1)), "the footer's data offset -1 lies outside"},
        {"grown.qer", patched(good, sizeAt + 8, int32_t(3)), "grid size 4 x 3 x 3 fits none of the"},
        {"half.qer", std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(end / 2)), "no QERA2CDL footer"},
    };
    for (int axis = 0; axis < 3; ++axis) {
        // Must repeat the sample's true sizes, since one high bit is added on top: 4 becomes
        // 1048580 on the first axis. The low bits stay right, so a reader that dropped the high
        // ones would see nothing amiss.
        int32_t size = axis == 0 ? 4 : axis == 1 ? 3 : 2;
        files.push_back({"bit20_" + std::to_string(axis) + ".qer",
                         patched(good, sizeAt + 4 * size_t(axis), size | int32_t(1 << 20)), "fits none of the"});
    }
    for (const Damaged& f : files) writeBytes(dir.file(f.name), f.bytes);

    cachegen::f3d::File f3d;
    f3d.size[0] = 2, f3d.size[1] = 2, f3d.size[2] = 1;
    // The file itself is whole, but neither grid name is among those the import looks for, so the
    // message has to list what the file holds and what was wanted.
    f3d.grids.push_back({"density", {0, 1, 2, 3}});
    f3d.grids.push_back({"heat", {0, 1, 2, 3}});
    ASSERT_TRUE(cachegen::f3d::write(dir.file("unnamed.f3d"), f3d));
    std::ofstream(dir.file("bytes.vdb")) << "not a vdb file, only some bytes";
    std::ofstream(dir.file("bytes.f3d")) << "KF3D";
    const std::string fifo = dir.file("pipe.qer");
    // Nothing opens the other end of this pipe, so an ordinary blocking open for reading would
    // wait without end. The driver has to look at the kind of file first, or this test hangs.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.qer");
    std::filesystem::create_directories(folder);
    // A sequence whose frames 1 and 2 are both damaged.
    const std::string seq = dir.file("seq");
    std::filesystem::create_directories(seq);
    writeBytes(seq + "/f_0000.qer", good);
    // Raises the width to 4 + 2^24 = 16777220. The message expected for it below differs from the
    // one for bit 20 in the single files above.
    writeBytes(seq + "/f_0001.qer", patched(good, sizeAt, int32_t(4 | (1 << 24))));
    // Keeps the first 100 bytes, so the end of the file is missing. Time 1.5 needs frames 1 and 2,
    // and the good frame 0 must not stand in for them.
    writeBytes(seq + "/f_0002.qer", std::vector<uint8_t>(good.begin(), good.begin() + 100));

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    std::vector<Case> cases;
    // Each damaged file goes through both info and slice, which must report it with the same
    // words.
    for (const Damaged& f : files) {
        cases.push_back({{"info", dir.file(f.name)}, {f.says}});
        cases.push_back({{"slice", dir.file(f.name), "--channel", "smoke", "-o", dir.file("out.png")}, {f.says}});
    }
    cases.push_back({{"info", dir.file("unnamed.f3d")},
                     {"no grid of a known channel name; the file holds density, heat; the import looks for "
                      "Temperature_cdl, Smoke_cdl, "}});
    cases.push_back({{"info", dir.file("bytes.vdb")}, {"damaged .vdb file"}});
    cases.push_back({{"info", dir.file("bytes.f3d")}, {"damaged .f3d file"}});
    cases.push_back({{"info", fifo}, {"is a FIFO (named pipe), not a cache file"}});
    cases.push_back({{"info", folder}, {"is a directory, not a cache file"}});
    cases.push_back({{"info", seq + "/f_####.qer", "--time", "1.5"},
                     {"time 1.5: both frames to blend fail", seq + "/f_0001.qer: damaged .qer file: ImportQer grid size",
                      seq + "/f_0002.qer: not a .qer cache file"}});
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        const std::string what = c.args[0] + " " + c.args[1];
        EXPECT_NE(r.exitCode, 0) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
        EXPECT_EQ(r.err.rfind("emberon: ", 0), 0u) << what << ": " << r.err;
        // A case can ask for several texts. The blend case wants the time and the reason for both
        // frames, all within the single line counted above.
        for (const std::string& says : c.says) EXPECT_NE(r.err.find(says), std::string::npos) << what << ": " << r.err;
    }
    EXPECT_TRUE(readFile(dir.file("out.png")).empty());
}

// A channel that does not decode is listed as such beside the channels that
// do; the exit status tells that something was wrong.
TEST_F(Emberon, AChannelThatDoesNotDecodeDoesNotHideTheFrame) {
    namespace qer = cachegen::qer;
    qer::FileContent content = sampleWithParticles();
    // Smoke: a raw zone of one value fewer than the grid's 24 cells; the mask
    // also names velocity Y, which the file does not hold.
    std::vector<float> values(23, 0.25f);
    // The grid has 4 x 3 x 2 = 24 cells, so 23 values encode to a well-formed stream that ends one
    // cell early. The fault thus lies in the amount of data and not in its coding.
    cachegen::codec::ZoneLayout raw;
    raw.mode = 0;
    std::vector<uint8_t> stream =
        cachegen::codec::encodeStream(values.data(), {{raw, values.size()}}, cachegen::codec::kSingleZone);
    // Rounds the byte count up to whole 4-byte words, so 93 bytes take 24 words; the bytes left
    // over in the last word stay zero.
    std::vector<uint32_t> words((stream.size() + 3) / 4, 0);
    std::memcpy(words.data(), stream.data(), stream.size());
    for (qer::GridChannel& g : content.gridChannels)
        if (g.number == 2) g.payloadWords = words;
    // The mask can be read with * because sampleWithParticles has set it. Bit 5 is velocity Y,
    // which gets a place in the mask but no data.
    content.channelMask = *content.channelMask | (1 << 5);
    const std::string file = dir.file("short.qer");
    ASSERT_TRUE(qer::writeQerFile(file, content));

    Outcome r = run({"info", file});
    // The status is 1 although the JSON is complete, so the fixture's info, which expects status 0
    // and an empty stderr, cannot be used here.
    EXPECT_EQ(r.exitCode, 1);
    Json json;
    ASSERT_TRUE(tools_test::JsonParser::parse(r.out, &json)) << r.out;
    // The channels come in the order of their numbers, 1, 2, 5 and 18, which puts vely between
    // smoke and the colours.
    EXPECT_EQ(channelNames(json), (std::vector<std::string>{"temperature", "smoke", "vely", "red", "green", "blue"}));
    for (const Json& c : json["channels"].items) {
        const bool broken = c["name"].text == "smoke" || c["name"].text == "vely";
        // Compares two truth values, so it fails both when a broken channel is not marked and when
        // a good one is. The mark must be a JSON false; a missing entry does not count as one. The
        // next check asks for a minimum from exactly the channels that decode.
        EXPECT_EQ(c["decodable"].kind == Json::Bool && !c["decodable"].boolean, broken) << c["name"].text;
        EXPECT_EQ(c["min"].kind == Json::Number, !broken) << c["name"].text;
    }
    EXPECT_EQ(json["particleSystems"].items.size(), 2u);
    EXPECT_NE(r.err.find("emberon: " + file + ": the channel smoke cannot be decoded (Cache channel 2 does not fill "
                         "the 4 x 3 x 2 grid)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the channel vely cannot be decoded (the file names it but stores no data for it)"),
              std::string::npos)
        << r.err;

    const std::string png = dir.file("smoke.png");
    Outcome slice = run({"slice", file, "--channel", "smoke", "-o", png});
    EXPECT_NE(slice.exitCode, 0);
    EXPECT_NE(slice.err.find("the channel smoke cannot be decoded (Cache channel 2 does not fill"), std::string::npos)
        << slice.err;
    // Has to come before the next slice, which writes a picture to the same path.
    EXPECT_TRUE(readFile(png).empty());
    EXPECT_EQ(run({"slice", file, "--channel", "temperature", "-o", png}).exitCode, 0);
}

// Particle counts far above what the stored channels hold are not shown.
TEST_F(Emberon, ParticleCountsThePositionsCannotBackShowAsNone) {
    namespace qer = cachegen::qer;
    qer::Damage damage;
    damage.oversize = qer::Oversize::ParticleCount;
    // The largest signed 32-bit number, 2147483647, set against systems that hold a handful of
    // particles.
    damage.oversizeValue = 0x7FFFFFFF;
    const std::string file = dir.file("counts.qer");
    ASSERT_TRUE(qer::writeQerFile(file, qer::sampleContent(6, qer::ParticleStore::Chunk1002), damage));
    Outcome r = run({"info", file});
    Json json;
    ASSERT_TRUE(tools_test::JsonParser::parse(r.out, &json)) << r.out << r.err;
    // Both systems stay in the list with their names; it is their counts that drop to 0.
    ASSERT_EQ(json["particleSystems"].items.size(), 2u);
    for (const Json& s : json["particleSystems"].items) EXPECT_EQ(s["count"].number, 0) << s["name"].text;
}

// A time between two frames that cannot be blended shows one of them and
// says which on stderr.
TEST_F(Emberon, AFractionalTimeThatCannotBlendSaysWhichFrameIsShown) {
    const std::string folder = dir.file("seq");
    ASSERT_EQ(run({"sample", folder, "--frames", "3", "--size", "8"}).exitCode, 0);
    const std::string other = dir.file("other");
    // A separate folder with a 12-cell grid, whose frame 0 later takes the place of frame 2 in the
    // 8-cell sequence.
    ASSERT_EQ(run({"sample", other, "--frames", "1", "--size", "12"}).exitCode, 0);
    auto file = [&](int frame) { return folder + "/plume_000" + std::to_string(frame) + ".qer"; };
    // Frame 1 damaged, frame 2 of another grid size.
    std::vector<uint8_t> bytes;
    {
        std::string text = readFile(file(1));
        bytes.assign(text.begin(), text.begin() + std::ptrdiff_t(text.size() / 2));
    }
    writeBytes(file(1), bytes);
    // Frame 2 already exists, and without overwrite_existing copy_file would throw.
    std::filesystem::copy_file(other + "/plume_0000.qer", file(2), std::filesystem::copy_options::overwrite_existing);
    const std::string pattern = folder + "/plume_####.qer";

    struct Case {
        const char* time;
        int shown;
        std::string says;
    };
    // Both times need the damaged frame 1, and the other neighbour is shown: frame 0 for 0.5 and
    // frame 2 for 1.25, although 1.25 lies nearer to frame 1. Being readable counts for more than
    // being near.
    const Case cases[] = {
        {"0.5", 0, "warning: time 0.5: " + file(1) + ": not a .qer cache file"},
        {"1.25", 2, "warning: time 1.25: " + file(1) + ": not a .qer cache file"},
    };
    for (const Case& c : cases) {
        Outcome r = run({"info", pattern, "--time", c.time});
        // A frame shown unblended is still an answer, so the status is 0 and the warning on stderr
        // is the sign that something differs from what was asked.
        EXPECT_EQ(r.exitCode, 0) << c.time << ": " << r.err;
        Json json;
        ASSERT_TRUE(tools_test::JsonParser::parse(r.out, &json)) << r.out;
        EXPECT_EQ(json["file"].text, file(c.shown)) << c.time;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("emberon: " + c.says, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("; showing " + file(c.shown) + " unblended"), std::string::npos) << r.err;
    }
    // Frames 1 and 2 of different grids.
    std::filesystem::copy_file(file(0), file(1), std::filesystem::copy_options::overwrite_existing);
    // Frame 1 is readable again, with 8 cells a side against the 12 of frame 2. Each frame reads
    // by itself, so the warning now has to come from the blend and not from a damaged file.
    Outcome r = run({"info", pattern, "--time", "1.5"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("cannot be blended ("), std::string::npos) << r.err;
    // The help text must describe both kinds of fallback, so a change to its wording has to be
    // made here too.
    Outcome help = run({"--help"});
    EXPECT_NE(help.out.find("the nearest existing frame stands in for it"), std::string::npos);
    EXPECT_NE(help.out.find("shown unblended and a warning on"), std::string::npos);
}

}  // namespace
