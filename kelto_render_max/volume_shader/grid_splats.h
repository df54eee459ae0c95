// Splats: a value at a position (cells) added into the eight surrounding
// cells of a dense grid with trilinear weights. Corners outside the grid are
// dropped with their share (nothing is renormalised); a position that is NaN
// or infinite adds nothing. Not thread-safe: callers keep concurrent splats
// away from shared cells.
#pragma once

#include "platform/kelto/kutils_math.h"

// values: one float per cell, cell x + nx * (y + ny * z).
void splatTrilinear(float* values, const int resolution[3], const float position[3], const float& value);

// colours: one colour per cell; weights (one float per cell, may be null)
// accumulate the corner weights.
void splatTrilinearColorWeighted(KUtils::Color* colours, const int resolution[3], const float position[3],
                                 const KUtils::Color& value, float* weights);
void splatTrilinearColor(KUtils::Color* colours, const int resolution[3], const float position[3],
                         const KUtils::Color& value);
