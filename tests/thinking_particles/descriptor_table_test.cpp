// The descriptors and parameter blocks of the three operators, and a scene
// saved and loaded that finds its operators again by class id.
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/tp_birth.h"
#include "thinking_particles/tp_descriptors.h"
#include "thinking_particles/tp_validator.h"
#include "platform/max/max_scene.h"

namespace {

// Checks one expected row per operator, first against the descriptor's own answers, then against
// an instance the descriptor creates, so a descriptor paired with the wrong class shows up as a
// class id mismatch.
TEST(OperatorDescriptors, AnswerTheirIdentity) {
    struct Row {
        ClassDesc2* desc;
        const char16_t* name;
        Class_ID id;
        const char16_t* internal;
    };
    const Row rows[] = {
        {tplib::birthClassDesc(), u"Emberon TP Birth", Class_ID(0x752a4041, 0xb72d7b7f), u"OP_CindralTPBirth"},
        {tplib::sampleClassDesc(), u"Emberon TP Sample", Class_ID(0x75ca4c21, 0xb72d7170), u"OP_CindralTPSample"},
        {tplib::forceClassDesc(), u"Emberon TP Force", Class_ID(0x155a4c21, 0xb72d7471), u"OP_CindralTPForce"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.desc->IsPublic(), 0);
        EXPECT_EQ(r.desc->OkToCreate(), 1);
        // Wrapping the result in a string makes the comparison go by characters; two raw pointers
        // would be compared by address.
        EXPECT_EQ(std::u16string(r.desc->ClassName()), r.name);
        EXPECT_EQ(r.desc->SuperClassID(), SClass_ID(0x200));
        EXPECT_EQ(r.desc->ClassID(), r.id);
        EXPECT_EQ(std::u16string(r.desc->Category()), u"Emberon");
        EXPECT_EQ(r.desc->InitialRollupPageState(), 0x7fffffffu);
        EXPECT_EQ(std::u16string(r.desc->InternalName()), r.internal);
        EXPECT_EQ(r.desc->HInstance(), tplib::moduleInstance);
        DynOP* op = static_cast<DynOP*>(r.desc->Create(FALSE));
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->ClassID(), r.id);
        op->DeleteThis();
    }
}

