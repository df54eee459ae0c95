// The particle side of `emberon render`: the particle host the driver plays
// (the main plug-in's particle shader object) with the look of its particles,
// its parameters by name, and the particle systems of a cache frame handed to
// it as the main plug-in's particle providers.
#pragma once

#include "tools/emberon/render_options.h"
#include "tools/mainplugin/fake_particle_host.h"

#include <memory>
#include <string>
#include <vector>

class CindralFrameData;
class INode;

namespace emberon {

// The particle host's parameters that --pparam sets: name and kind.
struct ParticleParamName {
    const char* name;
    enum Kind { kInt, kBool, kFloat, kColour } kind;
};
extern const ParticleParamName kParticleParamNames[];
extern const int kParticleParamNameCount;

class DriverParticleHost : public mainplugin::FakeParticleHost {
public:
    DriverParticleHost();
    ~DriverParticleHost() override;

    // "color" is a colour of its own; the other colours read as grey.
    Color getParamColor(const WCHAR* name, TimeValue t, int index) override;

    // The driver's look (mode as asked, rendered as geometry of the renderer,
    // orange spheres), then --pparam in order. "" or the message of a bad one.
    std::string setLook(const RenderOptions& options);

    // The particle systems of frame (which must outlive their use; null:
    // none) as the host's "part_systems", one node each; positions go from
    // the frame's cells to the world of the node at the origin. The systems
    // handed over: their count. Throws std::bad_alloc when memory is short.
    int useFrame(CindralFrameData* frame);

    Color colour{1.0f, 0.55f, 0.2f};

private:
    std::vector<std::unique_ptr<INode>> systemNodes_;
};

// The world-to-cell transform m (p * M + t) inverted: cells to world; false
// when it cannot be inverted.
bool cellsToWorld(const float m[12], KUtils::Transform* out);

}  // namespace emberon
