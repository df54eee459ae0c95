// The ocean camera export over the host stand-in: the camera node or the
// viewport, the render settings, the renderer's parameters by name, the
// stereo object, the modes and the image size the mesher works in.
#include "camera_fixtures.h"

#include "kelto_render_max/host/camera_ocean_export.h"
#include "platform/max/max_camera.h"
#include "tests/support/alloc_check.h"
#include "tools/mainplugin/mesher_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace camera_test;

namespace {

const Class_ID kKeltoRendererClassID(0x2a3b4c5d, 0x11223344);

template<class T>
T* as(MesherCamera* c) {
    return dynamic_cast<T*>(c);
}

// What the export built, by the class of the result.
enum Mode { kNone = -1, kDefault = 0, kPhysical = 1, kOrtho = 2, kRendererType = 3, kDome = 4 };

Mode modeOf(MesherCamera* c) {
    if (!c) return kNone;
    if (as<MesherCameraDefault>(c)) return kDefault;
    if (as<MesherCameraPhysical>(c)) return kPhysical;
    if (as<MesherCameraKeltoDome>(c)) return kDome;
    auto* o = as<MesherCameraKeltoOverride>(c);
    if (o && dynamic_cast<KUtils::OrthoCamera*>(o->model)) return kOrtho;
    return o ? kRendererType : kNone;
}

KUtils::OrthoCamera* orthoModel(MesherCamera* c) {
    auto* o = as<MesherCameraKeltoOverride>(c);
    return o ? dynamic_cast<KUtils::OrthoCamera*>(o->model) : nullptr;
}

class OceanExport : public ::testing::Test {
protected:
    void SetUp() override {
        maxstub::setRenderSettings(1920, 1080, 1.0f);
        GetCOREInterface()->AssignCurrentRenderer(nullptr);
    }
    void TearDown() override {
        for (INode* n : nodes_) delete n;
        GetCOREInterface()->AssignCurrentRenderer(nullptr);
        maxstub::setRenderSettings(640, 480, 1.0f);
    }

    // A camera node at height 10 looking along +Y (up +Z).
    template<class Cam = CameraObject, class... Args>
    Cam* cameraNode(Args&&... args) {
        INode* node = new INode(u"camera");
        Cam* cam = new Cam(std::forward<Args>(args)...);
        EXPECT_TRUE(node->SetObjectRef(cam));
        EXPECT_TRUE(node->SetNodeTM(0, lookAlongY()));
        cam->SetFOV(1.0f);
        nodes_.push_back(node);
        node_ = node;
        return cam;
    }
    static Matrix3 lookAlongY() {
        // Rows: right, up, minus the viewing direction, position.
        return Matrix3(Point3(1, 0, 0), Point3(0, 0, 1), Point3(0, -1, 0), Point3(0, 0, 10));
    }
    maxstub::NamedParams& renderer() {
        if (!renderer_ || GetCOREInterface()->GetCurrentRenderer(false) != renderer_) {
            renderer_ = new ParamRenderer(kKeltoRendererClassID);
            GetCOREInterface()->AssignCurrentRenderer(renderer_);
        }
        return renderer_->params();
    }
    maxstub::NamedParams& stereo(int enabled, int view, int adjust, int layout) {
        INode* node = new INode(u"stereo");
        auto* object = new ParamObject(kKeltoStereoClassID);
        EXPECT_TRUE(node->SetObjectRef(object));
        nodes_.push_back(node);
        maxstub::NamedParams& p = object->params();
        p.addInt(u"enabled", enabled);
        p.addInt(u"view", view);
        p.addFloat(u"eye_distance", 6.0f);
        p.addInt(u"adjust_resolution", adjust);
        p.addInt(u"focus_method", 0);
        p.addInt(u"specify_focus", 0);
        p.addInt(u"output_layout", layout);
        p.addInt(u"interocular_method", 0);
        return p;
    }
    MesherCamera* fromNode(bool keep = false, bool useOutput = false) {
        return createOceanCameraForKelto(node_, nullptr, 0, &record_, keep, useOutput);
    }
    MesherCamera* fromView(ViewExp& vp, bool keep = false, bool useOutput = false) {
        return createOceanCameraForKelto(nullptr, &vp, 0, &record_, keep, useOutput);
    }