// Spells out the expected parameter tables by hand, then walks each live block's descriptor
// against them: first the block's own identity, then each parameter's metadata, and last the value
// a freshly built operator holds for it.
TEST(OperatorBlocks, ParametersIdsNamesTypesDefaultsRangesAndControls) {
    const int A = P_ANIMATABLE;
    const ControlType2 SPIN = TYPE_SPINNER, CHECK = TYPE_SINGLECHECKBOX, PICK = TYPE_PICKNODEBUTTON,
                       NONE = TYPE_NOCONTROL;
    struct Param {
        ParamID id;
        const char16_t* name;
        int type;
        // Read according to the type: the starting value for floats, ints and bools, the number of
        // entries for a Point3 table, and ignored for a node, which must start null.
        double def;
        int flags;
        int nameId;
        ControlType2 control;
        std::vector<int> controls;
        double low, high;  // low > high: no range
    };
    // Rows follow declaration order, not id order: combine (5) comes after mass variation (11),
    // and the four curves (101 to 107) come after the four switches (100 to 106). Sorting the rows
    // by id would break the index check below.
    const std::vector<Param> birth = {
        {0, u"node", TYPE_INODE, 0, 0, 0, PICK, {1091}, 1, 0},
        {1, u"rate_type", TYPE_INT, 0, 0, 0, TYPE_RADIO, {1001, 1002}, 1, 0},
        {2, u"rate_percent", TYPE_FLOAT, 100, A, 188, SPIN, {1161, 1162}, 0, 1e20},
        {3, u"rate_per_sec", TYPE_FLOAT, 25, A, 188, SPIN, {1168, 1169}, 0, 1e20},
        {4, u"seed", TYPE_INT, 0, 0, 0, SPIN, {1142, 1143}, 0, 65535},
        {6, u"lifespan", TYPE_INT, 25, 0, 0, SPIN, {1144, 1145}, 1, 2147483647},
        {7, u"lifespan variation", TYPE_FLOAT, 0, 0, 0, SPIN, {1146, 1147}, 0, 100},
        {8, u"size", TYPE_FLOAT, 1, 0, 0, SPIN, {1148, 1149}, 0, 1e20},
        {9, u"size variation", TYPE_FLOAT, 0, 0, 0, SPIN, {1150, 1151}, 0, 100},
        {10, u"mass", TYPE_FLOAT, 1, 0, 0, SPIN, {1152, 1153}, 0, 1e20},
        {11, u"mass variation", TYPE_FLOAT, 0, 0, 0, SPIN, {1154, 1165}, 0, 100},
        {5, u"combine", TYPE_INT, 0, 0, 0, TYPE_INT_COMBOBOX, {1163}, 1, 0},
        {100, u"use_t", TYPE_BOOL, 1, 0, 0, CHECK, {1080}, 1, 0},
        {102, u"use_s", TYPE_BOOL, 1, 0, 0, CHECK, {1081}, 1, 0},
        {104, u"use_v", TYPE_BOOL, 0, 0, 0, CHECK, {1082}, 1, 0},
        {106, u"use_f", TYPE_BOOL, 0, 0, 0, CHECK, {1083}, 1, 0},
        {101, u"td", TYPE_POINT3_TAB, 9, A, 191, NONE, {}, 1, 0},
        {103, u"sd", TYPE_POINT3_TAB, 9, A, 192, NONE, {}, 1, 0},
        {105, u"vd", TYPE_POINT3_TAB, 9, A, 193, NONE, {}, 1, 0},
        {107, u"fd", TYPE_POINT3_TAB, 9, A, 198, NONE, {}, 1, 0}};
    // Declaration order again departs from the ids here, with seed (6) standing between influence
    // variation (2) and ignore_play_speed (3).
    const std::vector<Param> force = {
        {0, u"node", TYPE_INODE, 0, 0, 101, PICK, {1091}, 1, 0},
        {1, u"influence", TYPE_FLOAT, 100, A, 261, SPIN, {1092, 1093}, 0, 100},
        {2, u"influence variation", TYPE_FLOAT, 0, A, 261, SPIN, {1094, 1095}, 0, 100},
        {6, u"seed", TYPE_INT, 0, 0, 0, SPIN, {1142, 1143}, 0, 65535},
        {3, u"ignore_play_speed", TYPE_BOOL, 0, 0, 101, CHECK, {1080}, 1, 0},
        {4, u"rotate", TYPE_BOOL, 1, 0, 101, CHECK, {1081}, 1, 0},
        {5, u"delete_outside", TYPE_BOOL, 0, 0, 463, CHECK, {1082}, 1, 0}};
    const std::vector<Param> sample = {{0, u"node", TYPE_INODE, 0, 0, 0, PICK, {1091}, 1, 0}};
    tplib::ThinkingParticleBirth b;
    tplib::ThinkingParticleForce f;
    tplib::ThinkingParticleSample s;
    struct Block {
        DynOP* op;
        ClassDesc2* cd;
        IParamBlock2* block;
        // A reference to one of the tables above, so those vectors have to outlive the array of
        // blocks.
        const std::vector<Param>& params;
        BlockID id;
        const char16_t* name;
        int dialog;
        ParamMap2UserDlgProc* proc;
        tplib::ValidatorSim* validator;
    };
    // Force and Sample expect the same block id 0x1438 and the same block name; the lookup below
    // goes through each operator's own class descriptor, so the two do not collide.
    const Block blocks[] = {
        {&b, tplib::birthClassDesc(), b.pblock, birth, 0x1234, u"TP particle birth desc", 1508,
         &tplib::ThinkingParticleBirth::uiManager, tplib::birthValidator()},
        {&f, tplib::forceClassDesc(), f.pblock, force, 0x1438, u"Parameters", 1509, nullptr, tplib::forceValidator()},
        {&s, tplib::sampleClassDesc(), s.pblock, sample, 0x1438, u"Parameters", 1507, nullptr,
         tplib::sampleValidator()}};
    for (const Block& blk : blocks) {
        ASSERT_NE(blk.block, nullptr);
        EXPECT_EQ(blk.op->GetReference(0), blk.block) << "the block is reference 0";
        // The cast converts the operator to its ReferenceMaker base, the pointer type under which
        // a block records its dependents.
        EXPECT_EQ(blk.block->GetDependent(0), static_cast<ReferenceMaker*>(blk.op));
        // Held for the whole parameter walk and handed back with ReleaseDesc at the end of the
        // iteration.
        ParamBlockDesc2* desc = blk.block->GetDesc();
        ASSERT_EQ(blk.cd->NumParamBlockDescs(), 1);
        EXPECT_EQ(blk.cd->GetParamBlockDescByID(blk.id), desc);
        EXPECT_EQ(desc->ClassDesc(), blk.cd);
        EXPECT_EQ(std::u16string(desc->InternalName()), blk.name);
        EXPECT_EQ(desc->Flags(), P_AUTO_CONSTRUCT | P_AUTO_UI);
        EXPECT_EQ(desc->RefNo(), 0);
        EXPECT_EQ(desc->DialogId(), blk.dialog);
        EXPECT_EQ(desc->UserDlgProc(), blk.proc);
        // Fatal on mismatch, because the loop runs to the descriptor's count and indexes the
        // expected table with it; a longer descriptor would read past the vector.
        ASSERT_EQ(desc->Count(), int(blk.params.size()));
        for (int i = 0; i < desc->Count(); ++i) {
            const Param& p = blk.params[size_t(i)];
            // Index and id are different things: in the Birth block index 5 holds id 6 and index
            // 11 holds id 5. Everything after this line looks the parameter up by id.
            EXPECT_EQ(desc->IndexToId(i), p.id) << "declaration order";
            const ParamDef* def = desc->GetParamDef(p.id);
            ASSERT_NE(def, nullptr);
            EXPECT_EQ(std::u16string(def->int_name), p.name);
            // Compares the full type, so a table of Point3 is told apart from a single Point3; the
            // later checks use baseType, which drops that distinction.
            EXPECT_EQ(int(def->type), p.type) << int(p.id);
            EXPECT_EQ(def->flags, p.flags) << int(p.id);
            EXPECT_EQ(def->local_name, p.nameId) << int(p.id);
            EXPECT_EQ(def->ctrl_type, p.control) << int(p.id);
            // Has to stop the test on a mismatch, since the next loop indexes the expected
            // controls up to the descriptor's count.
            ASSERT_EQ(def->ctrl_count, int(p.controls.size())) << int(p.id);
            for (int k = 0; k < def->ctrl_count; ++k) EXPECT_EQ(def->ctrl_IDs[k], p.controls[size_t(k)]);
            EXPECT_EQ(def->scale, p.control == SPIN ? SPIN_AUTOSCALE : 0.0f);
            // The table's 1, 0 pair gives 1 <= 0, false, so no range is expected; seed's 0, 65535
            // gives true.
            EXPECT_EQ(def->hasRange, p.low <= p.high) << int(p.id);
            // Float limits are read through .f and integer limits through .i. The split also keeps
            // 1e20 away from the int conversion, where it would not fit, while lifespan's upper
            // limit 2147483647 survives exactly as a double.
            if (def->hasRange && baseType(p.type) == TYPE_FLOAT) {
                EXPECT_EQ(def->range_low.f, float(p.low));
                EXPECT_EQ(def->range_high.f, float(p.high));
            } else if (def->hasRange) {
                EXPECT_EQ(def->range_low.i, int(p.low));
                EXPECT_EQ(def->range_high.i, int(p.high));
            }
            // Only the pick button parameter, which is node in each of the three tables, carries
            // the operator's validator; the others must have none.
            EXPECT_EQ(def->validator, p.control == PICK ? blk.validator : nullptr);
            // Defaults are read from the live block rather than from the descriptor, which shows
            // that construction really applied them.
            switch (baseType(p.type)) {
                case TYPE_FLOAT:
                    EXPECT_EQ(blk.block->GetFloat(p.id), float(p.def));
                    break;
                case TYPE_INT:
                case TYPE_BOOL:
                    EXPECT_EQ(blk.block->GetInt(p.id), int(p.def));
                    break;
                case TYPE_POINT3:
                    EXPECT_EQ(blk.block->Count(p.id), int(p.def)) << "the default curve";
                    break;
                default:
                    // Of the types in the tables only the node reaches this branch.
                    EXPECT_EQ(blk.block->GetINode(p.id), nullptr);
                    break;
            }
        }
        blk.block->ReleaseDesc(desc);
    }
    // The combo box entries fall outside the generic walk because combine is the only parameter in
    // the tables that uses one.
    const ParamDef* combine = tplib::birthBlockDesc()->GetParamDef(tplib::kBirthCombine);
    ASSERT_EQ(combine->item_count, 3);
    EXPECT_EQ(combine->items[0], 189);
    EXPECT_EQ(combine->items[1], 190);
    EXPECT_EQ(combine->items[2], 155);
}

