// Sample look-ups and shading. The curve, gradient and texture look-ups are
// not in this build yet: a sample emits nothing, has no colour and no
// opacity, so a volume renders empty rather than wrong.
#include "kelto_render_max/volume_shader/volume_shader.h"

using KUtils::Color;

Color& VolumeShader::getEmission(Color& out, const Sample&, float) {
    out = Color(0, 0, 0);
    return out;
}

Color& VolumeShader::getDiffuseColor(Color& out, const Sample&) {
    out = Color(0, 0, 0);
    return out;
}

Color& VolumeShader::getOpacity(Color& out, const Sample&, float) {
    out = Color(0, 0, 0);
    return out;
}

bool VolumeShader::getFireOpacity(const Sample&, float, Color& out) {
    out = Color(0, 0, 0);
    return false;
}

void VolumeShader::shadeSample(VolumeSegment&, Illuminator*, float, bool) {}