    OceanMesherRecord record_;
    INode* node_ = nullptr;
    ParamRenderer* renderer_ = nullptr;
    std::vector<INode*> nodes_;
};

}  // namespace

TEST_F(OceanExport, ModeTable) {
    struct Row {
        const char* what;
        Class_ID cameraClass;
        bool ortho;
        int rendererType;  // -1: no "camera_type" parameter
        Mode mode;
    } rows[] = {
        {"standard camera, no renderer type", kStandardCameraClassID, false, -1, kDefault},
        {"standard camera, renderer type 0", kStandardCameraClassID, false, 0, kDefault},
        {"standard camera, renderer type 8", kStandardCameraClassID, false, 8, kRendererType},
        {"renderer physical camera, type 0", kKeltoPhysicalCameraClassID, false, 0, kPhysical},
        {"renderer physical camera, type 2", kKeltoPhysicalCameraClassID, false, 2, kRendererType},
        {"dome camera, renderer type 8", kKeltoDomeCameraClassID, false, 8, kDome},
        {"orthographic dome camera", kKeltoDomeCameraClassID, true, 8, kOrtho},
        {"orthographic camera, renderer type 2", kStandardCameraClassID, true, 2, kOrtho},
    };
    for (const Row& r : rows) {
        GetCOREInterface()->AssignCurrentRenderer(nullptr);
        renderer_ = nullptr;
        if (r.rendererType >= 0) renderer().addInt(u"camera_type", r.rendererType);
        CameraObject* cam = cameraNode(r.cameraClass);
        cam->SetOrtho(r.ortho);
        std::unique_ptr<MesherCamera> c(fromNode());
        EXPECT_EQ(modeOf(c.get()), r.mode) << r.what;
    }
    // Renderer type 8 in mode 3 is the pinhole model.
    GetCOREInterface()->AssignCurrentRenderer(nullptr);
    renderer_ = nullptr;
    renderer().addInt(u"camera_type", 8);
    cameraNode();
    std::unique_ptr<MesherCamera> c(fromNode());
    ASSERT_EQ(modeOf(c.get()), kRendererType);
    EXPECT_NE(dynamic_cast<KUtils::PinholeCamera*>(as<MesherCameraKeltoOverride>(c.get())->model), nullptr);
}

TEST_F(OceanExport, HostPhysicalCameraGivesThePhysicalModeWithItsLens) {
    PhysicalCameraObject* cam = cameraNode<PhysicalCameraObject>();
    cam->SetFOV(1.0f);
    cam->tilt = Point2(0.05f, 0.1f);
    cam->shift = Point2(0.2f, -0.3f);
    std::unique_ptr<MesherCamera> c(fromNode(true));
    auto* physical = as<MesherCameraPhysical>(c.get());
    ASSERT_NE(physical, nullptr);
    EXPECT_EQ(physical->tilt[0], 0.05f);  // horizontal
    EXPECT_EQ(physical->tilt[1], 0.1f);   // vertical
    EXPECT_EQ(physical->shift[0], 0.2f);
    EXPECT_EQ(physical->shift[1], -0.3f);
    EXPECT_EQ(physical->view.width, 1920);
}

