// Blending the particle systems of two frames.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/frame_record.h"

// Particle mode 0: particles matched by ID; offA and offB take a cell of C
// to a cell of A and of B.
void blendParticlesById(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, float w,
                        const int offA[3], const int offB[3]);
// Particle mode 1: A's particles fade out while B's fade in.
void blendParticlesDissolve(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C,
                            float w);

// The common start of both modes for one pair of systems: the new system c
// takes a's name and count 0. Header-only sources (particles without channel
// data) give c half their summed count and are not blended further. A source
// with particles but without channel `channel` sets out's code to `code` and
// appends a's name to its message (", " between names). True when the pair
// is to be blended.
bool prepareBlendedSystem(CindralFramePartSys* a, CindralFramePartSys* b, CindralFramePartSys* c,
                          CindralFrameData* C, int channel, int code, CacheLoadResult* out);

// The dither value of a particle ID, from its low 32 bits; always below 1.
float idDither(long long id);
