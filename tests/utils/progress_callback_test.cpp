/*
 * Checks the interface list of a plug-in and the progress callback with its totals, abort
 * listeners and message output. Small helper classes write down what reaches them, and the tests
 * compare these records with the expected order and values. Interfaces are looked up by id, and
 * the flag given when they are added decides whether the plug-in releases them at its end.
 * RecordingProgress stands in for a real display and keeps what it is told, so a whole run can be
 * checked afterwards.
 */
#include "kelto_render_max/utils/progress_callback.h"

#include "kelto_render_max/utils/plugin_base.h"
#include "kelto_render_max/utils/pstream.h"
#include "tests/support/alloc_check.h"
#include "tools/fixtures/recording_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KUtils::ErrorChain;
using fixtures::RecordingProgress;

namespace {

// --- plug-in interfaces ---------------------------------------------------------

class Owner : public PluginBase {
public:
    std::vector<PluginInterface*> released;
    void releaseInterface(PluginInterface* iface) override { released.push_back(iface); }
};

// Keeps the inherited release(), which hands the object to releaseInterface() of its owner and
// does nothing when the owner is null.
class TestInterface : public PluginInterface {
public:
    TestInterface(int id, PluginBase* owner) : id_(id), owner_(owner) {}
    int getInterfaceId() override { return id_; }
    PluginBase* getPlugin() override { return owner_; }

private:
    int id_;
    PluginBase* owner_;
};

// Deletes itself when released, as an owned interface does.
class SelfDeleting : public TestInterface {
public:
    SelfDeleting(int id, int* deleted) : TestInterface(id, nullptr), deleted_(deleted) {}
    void release() override {
        // Counts before the delete, as the pointer to the counter is a member and is gone
        // afterwards. Objects of this class must come from new.
        ++*deleted_;
        delete this;
    }

private:
    int* deleted_;
};

TEST(PluginBase, LooksUpTheNewestInterfaceOfAnId) {
    Owner owner;
    // 0xFFFF0001 does not fit a positive int and is stored as -65535, so the lookup below casts it
    // the same way.
    TestInterface first(0x77770020, &owner), second(0x77770020, &owner), other(0xFFFF0001, &owner);
    EXPECT_EQ(owner.getInterface(0x77770020), nullptr);
    ASSERT_TRUE(owner.addInterface(&first, 0));
    ASSERT_TRUE(owner.addInterface(&other, 0));
    ASSERT_TRUE(owner.addInterface(&second, 0));
    EXPECT_FALSE(owner.addInterface(nullptr, 0));
    EXPECT_EQ(owner.getInterface(0x77770020), &second);
    EXPECT_EQ(owner.getInterface(int(0xFFFF0001)), &other);
    EXPECT_EQ(owner.getInterface(42), nullptr);
    EXPECT_EQ(first.getInterfaceName(), nullptr);

    EXPECT_TRUE(owner.removeInterface(&second));
    EXPECT_FALSE(owner.removeInterface(&second));
    // Removing the newest entry uncovers the older one with the same id.
    EXPECT_EQ(owner.getInterface(0x77770020), &first);
    EXPECT_TRUE(owner.released.empty()) << "removing does not release";

    first.release();
    ASSERT_EQ(owner.released.size(), 1u);
    EXPECT_EQ(owner.released[0], &first);
    TestInterface orphan(1, nullptr);
    orphan.release();  // no owner: nothing happens
    // The interfaces are declared after owner and are destroyed before it, so they are taken out
    // first and the list holds no pointers to dead objects.
    owner.removeInterface(&first);
    owner.removeInterface(&other);
}

TEST(PluginBase, DestructorReleasesOnlyOwnedInterfaces) {
    test_support::LiveBlocks blocks;
    int deleted = 0;
    {
        PluginBase plugin;
        TestInterface notOwned(1, &plugin);
        ASSERT_TRUE(plugin.addInterface(new SelfDeleting(2, &deleted), 1));
        // Added with 0, so not owned. It is destroyed before plugin while still listed, which is
        // why the destructor must not call release() on it; only the two objects added with 1
        // count.
        ASSERT_TRUE(plugin.addInterface(&notOwned, 0));
        ASSERT_TRUE(plugin.addInterface(new SelfDeleting(3, &deleted), 1));
    }
    EXPECT_EQ(deleted, 2);
    blocks.expectLeakFree();
}

TEST(PluginBase, AddInterfaceWithoutMemoryLeavesTheList) {
    PluginBase plugin;
    TestInterface a(1, &plugin), b(2, &plugin);
    ASSERT_TRUE(plugin.addInterface(&a, 0));
    bool added;
    {
        // The failure is limited to this block so that it cannot hit allocations made by the
        // checks that follow.
        kelto_test::FaultScope fail(1);
        added = plugin.addInterface(&b, 0);
    }
    EXPECT_FALSE(added);
    EXPECT_EQ(plugin.getInterface(2), nullptr);
    EXPECT_EQ(plugin.getInterface(1), &a);
    plugin.removeInterface(&a);
}

// --- progress callback ----------------------------------------------------------

TEST(ProgressCallback, TotalsNeverGoBelowOne) {
    RecordingProgress p;
    EXPECT_EQ(p.getTotal(), 0);
    struct Case {
        int set, stored;
    } cases[] = {{10, 10}, {0, 1}, {-5, 1}, {7, 7}};
    // setTotal() returns the total stored before, after the limit was applied: the four calls give
    // 0, 10, 1 and 1.
    int previous = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(p.setTotal(c.set), previous) << c.set;
        EXPECT_EQ(p.getTotal(), c.stored) << c.set;
        previous = c.stored;
    }
    p.addTotal(5);
    EXPECT_EQ(p.getTotal(), 12);
    EXPECT_TRUE(p.resetTotal());
    EXPECT_EQ(p.getTotal(), 0);
    // The record holds the values as passed in, before they are raised to 1, and addTotal() leaves
    // no entry.
    EXPECT_EQ(p.totals(), (fixtures::RecordedList<int>{10, 0, -5, 7}));
}

