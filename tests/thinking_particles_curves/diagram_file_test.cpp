// The .dgm curve file: bit-exact round trips through the menu's file
// dialogs, the layout pinned by a writer of its own, colour tracks in
// chunk 1, and damaged files and failed writes reported to the user and the
// log with the control unchanged.
#include "tests/thinking_particles_curves/curve_fixture.h"
#include "tests/thinking_particles_curves/dgm_writer.h"

#include "platform/max/max_interface_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace {

using namespace curves_test;

// Saves and loads curve controls through real files and compares the state of the control before
// and after. Menu commands go through a hooked file dialog, which supplies the path and keeps the
// request, while some tests call loadFromFile or saveToFile directly. Snapshots hold the marks,
// curve points, view, flags, stored floats and knot count, so a refused load can be shown to have
// changed none of them. The files come either from the control or from DgmFile, which can damage
// them on purpose.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class CurveFile : public CurveControl {
protected:
    // The next file dialog answers path; what it was asked is kept.
    void answerFileDialog(const std::string& path) {
        winstub::setFileDialogHook([this, path](const winstub::FileDialogRequest& r, std::u16string* out) {
            asked_ = r;
            *out = wide(path);
            return true;
        });
    }
    // Pumps afterwards so that messages the command left in the queue are handled before the test
    // looks.
    void command(CDiagramControl* c, int id) {
        c->OnCommand(id);
        pump();
    }
    // Leaves out the current mark, which the damaged-file test checks on its own.
    struct Snapshot {
        std::vector<float> marks;
        std::vector<Bezier::Point> points;
        float view[4];
        int flags;
        float stored[4];
        int knots;
    };
    static Snapshot snapshot(CDiagramControl* c) {
        Snapshot s;
        for (int i = 0; i < c->marks.count; ++i) {
            s.marks.push_back(c->marks.data[i].x);
            s.marks.push_back(c->marks.data[i].y);
        }
        s.points.assign(c->curve.points.data, c->curve.points.data + c->curve.points.count);
        s.view[0] = c->xSpan;
        s.view[1] = c->ySpan;
        s.view[2] = c->xMin;
        s.view[3] = c->yMin;
        s.flags = c->controlFlags;
        std::memcpy(s.stored, c->stored, sizeof s.stored);
        s.knots = c->trackA.count;
        return s;
    }
    // The size test has to come before the memcmp of the points, which would otherwise read past
    // the shorter array. Comparing bytes makes even a change in the last bit of a float count; the
    // marks are compared by value.
    static bool same(const Snapshot& a, const Snapshot& b) {
        return a.marks == b.marks && a.points.size() == b.points.size() &&
               std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(Bezier::Point)) == 0 &&
               std::memcmp(a.view, b.view, sizeof a.view) == 0 && a.flags == b.flags &&
               std::memcmp(a.stored, b.stored, sizeof a.stored) == 0 && a.knots == b.knots;
    }
    // A second control beside the first.
    CDiagramControl* second(DWORD style = 0) {
        // make overwrites window_, so the first window is put back. The mouse helpers then still
        // act on the first control, and the new window is kept in other_.
        HWND first = window_;
        CDiagramControl* c = make(style);
        other_ = window_;
        window_ = first;
        return c;
    }

    test_support::TempDir dir_;
    winstub::FileDialogRequest asked_;
    HWND other_ = nullptr;
};

