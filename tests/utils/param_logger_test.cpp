// The parameter log over parameter blocks of the host SDK stand-in, the token
// reader and the per-thread numeric-locale switch.
#include "kelto_render_max/utils/param_logger.h"

#include "kelto_render_max/utils/cdl_platform.h"
#include "platform/max/max_paramblock.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/utils/comma_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace CDLUtils;

// glibc keeps a copy of LOCPATH for every locale it looks up by name and never
// frees it; the comma locale of these tests may come through LOCPATH.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

// Logs a parameter block at a time, as the host bridge does: numbers with
// "%g", colours and points as three of them, nodes by name, tables by entry.
class BlockLogger : public BaseParamLogger {
public:
    // Answers false when the index has no definition, and then leaves name and count untouched. A
    // count of -1 marks a plain parameter, while a table reports its number of entries.
    bool getParam(int index, CdlString& name, int& count) override {
        ParamBlockDesc2* desc = block->GetDesc();
        ParamID id = desc->IndexToId(index);
        const ParamDef* def = desc->GetParamDef(id);
        if (def) {
            name = def->int_name;
            count = isTabType(def->type) ? block->Count(id) : -1;
        }
        // Runs whether or not a definition was found, because each GetDesc() takes a reference
        // that TearDown() of the fixture expects to be given back.
        block->ReleaseDesc(desc);
        return def != nullptr;
    }

    // Uses the definition without a null check, so it may only be called with an index that
    // getParam() accepted. The element matters for tables and is passed on to the getters as it
    // comes.
    void getValue(int index, CdlString& text, int element) override {
        ParamBlockDesc2* desc = block->GetDesc();
        ParamID id = desc->IndexToId(index);
        switch (baseType(desc->GetParamDef(id)->type)) {
            case TYPE_INT:
            case TYPE_BOOL: text.format("%d", block->GetInt(id, time, element)); break;
            // "%g" drops trailing zeros, so 0.5f becomes "0.5" and a colour part of 1.0 becomes
            // "1". The expected texts below depend on that.
            case TYPE_FLOAT: text.format("%g", double(block->GetFloat(id, time, element))); break;
            case TYPE_RGBA: {
                Color c = block->GetColor(id, time, element);
                text.format("%g %g %g", double(c.r), double(c.g), double(c.b));
                break;
            }
            case TYPE_POINT3: {
                Point3 p = block->GetPoint3(id, time, element);
                text.format("%g %g %g", double(p.x), double(p.y), double(p.z));
                break;
            }
            case TYPE_STRING: text = block->GetStr(id, time, element); break;
            case TYPE_INODE: {
                INode* node = block->GetINode(id, time, element);
                text = node ? node->GetName() : u"none";
                break;
            }
            default: break;
        }
        block->ReleaseDesc(desc);
    }

    // Logs the block at a frame.
    int log(const std::string& path, const char* name, int frame, const char* skip = nullptr, uint64_t id0 = 1,
            uint64_t id1 = 2, int key = 0) {
        // Must be set before logParams(), which gets only the frame number; getValue() reads its
        // values at this time.
        time = frame * GetTicksPerFrame();
        return logParams(path.c_str(), name, id0, id1, key, block->NumParams(), frame, skip);
    }

    // Borrowed, not owned. It has to point to a live block before anything is logged.
    IParamBlock2* block = nullptr;
    TimeValue time = 0;
};

// The ids start at 1 and the logger counts its indices from 0, so index 0 is kMode. This is why
// both callbacks go through IndexToId().
enum : ParamID { kMode = 1, kDensity, kTint, kOffset, kLabel, kSeed, kTarget, kNames };

