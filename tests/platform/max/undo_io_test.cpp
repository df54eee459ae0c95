// The host SDK stand-in's undo holder, scene-file chunks, remap directory,
// Tab and block copy.
#include "platform/max/max_hold.h"
#include "platform/max/max_io.h"
#include "platform/max/max_sdk.h"
#include "platform/max/max_tab.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Sets *slot to `to`, keeping the old value for undo; logs calls.
class SetInt : public RestoreObj {
public:
    // The initialisers read *slot before the body overwrites it, so before_ holds the value just
    // ahead of this record. Two records on one slot therefore chain: 0 to 1, then 1 to 2.
    SetInt(int* slot, int to, std::vector<std::string>* log) : slot_(slot), before_(*slot), after_(to), log_(log) {
        *slot = to;
    }
    // Writes to the log through a raw pointer, so the log must outlive the record, even when the
    // hold is what deletes it.
    ~SetInt() override { log_->push_back("delete"); }
    // isUndo tells an undo of an accepted step from the rollback of a cancelled hold; the value
    // goes back the same way in both cases and just the log entry differs.
    void Restore(int isUndo) override {
        *slot_ = before_;
        log_->push_back(isUndo ? "undo" : "restore");
    }
    void Redo() override {
        *slot_ = after_;
        log_->push_back("redo");
    }
    void EndHold() override { log_->push_back("end"); }

private:
    int* slot_;
    int before_, after_;
    std::vector<std::string>* log_;
};

class HoldTest : public ::testing::Test {
protected:
    // theHold is shared by the whole test program, so steps left over from one test would upset
    // the step counts of the next.
    void TearDown() override { theHold.Reset(); }
};

TEST_F(HoldTest, NestedHoldsFormOneNamedStepThatUndoesAndRedoes) {
    std::vector<std::string> log;
    int value = 0;
    theHold.Begin();
    theHold.Put(new SetInt(&value, 1, &log));
    theHold.Begin();
    theHold.Put(new SetInt(&value, 2, &log));
    // Closes the inner level only: the hold stays open, no step exists yet, and the name "inner"
    // is dropped in favour of the outer one.
    theHold.Accept(u"inner");
    EXPECT_TRUE(theHold.Holding());
    EXPECT_EQ(theHold.NumUndoSteps(), 0);
    theHold.Accept(u"Diagram: drag");
    EXPECT_FALSE(theHold.Holding());
    ASSERT_EQ(theHold.NumUndoSteps(), 1);
    EXPECT_EQ(std::u16string(theHold.UndoStepName(0)), u"Diagram: drag");
    EXPECT_EQ(theHold.UndoStepName(1), nullptr);
    // Both records heard EndHold once, and no "delete" shows that the finished step keeps them for
    // later undo.
    EXPECT_EQ(log, (std::vector<std::string>{"end", "end"}));
    ASSERT_TRUE(theHold.Undo());
    // The second record puts back 1, then the first puts back 0. In the order of recording the
    // value would end at 1.
    EXPECT_EQ(value, 0) << "records restored in reverse order";
    EXPECT_FALSE(theHold.Undo());
    ASSERT_TRUE(theHold.Redo());
    // Redo runs forwards, 1 and then 2, so the later record wins.
    EXPECT_EQ(value, 2);
    EXPECT_EQ(theHold.NumRedoSteps(), 0);
    // Moves the step back to the redo side, so that the next accepted step has something to
    // forget.
    ASSERT_TRUE(theHold.Undo());
    // A new step forgets the redo steps.
    theHold.Begin();
    theHold.Put(new SetInt(&value, 7, &log));
    theHold.Accept(u"other");
    EXPECT_EQ(theHold.NumRedoSteps(), 0);
    EXPECT_EQ(theHold.NumUndoSteps(), 1);
    // The remaining record logs its deletion into the local log, and TearDown runs after that log
    // is gone, so the step must be dropped here.
    theHold.Reset();  // while the log lives
}

TEST_F(HoldTest, CancelRestoresEmptyHoldsLeaveNoStepAndPutOutsideDeletes) {
    std::vector<std::string> log;
    int value = 0;
    theHold.Begin();
    theHold.Put(new SetInt(&value, 3, &log));
    theHold.Cancel();
    EXPECT_EQ(value, 0);
    // Cancel calls Restore with a zero flag, hence "restore" and not "undo", and deletes the
    // record afterwards.
    EXPECT_EQ(log, (std::vector<std::string>{"restore", "delete"}));
    theHold.Begin();
    theHold.Accept(u"empty");
    EXPECT_EQ(theHold.NumUndoSteps(), 0);
    log.clear();
    // With no hold open nothing can own the record, so Put deletes it at once. Restore is not
    // called, so the 4 written by the constructor stays.
    theHold.Put(new SetInt(&value, 4, &log));
    EXPECT_EQ(log, (std::vector<std::string>{"delete"}));
    // Accept and Cancel without a matching Begin must not push the nesting level below zero or
    // open a hold.
    theHold.Accept(u"unbalanced");
    theHold.Cancel();
    EXPECT_FALSE(theHold.Holding());
}