// Clones through the reference target: a block of their own with the same
// values as reference 0, and the group of a Birth operator patched.
TEST(OperatorClone, CopiesTheBlockAsReferenceZero) {
    PGroup group(u"fire", nullptr, 1), groupCopy(u"fire copy", nullptr, 1);
    tplib::ThinkingParticleBirth birth;
    birth.group = &group;
    // The values set here differ from the defaults (seed 77 against 0, influence 40 against 100),
    // so a clone that merely reset its block would fail.
    birth.pblock->SetValue(tplib::kBirthSeed, 0, 77);
    // Fewer entries than the default nine, so the copy has to shrink its own freshly built curve
    // and not just fill it.
    birth.pblock->SetCount(tplib::kBirthTD, 3);
    tplib::ThinkingParticleForce force;
    force.pblock->SetValue(tplib::kForceInfluence, 0, 40.0f);
    tplib::ThinkingParticleSample sample;
    INode node(u"sim");
    sample.pblock->SetValue(tplib::kSampleNode, 0, &node);

    RemapDir remap;
    // The group's mapping is entered before any clone is made, so the cloned Birth can be pointed
    // at the copy. The node gets no such entry.
    remap.AddEntry(&group, &groupCopy);
    ReferenceTarget* originals[] = {&birth, &force, &sample};
    for (ReferenceTarget* original : originals) {
        ReferenceTarget* copy = original->Clone(remap);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->ClassID(), original->ClassID());
        IParamBlock2* block = dynamic_cast<IParamBlock2*>(copy->GetReference(0));
        ASSERT_NE(block, nullptr);
        // Original and clone must not share a block, or an edit to one would change the other.
        EXPECT_NE(block, original->GetReference(0));
        // Both the block and the operator have to be recorded in the remap, so that other
        // references to them can be redirected to the copies.
        EXPECT_EQ(remap.FindMapping(original->GetReference(0)), block);
        EXPECT_EQ(remap.FindMapping(original), copy);
        EXPECT_EQ(block->GetDependent(0), static_cast<ReferenceMaker*>(copy));
        if (auto* b = dynamic_cast<tplib::ThinkingParticleBirth*>(copy)) {
            EXPECT_EQ(b->pblock, block);
            EXPECT_EQ(block->GetInt(tplib::kBirthSeed), 77);
            EXPECT_EQ(block->Count(tplib::kBirthTD), 3) << "the clone's reset curves gave way";
            EXPECT_EQ(b->group, &groupCopy);
        } else if (auto* f = dynamic_cast<tplib::ThinkingParticleForce*>(copy)) {
            EXPECT_EQ(f->pblock, block);
            EXPECT_EQ(block->GetFloat(tplib::kForceInfluence), 40.0f);
        } else {
            // With no mapping for the node, the cloned Sample keeps pointing at the original one.
            EXPECT_EQ(block->GetINode(tplib::kSampleNode), &node);
        }
        copy->DeleteThis();
    }
}

