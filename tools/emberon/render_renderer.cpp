#include "tools/emberon/render_renderer.h"

#include "platform/kelto/krender/krender.h"
#include "platform/kelto/krender/krender_host.h"
#include "platform/kelto/krender/krender_queries.h"
#include "platform/kelto/krender/krender_scene.h"
#include "platform/max/max_interface.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>

namespace emberon {

using KUtils::Vector;
namespace kv = ::kelto;

namespace {

// The camera view for options over the box: the given eye and target, or
// one looking along +y at the box's centre (z up) from far enough to show
// it whole.
KUtils::KeltoView frameBox(const RenderOptions& options, const float boxMin[3], const float boxMax[3]) {
    KUtils::KeltoView view;
    view.width = options.width;
    view.height = options.height;
    view.fov = options.fov * 3.14159265f / 180.0f;
    const Vector lo(boxMin[0], boxMin[1], boxMin[2]), hi(boxMax[0], boxMax[1], boxMax[2]);
    const Vector centre = (lo + hi) * 0.5f;
    const Vector target = options.target ? Vector(options.look[0], options.look[1], options.look[2]) : centre;
    Vector eye;
    if (options.camera) {
        eye = Vector(options.eye[0], options.eye[1], options.eye[2]);
    } else {
        // The box's front face with a margin, its depth behind it.
        const float tanHalfW = std::tan(view.fov * 0.5f);
        const float tanHalfH = tanHalfW * float(options.height) / float(options.width);
        const float halfW = 0.5f * (hi.x - lo.x), halfH = 0.5f * (hi.z - lo.z);
        const float fit = 1.15f * std::max(halfW / tanHalfW, halfH / tanHalfH);
        eye = Vector(centre.x, lo.y - fit, centre.z);
    }
    if (kv::vlen(target - eye) == 0.0f) eye = target - Vector(0, 1, 0);
    // Camera space: x right, y up, looking along -z.
    const Vector forward = kv::vnorm(target - eye);
    Vector up(0, 0, 1);
    if (std::fabs(KUtils::dot(forward, up)) > 0.999f) up = Vector(0, 1, 0);
    const Vector right = kv::vnorm(kv::vcross(forward, up));
    up = kv::vcross(right, forward);
    view.camToWorld.m[0] = right;
    view.camToWorld.m[1] = up;
    view.camToWorld.m[2] = kv::vneg(forward);
    view.camToWorld.offs = eye;
    return view;
}

// The id under which the library looks for the renderer's instancing
// support (the scene transform's id read as a hexadecimal number).
const int64_t kInstancingInterfaceId = 0x2018191203LL;

// The renderer's instancing support: its scene transform of the nodes
// (identity: the scene is not offset).
class SceneTransform : public KUtils::SceneTransformInterface {
public:
    void getTransform(double, Vector rows[4]) override {
        rows[0] = Vector(1, 0, 0);
        rows[1] = Vector(0, 1, 0);
        rows[2] = Vector(0, 0, 1);
        rows[3] = Vector(0, 0, 0);
    }
};

void copyImage(const KUtils::Image& from, PixelImage* to) {
    to->width = from.width;
    to->height = from.height;
    to->rgba = from.rgba;
}

// The frame's own picture: handed over, not copied.
void moveImage(KUtils::Image& from, PixelImage* to) {
    to->width = from.width;
    to->height = from.height;
    to->rgba = std::move(from.rgba);
}

}  // namespace

bool writeRgbaPng(const std::string& path, int width, int height, const std::vector<unsigned char>& rgba) {
    KUtils::Image image;
    if (!image.resize(width, height) || rgba.size() != image.rgba.size()) return false;
    // The stand-in writes its floats as they are: hand it the 8-bit values.
    for (size_t i = 0; i < rgba.size(); ++i) image.rgba[i] = float(rgba[i]) / 255.0f;
    return image.savePng(path);
}

void askRendererToAbort() { KUtils::getKeltoProgressCallback()->setAbort(1); }

struct DriverRenderer::State {
    KUtils::KRenderer renderer;
    std::vector<std::unique_ptr<KUtils::DirectionalLight>> lights;
    SceneTransform sceneTransform;
    bool begun = false;
};

DriverRenderer::DriverRenderer() : s_(new State) {}

DriverRenderer::~DriverRenderer() {
    end();
    delete s_;
}

bool DriverRenderer::registerWithHost() {
    if (KUtils::registerKeltoRendererClasses() < 0) return false;
    GetCOREInterface()->SetRendererClass(KUtils::kKeltoProductionRendererClassID);
    return GetCOREInterface()->GetCurrentRenderer(true) != nullptr;
}

void DriverRenderer::setUp(const RenderOptions& options, const float boxMin[3], const float boxMax[3]) {
    KUtils::KeltoCore& core = s_->renderer.getCore();
    KUtils::SequenceSettings& settings = core.getSettings();
    settings.threadCount =
        options.threads > 0 ? options.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    settings.maxTranspLevels = 100000;  // a volume is marched one step per hit
    settings.background = KUtils::AColor(0, 0, 0, 0);
    core.getView() = frameBox(options, boxMin, boxMax);
    // Volumes shaded along the rays' segments are render instances with
    // shaders of their own: the renderer instances scene nodes then.
    if (options.rendMode == 0) {
        core.setRendererInterface(KUtils::kSceneTransformInterfaceIds[0], &s_->sceneTransform);
        core.setRendererInterface(kInstancingInterfaceId, &s_->sceneTransform);
    }
    std::vector<RenderOptions::Light> lights = options.lights;
    if (lights.empty()) lights.push_back(RenderOptions::Light{{-0.5f, -0.6f, 0.8f}, 1.0f});
    for (const RenderOptions::Light& l : lights) {
        const Vector towards = kv::vnorm(Vector(l.towards[0], l.towards[1], l.towards[2]));
        const float i = l.intensity;
        s_->lights.emplace_back(new KUtils::DirectionalLight(towards, KUtils::AColor(i, 0.95f * i, 0.9f * i, 1)));
        core.addLight(s_->lights.back().get());
    }
    for (const auto& e : options.elements) core.addRenderElement(e.first, e.second.c_str());
}

void DriverRenderer::addRenderObject(KUtils::KRenderObject* object, INode* node) {
    s_->renderer.addRenderObject(object, node, nullptr);
}

void DriverRenderer::onFramePrepared(std::function<void(int)> work) {
    s_->renderer.framePrepared = [work](TimeValue t) { work(int(t)); };
}

bool DriverRenderer::begin(int t) {
    KUtils::getKeltoProgressCallback()->setAbort(0);
    s_->begun = true;
    return s_->renderer.beginRender(t);
}

DriverRenderer::Outcome DriverRenderer::frame(int t, PixelImage* image, std::vector<PixelImage>* elements) {
    KUtils::KeltoProgressCallback* progress =
        static_cast<KUtils::KeltoProgressCallback*>(KUtils::getKeltoProgressCallback());
    KUtils::Image rendered;
    const bool ok = s_->renderer.renderFrame(t, rendered);
    moveImage(rendered, image);
    elements->clear();
    for (const KUtils::Image& e : s_->renderer.getCore().getElementImages()) {
        elements->emplace_back();
        copyImage(e, &elements->back());
    }
    if (ok) return kDone;
    return progress->getAbort() ? kAborted : kStopped;
}

void DriverRenderer::end() {
    if (!s_->begun) return;
    s_->renderer.endRender();
    s_->renderer.framePrepared = nullptr;
    KUtils::KeltoCore& core = s_->renderer.getCore();
    for (auto& l : s_->lights) core.removeLight(l.get());
    core.setRendererInterface(KUtils::kSceneTransformInterfaceIds[0], nullptr);
    core.setRendererInterface(kInstancingInterfaceId, nullptr);
    s_->begun = false;
}

}  // namespace emberon