TEST(SceneChunks, NestedChunksBackPatchesAndDamage) {
    ISave save;
    int a = 0, b = 0;
    EXPECT_EQ(save.AddObject(&a), 0u);
    EXPECT_EQ(save.AddObject(&b), 1u);
    EXPECT_EQ(save.GetRefID(&b), 1u);
    // Ids start at 0, so a null reference needs a value that cannot be mistaken for the first
    // object.
    EXPECT_EQ(save.GetRefID(nullptr), 0xFFFFFFFFu);
    ULONG n = 0;
    save.BeginChunk(0x10);
    save.BeginChunk(0x11);
    const uint32_t v = 0xA1B2C3D4;
    ASSERT_EQ(save.Write(&v, 4, &n), IO_OK);
    EXPECT_EQ(n, 4u);
    save.EndChunk();
    save.EndChunk();
    // Four bytes of data leave 12 for the two nested chunks, that is a 6-byte header each.
    ASSERT_EQ(save.size(), 16u);

    ILoad load(save.data(), save.size());
    ASSERT_EQ(load.OpenChunk(), IO_OK);
    EXPECT_EQ(load.CurChunkID(), 0x10);
    ASSERT_EQ(load.OpenChunk(), IO_OK);
    EXPECT_EQ(load.CurChunkID(), 0x11);
    uint32_t r = 0;
    char extra[8];
    EXPECT_EQ(load.Read(&r, 4, &n), IO_OK);
    EXPECT_EQ(r, v);
    // The inner chunk's four bytes are used up, so one more byte is an error and the count is set
    // to 0 instead of keeping the 4 from before.
    EXPECT_EQ(load.Read(extra, 1, &n), IO_ERROR);
    EXPECT_EQ(n, 0u);
    // IO_END means that the current chunk has no further child. The chunk stays open until
    // CloseChunk, after which the same question is put to its parent.
    EXPECT_EQ(load.OpenChunk(), IO_END);
    EXPECT_EQ(load.CloseChunk(), IO_OK);
    EXPECT_EQ(load.OpenChunk(), IO_END);
    EXPECT_EQ(load.CloseChunk(), IO_OK);
    EXPECT_EQ(load.OpenChunk(), IO_END);

    void* patched = &a;
    // The loader stores the address of the pointer and writes through it in FinishLoad, so the
    // variable has to stay alive until then.
    load.RecordBackpatch(1, &patched);
    void* unknown = &a;
    load.RecordBackpatch(9, &unknown);
    load.SetObject(1, &b);
    load.FinishLoad();
    EXPECT_EQ(patched, &b);
    // Id 9 never got an object, so the pointer is cleared rather than left at its old value.
    EXPECT_EQ(unknown, nullptr);

    // A length beyond the bytes, and a header cut short.
    std::vector<unsigned char> bad(save.data(), save.data() + save.size());
    // Byte 2 is the low byte of the outer chunk's length, after the two-byte id. The chunk now
    // claims at least 255 bytes where there are 16.
    bad[2] = 0xFF;
    ILoad badLoad(bad.data(), bad.size());
    EXPECT_EQ(badLoad.OpenChunk(), IO_ERROR);
    ILoad cut(save.data(), 3);
    EXPECT_EQ(cut.OpenChunk(), IO_ERROR);
    EXPECT_EQ(cut.Read(&r, 4, &n), IO_ERROR);

    ISave limited;
    limited.setWriteLimit(3);
    EXPECT_EQ(limited.Write(&v, 4, &n), IO_ERROR);
    // Four bytes do not fit a limit of three; the write fails as a whole and reports no partial
    // count.
    EXPECT_EQ(n, 0u);
}

TEST(RemapDirectory, PatchesNowOrAtBackpatch) {
    int a = 0, b = 0, c = 0, d = 0;
    RemapDir remap;
    remap.AddEntry(&a, &b);
    void* p1 = nullptr;
    void* p2 = nullptr;
    remap.PatchPointer(&p1, &a);
    // c has no entry yet, so p2 gets the original for now and its address is remembered for
    // Backpatch.
    remap.PatchPointer(&p2, &c);
    EXPECT_EQ(p1, &b);
    EXPECT_EQ(p2, &c) << "not cloned: the original";
    remap.AddEntry(&c, &d);
    remap.Backpatch();
    EXPECT_EQ(p2, &d);
    // Entries lead from original to clone; looking up a clone finds nothing.
    EXPECT_EQ(remap.FindMapping(&d), nullptr);
}