TEST_F(OceanExport, ReadsTheRendererPhysicalLensByName) {
    CameraObject* cam = cameraNode(kKeltoPhysicalCameraClassID);
    maxstub::NamedParams& p = cam->params();
    p.addFloat(u"lens_tilt", 0.25f);
    p.addFloat(u"horizontal_shift", 0.1f);
    p.addFloat(u"zoom_factor", 2.0f);
    p.addInt(u"use_blades", 1);
    p.addInt(u"blades_number", 7);
    p.addFloat(u"blades_rotation", 0.5f);
    PhysicalLensParams lens;
    ASSERT_TRUE(readKeltoPhysicalLens(0, cam, cam->ClassID(), lens));
    EXPECT_EQ(lens.verticalTilt, 0.25f);
    EXPECT_EQ(lens.horizontalTilt, 0.0f);  // missing: the default stays
    EXPECT_EQ(lens.horizontalShift, 0.1f);
    EXPECT_EQ(lens.zoom, 2.0f);
    EXPECT_EQ(lens.focusDistance, 1800.0f);
    EXPECT_EQ(lens.shutterOffset, 1.0f);
    EXPECT_EQ(lens.bladeCount, 7);
    EXPECT_EQ(lens.bladeRotation, 0.5f);
    p.setInt(u"use_blades", 0);
    ASSERT_TRUE(readKeltoPhysicalLens(0, cam, cam->ClassID(), lens));
    EXPECT_EQ(lens.bladeCount, 0);
    EXPECT_FALSE(readHostPhysicalLens(0, cam, cam->ClassID(), lens));
    CameraObject plain;
    EXPECT_FALSE(readKeltoPhysicalLens(0, &plain, plain.ClassID(), lens));
    // The host's physical camera: blade rotation in degrees.
    PhysicalCameraObject host;
    host.bladesOn = true;
    host.bladeCount = 5;
    host.bladeRotationDegrees = 90.0f;
    host.focusDistance = 250.0f;
    ASSERT_TRUE(readHostPhysicalLens(0, &host, host.ClassID(), lens));
    EXPECT_EQ(lens.bladeCount, 5);
    EXPECT_NEAR(lens.bladeRotation, 1.5707964f, 1e-7f);
    EXPECT_EQ(lens.focusDistance, 250.0f);
}

TEST_F(OceanExport, OrthographicViewportWidthIsFourHundredTimesTheZoom) {
    ViewExp vp;
    vp.setPersp(false);
    vp.setOrthoWidth(300.0f);  // zoom 0.75 both ways
    vp.setAffineTM(lookAlongY().Inverse());
    std::unique_ptr<MesherCamera> c(fromView(vp));
    ASSERT_EQ(modeOf(c.get()), kOrtho);
    EXPECT_NEAR(orthoModel(c.get())->viewWidth, 300.0f, 1e-3f);
    // The extended interface's value wins over 1 / scale.
    vp.extended().setViewZoom(0.5f);
    c.reset(fromView(vp));
    EXPECT_NEAR(orthoModel(c.get())->viewWidth, 200.0f, 1e-3f);
    vp.setExtended(false);
    vp.setViewScale(2.0f);
    c.reset(fromView(vp));
    EXPECT_NEAR(orthoModel(c.get())->viewWidth, 200.0f, 1e-3f);
    // A scale of 0 counts as zoom 1.
    vp.setViewScale(0.0f);
    c.reset(fromView(vp));
    EXPECT_NEAR(orthoModel(c.get())->viewWidth, 400.0f, 1e-3f);
    // The frame is the inverse of the view's affine transform.
    EXPECT_NEAR(c->view.position.z, 10.0f, 1e-5f);
    EXPECT_NEAR(c->view.direction.y, 1.0f, 1e-6f);
}

TEST_F(OceanExport, OrthographicNodeWidthFollowsItsTargetDistance) {
    CameraObject* cam = cameraNode();
    cam->SetOrtho(true);
    cam->SetFOV(kPi / 2);
    // No target distance: the default focus distance 1800.
    std::unique_ptr<MesherCamera> c(fromNode());
    EXPECT_NEAR(orthoModel(c.get())->viewWidth, 3600.0f, 0.1f);
    cam->SetTDist(50.0f);
    c.reset(fromNode());
    EXPECT_NEAR(orthoModel(c.get())->viewWidth, 100.0f, 1e-2f);
}

