// The record of one point light made from a volume's fire, on its own so
// that renderer-side code can use it without the job system.
#pragma once

struct FireLightProps {
    float colour[3];
    float position[3];  // world space
    float size;
};

inline float colourSum(const FireLightProps& p) { return p.colour[0] + p.colour[1] + p.colour[2]; }
