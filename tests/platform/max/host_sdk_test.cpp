// The host SDK stand-in: matrices, references and dependents, user
// properties, the object pipeline, the class directory and the renderer.
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_sdk.h"

#include <gtest/gtest.h>

namespace {

// Checks the host SDK's rules that the plug-in leans on: the order of matrix products, messages
// between references, parsing of user properties, evaluation of modifiers and the choice of the
// current renderer. Objects are tied together by references, and deleting a target can delete its
// dependents, so the tests compare the count of live heap blocks before and after. The interface
// and its class directory are shared by the process, which is why the last test resets the scene
// before and after its work.
bool near(const Point3& a, const Point3& b) { return (a - b).Length() < 1e-5f; }

TEST(HostMath, MatrixProductAppliesLeftFirstAndInverts) {
    Matrix3 scale = ScaleMatrix(Point3(2.0f, 2.0f, 2.0f));
    Matrix3 move = TransMatrix(Point3(1.0f, 0.0f, 0.0f));
    // Points are row vectors, so the left matrix acts first. Scaling and then moving gives (2,2,2)
    // and then (3,2,2); moving and then scaling gives (2,1,1) and then (4,2,2).
    EXPECT_TRUE(near(Point3(1.0f, 1.0f, 1.0f) * (scale * move), Point3(3.0f, 2.0f, 2.0f)));
    EXPECT_TRUE(near(Point3(1.0f, 1.0f, 1.0f) * (move * scale), Point3(4.0f, 2.0f, 2.0f)));
    Matrix3 m = RotateZMatrix(0.7f) * scale * move;
    Point3 p(0.3f, -2.0f, 5.0f);
    EXPECT_TRUE(near(p * m * m.Inverse(), p));
    Box3 box(Point3(-1.0f, -1.0f, -1.0f), Point3(1.0f, 1.0f, 1.0f));
    Box3 moved = box * move;
    EXPECT_TRUE(near(moved.pmin, Point3(0.0f, -1.0f, -1.0f)));
    // Intervals intersect to the later start and the earlier end, as in 5 to 10 below; with no
    // overlap the result is empty.
    EXPECT_TRUE((Interval(0, 10) & Interval(20, 30)).Empty());
    EXPECT_EQ(Interval(0, 10) & Interval(5, 30), Interval(5, 10));
}

class Watcher : public ReferenceTarget {
public:
    explicit Watcher(int* deaths) : deaths_(deaths) {}
    ~Watcher() override {
        // Dependents are told first, while the object is still whole, and then its own references
        // are dropped. Both belong in this destructor, because once it has finished, virtual calls
        // no longer reach this class's GetReference and SetReference.
        NotifyTargetDeleted();
        DeleteAllRefs();
        ++*deaths_;
    }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return target_; }
    RefResult NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage message, BOOL) override {
        last = message;
        // Answering REF_AUTO_DELETE asks the dying target to delete this watcher as well; other
        // messages are only recorded.
        return message == REFMSG_TARGET_DELETED ? REF_AUTO_DELETE : REF_SUCCEED;
    }
    RefMessage last = 0;
    RefTargetHandle target_ = nullptr;

protected:
    // Only stores the pointer. The list of dependents is kept by ReplaceReference and
    // DeleteReference, so those are what callers use.
    void SetReference(int, RefTargetHandle t) override { target_ = t; }

private:
    int* deaths_;
};

TEST(HostReferences, DependentsHearChangesAndDieWithTheirTarget) {
    long blocks = maxstub::hostHeapLiveBlocks();
    int deaths = 0;
    {
        // The node lives in the inner block, so its destructor runs before the counts are checked
        // and takes the watcher still attached along.
        INode node(u"Box01");
        auto* a = new Watcher(&deaths);
        auto* b = new Watcher(&deaths);
        ASSERT_TRUE(a->ReplaceReference(0, &node));
        ASSERT_TRUE(b->ReplaceReference(0, &node));
        EXPECT_EQ(node.NumDependents(), 2);
        node.SetNodeTM(0, TransMatrix(Point3(1.0f, 2.0f, 3.0f)));
        EXPECT_EQ(a->last, REFMSG_CHANGE);
        ASSERT_TRUE(b->DeleteReference(0));
        // When one dependent lets go, those that remain are told.
        EXPECT_EQ(a->last, REFMSG_REF_DELETED);
        DependentIterator it(&node);
        EXPECT_EQ(it.Next(), a);
        EXPECT_EQ(it.Next(), nullptr);
        // It no longer refers to the node, so the node's end wouldn't delete it and the test has
        // to.
        delete b;
    }
    EXPECT_EQ(deaths, 2);  // a went with the node
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), blocks);
}

TEST(HostReferences, FailedHostAllocationGivesNull) {
    // The failure strikes one allocation only: the second call succeeds with no reset between
    // them.
    maxstub::failHostAllocation(0);
    EXPECT_EQ(CreateNewTriObject(), nullptr);
    TriObject* tri = CreateNewTriObject();
    EXPECT_NE(tri, nullptr);
    delete tri;
    maxstub::failHostAllocation(-1);
}

