// The particle shader as a renderer primitive: a volume primitive whose
// marching step is replaced. Fog (mode 4) is marched by the core's own step
// over the splatted density grid; points (mode 3) are gathered one slab per
// step and composited; spheres (modes 0-2) are stepped surface by surface
// and shaded with reflection, refraction, highlights and the liquid.
#pragma once

#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "kelto_render_max/render/volume_shader_kelto.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

#include <atomic>
#include <cstdint>

class ParticleShaderKelto : public VolumeShaderKelto, public ParticleShaderCommon, public IEmberonParticleRendData {
public:
    // Segment state bits beside the core's.
    enum : uint32_t {
        kSegmentVelocity = 0x4,  // the segment's velocity is set
        kSegmentReplay = 0x10,   // the shading pass of a deferred step
    };

    ParticleShaderKelto();
    ~ParticleShaderKelto() override;
    ParticleShaderKelto(const ParticleShaderKelto&) = delete;
    ParticleShaderKelto& operator=(const ParticleShaderKelto&) = delete;

    // Core operations.
    KUtils::Color& getDiffuseColor(KUtils::Color& out, const Sample& s) override;                       // 3
    bool isOwnObject(void* object) override;                                                            // 16
    bool traceSegment(VolumeSegment& segment, Illuminator* il, float time, bool first,
                      KUtils::Color* colourOut) override;                                               // 18
    void shadeSample(VolumeSegment& segment, Illuminator* il, float time, bool probabilistic) override;  // 19
    bool traceSegmentSimple(VolumeSegment& segment, Illuminator* il, float time, bool first) override;   // 20

    // The host's result interface.
    int getParticleCount() override { return ParticleShaderCommon::getParticleCount(); }
    bool hasChannel(const char* name) override { return ParticleShaderCommon::hasChannel(name); }
    bool getChannel(const char* name, float* buffer, long long capacity) override {
        return ParticleShaderCommon::getChannel(name, buffer, capacity);
    }

    const char* getName() override { return "ParticleShaderKelto"; }

    // The primitive's box from the particles' region, identity transforms on
    // the shade instance (the liquid's, when one is linked).
    void setTransform();
    // Frame end: logs the statistics and frees the frame's particles, trees,
    // light caches, the liquid reference and the volume part's data.
    void releaseFrameData();
    // One per-thread slot for each of the renderer's threads (render start,
    // one thread); false, slots as before, on shortage.
    bool prepareThreads(int threadCount) { return resizeThreadSlots(threadCount); }
    void logStatistics();

    // The steps of points and spheres: 1 when the step has a sample.
    int shadePoints(VolumeSegment& s, Illuminator* il, bool first, bool deferred, KUtils::Color* colourOut);
    int shadeSpheres(VolumeSegment& s, Illuminator* il, float time, bool first, bool deferred,
                     KUtils::Color* colourOut);
    // The render-element entries of a particle sample: colour c, scale s,
    // lit colour l and the extra value e.
    void writeParticleElements(VolumeSegment& s, Illuminator* il, const KUtils::Color& c, float scale,
                               const KUtils::Color& lit, float extra);
    // The particle colour at a world point.
    KUtils::Color particleColour(const KUtils::Vector& p);

    // Steps whose thread had no slot (their deferred step is not kept).
    std::atomic<int> slotMisses{0};

private:
    bool probabilisticStep(const VolumeSegment& s, const Illuminator* il) const;
    static void countStat(uint32_t& counter, uint32_t n);
};