// Notes its own address along with the value, so that one shared list shows both who was told and
// in which order.
class Listener : public KUtils::ProgressListener {
public:
    explicit Listener(std::vector<std::pair<Listener*, int>>* log) : log_(log) {}
    void abortChanged(int value) override { log_->push_back({this, value}); }

private:
    std::vector<std::pair<Listener*, int>>* log_;
};

TEST(ProgressCallback, ListenersHearEveryAbortValueInListOrder) {
    std::vector<std::pair<Listener*, int>> heard;
    Listener a(&heard), b(&heard), c(&heard);
    RecordingProgress p;
    EXPECT_TRUE(p.addListener(&a));
    EXPECT_FALSE(p.addListener(&a));
    EXPECT_FALSE(p.addListener(nullptr));
    EXPECT_TRUE(p.addListener(&b));
    EXPECT_TRUE(p.addListener(&c));
    EXPECT_TRUE(p.hasListener(&b));

    p.setAbort(1);
    EXPECT_EQ(heard, (std::vector<std::pair<Listener*, int>>{{&a, 1}, {&b, 1}, {&c, 1}}));
    EXPECT_EQ(p.getAbort(), 1);

    // The last listener takes the removed one's place.
    heard.clear();
    EXPECT_TRUE(p.removeListener(&a));
    EXPECT_FALSE(p.removeListener(&a));
    EXPECT_FALSE(p.hasListener(&a));
    p.setAbort(0);
    // From a, b, c the removal of a leaves c, b. The order of listeners is therefore not kept once
    // one is removed.
    EXPECT_EQ(heard, (std::vector<std::pair<Listener*, int>>{{&c, 0}, {&b, 0}}));
    EXPECT_EQ(p.abortValues(), (fixtures::RecordedList<int>{1, 0}));
}