TEST(HostNode, UserPropertiesByKeyAndType) {
    INode node(u"Props");
    node.SetUserPropBuffer(u"Kelto_GI_Generate = false\r\nscale=2.5\r\n  Flag =  yes\r\nbad = 1,5");
    // Starts as the opposite of the expected value, so the check shows that the call really wrote
    // to it.
    BOOL b = TRUE;
    // Keys match regardless of case. Blanks around keys and values are dropped as well, as the
    // Flag line shows.
    EXPECT_TRUE(node.GetUserPropBool(u"kelto_gi_generate", b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(node.GetUserPropBool(u"Flag", b));
    EXPECT_TRUE(b);
    float f = 0;
    EXPECT_TRUE(node.GetUserPropFloat(u"scale", f));
    EXPECT_FLOAT_EQ(f, 2.5f);
    // A mark to show that failed reads leave the variable alone. "1,5" is refused as a whole
    // rather than read as 1, and "sca" doesn't match the longer key.
    f = 7;
    EXPECT_FALSE(node.GetUserPropFloat(u"bad", f));
    EXPECT_FALSE(node.GetUserPropFloat(u"sca", f));
    EXPECT_FLOAT_EQ(f, 7.0f);
    // Only the call that set the buffer counts as a write; the lookups don't.
    EXPECT_EQ(node.userPropWrites(), 1);
}

TEST(HostObjects, DerivedObjectAppliesXFormAndConvertsToMesh) {
    long blocks = maxstub::hostHeapLiveBlocks();
    {
        INode node(u"Mesh01");
        TriObject* tri = CreateNewTriObject();
        Mesh& mesh = tri->GetMesh();
        ASSERT_TRUE(mesh.setNumVerts(3));
        ASSERT_TRUE(mesh.setNumFaces(1));
        mesh.setVert(0, Point3(0.0f, 0.0f, 0.0f));
        mesh.setVert(1, Point3(1.0f, 0.0f, 0.0f));
        mesh.setVert(2, Point3(0.0f, 1.0f, 0.0f));
        mesh.faces[0].setVerts(0, 1, 2);
        mesh.faces[0].setSmGroup(1);
        // From here the references own everything: the node holds the derived object, which holds
        // the mesh and the modifier, which holds the gizmo. That is why nothing is deleted by
        // hand.
        IDerivedObject* derived = CreateDerivedObject(tri);
        auto* xform = new XFormModifier;
        auto* gizmo = new Control;
        gizmo->SetValue(0, TransMatrix(Point3(0.0f, 0.0f, 5.0f)));
        ASSERT_TRUE(xform->ReplaceReference(0, gizmo));
        ASSERT_TRUE(derived->AddModifier(xform));
        ASSERT_TRUE(node.SetObjectRef(derived));

        ObjectState os = node.EvalWorldState(0);
        ASSERT_NE(os.obj, nullptr);
        ASSERT_TRUE(os.obj->CanConvertToType(triObjectClassID));
        auto* world = static_cast<TriObject*>(os.obj->ConvertToType(0, triObjectClassID));
        // The gizmo moves the mesh 5 units along z, so (0,1,0) becomes (0,1,5).
        EXPECT_TRUE(near(world->GetMesh().getVert(2), Point3(0.0f, 1.0f, 5.0f)));
        xform->DisableMod();
        // The switched-off modifier shows only in a new evaluation, where z is 0 again.
        os = node.EvalWorldState(0);
        EXPECT_TRUE(near(static_cast<TriObject*>(os.obj)->GetMesh().getVert(2), Point3(0.0f, 1.0f, 0.0f)));
        ASSERT_TRUE(world->GetMesh().buildRenderNormals());
        // A single face with a single smoothing group gives its corner one normal, which points
        // along z because the vertices run counter-clockwise.
        EXPECT_EQ(world->GetMesh().getRVert(0).normalCount, 1);
        EXPECT_TRUE(near(world->GetMesh().getRVert(0).rn, Point3(0.0f, 0.0f, 1.0f)));
    }
    EXPECT_EQ(maxstub::hostHeapLiveBlocks(), blocks);  // the node's pipeline went with it
}

class FakeRendererDesc : public ClassDesc {
public:
    class FakeRenderer : public Renderer {
    public:
        Class_ID ClassID() override { return Class_ID(0x1234, 0x5678); }
    };
    void* Create(BOOL) override { return new FakeRenderer; }
    const WCHAR* ClassName() override { return u"Fake"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    // Must equal the class id of the renderer that Create makes: the directory is searched by this
    // one and the current renderer is checked by the other.
    Class_ID ClassID() override { return Class_ID(0x1234, 0x5678); }
};

TEST(HostInterface, CurrentRendererComesFromTheChosenClass) {
    static FakeRendererDesc desc;
    Interface* ip = GetCOREInterface();
    maxstub::resetScene();
    // Passing false only looks; without an argument the call makes a renderer of the chosen class,
    // here the default.
    EXPECT_EQ(ip->GetCurrentRenderer(false), nullptr);
    EXPECT_EQ(ip->GetCurrentRenderer()->ClassID(), kDefaultRendererClassID);
    int dll = ip->GetDllDir().AddDll(u"libnot_loaded_here.so");
    ASSERT_GE(dll, 0);
    // Adding the same name again gives the same number, so modules are listed once. The library
    // was never loaded, which is why its handle is null below.
    EXPECT_EQ(ip->GetDllDir().AddDll(u"libnot_loaded_here.so"), dll);
    ASSERT_TRUE(ip->GetDllDir().ClassDir().AddClass(&desc, dll));
    ClassEntry* entry = ip->GetDllDir().ClassDir().FindClass(RENDERER_CLASS_ID, Class_ID(0x1234, 0x5678));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ip->GetDllDir().GetDllDescription(entry->DllNumber())->Handle(), nullptr);
    // Drops the default renderer made above; the next call then has to create one from the fake
    // class.
    maxstub::resetScene();
    ip->SetRendererClass(Class_ID(0x1234, 0x5678));
    EXPECT_EQ(ip->GetCurrentRenderer()->ClassID(), Class_ID(0x1234, 0x5678));
    ip->GetDllDir().ClassDir().RemoveClasses(dll);
    maxstub::resetScene();
}

}  // namespace