TEST_F(CurveFile, CurveRoundTripIsBitExact) {
    CDiagramControl* c = make(CDiagramControl::kKeepYInView);
    setKeys(c, {{0.1f, 0.2f}, {0.45f, 0.7f}, {0.9f, 0.4f}});
    // Point 4 is the middle of key 1, since a key takes three points. Clearing its flags proves
    // that point flags travel too.
    c->curve.points.data[4].flags = 0;  // a corner key
    c->setAxisRange(0, 0, 1800, false, false);
    // Differs from the 0.0625 that DgmFile starts with, so the comparison below would notice a
    // stored float that was not copied.
    c->stored[2] = 0.125f;
    const std::string a = dir_.file("a.dgm"), b = dir_.file("b");
    answerFileDialog(a);
    command(c, CDiagramControl::kCmdSave);
    EXPECT_TRUE(asked_.save);
    EXPECT_EQ(asked_.defaultExtension, u"dgm");
    // The length is given because the text contains null characters: 5 + 1 + 5 + 1 + 1 = 13.
    // Without it the string would end at the first one.
    EXPECT_EQ(asked_.filter, std::u16string(u"*.dgm\0*.dgm\0\0", 13));
    EXPECT_EQ(asked_.bufferUnits, 255u);
    const std::vector<uint8_t> saved = readBytes(a);

    // The layout, byte for byte, from the writer of the test.
    DgmFile expected;
    for (int i = 0; i < c->curve.points.count; ++i)
        expected.points.push_back({c->curve.points.data[i].x, c->curve.points.data[i].y, c->curve.points.data[i].flags});
    expected.xSpan = c->xSpan;
    expected.ySpan = c->ySpan;
    expected.xMin = c->xMin;
    expected.yMin = c->yMin;
    // The file has 16 bits for the flags, so just the lower half of the control's flags is
    // written.
    expected.flags = uint16_t(c->controlFlags & 0xFFFF);
    std::memcpy(expected.stored, c->stored, sizeof expected.stored);
    EXPECT_EQ(saved, expected.bytes());
    // Three keys make nine points: 42 + 108 + 4 = 154 bytes.
    ASSERT_EQ(saved.size(), 42u + 12u * 9u + 4u);

    // Starts without kKeepYInView and with an x range of 0 to 1, so equal snapshots mean that the
    // flags and view really came from the file.
    CDiagramControl* d = second();
    answerFileDialog(a);
    command(d, CDiagramControl::kCmdLoad);
    c->syncCurve(true);  // the marks as the curve gives them
    EXPECT_FALSE(asked_.save);
    EXPECT_EQ(asked_.owner, host_) << "owned by the top-level window";
    EXPECT_TRUE(same(snapshot(c), snapshot(d)));
    // The list was cleared when the second control was made, so both codes come from the load.
    EXPECT_EQ(notifications().back(), (Notification{6, 0}));
    EXPECT_TRUE(sawCode(7));
    // This path has no extension, so the file is looked for under b.dgm.
    answerFileDialog(b);
    command(d, CDiagramControl::kCmdSave);
    EXPECT_EQ(readBytes(b + ".dgm"), saved) << "the default extension was added";
    EXPECT_TRUE(messages_.empty());
}

TEST_F(CurveFile, ColourTracksTravelInChunkOne) {
    CDiagramControl* c = make(CDiagramControl::kColorTracks | CDiagramControl::kTrackClamp);
    // In a track control a mark is a whole key with no handles, so three marks give three knots in
    // each track.
    c->setPointCount(3);
    c->setMark(0, 0.1f, 0.2f, false);
    c->setMark(1, 0.5f, 0.9f, false);
    c->setMark(2, 0.8f, 0.3f, false);
    c->syncCurve(false);
    ASSERT_EQ(c->trackA.count, 3);
    EXPECT_NE(c->trackB.flags & CDLUtils::CdlSpline::kLimitedTangents, 0);
    const std::string path = dir_.file("t.dgm");
    ASSERT_TRUE(c->saveToFile(wide(path).c_str()));
    const std::vector<uint8_t> bytes = readBytes(path);
    // Points (zero records for a track control), tail, chunk 1 with its length.
    const size_t chunk = 42 + 12 * 3;
    // With three knots a track takes 8 + 48 = 56 bytes, so the chunk body is 112 and the whole
    // file 78 + 8 + 112 + 4 = 202.
    ASSERT_EQ(bytes.size(), chunk + 8 + 2 * (8 + 16 * 3) + 4);
    uint32_t id, length;
    std::memcpy(&id, &bytes[chunk], 4);
    std::memcpy(&length, &bytes[chunk + 4], 4);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(length, 2u * (8 + 16 * 3));

    CDiagramControl* d = second();
    ASSERT_FALSE(d->colorTracks());
    ASSERT_TRUE(d->loadFromFile(wide(path).c_str()));
    EXPECT_TRUE(d->colorTracks()) << "chunk 1 switches a curve control to tracks";
    // The control was made without this bit, so it has to come with the load.
    EXPECT_NE(d->controlFlags & CDiagramControl::kKeepYInView, 0);
    ASSERT_EQ(d->marks.count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(d->marks.data[i].x, c->marks.data[i].x);
        EXPECT_FLOAT_EQ(d->marks.data[i].y, c->marks.data[i].y);
    }
    // Compares the raw knots, so the other three floats of a knot have to survive as well as its
    // value.
    EXPECT_EQ(std::memcmp(d->trackB.knots, c->trackB.knots, 3 * sizeof(CDLUtils::CdlSpline::Knot)), 0);
}

