// The ocean mesher's record that the main plug-in hands to
// createOceanCameraForKelto. The library reads its first three fields.
#pragma once

#include <cstddef>

struct OceanMesherRecord {
    // Extra screen margin, as a fraction of the image size.
    float marginFraction = 0.0f;
    // Axis of the ocean plane: 0 x, 1 y, 2 z.
    int planeAxis = 2;
    // World to mesher space, 4x3 (three axis rows, then the translation row).
    float meshTransform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
};

static_assert(offsetof(OceanMesherRecord, marginFraction) == 0, "margin fraction first");
static_assert(offsetof(OceanMesherRecord, planeAxis) == 4, "plane axis second");
static_assert(offsetof(OceanMesherRecord, meshTransform) == 8, "mesher transform third");
