// The descriptors and parameter blocks of the three operators, and a scene
// saved and loaded that finds its operators again by class id.
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/tp_birth.h"
#include "thinking_particles/tp_descriptors.h"

namespace {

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

TEST(OperatorBlocks, ParametersIdsNamesTypesAndDefaults) {
    struct Param {
        ParamID id;
        const char16_t* name;
        int type;
        double def;
    };
    const Param birth[] = {{0, u"node", TYPE_INODE, 0},
                           {1, u"rate_type", TYPE_INT, 0},
                           {2, u"rate_percent", TYPE_FLOAT, 100},
                           {3, u"rate_per_sec", TYPE_FLOAT, 25},
                           {4, u"seed", TYPE_INT, 0},
                           {6, u"lifespan", TYPE_INT, 25},
                           {7, u"lifespan variation", TYPE_FLOAT, 0},
                           {8, u"size", TYPE_FLOAT, 1},
                           {9, u"size variation", TYPE_FLOAT, 0},
                           {10, u"mass", TYPE_FLOAT, 1},
                           {11, u"mass variation", TYPE_FLOAT, 0},
                           {5, u"combine", TYPE_INT, 0},
                           {100, u"use_t", TYPE_BOOL, 1},
                           {102, u"use_s", TYPE_BOOL, 1},
                           {104, u"use_v", TYPE_BOOL, 0},
                           {106, u"use_f", TYPE_BOOL, 0},
                           {101, u"td", TYPE_POINT3_TAB, 9},
                           {103, u"sd", TYPE_POINT3_TAB, 9},
                           {105, u"vd", TYPE_POINT3_TAB, 9},
                           {107, u"fd", TYPE_POINT3_TAB, 9}};
    const Param force[] = {{0, u"node", TYPE_INODE, 0},          {1, u"influence", TYPE_FLOAT, 100},
                           {2, u"influence variation", TYPE_FLOAT, 0}, {6, u"seed", TYPE_INT, 0},
                           {3, u"ignore_play_speed", TYPE_BOOL, 0},    {4, u"rotate", TYPE_BOOL, 1},
                           {5, u"delete_outside", TYPE_BOOL, 0}};
    const Param sample[] = {{0, u"node", TYPE_INODE, 0}};
    tplib::ThinkingParticleBirth b;
    tplib::ThinkingParticleForce f;
    tplib::ThinkingParticleSample s;
    struct Block {
        IParamBlock2* block;
        const Param* params;
        int count;
    };
    const Block blocks[] = {{b.pblock, birth, 20}, {f.pblock, force, 7}, {s.pblock, sample, 1}};
    for (const Block& blk : blocks) {
        ASSERT_NE(blk.block, nullptr);
        ParamBlockDesc2* desc = blk.block->GetDesc();
        ASSERT_EQ(desc->Count(), blk.count);
        for (int i = 0; i < blk.count; ++i) {
            const Param& p = blk.params[i];
            EXPECT_EQ(desc->IndexToId(i), p.id) << "declaration order";
            const ParamDef* def = desc->GetParamDef(p.id);
            ASSERT_NE(def, nullptr);
            EXPECT_EQ(std::u16string(def->int_name), p.name);
            EXPECT_EQ(int(def->type), p.type) << int(p.id);
            switch (baseType(p.type)) {
                case TYPE_FLOAT:
                    EXPECT_EQ(blk.block->GetFloat(p.id), float(p.def));
                    break;
                case TYPE_INT:
                case TYPE_BOOL:
                    if (isTabType(p.type))
                        EXPECT_EQ(blk.block->Count(p.id), int(p.def));
                    else
                        EXPECT_EQ(blk.block->GetInt(p.id), int(p.def));
                    break;
                case TYPE_POINT3:
                    EXPECT_EQ(blk.block->Count(p.id), int(p.def)) << "the default curve";
                    break;
                default:
                    EXPECT_EQ(blk.block->GetINode(p.id), nullptr);
                    break;
            }
        }
        blk.block->ReleaseDesc(desc);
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
    DynOP* ops[] = {&sample, &birth, &force};

    ISave save;
    const ULONG groupId = save.AddObject(&group);
    for (DynOP* op : ops) {
        save.BeginChunk(0x2000);
        const Class_ID id = op->ClassID();
        const ULONG parts[2] = {id.PartA(), id.PartB()};
        ULONG n = 0;
        save.BeginChunk(1);
        ASSERT_EQ(save.Write(parts, sizeof parts, &n), IO_OK);
        save.EndChunk();
        save.BeginChunk(2);
        if (auto* b = dynamic_cast<tplib::ThinkingParticleBirth*>(op)) {
            ASSERT_EQ(b->Save(&save), IO_OK);
        }
        save.EndChunk();
        save.EndChunk();
    }

    ILoad load(save.data(), save.size());
    std::vector<DynOP*> loaded;
    while (load.OpenChunk() == IO_OK) {
        ULONG parts[2] = {0, 0};
        ULONG n = 0;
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

}  // namespace