TEST_F(CurveFile, CurveFileIntoATrackControlKeepsTracks) {
    DgmFile f;
    // Six points are two keys. Their middle points are 1 and 4, at (0.1, 0.2) and (0.6, 0.8); the
    // handles have no place in a track.
    f.points = {{0.0f, 0.1f, 1}, {0.1f, 0.2f, 1}, {0.2f, 0.3f, 1}, {0.5f, 0.5f, 1}, {0.6f, 0.8f, 1}, {0.7f, 0.9f, 1}};
    const std::string path = dir_.file("c.dgm");
    ASSERT_TRUE(writeBytes(path, f.bytes()));
    CDiagramControl* c = make(CDiagramControl::kColorTracks);
    ASSERT_TRUE(c->loadFromFile(wide(path).c_str()));
    EXPECT_TRUE(c->colorTracks());
    ASSERT_EQ(c->trackA.count, 2);
    // trackA takes the x of a key and trackB its y, so the second knot of A is 0.6 and the first
    // knot of B is 0.2.
    EXPECT_FLOAT_EQ(c->trackA.knots[1].value, 0.6f);
    EXPECT_FLOAT_EQ(c->trackB.knots[0].value, 0.2f);
    EXPECT_EQ(c->marks.count, 2);
}

TEST_F(CurveFile, DamagedFilesAreRefusedAndReported) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The base that the cases damage: three points, so one key, in 82 bytes. A case should break
    // one thing, or a refusal would not show which check caught it.
    auto good = [] {
        DgmFile f;
        f.points = {{0.1f, 0.1f, 1}, {0.2f, 0.2f, 1}, {0.3f, 0.3f, 1}};
        return f;
    };
    auto withTracks = [&] {
        DgmFile f = good();
        f.tracks = true;
        f.a.knots = {0, 0, 0.5f, 0.1f, 0, 0, 0.5f, 0.6f};
        f.b.knots = {0, 0, 0, 0.5f, 0, 0, 0, 0.5f};
        return f;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    {
        std::vector<uint8_t> b = good().bytes();
        cases.push_back({"magic only", std::vector<uint8_t>(b.begin(), b.begin() + 4)});
        // Byte 20 is the end of the first of three point records.
        cases.push_back({"cut in the points", std::vector<uint8_t>(b.begin(), b.begin() + 20)});
        // Ends after three of the four view floats, one float short of the flags.
        cases.push_back({"cut before the flags", std::vector<uint8_t>(b.begin(), b.begin() + 8 + 36 + 12)});
        // Ends after two of the four stored floats: 44 for the header and points, 16 for the view,
        // 2 for the flags and 8 more.
        cases.push_back({"cut in the stored floats", std::vector<uint8_t>(b.begin(), b.begin() + 8 + 36 + 26)});
    }
    {
        DgmFile f = good();
        f.magic = 0xDC01;
        cases.push_back({"wrong magic", f.bytes()});
    }
    // Only three points follow. A count of 4 reaches into the view floats; 0x7FFFFFFF times 12
    // overflows 32 bits; the last two turn negative when read as a signed int.
    for (int64_t count : {int64_t(4), int64_t(0x7FFFFFFF), int64_t(0xFFFFFFFF), int64_t(0x80000000)}) {
        DgmFile f = good();
        f.countOverride = count;
        cases.push_back({"wrong point count", f.bytes()});
    }
    {
        DgmFile f = good();
        // Here the count agrees with the data, so the refusal has to come from the rule that
        // points come in threes.
        f.points.push_back({0.4f, 0.4f, 1});  // four points: no whole key triples
        cases.push_back({"broken triples", f.bytes()});
    }
    {
        DgmFile f = good();
        f.points[1].y = nan;
        cases.push_back({"NaN point", f.bytes()});
        f = good();
        f.xSpan = inf;
        cases.push_back({"infinite span", f.bytes()});
        f = good();
        f.yMin = nan;
        cases.push_back({"NaN minimum", f.bytes()});
        f = good();
        f.stored[3] = -inf;
        cases.push_back({"infinite stored float", f.bytes()});
    }
    {
        DgmFile f = withTracks();
        f.a.countOverride = 0x7FFFFFFF;
        cases.push_back({"huge knot count", f.bytes()});
        f = withTracks();
        f.b.countOverride = 5;
        cases.push_back({"knot count past the end", f.bytes()});
        f = withTracks();
        // Index 3 is the value of the first knot, after its a, b and c.
        f.a.knots[3] = nan;
        cases.push_back({"NaN knot", f.bytes()});
        f = withTracks();
        // The body is 80 bytes long, so the length contradicts the knot counts even though the
        // data is all there.
        f.lengthOverride = 12;
        cases.push_back({"wrong chunk length", f.bytes()});
        std::vector<uint8_t> b = withTracks().bytes();
        // Removes the 4-byte end chunk and the 16 bytes of the last knot of the second track.
        cases.push_back({"cut in chunk 1", std::vector<uint8_t>(b.begin(), b.end() - 20)});
    }

    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    // Mark 4 is the middle of the second key. A load that reset the current mark before finding
    // the damage would show here.
    c->current = 4;
    const Snapshot before = snapshot(c);
    test_support::LogCapture log;
    for (const Case& k : cases) {
        // Cleared for each case, so the count below proves one message per bad file, neither none
        // nor two.
        messages_.clear();
        const std::string path = dir_.file("bad.dgm");
        ASSERT_TRUE(writeBytes(path, k.bytes));
        answerFileDialog(path);
        command(c, CDiagramControl::kCmdLoad);
        EXPECT_TRUE(same(before, snapshot(c))) << k.name;
        EXPECT_EQ(c->current, 4) << k.name;
        ASSERT_EQ(messages_.size(), 1u) << k.name;
        EXPECT_EQ(messages_[0], "Diagram control: Invalid file") << k.name;
    }
    EXPECT_NE(log.text().find("[ERROR] Diagram control: Invalid file"), std::string::npos);
    // A file that does not exist.
    messages_.clear();
    answerFileDialog(dir_.file("none.dgm"));
    command(c, CDiagramControl::kCmdLoad);
    // A file that can't be opened must also produce exactly one message and leave the control as
    // it was.
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(same(before, snapshot(c)));
}

