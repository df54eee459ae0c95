// Cameras, viewports, render settings, scene enumeration and objects with
// named parameters of the host SDK stand-in.
#include "max_internal.h"
#include "platform/max/max_camera.h"

#include <atomic>
#include <mutex>

using namespace maxstub;

// NamedParams

NamedParams::NamedParams() : desc_(create<ParamBlockDesc2>()), block_(nullptr), next_(1) {
    // The block is made only when the descriptor exists, so a non-null block_ implies a valid
    // desc_; addInt and addFloat rely on this and test block_ alone.
    if (desc_) block_ = create<IParamBlock2>(desc_);
}

NamedParams::~NamedParams() {
    // The block was built from the descriptor, so it goes first.
    destroy(block_);
    destroy(desc_);
}

// Answers -1 for an unknown name or a lost descriptor. If only the block is missing, no parameter
// could have been added, so lookups also give -1 and the setters never touch a null block_.
ParamID NamedParams::idOf(const WCHAR* name) const {
    int index = desc_ ? desc_->NameToIndex(name) : -1;
    return index < 0 ? ParamID(-1) : desc_->IndexToId(index);
}

bool NamedParams::addInt(const WCHAR* name, int value) {
    if (!block_ || !desc_->AddParam(next_, name, TYPE_INT)) return false;
    // next_ advances only once AddParam has succeeded, so a refused name uses up no id.
    return block_->SetValue(next_++, 0, value);
}

bool NamedParams::addFloat(const WCHAR* name, float value) {
    if (!block_ || !desc_->AddParam(next_, name, TYPE_FLOAT)) return false;
    return block_->SetValue(next_++, 0, value);
}

bool NamedParams::setInt(const WCHAR* name, int value, TimeValue t) {
    ParamID id = idOf(name);
    return id >= 0 && block_->SetValue(id, t, value);
}

bool NamedParams::setFloat(const WCHAR* name, float value, TimeValue t) {
    ParamID id = idOf(name);
    return id >= 0 && block_->SetValue(id, t, value);
}

// Cameras

CameraObject::CameraObject(Class_ID id) : classId_(id), fov_(0.7853982f), ortho_(false), targetDistance_(0.0f) {}

SClass_ID CameraObject::SuperClassID() { return CAMERA_CLASS_ID; }

// Index 0 is the single block that NumParamBlocks announces; it can itself be null when its
// creation failed.
IParamBlock2* CameraObject::GetParamBlock(int index) { return index == 0 ? params_.block() : nullptr; }

float CameraObject::GetFOV(TimeValue, Interval*) { return fov_; }

int CameraObject::IsOrtho() { return ortho_ ? 1 : 0; }

float CameraObject::GetTDist(TimeValue, Interval*) { return targetDistance_; }

PhysicalCameraObject::PhysicalCameraObject() : CameraObject(kHostPhysicalCameraClassID) {}

void* PhysicalCameraObject::GetInterface(ULONG id) {
    // The cast matters: IPhysicalCamera is a second base with its own address inside the object,
    // and a void* cannot be adjusted later. Callers must cast the result back to IPhysicalCamera*.
    if (id == PHYSICAL_CAMERA_INTERFACE_ID) return static_cast<IPhysicalCamera*>(this);
    return CameraObject::GetInterface(id);
}

ParamObject::ParamObject(Class_ID id, SClass_ID superClass) : classId_(id), superClass_(superClass) {}

IParamBlock2* ParamObject::GetParamBlock(int index) { return index == 0 ? params_.block() : nullptr; }

ParamRenderer::ParamRenderer(Class_ID id) : classId_(id) {}

IParamBlock2* ParamRenderer::GetParamBlock(int index) { return index == 0 ? params_.block() : nullptr; }

// Viewports

ViewExp::ViewExp()
    : fov_(0.7853982f), focal_(100.0f), persp_(true), scale_(1.0f), extendedOn_(true) {}

ViewExp::~ViewExp() {}

float ViewExp::GetFOV() { return fov_; }

float ViewExp::GetFocalDist() { return focal_; }

BOOL ViewExp::IsPerspView() { return persp_ ? TRUE : FALSE; }

void ViewExp::GetAffineTM(Matrix3& tm) { tm = affine_; }

float ViewExp::GetViewScale() { return scale_; }

void* ViewExp::Execute(int command) {
    // Points into this view, so the result must not outlive it.
    return command == VIEWEXP_EXTENDED_COMMAND && extendedOn_ ? &extended_ : nullptr;
}

// Scale and zoom are reciprocal: width 800 gives scale 0.5 and zoom 2. Width 0 sets both to 0
// instead of dividing by zero. The perspective flag is left alone and has its own setter.
void ViewExp::setOrthoWidth(float width) {
    scale_ = width != 0.0f ? 400.0f / width : 0.0f;
    extended_.setViewZoom(width / 400.0f);
}

// Render settings

namespace {

// The mutex is never destroyed, so code that runs during process exit can still lock it.
std::mutex& settingsLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}
// These three values are read and written only under settingsLock().
int g_renderWidth = 640;
int g_renderHeight = 480;
float g_pixelAspect = 1.0f;

}  // namespace

void SetupRendParams(RendParams& rp, ViewParams*, RendType type) {
    // One lock spans all the reads, so size and aspect come from the same setRenderSettings call.
    std::lock_guard<std::mutex> lock(settingsLock());
    rp.rendType = type;
    rp.width = g_renderWidth;
    rp.height = g_renderHeight;
    rp.pixelAspect = g_pixelAspect;
}

float GetRendApect() {
    std::lock_guard<std::mutex> lock(settingsLock());
    return g_pixelAspect;
}

void maxstub::setRenderSettings(int width, int height, float pixelAspect) {
    std::lock_guard<std::mutex> lock(settingsLock());
    g_renderWidth = width;
    g_renderHeight = height;
    g_pixelAspect = pixelAspect;
}

// Scene enumeration

ITreeEnumProc::~ITreeEnumProc() {}

int EnumSceneTree(ITreeEnumProc* proc, bool includeHidden) {
    if (!proc) return TREE_CONTINUE;
    Vec<INode*> nodes;
    try {
        // The list is taken before the first callback, so nodes that a callback creates are not
        // visited in this pass. Running out of memory here looks to the caller like an empty
        // scene.
        nodes = liveNodes();
    } catch (const std::bad_alloc&) {
        return TREE_CONTINUE;
    }
    int result = TREE_CONTINUE;
    for (INode* node : nodes) {
        if (!includeHidden && node->IsHidden()) continue;
        result = proc->callback(node);
        // Only TREE_ABORT stops the walk; any other answer is kept as the result until the next
        // visited node replaces it.
        if (result == TREE_ABORT) break;
    }
    return result;
}
