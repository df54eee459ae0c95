// The driver's side of the renderer stand-in, behind plain types: the
// renderer's headers and the library's cannot meet in one source file.
#pragma once

#include "tools/emberon/render_options.h"

#include <functional>
#include <string>
#include <vector>

class INode;
namespace KUtils {
class KRenderObject;
}

namespace emberon {

// RGBA floats, rows from the top.
struct PixelImage {
    int width = 0, height = 0;
    std::vector<float> rgba;
};

// Writes 8-bit RGBA values (rows from the top) as a PNG; false on failure.
bool writeRgbaPng(const std::string& path, int width, int height, const std::vector<unsigned char>& rgba);

// The renderer's progress callback: the abort switch that Ctrl-C sets.
void askRendererToAbort();

class DriverRenderer {
public:
    DriverRenderer();
    // Ends a render still running.
    ~DriverRenderer();
    DriverRenderer(const DriverRenderer&) = delete;
    DriverRenderer& operator=(const DriverRenderer&) = delete;

    // Registers the renderer's classes with the host and makes the
    // production renderer the current one; false without memory.
    static bool registerWithHost();

    // Threads, the camera over the box (object space of the node at the
    // origin), the lights, the render elements and the renderer's instancing
    // support.
    void setUp(const RenderOptions& options, const float boxMin[3], const float boxMax[3]);
    // Not owned.
    void addRenderObject(KUtils::KRenderObject* object, INode* node);
    // Called in every frame once the frame has begun (the render instances
    // prepared their shaders), with the frame's time, before the render.
    void onFramePrepared(std::function<void(int)> work);

    enum Outcome { kDone, kAborted, kStopped };
    // The first frame begins the render: false when no object gave a
    // render instance. frame renders the frame of t (ticks).
    bool begin(int t);
    Outcome frame(int t, PixelImage* image, std::vector<PixelImage>* elements);
    // renderEnd and the instances back to their objects.
    void end();

private:
    struct State;
    State* s_;
};

}  // namespace emberon
