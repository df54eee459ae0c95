// The render session of the driver: emberon_kelto loaded and set up through
// its exports, the host set up as the main plug-in finds it (30 frames a
// second, the animation range, the production renderer, batch mode), the
// scene (a simulator node over the cache with its parameters and render
// curves, the product's atmospheric effect with its instance tree, the
// lights, a camera framing the volume), the renderer played frame by frame,
// and everything shut down again through the library's exports.
#pragma once

#include "tools/emberon/render_options.h"
#include "tools/emberon/render_renderer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mainplugin {
class Simulator;
}

class CindralFrameData;

namespace emberon {
class DriverParticleHost;
}

namespace emberon {

// The inverse of the 3x3 part of a transform m (rows: the images of x, y
// and z, then the translation); false when it is singular or not finite.
bool invertLinearPart(const float m[12], double inv[3][3]);

// The object-space box of a grid of size cells whose transform m maps
// object space to cells (p * M + t); false when m cannot be inverted.
bool boxOfGrid(const int size[3], const float m[12], float boxMin[3], float boxMax[3]);

class RenderSession {
public:
    RenderSession();
    // Whatever is still up is shut down (see shutDown).
    ~RenderSession();
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

    // Sets the host up as the main plug-in finds it in a batch render, loads
    // the import libraries of importFlags (bit 0 Field3D, bit 1 OpenVDB)
    // from importFolder for the driver's own cache code, and makes the frame
    // registry that code shares with the library; marks what the heaps hold;
    // then starts a CacheSession, up until shutDown. "" or why not.
    std::string open(const std::string& importFolder, int importFlags = 0);
    // Opens the session (unless open ran), loads the library and calls the
    // set-up exports and the cache-input export (the import libraries of
    // importFlags, bit 0 Field3D and bit 1 OpenVDB, from importFolder).
    std::string load(const std::string& libraryPath, const std::string& importFolder, int importFlags);
    // Takes over the reference of a frame the driver read in this session
    // (loadCacheFrame): a request of the library for the same file with the
    // same mapping text shares it instead of reading the file again. The
    // reference goes once the library has prepared the first frame, at the
    // end of the first frame at the latest.
    void lendFrame(CindralFrameData* frame);
    // Frames in the shared registry.
    int registeredFrames() const;
    // Whether the library has the exports a render with these options needs;
    // the missing names otherwise.
    bool canRender(const RenderOptions& options) const;
    std::string missingExports() const { return missing_; }

    // Builds the scene over the cache; look sets the simulator's parameters
    // and particleLook the particle host's ("" or the message of a bad one).
    // The box is that of the grid in object space (the node sits at the
    // origin). With options.particles the particle host's shader renders the
    // particle systems of every frame, which the driver reads itself (as the
    // main plug-in does) and hands to the host as its particle providers.
    std::string buildScene(const RenderOptions& options, const float boxMin[3], const float boxMax[3],
                           const std::function<std::string(mainplugin::Simulator&)>& look,
                           const std::function<std::string(DriverParticleHost&)>& particleLook = {});

    struct FrameResult {
        PixelImage image;                 // premultiplied colour and alpha
        std::vector<PixelImage> elements;  // in the order asked for
        bool aborted = false;              // through the progress callback
        std::string error;                  // "" when the frame rendered
        std::vector<std::string> messages;  // warnings and errors the library logged
        // Particles the frame's systems had to give, and whether the
        // particle shader held any (records or a fog grid) when the frame
        // rendered.
        long long particlesOffered = 0;
        bool particlesBuilt = false;
    };
    // Renders the frame of scene time t (ticks); the render begins with the
    // first frame.
    FrameResult renderFrame(int t);
    // Asks the renderer to stop, through its progress callback.
    void abortRender();

    // Ends the render, frees every object through the library's delete
    // exports and the destructors, calls the release export, unloads the
    // library and checks that both heaps hold what they held before it was
    // loaded. "" or what went wrong.
    std::string shutDown();

private:
    // Builds the empty-cell map of every shader prepared for t (once a frame).
    void optimizeVolumes(int t);
    void endLoan();
    FrameResult renderFrameUnguarded(int t);
    // Frees the frame's particles (through the shader) and gives back the
    // cache frame they came from.
    void endParticleFrame();

    struct State;
    std::unique_ptr<State> s_;
    std::string missing_;
};

}  // namespace emberon
