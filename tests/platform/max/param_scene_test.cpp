// Parameter-block descriptors built with ranges and controls, blocks saved
// and loaded, and scene files that make their objects again by class id.
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_scene.h"
#include "platform/win/win32_resources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Saves and loads parameter blocks and whole scenes through a small class, and checks the
// descriptor builder and the module resources they work with. The class gets its block from a
// shared descriptor in its constructor, so a scene file can make it again from the class id and
// then fill in its values. The scene tests save two such objects in SetUp, and then load the bytes
// whole, cut short or with one byte changed. Picked nodes are not loaded from the file: the reader
// is told which node stands for a saved id.
const Class_ID kThingClass(0x1234, 0x5678);
const SClass_ID kThingSuper = 0x900;

// A reference target with one automatic block and a number of its own.
class Thing : public ReferenceTarget {
public:
    Thing();
    ~Thing() override { DeleteAllRefs(); }
    Class_ID ClassID() override { return kThingClass; }
    SClass_ID SuperClassID() override { return kThingSuper; }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return block; }
    // A target of another type becomes null here, and so does the null that clears the reference.
    void SetReference(int, RefTargetHandle t) override { block = dynamic_cast<IParamBlock2*>(t); }
    IOResult Save(ISave* s) override {
        ULONG n = 0;
        s->BeginChunk(7);
        IOResult r = s->Write(&own, sizeof own, &n);
        // The chunk is closed even when the write failed, so begin and end stay paired; the
        // write's result is returned afterwards.
        s->EndChunk();
        return r;
    }
    IOResult Load(ILoad* l) override {
        IOResult r;
        // Reads chunks until OpenChunk stops with something other than IO_OK. IO_END is the normal
        // stop and is turned into success below; other codes are passed on.
        while ((r = l->OpenChunk()) == IO_OK) {
            ULONG n = 0;
            r = l->CurChunkID() == 7 ? l->Read(&own, sizeof own, &n) : IO_ERROR;
            // Closed before the result is looked at, so an error return leaves no chunk open. A
            // chunk id other than 7 counts as an error.
            l->CloseChunk();
            if (r != IO_OK) return r;
        }
        return r == IO_END ? IO_OK : r;
    }
    IParamBlock2* block = nullptr;
    int own = 0;
};

class ThingDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return new Thing(); }
    const WCHAR* ClassName() override { return u"Thing"; }
    SClass_ID SuperClassID() override { return kThingSuper; }
    Class_ID ClassID() override { return kThingClass; }
    const WCHAR* Category() override { return u"Tests"; }
};

ThingDesc& thingDesc() {
    static ThingDesc cd;
    static ParamBlockDesc2 desc(0x77, u"thing", 0, P_AUTO_CONSTRUCT);
    // Built once, on the first call, as the descriptor would refuse parameter ids it already has.
    // The class takes the descriptor only if the whole chain was valid, because && stops before
    // AddParamBlockDesc otherwise.
    static const bool built = desc.Param(0, u"count", TYPE_INT).Default(3).Range(0, 10)
                                  .Param(1, u"ratio", TYPE_FLOAT, P_ANIMATABLE, 12).Default(0.5f)
                                  .Param(2, u"pick", TYPE_INODE)
                                  .Param(3, u"curve", TYPE_POINT3_TAB)
                                  .Param(4, u"label", TYPE_STRING)
                                  .Valid() &&
                              cd.AddParamBlockDesc(&desc);
    EXPECT_TRUE(built);
    return cd;
}

// The block is there as soon as the object is, so callers can use it without a null check, and an
// object made by Create while loading has one too.
Thing::Thing() { thingDesc().MakeAutoParamBlocks(this); }