TEST_F(CurveFile, ToleratedEndsOfFile) {
    // No end chunk, and an unknown chunk: both read.
    DgmFile f;
    f.points = {{0.1f, 0.1f, 1}, {0.2f, 0.2f, 1}, {0.3f, 0.3f, 1}};
    f.endChunk = false;
    CDiagramControl* c = make();
    const std::string path = dir_.file("e.dgm");
    ASSERT_TRUE(writeBytes(path, f.bytes()));
    EXPECT_TRUE(c->loadFromFile(wide(path).c_str()));
    EXPECT_EQ(c->marks.count, 3);
    f.endChunk = true;
    // Chunk id 7 in little-endian order, then three bytes, too few even for a length. The reader
    // must stop there and keep what it has.
    f.extraChunk = {7, 0, 0, 0, 1, 2, 3};
    // A second key raises the count from 3 to 6, so the later check can't be met by what the first
    // load left behind.
    f.points.push_back({0.4f, 0.5f, 1});
    f.points.push_back({0.5f, 0.5f, 1});
    f.points.push_back({0.6f, 0.5f, 1});
    ASSERT_TRUE(writeBytes(path, f.bytes()));
    EXPECT_TRUE(c->loadFromFile(wide(path).c_str()));
    EXPECT_EQ(c->marks.count, 6);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(CurveFile, SaveFailuresReachTheUserAndTheLog) {
    CDiagramControl* c = make();
    setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
    test_support::LogCapture log;
    // A folder that does not exist.
    answerFileDialog(dir_.file("no/such/folder/x.dgm"));
    command(c, CDiagramControl::kCmdSave);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Diagram control: Can't write to file");
    // A device that takes no bytes: the writes or the close fail.
    messages_.clear();
    const std::string full = dir_.file("full.dgm");
    // On Linux this device can be opened, but writes to it fail for lack of space. With buffered
    // output the error may appear as late as the flush, so a successful open proves nothing.
    std::filesystem::create_symlink("/dev/full", full);
    answerFileDialog(full);
    command(c, CDiagramControl::kCmdSave);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Diagram control: Can't write to file");
    EXPECT_NE(log.text().find("[ERROR] Diagram control: Can't write to file"), std::string::npos);
    // A cancelled dialog does nothing.
    messages_.clear();
    // Returning false stands for a cancelled dialog, so neither command has a path to work with.
    winstub::setFileDialogHook([](const winstub::FileDialogRequest&, std::u16string*) { return false; });
    command(c, CDiagramControl::kCmdSave);
    command(c, CDiagramControl::kCmdLoad);
    EXPECT_TRUE(messages_.empty());
    winstub::setFileDialogHook(nullptr);
}

// Every truncation and every single-byte flip of a track file and of a curve
// file: each load is taken whole or refused with the control unchanged, and
// the control still paints.
TEST_F(CurveFile, TruncationAndByteFlipSweeps) {
    DgmFile curveFile;
    curveFile.points = {{0.1f, 0.1f, 1}, {0.2f, 0.2f, 1}, {0.3f, 0.3f, 1},
                        {0.5f, 0.6f, 0}, {0.6f, 0.7f, 1}, {0.7f, 0.8f, 1}};
    DgmFile trackFile = curveFile;
    trackFile.tracks = true;
    trackFile.a.knots = {0, 0, 0.5f, 0.1f, 0, 0, 0.5f, 0.6f};
    trackFile.b.knots = {0, 0, 0, 0.5f, 0, 0, 0, 0.5f};
    maxstub::setQuietMode(true);  // refusals are logged, no boxes
    const std::string path = dir_.file("sweep.dgm");
    int accepted = 0, refused = 0;
    for (const DgmFile* f : {&curveFile, &trackFile}) {
        const std::vector<uint8_t> bytes = f->bytes();
        std::vector<std::vector<uint8_t>> variants;
        // Takes each length from 0 to one byte short of the full file. The longest ones lose just
        // part of the end chunk, which a load does not need.
        for (size_t n = 0; n < bytes.size(); ++n) variants.emplace_back(bytes.begin(), bytes.begin() + long(n));
        for (size_t i = 0; i < bytes.size(); ++i) {
            std::vector<uint8_t> v = bytes;
            // Turns over all eight bits, so the changed byte always differs from the original.
            v[i] ^= 0xFF;
            variants.push_back(v);
        }
        for (const std::vector<uint8_t>& v : variants) {
            // A fresh control for each variant, so a load that was accepted can't influence the
            // next one. The two files, 118 and 206 bytes long, give 648 variants.
            CDiagramControl* c = make();
            setKeys(c, {{0.2f, 0.2f}, {0.5f, 0.5f}});
            const Snapshot before = snapshot(c);
            ASSERT_TRUE(writeBytes(path, v));
            if (c->loadFromFile(wide(path).c_str())) {
                ++accepted;
                // A flipped flag or chunk byte may change the control's mode, so the expected
                // count is chosen by the mode after the load, not by the file it came from.
                EXPECT_EQ(c->marks.count, c->colorTracks() ? c->trackA.count : c->curve.points.count);
            } else {
                ++refused;
                EXPECT_TRUE(same(before, snapshot(c)));
            }
            c->OnPaint(nullptr);
            // Destroyed in each round, or hundreds of controls would pile up under the host
            // window.
            DestroyWindow(window_);
        }
    }
    maxstub::setQuietMode(false);
    // Both outcomes must really occur, or the sweep would also pass with a loader that refuses or
    // accepts everything. The limits are loose because many flips, such as one in a low byte of a
    // float, still leave a valid file.
    EXPECT_GT(accepted, 10);
    EXPECT_GT(refused, 100);
}

}  // namespace
