// The atmospheric shading entry: the product's atmospheric effect hands each
// ray segment of the "Volumetric" render mode to atmosVolumeShadeKelto,
// which shades it through the prepared volumes. Called on every render
// thread at once; all state is on the caller's stack.
#pragma once

#include "platform/max/max_sdk.h"

#include <cstdint>

class ICdlAtmospheric;
class ShadeContext;

// Whether a light's exclusion list keeps a volume's node from casting its
// shadow: the list affects shadow casting (flag bit 2) and the node is in an
// exclude list or missing from an include list (flag bit 0).
class ExclList;
class INode;

bool isExcludedFromShadows(const ExclList& list, const INode* node);

// The probabilistic samples of a segment: the effect's GI samples (parameter
// 4) for rays of illuminator flag 0x40 or 0x100, else its samples (parameter
// 3), at least 1; 0 while probabilistic shading (parameter 1) is off.
int atmosphericSamples(ICdlAtmospheric* atmos, uint32_t illuminatorFlags);

// Shades the segment start..end (camera space of sc) through the effect's
// volumes: opacity out, colour in and out (untouched for a shadow segment).
// False, both untouched, when the segment was left alone.
extern "C" bool atmosVolumeShadeKelto(ICdlAtmospheric* atmos, ShadeContext& sc, Point3 start, Point3 end,
                                      Color* opacity, Color* colour);