// A scene written as (class id, the operator's chunks) per operator and read
// back through the descriptors finds the same operators.
TEST(OperatorScene, SaveAndLoadKeepTheOperatorsByClassId) {
    ClassDesc* descs[3];
    getTPOperatorsClassDesc(&descs[0], &descs[1], &descs[2]);
    PGroup group(u"fire", nullptr, 1);
    tplib::ThinkingParticleBirth birth;
    birth.group = &group;
    tplib::ThinkingParticleForce force;
    tplib::ThinkingParticleSample sample;
    // Birth sits in the middle; the final group check relies on this position.
    DynOP* ops[] = {&sample, &birth, &force};

    ISave save;
    // The id stands for the group's address in the stream; the load side binds the same id to a
    // different group.
    const ULONG groupId = save.AddObject(&group);
    for (DynOP* op : ops) {
        // Each operator becomes an outer chunk holding chunk 1, the two halves of its class id,
        // followed by chunk 2, its own data.
        save.BeginChunk(0x2000);
        const Class_ID id = op->ClassID();
        const ULONG parts[2] = {id.PartA(), id.PartB()};
        ULONG n = 0;
        save.BeginChunk(1);
        ASSERT_EQ(save.Write(parts, sizeof parts, &n), IO_OK);
        save.EndChunk();
        // Written for all three operators, but it stays empty for Force and Sample, as only Birth
        // saves anything here.
        save.BeginChunk(2);
        if (auto* b = dynamic_cast<tplib::ThinkingParticleBirth*>(op)) {
            ASSERT_EQ(b->Save(&save), IO_OK);
        }
        save.EndChunk();
        save.EndChunk();
    }

    ILoad load(save.data(), save.size());
    std::vector<DynOP*> loaded;
    // OpenChunk stops returning IO_OK when the current level has no more chunks; that ends the
    // inner loop for one operator and the outer loop for the stream.
    while (load.OpenChunk() == IO_OK) {
        ULONG parts[2] = {0, 0};
        ULONG n = 0;
        // Lives outside the inner loop because chunk 1 creates the operator and chunk 2 then fills
        // it, so the id chunk has to come first.
        DynOP* op = nullptr;
        while (load.OpenChunk() == IO_OK) {
            if (load.CurChunkID() == 1) {
                ASSERT_EQ(load.Read(parts, sizeof parts, &n), IO_OK);
                for (ClassDesc* d : descs)
                    if (d->ClassID() == Class_ID(parts[0], parts[1])) op = static_cast<DynOP*>(d->Create(TRUE));
                ASSERT_NE(op, nullptr);
            } else if (auto* b = dynamic_cast<tplib::ThinkingParticleBirth*>(op)) {
                ASSERT_EQ(b->Load(&load), IO_OK);
            }
            load.CloseChunk();
        }
        load.CloseChunk();
        loaded.push_back(op);
    }
    PGroup reloaded(u"fire", nullptr, 1);
    // Bound only after the Birth chunk has been read, so the group pointer cannot be final during
    // Load; FinishLoad must come after this call for the pointer to be patched.
    load.SetObject(groupId, &reloaded);
    load.FinishLoad();
    ASSERT_EQ(loaded.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(loaded[i], nullptr);
        EXPECT_EQ(loaded[i]->ClassID(), ops[i]->ClassID());
    }
    EXPECT_EQ(static_cast<tplib::ThinkingParticleBirth*>(loaded[1])->group, &reloaded);
    for (DynOP* op : loaded) op->DeleteThis();
}

