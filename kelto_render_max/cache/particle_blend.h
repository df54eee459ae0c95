// Blending the particle systems of two frames.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/cache_records.h"

// Particle mode 0: particles matched by ID; offA and offB take a cell of C
// to a cell of A and of B.
void blendParticlesById(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, float w,
                        const int offA[3], const int offB[3]);
// Particle mode 1: A's particles fade out while B's fade in.
void blendParticlesDissolve(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C,
                            float w);