TEST_F(OceanExport, RendererFieldOfViewOverride) {
    renderer().addInt(u"camera_overrideFOV", 1);
    renderer().addFloat(u"camera_fov", 90.0f);
    cameraNode();
    std::unique_ptr<MesherCamera> c(fromNode(true));
    EXPECT_NEAR(c->view.fov, 1.5707964f, 1e-7f);
    EXPECT_NEAR(c->view.verticalFov, 1.5707964f * 1080 / 1920, 1e-6f);
    // Viewport mode: the focal distance scales by old fov / (pi/2) (the
    // angle times the distance stays, not the visible width).
    renderer().addInt(u"camera_type", 7);
    ViewExp vp;
    vp.setFOV(1.0f);
    vp.setFocalDist(100.0f);
    c.reset(fromView(vp));
    ASSERT_EQ(modeOf(c.get()), kOrtho);
    EXPECT_NEAR(orthoModel(c.get())->viewWidth, 2.0f * 1.0f / 1.5707964f * 100.0f, 1e-2f);
    // Off: the camera's own field of view.
    renderer().setInt(u"camera_overrideFOV", 0);
    c.reset(fromNode(true));
    EXPECT_NEAR(c->view.fov, 1.0f, 1e-7f);
}

TEST_F(OceanExport, ImageSizeFromTheRenderSettingsAndTheRenderer) {
    cameraNode();
    std::unique_ptr<MesherCamera> c(fromNode(true));
    EXPECT_EQ(c->view.width, 1920);
    EXPECT_EQ(c->view.height, 1080);
    // The mesher's resolution: 100 wide, 56.25 truncated.
    c.reset(fromNode(false));
    EXPECT_EQ(c->view.width, 100);
    EXPECT_EQ(c->view.height, 56);
    EXPECT_NEAR(c->view.fov, 1.0f, 1e-7f);  // fields of view unchanged
    renderer().addInt(u"output_width", 800);
    renderer().addInt(u"output_height", 600);
    renderer().addInt(u"output_getsetsfrommax", 1);
    c.reset(fromNode(true, true));
    EXPECT_EQ(c->view.width, 1920);  // the host's size is kept
    renderer().setInt(u"output_getsetsfrommax", 0);
    c.reset(fromNode(true, true));
    EXPECT_EQ(c->view.width, 800);
    EXPECT_EQ(c->view.height, 600);
    c.reset(fromNode(true, false));
    EXPECT_EQ(c->view.width, 1920);
    // An empty render size never reaches an int conversion as infinity.
    maxstub::setRenderSettings(0, 0, 0.0f);
    c.reset(fromNode(false));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->view.width, 100);
    EXPECT_EQ(c->view.height, 0);
}

TEST_F(OceanExport, StereoHalvesTheImageBeforeTheResolution) {
    cameraNode();
    stereo(1, 0, 0, 0);
    std::unique_ptr<MesherCamera> c(fromNode(true));
    EXPECT_EQ(c->view.width, 960);
    EXPECT_EQ(c->view.height, 1080);
    // Stepped back by eye distance / tan(fov / 2) along the view.
    EXPECT_NEAR(c->view.position.y, -6.0f / std::tan(0.5f), 1e-4f);
    c.reset(fromNode(false));
    EXPECT_EQ(c->view.width, 100);
    EXPECT_EQ(c->view.height, 112);
}

