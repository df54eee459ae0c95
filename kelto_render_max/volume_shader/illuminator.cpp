/*
 * Gives the shading context neutral behaviour: most hooks do nothing or report the plain case, so
 * a derived class has to supply only directLight and overrides what its renderer supports. Hooks
 * with output references leave them untouched here, so callers must set those beforehand.
 */
#include "kelto_render_max/volume_shader/illuminator.h"

VolumeShader::Illuminator::Illuminator()
    : renderElementMask(0),
      rayFlags(0),
      exclusionMask(0),
      imagePosition{0.0f, 0.0f},
      sampleIndex(0),
      velocityScale(1.0f),
      threadIndex(0),
      jitter(0.0f),
      randomSeed(7),
      currentVolume(nullptr),
      transmittance{1.0f, 1.0f, 1.0f, 1.0f},
      lightCacheDiffuse{0.0f, 0.0f, 0.0f, 0.0f},
      renderChannels{},
      timeValues{-1.0f, -1.0f},
      camera() {}

VolumeShader::Illuminator::~Illuminator() {}

int32_t VolumeShader::Illuminator::getContextValue() { return 0; }

// A linear congruential step modulo 2^32, scaled to [0, 1). From the initial seed 7 the state
// becomes 3429651764 and the result about 0.7985. The last factor is needed because the largest
// states round to 1.0 as a float.
float VolumeShader::Illuminator::nextRandom() {
    randomSeed = randomSeed * 1103515245u + 12345u;
    return float(double(randomSeed) * (1.0 / 4294967296.0)) * 0.999999f;
}

void VolumeShader::Illuminator::setVolume(VolumeShader* volume) { currentVolume = volume; }
void VolumeShader::Illuminator::selectRenderElements() {}
void VolumeShader::Illuminator::flushLightResults() {}
void VolumeShader::Illuminator::attenuate(KUtils::Color&, const VolumeSegment&) {}
// True means that the ray was not continued beyond the cutter, so the caller goes on with its own
// values.
bool VolumeShader::Illuminator::getPathState(VolumeShader*, float, bool, PathHit*, CDLUtils::CdlKDTree*,
                                             const KUtils::Transform*, VolumeShader*, CindralFrameData*,
                                             const KUtils::Vector&, bool&, int&, float&) {
    return true;
}
// False tells the caller that no secondary ray was handled and that the output colours hold
// nothing new.
bool VolumeShader::Illuminator::traceSecondaryRays(bool, bool, float, float, const KUtils::Vector&,
                                                   const KUtils::Vector&, const KUtils::Vector&,
                                                   const KUtils::Vector&, int, int, float, bool, int,
                                                   VolumeSegment*, VolumeShader*, bool, float, float, float, float,
                                                   bool&, bool&, KUtils::Color&, KUtils::Color&) {
    return false;
}
void VolumeShader::Illuminator::getRayFlags(bool*, bool*) {}
void VolumeShader::Illuminator::getRayDifferentials(KUtils::Vector&, KUtils::Vector&, KUtils::Vector&,
                                                    KUtils::Vector&) {}
void VolumeShader::Illuminator::setupCamera(CameraRecord&) {}
bool VolumeShader::Illuminator::isThroughputBlack() { return false; }
void VolumeShader::Illuminator::scaleLightResults(float) {}
void VolumeShader::Illuminator::addLightResult(const float*) {}