// One block with eight parameters covering the types that BlockLogger formats apart from
// TYPE_BOOL, with two values that change over time. The block is built on the address of desc, so
// desc has to stay declared before it.
struct ParamLog : testing::Test {
    void SetUp() override {
        desc.AddParam(kMode, u"rendMode", TYPE_INT);
        desc.AddParam(kDensity, u"density", TYPE_FLOAT);
        desc.AddParam(kTint, u"tint", TYPE_RGBA);
        desc.AddParam(kOffset, u"offset", TYPE_POINT3);
        desc.AddParam(kLabel, u"label", TYPE_STRING);
        desc.AddParam(kSeed, u"seed", TYPE_INT);
        desc.AddParam(kTarget, u"target", TYPE_INODE);
        desc.AddParam(kNames, u"names", TYPE_STRING_TAB);
        const int tpf = GetTicksPerFrame();
        block.SetValue(kMode, 0, 2);
        block.SetValue(kDensity, 0, 0.5f);
        block.SetValue(kDensity, 3 * tpf, 0.75f);  // changes at frame 3
        block.SetValue(kTint, 0, Color(1, 0.5f, 0));
        block.SetValue(kOffset, 0, Point3(0, 0, 2));
        block.SetValue(kLabel, 0, u"smoke");
        block.SetValue(kSeed, 0, 7);
        block.SetValue(kSeed, 2 * tpf, 8);  // changes at frame 2
        block.SetValue(kTarget, 0, &node);
        block.SetCount(kNames, 3);
        block.SetValue(kNames, 0, u"a", 0);
        block.SetValue(kNames, 0, u"b", 1);
        block.SetValue(kNames, 0, u"c", 2);
        logger.block = &block;
        path = dir.file("params.log");
    }

    // A GetDesc() without its ReleaseDesc(), in the callbacks or the logger, shows up here as a
    // count other than 0.
    void TearDown() override { EXPECT_EQ(desc.OutstandingRefs(), 0); }

    // What was appended to the log since the last call.
    std::string appended() {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        std::string all = s.str();
        // The min() keeps substr() from throwing if the file has become shorter than what was
        // already read. A file that does not exist reads as an empty text.
        std::string fresh = all.substr(std::min(seen, all.size()));
        seen = all.size();
        return fresh;
    }

    test_support::TempDir dir;
    std::string path;
    size_t seen = 0;
    INode node{u"Emitter01"};
    ParamBlockDesc2 desc;
    IParamBlock2 block{&desc};
    BlockLogger logger;
};

TEST_F(ParamLog, WritesEverythingFirstThenOnlyWhatChanged) {
    // The blanks around the names in the skip list belong to the test: both parameters must still
    // be recognised and left out of the expected text.
    EXPECT_EQ(logger.log(path, "Simulator01", 1, " rendMode , seed"), 1);
    EXPECT_EQ(appended(),
              "_____________________F1\nSimulator01\n"
              "density=0.5\ntint=1 0.5 0\noffset=0 0 2\nlabel=smoke\ntarget=Emitter01\nnames=3 -> a,b,c,\n");

    // The same frame again writes nothing.
    EXPECT_EQ(logger.log(path, "Simulator01", 1, " rendMode , seed"), 0);
    EXPECT_EQ(appended(), "");
    // Nothing changed at frame 2 (the skipped seed does not count).
    EXPECT_EQ(logger.log(path, "Simulator01", 2, " rendMode , seed"), 0);
    EXPECT_EQ(appended(), "");
    // Two values change at frame 3.
    block.SetValue(kNames, 3 * GetTicksPerFrame(), u"z", 1);
    // This call passes no skip list and the seed is 8 by now, yet neither seed nor rendMode is
    // expected: the list given when the object was first logged stays in force. A table is written
    // whole even if a single entry changed.
    EXPECT_EQ(logger.log(path, "Simulator01", 3), 1);
    EXPECT_EQ(appended(), "_____________________F3\nSimulator01\ndensity=0.75\nnames=3 -> a,z,c,\n");
    // Back at frame 1, the values of frame 1 differ from the ones last written.
    EXPECT_EQ(logger.log(path, "Simulator01", 1), 1);
    EXPECT_EQ(appended(), "_____________________F1\nSimulator01\ndensity=0.5\nnames=3 -> a,b,c,\n");
}