TEST_F(OceanExport, StereoVariantsThatChangeNothingOrOtherThings) {
    cameraNode();
    struct Row {
        int enabled, view, adjust, layout;
        int width, height;
    } rows[] = {
        {1, 0, 0, 2, 1920, 1080},  // unknown layout: ignored
        {0, 0, 0, 0, 1920, 1080},  // off
        {1, 1, 0, 0, 1920, 1080},  // one view only
        {1, 0, 1, 0, 1920, 1080},  // the resolution is adjusted elsewhere
        {1, 0, 0, 1, 1920, 540},   // top and bottom
    };
    for (const Row& r : rows) {
        stereo(r.enabled, r.view, r.adjust, r.layout);
        std::unique_ptr<MesherCamera> c(fromNode(true));
        EXPECT_EQ(c->view.width, r.width) << r.layout << " " << r.enabled << " " << r.view << " " << r.adjust;
        EXPECT_EQ(c->view.height, r.height) << r.layout << " " << r.enabled << " " << r.view << " " << r.adjust;
        delete nodes_.back();
        nodes_.pop_back();
    }
    // A stereo object with a parameter missing is ignored.
    INode* node = new INode(u"stereo");
    auto* object = new ParamObject(kKeltoStereoClassID);
    node->SetObjectRef(object);
    nodes_.push_back(node);
    object->params().addInt(u"enabled", 1);
    object->params().addInt(u"view", 0);
    std::unique_ptr<MesherCamera> c(fromNode(true));
    EXPECT_EQ(c->view.width, 1920);
}

TEST_F(OceanExport, StereoFocusWidensTheFieldOfView) {
    StereoSettings s;
    s.enabled = true;
    s.view = 1;
    s.eyeDistance = 2.0f;
    s.focusMethod = true;
    s.specifyFocus = true;
    s.focusDistance = 10.0f;
    s.interocularMethod = 1;
    MesherViewParams v = viewAlongY(200, 100, 1.0f);
    float focus = 1800.0f;
    applyStereo(s, v, &focus);
    EXPECT_EQ(focus, 10.0f);
    EXPECT_NEAR(v.fov, 1.0f + 2.0f * std::atan(0.1f), 1e-6f);
    EXPECT_NEAR(v.verticalFov, v.fov / 2, 1e-6f);
    EXPECT_NEAR(v.position.x, -1.0f, 1e-6f);  // method 1: half the eye distance to the left
    EXPECT_NEAR(v.position.y, -2.0f / std::tan(0.5f), 1e-5f);
    // A field of view of pi is not usable: no step back, no widening; a
    // focus distance of 0 widens by the limit and stays finite.
    MesherViewParams wide = viewAlongY(200, 100, kPi);
    applyStereo(s, wide, &focus);
    EXPECT_EQ(wide.position.y, 0.0f);
    EXPECT_EQ(wide.fov, kPi);
    s.specifyFocus = false;
    focus = 0.0f;
    MesherViewParams v0 = viewAlongY(200, 100, 1.0f);
    applyStereo(s, v0, &focus);
    EXPECT_NEAR(v0.fov, 1.0f + kPi, 1e-5f);
}

TEST_F(OceanExport, DomeFallbackWhenThePlaneRunTestFails) {
    // Looking straight up from height 10 with a field of view of 3.1415925
    // (pi in the program's constants, so s = 2 exactly): the
    // plane shows in the corners only, so the top row hits, misses at the
    // centre column and hits again.
    CameraObject* cam = cameraNode(kKeltoDomeCameraClassID);
    node_->SetNodeTM(0, Matrix3(Point3(1, 0, 0), Point3(0, -1, 0), Point3(0, 0, -1), Point3(0, 0, 10)));
    cam->SetFOV(3.1415925f);
    std::unique_ptr<MesherCamera> c(fromNode(true));
    ASSERT_EQ(modeOf(c.get()), kDome);
    EXPECT_EQ(c->view.width, 3840);
    EXPECT_EQ(c->view.height, 2160);
    EXPECT_EQ(c->view.fov, 3.1415925f);
    EXPECT_EQ(c->view.verticalFov, 3.1415925f);
    EXPECT_EQ(c->view.direction, Point3(0, 0, -1));
    EXPECT_EQ(c->view.up, Point3(0, 1, 0));
    EXPECT_EQ(c->view.position, Point3(0, 0, 10));
    // The fallback frame follows the record's plane axis.
    record_.planeAxis = 1;
    c.reset(fromNode(true));
    EXPECT_EQ(c->view.direction, Point3(0, -1, 0));
    // A dome looking down passes the test and keeps its frame.
    record_.planeAxis = 2;
    node_->SetNodeTM(0, Matrix3(Point3(1, 0, 0), Point3(0, 1, 0), Point3(0, 0, 1), Point3(0, 0, 10)));
    c.reset(fromNode(true));
    EXPECT_EQ(c->view.width, 1920);
    EXPECT_NEAR(c->view.direction.z, -1.0f, 1e-6f);
    // The flip switches are read but the mirror follows the axes' handedness.
    cam->params().addInt(u"flip_x", 1);
    cam->params().addInt(u"flip_y", 1);
    c.reset(fromNode(true));
    EXPECT_FALSE(as<MesherCameraKeltoDome>(c.get())->mirrorX);
    EXPECT_FALSE(as<MesherCameraKeltoDome>(c.get())->mirrorY);
}

