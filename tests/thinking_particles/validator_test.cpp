// The simulator pick's validator.
#include "tests/thinking_particles/tp_fixture.h"
#include "thinking_particles/tp_validator.h"

namespace {

// Checks which picked references the validator accepts: the node's object decides, and the fixture
// deletes the nodes afterwards.
class Validator : public tptest::TPScene {};

TEST_F(Validator, OnlyNodesOfSimulatorsPass) {
    tplib::ValidatorSim* v = tplib::birthValidator();
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v, tplib::forceValidator());
    PB2Value value;
    // No file is written at this path, so acceptance does not depend on an existing cache.
    value.r = simulator(dir.file("x.qer"));
    EXPECT_TRUE(v->Validate(value, nullptr, 0, 0));
    EXPECT_FALSE(v->Validate(value)) << "the one-argument form refuses";

    value.r = nullptr;
    EXPECT_FALSE(v->Validate(value, nullptr, 0, 0));
    INode* empty = new INode(u"Empty");
    // Handed to the fixture's list, which TearDown deletes.
    nodes.push_back(empty);
    value.r = empty;
    EXPECT_FALSE(v->Validate(value, nullptr, 0, 0)) << "a node without object";
    INode* mesh = new INode(u"Mesh");
    mesh->SetObjectRef(new TriObject());
    nodes.push_back(mesh);
    value.r = mesh;
    EXPECT_FALSE(v->Validate(value, nullptr, 0, 0));
    // The mesh object itself is a valid reference target but no node.
    value.r = mesh->GetObjectRef();
    EXPECT_FALSE(v->Validate(value, nullptr, 0, 0)) << "not a node";
    v->DeleteThis();  // static: nothing happens
    EXPECT_EQ(tplib::birthValidator(), v);
}

}  // namespace