TEST(HostParamBlockDesc, BuilderRecordsRangesControlsAndRefusesWhatDoesNotFit) {
    ParamBlockDesc2 desc(0x10, u"b", 5, P_AUTO_CONSTRUCT | P_AUTO_UI, 0, 300, 6);
    // The range later serves clamp: 9 becomes 4 and -3 becomes -1. The spinner names no scale and
    // gets SPIN_AUTOSCALE.
    desc.Param(1, u"f", TYPE_FLOAT, P_ANIMATABLE, 40).Default(2.5f).Range(-1.0f, 4.0f).Spinner(EDITTYPE_FLOAT, 11, 12)
        .Param(2, u"mode", TYPE_INT).Radio({21, 22, 23})
        .Param(3, u"on", TYPE_BOOL).Default(1).CheckBox(31)
        .Param(4, u"how", TYPE_INT).ComboBox(41, {401, 402});
    ASSERT_TRUE(desc.Valid());
    EXPECT_EQ(desc.ID(), 0x10);
    EXPECT_EQ(std::u16string(desc.InternalName()), u"b");
    EXPECT_EQ(desc.DialogId(), 300);
    const ParamDef* f = desc.GetParamDef(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags, P_ANIMATABLE);
    EXPECT_EQ(f->local_name, 40);
    EXPECT_EQ(f->def.f, 2.5f);
    EXPECT_EQ(f->ctrl_type, TYPE_SPINNER);
    EXPECT_EQ(f->scale, SPIN_AUTOSCALE);
    EXPECT_EQ(f->clamp(9.0f), 4.0f);
    EXPECT_EQ(f->clamp(-3.0f), -1.0f);
    // A parameter is found by the id of any of its controls: 22 is the middle of three radio
    // buttons. For the combo box 41 is the control, and its list entries are only counted.
    EXPECT_EQ(desc.FindControl(22), desc.GetParamDef(2));
    EXPECT_EQ(desc.FindControl(41)->item_count, 2);
    EXPECT_EQ(desc.FindControl(99), nullptr);

    struct Bad {
        const char* what;
        void (*build)(ParamBlockDesc2&);
    };
    // Each case breaks one rule. The builder doesn't stop at a mistake: the calls go on chaining,
    // and the error shows only when Valid is asked.
    const Bad bad[] = {
        {"float default on an int", [](ParamBlockDesc2& d) { d.Param(1, u"a", TYPE_INT).Default(1.0f); }},
        {"int spinner on a float", [](ParamBlockDesc2& d) { d.Param(1, u"a", TYPE_FLOAT).Spinner(EDITTYPE_INT, 1, 2); }},
        {"empty range", [](ParamBlockDesc2& d) { d.Param(1, u"a", TYPE_INT).Range(5, 1); }},
        {"taken id", [](ParamBlockDesc2& d) { d.Param(1, u"a", TYPE_INT).Param(1, u"b", TYPE_INT); }},
        {"two controls", [](ParamBlockDesc2& d) { d.Param(1, u"a", TYPE_BOOL).CheckBox(1).CheckBox(2); }},
        {"pick on a float", [](ParamBlockDesc2& d) { d.Param(1, u"a", TYPE_FLOAT).PickNode(1); }},
        {"default before any parameter", [](ParamBlockDesc2& d) { d.Default(1); }},
    };
    for (const Bad& b : bad) {
        // A fresh descriptor for each case, since one that has failed would make the next cases
        // pass for the wrong reason.
        ParamBlockDesc2 d;
        b.build(d);
        EXPECT_FALSE(d.Valid()) << b.what;
    }
}

TEST(HostParamBlock, NewBlocksHaveTheDefaultsAndAutoBlocksAreReferenceZero) {
    const long live = maxstub::hostHeapLiveBlocks();
    {
        Thing thing;
        ASSERT_NE(thing.block, nullptr);
        EXPECT_EQ(thing.block->GetInt(0), 3);
        EXPECT_EQ(thing.block->GetFloat(1), 0.5f);
        EXPECT_EQ(thing.block->Count(3), 0);
        // The object counts as the block's dependent, which is what keeps the block alive and lets
        // it go along with the object.
        EXPECT_EQ(thing.block->GetDependent(0), &thing);
        thing.block->SetValue(0, 0, 7);
        // Changes the 7 back to the descriptor's default of 3.
        thing.block->ResetAll();
        EXPECT_EQ(thing.block->GetInt(0), 3);
    }
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), live) << "the block goes with its last dependent";
}

// A scene of two things, one picking a node the caller keeps outside.
class SceneFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ClassDirectory& dir = GetCOREInterface()->GetDllDir().ClassDir();
        // SetUp runs before each test but the class directory lasts for the whole process, so the
        // class is added only the first time.
        if (!dir.FindClass(kThingSuper, kThingClass)) {
            ASSERT_TRUE(dir.AddClass(&thingDesc(), 0));
        }
        a.own = 11;
        b.own = 22;
        a.block->SetValue(1, 0, 0.25f);
        // A second key at time 160 makes the ratio change over time, which the descriptor allows
        // with P_ANIMATABLE.
        a.block->SetValue(1, 160, 0.75f);
        a.block->SetValue(2, 0, &node);
        // The table starts empty and has to be given its size before element 1 can be set.
        a.block->SetCount(3, 2);
        a.block->SetValue(3, 0, Point3(1, 2, 3), 1);
        b.block->SetValue(4, 0, u"text");
        // Gives the node an id before the scene is saved, so the pick can be written as that id.
        // The node isn't among the roots, and a load brings back two objects, not three.
        nodeId = save.AddObject(&node);
        ReferenceTarget* roots[] = {&a, &b};
        ASSERT_TRUE(SaveScene(save, roots, 2));
    }
    // Members are destroyed in reverse order, so declaring the nodes first makes them outlive the
    // things whose blocks refer to them.
    INode node{u"picked"};
    INode reloaded{u"picked again"};
    Thing a, b;
    ISave save;
    ULONG nodeId = 0;
};