TEST(HostTab, InsertAppendDelete) {
    Tab<int> tab;
    const int items[] = {1, 2, 3};
    EXPECT_EQ(tab.Append(2, items), 0);
    // Puts items[2], a 3, before index 1 of {1, 2}, giving {1, 3, 2}; the result is the index
    // used.
    EXPECT_EQ(TBInsertAt(tab, 1, 1, items + 2), 1);
    ASSERT_EQ(tab.Count(), 3);
    EXPECT_EQ(tab[0], 1);
    EXPECT_EQ(tab[1], 3);
    EXPECT_EQ(tab[2], 2);
    EXPECT_EQ(tab.Insert(5, 1, items), -1);
    EXPECT_EQ(tab.Insert(0, 1, nullptr), -1);
    // Asking for 10 of 3 elements empties the table. The loop below depends on that: value 99
    // lands at index 99 only if it starts from nothing.
    EXPECT_EQ(tab.Delete(0, 10), 0);
    for (int i = 0; i < 100; ++i) tab.Append(1, &i);
    EXPECT_EQ(tab[99], 99);
}

TEST(HostParamBlock, CopyFromTakesEveryKeyOfTheSameDescriptor) {
    ParamBlockDesc2 desc, otherDesc;
    ASSERT_TRUE(desc.AddParam(1, u"f", TYPE_FLOAT));
    ASSERT_TRUE(desc.AddParam(2, u"t", TYPE_POINT3_TAB));
    ASSERT_TRUE(otherDesc.AddParam(1, u"f", TYPE_FLOAT));
    // c shares parameter 1 by id, name and type with the others but has another descriptor, which
    // is enough for CopyFrom to refuse it.
    IParamBlock2 a(&desc), b(&desc), c(&otherDesc);
    a.SetValue(1, 0, 1.0f);
    a.SetValue(1, 100, 2.0f);
    a.SetCount(2, 2);
    a.SetValue(2, 0, Point3(1, 2, 3), 1);
    ASSERT_TRUE(b.CopyFrom(a));
    EXPECT_EQ(b.GetFloat(1, 0), 1.0f);
    // Time 200 lies past the last key at 100, so that key's value holds; it shows that the second
    // key was copied too.
    EXPECT_EQ(b.GetFloat(1, 200), 2.0f);
    EXPECT_EQ(b.Count(2), 2);
    EXPECT_EQ(b.GetPoint3(2, 0, 1), Point3(1, 2, 3));
    // A later change to the source must not reach the copy, which has keys of its own.
    a.SetValue(1, 0, 5.0f);
    EXPECT_EQ(b.GetFloat(1, 0), 1.0f);
    EXPECT_FALSE(c.CopyFrom(a));
}

}  // namespace

namespace {

TEST(HostParamBlock, TableEditsWhileHoldingUndoAndRedo) {
    ParamBlockDesc2 desc;
    ASSERT_TRUE(desc.AddParam(5, u"td", TYPE_POINT3_TAB));
    ASSERT_TRUE(desc.AddParam(6, u"n", TYPE_INT));
    // Held by pointer so that the block can be destroyed below while the undo step still has its
    // records.
    std::unique_ptr<IParamBlock2> block(new IParamBlock2(&desc));
    block->SetCount(5, 2);
    block->SetValue(5, 0, Point3(1, 1, 0), 0);
    block->SetValue(5, 0, Point3(2, 2, 0), 1);
    EXPECT_EQ(theHold.NumUndoSteps(), 0) << "no records outside a hold";

    theHold.Begin();
    // Traced: {(1,1,0), (2,2,0)} gains three entries at index 1, these become 11, 12 and 13, and
    // deleting index 0 leaves {11, 12, 13, (2,2,0)}, four in all.
    ASSERT_TRUE(block->Insert(5, 1, 3));
    for (int i = 1; i <= 3; ++i) block->SetValue(5, 0, Point3(float(10 + i), 0, 0), i);
    ASSERT_TRUE(block->Delete(5, 0, 1));
    block->SetValue(6, 0, 9);
    theHold.Accept(u"Diagram: add point");
    ASSERT_EQ(block->Count(5), 4);
    EXPECT_EQ(block->GetPoint3(5, 0, 0), Point3(11, 0, 0));
    EXPECT_EQ(block->GetPoint3(5, 0, 3), Point3(2, 2, 0));

    ASSERT_TRUE(theHold.Undo());
    ASSERT_EQ(block->Count(5), 2);
    EXPECT_EQ(block->GetPoint3(5, 0, 0), Point3(1, 1, 0));
    EXPECT_EQ(block->GetPoint3(5, 0, 1), Point3(2, 2, 0));
    EXPECT_EQ(block->GetInt(6), 0);
    ASSERT_TRUE(theHold.Redo());
    EXPECT_EQ(block->Count(5), 4);
    EXPECT_EQ(block->GetPoint3(5, 0, 0), Point3(11, 0, 0));
    EXPECT_EQ(block->GetInt(6), 9);

    EXPECT_FALSE(block->Insert(5, 9, 1));
    // Two entries remain from index 2 on, so a request for five is refused, not cut down as
    // Tab::Delete does.
    EXPECT_FALSE(block->Delete(5, 2, 5));
    EXPECT_FALSE(block->Insert(6, 0, 1)) << "no table";
    // Records of a deleted block stay harmless.
    block.reset();
    EXPECT_TRUE(theHold.Undo());
    // This test has no HoldTest fixture to clean up, so it empties the shared hold itself.
    theHold.Reset();
}

}  // namespace
