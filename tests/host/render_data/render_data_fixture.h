// Shared by the frame-loading and render-data tests: cache sequences in the
// three formats, a registry of the test's own, the import libraries, a
// simulator of the main plug-in stand-in, and a session in which this thread
// may show dialogs and every box is answered by a script.
#pragma once

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32_user_testing.h"
#include "tests/support/f3d_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/qer_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/utils/host_window.h"
#include "tools/mainplugin/simulator.h"

#include <gtest/gtest.h>

#include <openvdb/openvdb.h>

#include <cstdio>
#include <string>
#include <vector>

namespace render_data_test {

namespace qer = test_support::qer;

// Ticks per frame, used by render() to turn frame numbers into times.
const int kTicks = 160;
const int kSize[3] = {4, 3, 2};
// The product of kSize. The cell coordinates in write() have the 4 and 3 written in, so a new size
// must be changed there too.
const int kCells = 24;

enum class Format { Qer, Vdb, F3d };

inline const char* extensionOf(Format f) { return f == Format::Qer ? "qer" : f == Format::Vdb ? "vdb" : "f3d"; }

// Cell i of frame n: temperature 10 n + i + 1, smoke 0.5 + i / 100.
inline float temperatureOf(int n, int i) { return float(10 * n + i + 1); }
// Smoke is the same in every frame, so only temperature tells frames apart. Compare it cell by
// cell: 21 is cell 0 of frame 2 but also cell 10 of frame 1.
inline float smokeOf(int i) { return 0.5f + float(i) / 100.0f; }

// A frame sequence "smoke_####.<ext>" of 4x3x2 grids with temperature and
// smoke.
class CacheSequence {
public:
    explicit CacheSequence(Format f) : format(f) {}

    // The four # signs stand for the four digits that path() writes, so frame 7 of a VDB sequence
    // is smoke_0007.vdb.
    std::string pattern() const { return dir.file(std::string("smoke_####.") + extensionOf(format)); }
    std::string path(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "smoke_%04d.%s", n, extensionOf(format));
        return dir.file(name);
    }
    // The channel mapping the simulator gives for this format.
    const WCHAR* mapping() const {
        // The names must be those that write() gives the grids. Qer files store channel numbers
        // themselves and so need no mapping.
        if (format == Format::Vdb) return u"1,temperature;2,density;";
        if (format == Format::F3d) return u"1,Temperature_cdl;2,Smoke_cdl;";
        return u"";
    }

    // Writes the same cells in whichever format was chosen, so one set of expected values serves
    // all three.
    bool write(int n) const {
        std::vector<float> t(kCells), s(kCells);
        for (int i = 0; i < kCells; ++i) {
            t[size_t(i)] = temperatureOf(n, i);
            s[size_t(i)] = smokeOf(i);
        }
        if (format == Format::Qer) return qer::writeQerFile(path(n), qerContent(n, t, s));
        if (format == Format::F3d) {
            test_support::f3d::File f;
            for (int a = 0; a < 3; ++a) f.size[a] = kSize[a];
            f.frameNumber = n;
            f.grids = {{"Temperature_cdl", t}, {"Smoke_cdl", s}};
            return test_support::f3d::write(path(n), f);
        }
        // Registers the grid types that file output needs. Calling it again for each frame does no
        // harm.
        openvdb::initialize();
        openvdb::GridPtrVec grids;
        const char* names[2] = {"temperature", "density"};
        const std::vector<float>* values[2] = {&t, &s};
        for (int g = 0; g < 2; ++g) {
            openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
            grid->setName(names[g]);
            openvdb::FloatGrid::Accessor acc = grid->getAccessor();
            // x runs fastest, then y, then z: cell 17 goes to (1, 1, 1), as 17 % 4 = 1, 4 % 3 = 1
            // and 17 / 12 = 1.
            for (int i = 0; i < kCells; ++i)
                acc.setValue(openvdb::Coord(i % 4, (i / 4) % 3, i / 12), (*values[g])[size_t(i)]);
            grids.push_back(grid);
        }
        // OpenVDB reports a failed write by throwing, so the true below is reached only after a
        // successful one.
        openvdb::io::File file(path(n));
        file.write(grids);
        file.close();
        return true;
    }

    static qer::FileContent qerContent(int n, const std::vector<float>& t, const std::vector<float>& s) {
        qer::FileContent c;
        c.version = 6;
        // Bit k stands for channel k, so the mask has to agree with the channel numbers 1 and 2
        // set below.
        c.channelMask = (1 << 1) | (1 << 2);
        // Three unit axes followed by a zero translation: the grid is neither scaled nor moved.
        c.transform = std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        c.gridSize = {{kSize[0], kSize[1], kSize[2]}};
        qer::GridChannel temperature;
        temperature.number = 1;
        temperature.values = t;
        qer::GridChannel smoke;
        smoke.number = 2;
        smoke.values = s;
        c.gridChannels = {temperature, smoke};
        c.frameNumber = n;
        c.secondsPerFrame = 1.0f / 30.0f;
        return c;
    }