TEST_F(SceneFiles, ObjectsComeBackByClassIdWithTheirBlocks) {
    ILoad load(save.data(), save.size());
    // Has to come before LoadScene: it ties the saved id to a different node, and the loaded pick
    // must then lead to that node and not to the original.
    load.SetObject(nodeId, &reloaded);
    Tab<ReferenceTarget*> roots;
    ASSERT_EQ(LoadScene(load, roots), IO_OK);
    ASSERT_EQ(roots.Count(), 2);
    Thing* la = dynamic_cast<Thing*>(roots[0]);
    Thing* lb = dynamic_cast<Thing*>(roots[1]);
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(la->own, 11);
    EXPECT_EQ(lb->own, 22);
    ASSERT_NE(la->block, nullptr);
    EXPECT_NE(la->block, a.block);
    EXPECT_EQ(la->block->GetFloat(1, 0), 0.25f);
    // Time 200 is past the last key at 160, so the value of that key holds.
    EXPECT_EQ(la->block->GetFloat(1, 200), 0.75f) << "keys over time";
    EXPECT_EQ(la->block->GetINode(2), &reloaded);
    ASSERT_EQ(la->block->Count(3), 2);
    EXPECT_EQ(la->block->GetPoint3(3, 0, 1), Point3(1, 2, 3));
    EXPECT_EQ(std::u16string(lb->block->GetStr(4)), u"text");
    // The count was never set on this object, so it comes back as the default.
    EXPECT_EQ(lb->block->GetInt(0), 3);
    // Loaded roots belong to the caller, who has to delete them.
    la->DeleteThis();
    lb->DeleteThis();
}

TEST_F(SceneFiles, DamagedScenesAreRefusedWithoutLeaks) {
    const long live = maxstub::hostHeapLiveBlocks();
    // Every truncation fails cleanly (or, at a chunk boundary before the
    // roots, loads fewer objects).
    for (size_t n = 0; n + 1 < save.size(); n += 3) {
        ILoad load(save.data(), n);
        Tab<ReferenceTarget*> roots;
        const IOResult r = LoadScene(load, roots);
        if (r == IO_OK)
            for (int i = 0; i < roots.Count(); ++i) roots[i]->DeleteThis();
        else
            EXPECT_EQ(roots.Count(), 0);
    }
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), live);
    // Every flipped byte loads or fails cleanly.
    for (size_t i = 0; i < save.size(); ++i) {
        // Copied anew each round so that exactly one byte is wrong at a time. XOR with 0xFF turns
        // over all eight bits, so the byte is sure to differ from the saved one.
        std::basic_string<unsigned char> flipped(save.data(), save.size());
        flipped[i] ^= 0xFF;
        ILoad load(flipped.data(), flipped.size());
        load.SetObject(nodeId, &reloaded);
        Tab<ReferenceTarget*> roots;
        if (LoadScene(load, roots) == IO_OK)
            for (int k = 0; k < roots.Count(); ++k) roots[k]->DeleteThis();
    }
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), live);

    // An unknown class.
    std::basic_string<unsigned char> bytes(save.data(), save.size());
    // The first half of the class id, 0x1234, as it lies in the file with the low byte first. The
    // length is passed to find because the pattern contains zero bytes.
    const unsigned char id[4] = {0x34, 0x12, 0, 0};
    const size_t at = bytes.find(id, 0, 4);
    ASSERT_NE(at, bytes.npos);
    // Turns the id into 0x1235, for which no class is registered. The file is otherwise intact, so
    // the refusal comes from the class lookup.
    bytes[at] = 0x35;
    ILoad load(bytes.data(), bytes.size());
    Tab<ReferenceTarget*> roots;
    EXPECT_EQ(LoadScene(load, roots), IO_ERROR);
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), live);
}

TEST(HostResources, DialogsAndStringsOfAModule) {
    static const WCHAR kText[] = u"Hello";
    static const unsigned char kDialog[4] = {1, 2, 3, 4};
    // Both entries have the number 7; the type keeps them apart. The string's size includes its
    // terminator, which LoadStringW leaves out of its count of 5.
    static const winstub::ResourceEntry entries[] = {{RT_STRING, 7, kText, sizeof kText},
                                                     {RT_DIALOG, 7, kDialog, sizeof kDialog}};
    HMODULE module = reinterpret_cast<HMODULE>(uintptr_t(0x5000));
    ASSERT_TRUE(winstub::registerModuleResources(module, entries, 2));
    WCHAR buf[8];
    EXPECT_EQ(LoadStringW(module, 7, buf, 8), 5);
    EXPECT_EQ(std::u16string(buf), u"Hello");
    // A buffer of three holds two characters and the terminator, and the return value is the
    // shortened length.
    EXPECT_EQ(LoadStringW(module, 7, buf, 3), 2) << "cut to the buffer";
    EXPECT_EQ(std::u16string(buf), u"He");
    EXPECT_EQ(LoadStringW(module, 8, buf, 8), 0);
    // A missing string also empties the buffer, which still held the text of the call before.
    EXPECT_EQ(buf[0], 0);
    HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(7), RT_DIALOG);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(module, r), 4u);
    // The address is that of the registered array itself, not of a copy, so the data has to live
    // as long as the registration; here it is static.
    EXPECT_EQ(LockResource(LoadResource(module, r)), kDialog);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(8), RT_DIALOG), nullptr);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(7), RT_DIALOG), nullptr) << "another module";
    // Takes the made-up handle out of the process-wide table, so later lookups with it find
    // nothing.
    winstub::unregisterModuleResources(module);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(7), RT_DIALOG), nullptr);
}

}  // namespace