TEST(ProgressCallback, AddListenerWithoutMemoryAnswersFalse) {
    std::vector<std::pair<Listener*, int>> heard;
    Listener a(&heard);
    RecordingProgress p;
    bool added;
    {
        kelto_test::FaultScope fail(1);
        added = p.addListener(&a);
    }
    EXPECT_FALSE(added);
    EXPECT_FALSE(p.hasListener(&a));
}

TEST(ProgressCallback, MessageSlotsPassTheirLevels) {
    RecordingProgress p;
    p.info(30000, "pool %d", 1);
    p.printDebug("debug %s", "d");
    p.printDetail("detail");
    p.error("error %d", 9);
    p.printInfo("info %.1f", 2.5);
    auto lines = p.infoLines();
    ASSERT_EQ(lines.size(), 5u);
    struct Expected {
        // info() passes on the level it is given, while the other calls each have a fixed one. The
        // records come in the order of the calls.
        int level;
        const char* text;
    } expected[] = {{30000, "pool 1"}, {39998, "debug d"}, {19998, "detail"}, {9998, "error 9"}, {20000, "info 2.5"}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_STREQ(lines[i].text.c_str(), expected[i].text);
    }
}

TEST(ProgressCallback, PrintErrorsWritesOneLinePerRecord) {
    RecordingProgress p;
    ErrorChain none;
    // An empty chain and a null pointer are treated alike: each gives one "No error" line.
    p.printErrors(&none);
    p.printErrors(nullptr);
    auto lines = p.infoLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_STREQ(lines[0].text.c_str(), "No error");
    EXPECT_EQ(lines[0].level, 0);

    RecordingProgress q;
    ErrorChain chain = KUtils::makeError(nullptr, 3, "%s", "");
    KUtils::addError(chain, nullptr, -1, "x");
    q.printErrors(&chain);
    lines = q.infoLines();
    ASSERT_EQ(lines.size(), 2u);
    // The record added last is printed first, and the older one follows indented by two blanks.
    // With an empty message only its code is left, without a colon.
    EXPECT_STREQ(lines[0].text.c_str(), "-1: x");
    EXPECT_STREQ(lines[1].text.c_str(), "  3");
    EXPECT_EQ(lines[1].level, 0);

    RecordingProgress r;
    std::string longText(510, 'm');
    ErrorChain located = KUtils::makeError("Stream::Op", -1, "%s", longText.c_str());
    KUtils::addError(located, "CDLUtils::CdlMemStream::Seek", -1, "Seek error");
    r.printErrors(&located);
    lines = r.infoLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_STREQ(lines[0].text.c_str(), "[CDLUtils::CdlMemStream::Seek] -1: Seek error");
    // A line is cut at 499 characters. The prefix takes 19 of them, so 480 of the 510 letters
    // remain.
    EXPECT_EQ(std::string(lines[1].text.c_str()), ("  [Stream::Op] -1: " + longText).substr(0, 499));
}

TEST(RecordingProgress, RecordsTheRunOfALongOperation) {
    RecordingProgress p;
    p.abortAfterUpdates(3);
    p.setAbort(0);
    p.open();
    p.setStatusText("Loading");
    p.setTotal(100);
    int done = 0;
    // The third update() raises the abort value, and the loop sees it before the next step, so it
    // ends at 3 * 10 = 30 and not at 100.
    while (!p.getAbort() && done < 100) {
        done += 10;
        p.setProgress(done);
        p.update();
    }
    p.close();
    EXPECT_EQ(done, 30);
    EXPECT_EQ(p.getProgress(), 30);
    EXPECT_EQ(p.progressValues(), (fixtures::RecordedList<int>{10, 20, 30}));
    EXPECT_EQ(p.updates(), 3);
    ASSERT_EQ(p.statusTexts().size(), 1u);
    EXPECT_STREQ(p.statusTexts()[0].c_str(), "Loading");
    EXPECT_EQ(p.opens(), 1);
    EXPECT_EQ(p.closes(), 1);
}

}  // namespace
