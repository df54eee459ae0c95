// The plain shadow run's steps taken four at a time: one dense opacity grid
// read trilinearly (at most one remap of its value), the empty-cell map on
// the grid's own cells, and a caller that multiplies the light through by
// max(0, 1 - opacity) of every sample whose opacities sum to at least 1e-6.
// Each step gives the same bits, counts and segment state as the sample
// step's single steps give for a point inside the grid that does not end
// the segment.
#pragma once

#include "kelto_render_max/volume_shader/volume_ray.h"

struct DenseTrilinearSlots;

struct PlainShadowMarch {
    // The grid: its dense slots (one: the opacity; their inner test and
    // border road), and from them the opacity values, the row and plane
    // strides and the cell count.
    const DenseTrilinearSlots* slots = nullptr;
    const float* data = nullptr;
    long long nx = 0, nxny = 0, cells = 0;
    // The empty-cell map's words and bits (null: nothing is skipped).
    const int* mapWords = nullptr;
    long long mapBits = 0;

    // The ray: its origin and direction, the step along it, the jitter's
    // shift of the sampled point (delta times the jitter).
    KUtils::Vector origin, direction;
    float delta = 0.0f;
    bool jitter = false;
    float jitterShift = 0.0f;

    // The opacity of a value x: x = x * remapScale + remapOffset when
    // remapped, k = curve[curveIndex(x)] or x * logTransmittance, and
    // (1 - e^(k fullLen)) * shadowScale where k (the value without a curve)
    // is not 0; below skipLen a sample is negligible.
    const float* curve = nullptr;
    float logTransmittance = 0.0f;
    bool remap = false;
    float remapScale = 1.0f, remapOffset = 0.0f;
    float fullLen = 0.0f, skipLen = 0.0f, shadowScale = 1.0f;

    // The run ends after a sample that leaves max(transmittance) below stop,
    // or at callLimit calls.
    float stop = 0.0f;
    int callLimit = 0;

    // Where the run stands: the light through, the counts of traceShadowRun
    // (steps, calls, samples that counted, calls added to the sample index)
    // and the last opacity that sets the segment's reciprocal.
    struct Run {
        float* transmittance;
        float* through;
        int& steps;
        int& calls;
        int& samples;
        int& indexAdded;
        float& lastOpacity;
        bool& reciprocal;
    };

    // Takes steps four (or fewer) at a time from s.position on while they
    // stay inside the grid and short of the segment's exit, and writes the
    // segment as the single steps leave it. True: the run ended (the light
    // is stopped). False: the next step is one for the single road (none
    // taken when the segment has ended, the call limit is near, or the
    // light through is not a finite, non-negative number).
    bool march(VolumeSegment& s, float time, const Run& run) const;

    // The opacity of a sample at a point away from the inner cells (any
    // finite point: the trilinear sampler's clamped corners) over len.
    float borderOpacity(const KUtils::Vector& q, float len) const;
};