// The host's scene file: the operators come back through the class
// directory by class id, their blocks as reference 0 with every value, the
// group and the picked node patched to the scene's new objects.
TEST(OperatorScene, TheSceneFileKeepsOperatorsAndTheirBlocks) {
    ClassDesc* descs[3];
    getTPOperatorsClassDesc(&descs[0], &descs[1], &descs[2]);
    ClassDirectory& dir = GetCOREInterface()->GetDllDir().ClassDir();
    // LoadScene finds classes through this directory, so the descriptors have to be registered
    // before loading; the last line of the test removes them again.
    for (ClassDesc* d : descs) ASSERT_TRUE(dir.AddClass(d, 0));

    PGroup group(u"fire", nullptr, 1);
    INode node(u"sim");
    tplib::ThinkingParticleBirth birth;
    birth.group = &group;
    birth.pblock->SetValue(tplib::kBirthNode, 0, &node);
    birth.pblock->SetValue(tplib::kBirthRatePercent, 0, 40.0f);
    // A second key at time 800 makes the parameter animated, so the file has to carry keys and not
    // just one value.
    birth.pblock->SetValue(tplib::kBirthRatePercent, 800, 60.0f);
    birth.pblock->SetCount(tplib::kBirthSD, 4);
    // The last argument is the table index. Index 3 exists only because the count was set to 4
    // just before.
    birth.pblock->SetValue(tplib::kBirthSD, 0, Point3(0.3f, 0.7f, 0), 3);
    tplib::ThinkingParticleForce force;
    force.pblock->SetValue(tplib::kForceRotate, 0, 0);
    tplib::ThinkingParticleSample sample;
    sample.pblock->SetValue(tplib::kSampleNode, 0, &node);

    ISave save;
    const ULONG groupId = save.AddObject(&group);
    const ULONG nodeId = save.AddObject(&node);
    ReferenceTarget* roots[] = {&sample, &birth, &force};
    ASSERT_TRUE(SaveScene(save, roots, 3));

    PGroup group2(u"fire", nullptr, 1);
    INode node2(u"sim");
    ILoad load(save.data(), save.size());
    // Both ids are bound before LoadScene here, unlike the hand-written stream above, where the
    // group is bound after reading.
    load.SetObject(groupId, &group2);
    load.SetObject(nodeId, &node2);
    Tab<ReferenceTarget*> loaded;
    ASSERT_EQ(LoadScene(load, loaded), IO_OK);
    ASSERT_EQ(loaded.Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded[i]->ClassID(), roots[i]->ClassID());
    auto* b = dynamic_cast<tplib::ThinkingParticleBirth*>(loaded[1]);
    auto* f = dynamic_cast<tplib::ThinkingParticleForce*>(loaded[2]);
    auto* s = dynamic_cast<tplib::ThinkingParticleSample*>(loaded[0]);
    // Fatal, because the checks that follow dereference all three pointers.
    ASSERT_TRUE(b && f && s);
    EXPECT_EQ(b->group, &group2);
    ASSERT_NE(b->pblock, nullptr);
    EXPECT_EQ(b->GetReference(0), b->pblock);
    EXPECT_EQ(b->pblock->GetINode(tplib::kBirthNode), &node2);
    EXPECT_EQ(b->pblock->GetFloat(tplib::kBirthRatePercent, 0), 40.0f);
    // Time 900 lies past the last key at 800, so the value holds at 60; with the 40 read at time
    // 0, this shows that both keys came back.
    EXPECT_EQ(b->pblock->GetFloat(tplib::kBirthRatePercent, 900), 60.0f);
    ASSERT_EQ(b->pblock->Count(tplib::kBirthSD), 4);
    EXPECT_EQ(b->pblock->GetPoint3(tplib::kBirthSD, 0, 3), Point3(0.3f, 0.7f, 0));
    // TD was never touched, so it must return with its nine default entries while SD next to it
    // keeps its changed count of 4.
    EXPECT_EQ(b->pblock->Count(tplib::kBirthTD), 9);
    EXPECT_EQ(f->pblock->GetInt(tplib::kForceRotate), 0);
    EXPECT_EQ(f->pblock->GetFloat(tplib::kForceInfluence), 100.0f);
    EXPECT_EQ(s->pblock->GetINode(tplib::kSampleNode), &node2);
    for (int i = 0; i < 3; ++i) loaded[i]->DeleteThis();
    dir.RemoveClasses(0);
}

}  // namespace
