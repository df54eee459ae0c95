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
      renderChannels{} {}

VolumeShader::Illuminator::~Illuminator() {}

int32_t VolumeShader::Illuminator::getContextValue() { return 0; }

float VolumeShader::Illuminator::nextRandom() {
    randomSeed = randomSeed * 1103515245u + 12345u;
    return float(double(randomSeed) * (1.0 / 4294967296.0)) * 0.999999f;
}

void VolumeShader::Illuminator::setVolume(VolumeShader* volume) { currentVolume = volume; }
void VolumeShader::Illuminator::selectRenderElements() {}
void VolumeShader::Illuminator::flushLightResults() {}
void VolumeShader::Illuminator::attenuate(KUtils::Color&, const VolumeSegment&) {}
bool VolumeShader::Illuminator::getPathState() { return true; }
bool VolumeShader::Illuminator::traceShadow() { return false; }
void VolumeShader::Illuminator::getRayFlags(bool*, bool*) {}
void VolumeShader::Illuminator::getRayDifferentials(KUtils::Vector&, KUtils::Vector&, KUtils::Vector&,
                                                    KUtils::Vector&) {}
void VolumeShader::Illuminator::setupCamera() {}
bool VolumeShader::Illuminator::isThroughputBlack() { return false; }
void VolumeShader::Illuminator::scaleLightResults(float) {}
void VolumeShader::Illuminator::addLightResult(const float*) {}