TEST_F(ParamLog, ObjectsDifferByNameIdentityAndKey) {
    EXPECT_EQ(logger.log(path, "A", 1, nullptr, 1, 2, 0), 1);
    const std::string first = appended();
    EXPECT_NE(first.find("rendMode=2\n"), std::string::npos);
    EXPECT_NE(first.find("seed=7\n"), std::string::npos);
    // Each tuple holds name, first id, second id and key, and differs from the first object in
    // exactly one of them. Each must count as a new object and get a full log.
    for (const auto& other : {std::make_tuple("B", 1, 2, 0), std::make_tuple("A", 9, 2, 0),
                              std::make_tuple("A", 1, 9, 0), std::make_tuple("A", 1, 2, 1)}) {
        EXPECT_EQ(logger.log(path, std::get<0>(other), 1, nullptr, std::get<1>(other), std::get<2>(other),
                             std::get<3>(other)),
                  1);
        std::string text = appended();
        // Compares everything after the frame line. The +2 steps over the line break and the "A"
        // in the first log, so that the other object's name can be put in front of the same
        // values.
        EXPECT_EQ(text.substr(text.find('\n') + 1), std::string(std::get<0>(other)) + first.substr(first.find("\nA") + 2));
    }
    EXPECT_EQ(logger.objects.count, 5);
    // The first object still has its own stored values after the four others were logged, so
    // nothing is new.
    EXPECT_EQ(logger.log(path, "A", 1, nullptr, 1, 2, 0), 0);
}

TEST_F(ParamLog, ParametersAddedLaterAreNotLogged) {
    // Only two of the eight parameters are announced here, and that number stays with the object.
    // The later call passes all eight and still gets only rendMode and density.
    EXPECT_EQ(logger.logParams(path.c_str(), "S", 1, 2, 0, 2, 1, nullptr), 1);
    EXPECT_EQ(appended(), "_____________________F1\nS\nrendMode=2\ndensity=0.5\n");
    // Calling logParams() directly bypasses log(), so the time has to be set by hand. The frame
    // argument alone would change the header but not the values read.
    logger.time = 3 * GetTicksPerFrame();
    block.SetValue(kMode, logger.time, 3);
    EXPECT_EQ(logger.logParams(path.c_str(), "S", 1, 2, 0, block.NumParams(), 3, nullptr), 1);
    EXPECT_EQ(appended(), "_____________________F3\nS\nrendMode=3\ndensity=0.75\n");
}

TEST_F(ParamLog, HeaderOfAnObjectWithoutParameters) {
    // The header is written even though there is nothing to list, but the result is 0 because it
    // reports written values. A null name below gives an empty name line, and a null or empty path
    // writes nothing.
    EXPECT_EQ(logger.logParams(path.c_str(), "Empty", 1, 2, 0, 0, 4, nullptr), 0);
    EXPECT_EQ(appended(), "_____________________F4\nEmpty\n");
    EXPECT_EQ(logger.logParams(path.c_str(), nullptr, 1, 2, 0, 1, 4, nullptr), 1);
    EXPECT_EQ(appended(), "_____________________F4\n\nrendMode=2\n");
    EXPECT_EQ(logger.logParams(nullptr, "X", 1, 2, 0, 1, 4, nullptr), 0);
    EXPECT_EQ(logger.logParams("", "X", 1, 2, 0, 1, 4, nullptr), 0);
}

TEST_F(ParamLog, ValuesAreKeptForAFileThatCannotBeOpenedYet) {
    test_support::LogCapture log;
    const std::string blocked = dir.file("missing/params.log");
    EXPECT_EQ(logger.log(blocked, "S", 1), 0);
    // No object may be kept after the failed first call, otherwise the next one would take its
    // values as already written.
    EXPECT_EQ(logger.objects.count, 0);
    EXPECT_NE(log.text().find("[WARNING] The parameter log " + blocked + " cannot be opened"), std::string::npos);

    EXPECT_EQ(logger.log(path, "S", 1), 1);  // everything, as the first time
    EXPECT_NE(appended().find("seed=7\n"), std::string::npos);
    block.SetValue(kSeed, 5 * GetTicksPerFrame(), 9);
    EXPECT_EQ(logger.log(blocked, "S", 5), 0);
    EXPECT_EQ(logger.log(path, "S", 5), 1);  // the change was not lost
    // Density is listed as well because it went from 0.5 to 0.75 at frame 3, after the last
    // successful log at frame 1.
    EXPECT_EQ(appended(), "_____________________F5\nS\ndensity=0.75\nseed=9\n");
}