TEST_F(OceanExport, MesherTransformFromTheRecord) {
    cameraNode();
    // Mesher space: world shifted by (5, 0, 0) and scaled by 2.
    const float T[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 5, 0, 0};
    std::copy(T, T + 12, record_.meshTransform);
    std::unique_ptr<MesherCamera> c(fromNode(true));
    EXPECT_EQ(c->view.meshPosition, Point3(5, 0, 20));
    EXPECT_EQ(c->view.meshDirection, Point3(0, 2, 0));
    const Point3 world(0, 100, 10), mesh = world * c->view.meshTransform;
    float s[3];
    c->worldToScreen(s, &mesh.x);
    EXPECT_NEAR(s[0], 960.0f, 1e-3f);
    EXPECT_NEAR(s[1], 540.0f, 1e-3f);
}

TEST_F(OceanExport, BadArgumentsGiveNull) {
    EXPECT_EQ(createOceanCameraForKelto(nullptr, nullptr, 0, &record_, false, false), nullptr);
    cameraNode();
    EXPECT_EQ(createOceanCameraForKelto(node_, nullptr, 0, nullptr, false, false), nullptr);
    // A node without a camera object.
    INode* empty = new INode(u"empty");
    nodes_.push_back(empty);
    EXPECT_EQ(createOceanCameraForKelto(empty, nullptr, 0, &record_, false, false), nullptr);
    INode* geometry = new INode(u"box");
    geometry->SetObjectRef(CreateNewTriObject());
    nodes_.push_back(geometry);
    EXPECT_EQ(createOceanCameraForKelto(geometry, nullptr, 0, &record_, false, false), nullptr);
}

TEST_F(OceanExport, AllocationFailureAtEachStepGivesNullWithoutLeaks) {
    struct Row {
        const char* what;
        Class_ID cameraClass;
        bool ortho;
        int rendererType;
    } rows[] = {
        {"default", kStandardCameraClassID, false, 0},
        {"physical", kKeltoPhysicalCameraClassID, false, 0},
        {"orthographic", kStandardCameraClassID, true, 0},
        {"renderer type 2", kStandardCameraClassID, false, 2},
        {"renderer type 9", kStandardCameraClassID, false, 9},
        {"dome", kKeltoDomeCameraClassID, false, 0},
    };
    for (const Row& r : rows) {
        GetCOREInterface()->AssignCurrentRenderer(nullptr);
        renderer_ = nullptr;
        renderer().addInt(u"camera_type", r.rendererType);
        cameraNode(r.cameraClass)->SetOrtho(r.ortho);
        for (int skip = 0;; ++skip) {
            test_support::LiveBlocks live;
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            MesherCamera* c;
            {
                kelto_test::FaultScope fault(1, skip);
                c = fromNode();
            }
            const bool faultHit = kelto_test::stats().failedAllocs > failedBefore;
            // A renderer model that cannot be made leaves the default camera.
            if (c && faultHit) {
                EXPECT_EQ(modeOf(c), kDefault) << r.what << " " << skip;
            }
            delete c;
            live.expectLeakFree();
            if (!faultHit) {
                EXPECT_NE(c, nullptr) << r.what;
                break;
            }
            ASSERT_LT(skip, 10) << r.what;
        }
    }
}