    Format format;
    test_support::TempDir dir;
};

inline LRESULT plainHostProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// The frame registry of the test, the import libraries, a simulator, and a
// dialog thread whose boxes are counted and answered: OK, after ticking
// "Do not show this message again" when tickDontShow is set.
class RenderDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Drops whatever an earlier suite left loaded, so the count checked next comes from this
        // call.
        CacheIO::releaseCacheIO();
        ASSERT_EQ(CacheIO::initCacheIO(3, EMBERON_IMPORTLIBS_DIR, EMBERON_IMPORTLIBS_SUFFIX), 3);
    }
    static void TearDownTestSuite() { CacheIO::releaseCacheIO(); }

    void SetUp() override {
        setFrameDataArray(&frames);
        // Static, so one window class serves all tests while each test creates its own window from
        // it.
        static HostWindowClass hostClass{u"RenderDataHost", plainHostProc};
        maxstub::resetHostInterface();
        maxstub::resetScene();
        host = hostClass.create();
        maxstub::setMainWindow(host);
        ids = UIThreadIds{};
        // Naming the current thread as a UI thread is what allows message boxes to be shown from
        // the test.
        ids.firstId = GetCurrentThreadId();
        CDLUtils::setUIThreadIds(&ids);
        // The order matters: the text is read while the box still exists, the check box is ticked
        // before OK, and OK ends the dialog. The hook captures this, so TearDown must remove it
        // before the fixture goes away.
        winstub::setModalDialogHook([this](HWND dialog) {
            WCHAR text[600] = {};
            GetWindowTextW(GetDlgItem(dialog, CDLUtils::kMessageIdText), text, 600);
            boxes.push_back(CDLUtils::CdlString(text).c_str());
            if (tickDontShow) winstub::clickControl(dialog, CDLUtils::kMessageIdCheck);
            winstub::clickControl(dialog, CDLUtils::kMessageIdOk);
        });
        ASSERT_TRUE(sim.valid());
    }
    void TearDown() override {
        winstub::setModalDialogHook(nullptr);
        CDLUtils::setUIThreadIds(nullptr);
        maxstub::resetScene();
        maxstub::resetHostInterface();
        winstub::destroyThreadWindows();
        // Frames go back before the count is checked, and the registry is detached only after
        // that. A test with further simulators has to release theirs itself, or the count will not
        // be zero.
        sim.loader()->releaseAll();
        EXPECT_EQ(frames.count, 0) << "every frame given back";
        setFrameDataArray(nullptr);
    }

    // Points sim at seq (path and mapping).
    void use(const CacheSequence& seq, mainplugin::Simulator& s) {
        s.setCachePath(seq.pattern().c_str());
        s.setString(u"usrchmap", seq.mapping());
    }
    // Fractional frames are allowed: 1.5 becomes 240 ticks, and any remaining fraction is cut off.
    // The message is kept in lastMessage because the result dies with this call.
    int render(mainplugin::Simulator& s, double frame, bool quiet = false) {
        CacheLoadResult r;
        loadRenderFrame(&r, &s, TimeValue(frame * kTicks), quiet);
        lastMessage = r.message.c_str();
        return r.code;
    }
    int render(double frame, bool quiet = false) { return render(sim, frame, quiet); }
    CindralFrameData* current(mainplugin::Simulator& s) const { return s.loader()->current; }
    CindralFrameData* current() const { return sim.loader()->current; }
    // Also false when the simulator has no such parameter, so a false answer alone does not prove
    // that the bit is clear.
    bool muted(int bit) {
        IParamBlock2* block = nullptr;
        ParamID id = -1;
        return sim.findParam(u"dontshow", &block, &id) && CDLUtils::isMessageMuted(block, id, bit);
    }
    // Flags are packed 32 to an integer: bit 37 is bit 5 of element 1. The table grows when that
    // element is missing, and the OR keeps messages that are already muted.
    void mute(int bit) {
        IParamBlock2* block = nullptr;
        ParamID id = -1;
        ASSERT_TRUE(sim.findParam(u"dontshow", &block, &id));
        if (block->Count(id) <= bit / 32) {
            ASSERT_TRUE(block->SetCount(id, bit / 32 + 1));
        }
        ASSERT_TRUE(block->SetValue(id, 0, block->GetInt(id, 0, bit / 32) | int(1u << (bit % 32)), bit / 32));
    }

    // Declared before sim and so destroyed after it, which lets the simulator's own cleanup still
    // find the registry's storage.
    FrameDataArray frames;
    test_support::LogCapture log;
    mainplugin::Simulator sim;
    HWND host = nullptr;
    UIThreadIds ids{};
    std::vector<std::string> boxes;
    bool tickDontShow = false;
    std::string lastMessage;
};

}  // namespace render_data_test