TEST_F(ParamLog, MemoryShortageNeverLosesTheNextLog) {
    // The Windows stand-in's own allocations while it opens the file come
    // first; the failures are injected after them, into the logger's.
    const int64_t before = kelto_test::stats().totalAllocs;
    std::fclose(fopenUtf8(path.c_str(), "a"));
    // Opening the file once by hand measures how many allocations to let pass before a failure can
    // hit the logger itself.
    const int openAllocations = int(kelto_test::stats().totalAllocs - before);

    test_support::LiveBlocks blocks;
    // Each round moves the failure one allocation further, so that it meets the different steps of
    // building the object and its parameter list.
    for (int skip = openAllocations; skip < openAllocations + 150; ++skip) {
        {
            BlockLogger shortLived;
            shortLived.block = &block;
            {
                kelto_test::FaultScope fault(1, skip);
                // The result is ignored, since this call may succeed or fail depending on where
                // the allocation failure lands.
                shortLived.log(path, "S", 1);
            }
            // Whatever the first call kept, the second one completes the log.
            shortLived.log(path, "S", 2);
            // Exactly one object with all eight parameters: the second call must neither add a
            // duplicate nor leave a half-built list behind.
            ASSERT_EQ(shortLived.objects.count, 1) << skip;
            EXPECT_EQ(shortLived.objects.data[0].params.count, 8) << skip;
        }
        // The next round has to start with a new file again, because the number of skipped
        // allocations was measured for the logger's work after opening.
        std::remove(path.c_str());
    }
    blocks.expectLeakFree();
}

TEST_F(ParamLog, FramesFollowTheHostsTicksPerFrame) {
    // At 80 ticks per frame the seed's change at tick 320 falls on frame 4.
    const int old = GetTicksPerFrame();
    SetTicksPerFrame(0);  // ignored
    EXPECT_EQ(GetTicksPerFrame(), old);
    SetTicksPerFrame(80);
    EXPECT_EQ(logger.log(path, "S", 1), 1);
    appended();
    EXPECT_EQ(logger.log(path, "S", 3), 0);
    // Frame 4 is tick 4 * 80 = 320, where the seed turns 8. The density change lies at tick 480,
    // which is now frame 6, so the seed is the only line.
    EXPECT_EQ(logger.log(path, "S", 4), 1);
    EXPECT_EQ(appended(), "_____________________F4\nS\nseed=8\n");
    // The setting is shared by the whole process, so later tests would place their keys and frames
    // differently without this.
    SetTicksPerFrame(old);

    EXPECT_EQ(GetINodeByHandle(node.GetHandle()), &node);
    ULONG gone;
    {
        INode temporary(u"Temp");
        gone = temporary.GetHandle();
        EXPECT_NE(gone, node.GetHandle());
        EXPECT_EQ(GetINodeByHandle(gone), &temporary);
    }
    // The handle outlives its node here, and looking it up must give null and not the address of
    // the destroyed node.
    EXPECT_EQ(GetINodeByHandle(gone), nullptr);
}

TEST_F(ParamLog, WritesDecimalPointsWhateverTheLocale) {
    test_support::ScopedCommaLocale comma;
    SKIP_WITHOUT_COMMA_LOCALE(comma);
    // Makes sure the comma is really in force, since otherwise the checks for decimal points would
    // prove nothing.
    ASSERT_EQ(test_support::formatted(0.5), "0,5");
    EXPECT_EQ(logger.log(path, "S", 1), 1);
    std::string text = appended();
    EXPECT_NE(text.find("density=0.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tint=1 0.5 0\n"), std::string::npos) << text;
    // The switch to decimal points must end with the log call; the caller gets its comma back.
    EXPECT_EQ(test_support::formatted(0.5), "0,5");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), test_support::commaLocaleName().c_str());
}

TEST(NumericLocale, SwitchesOnlyTheCallingThread) {
    test_support::ScopedCommaLocale comma;
    SKIP_WITHOUT_COMMA_LOCALE(comma);
    char saved[kNumericLocaleSaveSize];
    saveNumericLocale(saved);
    // The buffer starts with the name of the previous locale, and byte 256 tells whether a switch
    // took place: 1 here, 0 when the numbers were already in the C locale.
    EXPECT_EQ(saved[256], 1);
    EXPECT_STREQ(saved, test_support::commaLocaleName().c_str());
    EXPECT_EQ(test_support::formatted(0.25), "0.25");
    double parsed = 0;
    // Reading depends on the locale too: with a decimal comma, sscanf would stop at the point and
    // give 1.
    std::sscanf("1.5", "%lf", &parsed);
    EXPECT_EQ(parsed, 1.5);

    // The process keeps its locale: another thread formats with its comma.
    std::string other;
    std::thread([&] { other = test_support::formatted(0.25); }).join();
    EXPECT_EQ(other, "0,25");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), test_support::commaLocaleName().c_str());

    // A nested pair changes nothing.
    char inner[kNumericLocaleSaveSize];
    // The thread is already switched, so this save records "C" and no switch. Its restore then has
    // nothing to undo, and the outer pair stays in charge.
    saveNumericLocale(inner);
    EXPECT_EQ(inner[256], 0);
    EXPECT_STREQ(inner, "C");
    restoreNumericLocale(inner);
    EXPECT_EQ(test_support::formatted(0.25), "0.25");

    restoreNumericLocale(saved);
    EXPECT_EQ(test_support::formatted(0.25), "0,25");
}

TEST(NumericLocale, NothingToSwitchInTheCLocale) {
    char saved[kNumericLocaleSaveSize];
    // Filled with junk so that the terminator and the flag byte pass only if the save really
    // writes them.
    std::memset(saved, 0x55, sizeof(saved));
    saveNumericLocale(saved);
    EXPECT_STREQ(saved, "C");
    EXPECT_EQ(saved[256], 0);
    restoreNumericLocale(saved);
    EXPECT_EQ(test_support::formatted(0.5), "0.5");
}

TEST(NumericLocale, ARestoreOnAnotherThreadIsRefused) {
    test_support::ScopedCommaLocale comma;
    SKIP_WITHOUT_COMMA_LOCALE(comma);
    test_support::LogCapture log;
    char saved[kNumericLocaleSaveSize];
    saveNumericLocale(saved);
    std::string other;
    std::thread([&] {
        // The buffer belongs to the thread that saved it. The refused call must leave it usable,
        // as the restore on the right thread follows below.
        restoreNumericLocale(saved);
        other = test_support::formatted(0.5);
    }).join();
    EXPECT_EQ(other, "0,5");  // that thread's locale is left as it was
    EXPECT_NE(log.text().find("[ERROR] restoreNumericLocale"), std::string::npos);
    EXPECT_EQ(test_support::formatted(0.5), "0.5");
    restoreNumericLocale(saved);
    EXPECT_EQ(test_support::formatted(0.5), "0,5");
}

TEST(TokenReader, ReadsTokensBetweenBlanksAndSeparators) {
    // The literal is split before the "e" because a hex escape would otherwise swallow it as
    // another digit. Runs such as ",," must not produce empty tokens.
    TokenReader reader(" rendMode , seed,\n\tGr\xc3\xb6\xc3\x9f" "e ,,\r\nlast");
    CdlString token;
    std::vector<std::string> tokens;
    while (reader.next(token, ",")) tokens.push_back(token.c_str());
    EXPECT_EQ(tokens, (std::vector<std::string>{"rendMode", "seed", "Gr\xc3\xb6\xc3\x9f" "e", "last"}));
    // Lines count from 0 and the text has two line feeds; "\r\n" counts once.
    EXPECT_EQ(reader.line, 2);
    EXPECT_FALSE(reader.next(token, ","));

    TokenReader blanks(" a b;c ");
    std::vector<std::string> parts;
    while (blanks.next(token, ";")) parts.push_back(token.c_str());
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
    TokenReader trailing("x ,  ");
    EXPECT_TRUE(trailing.next(token, ","));
    EXPECT_FALSE(trailing.next(token, ","));
    // A failed read clears the token, so the "x" of the call before is gone.
    EXPECT_TRUE(token.isEmpty());
    TokenReader empty(nullptr);
    EXPECT_FALSE(empty.next(token, nullptr));
}

}  // namespace
