// The record of the frame registry's array, which the main plug-in may own.
// Layouts are those of a 64-bit little-endian build with natural alignment;
// cache_records_test.cpp pins every offset, the sizes are asserted below.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"

#include <cstdint>

class CindralFrameData;

// The frame registry: frame pointers, each frame once, each counted in its
// refCount. The main plug-in may own the array.
class FrameDataArray : public CDLUtils::CdlArray<CindralFrameData*, int32_t> {
public:
    FrameDataArray();
    // Warns about and deletes every frame still registered, last first.
    ~FrameDataArray() override;
    FrameDataArray(const FrameDataArray&) = delete;
    FrameDataArray& operator=(const FrameDataArray&) = delete;
};

static_assert(sizeof(FrameDataArray) == 32, "FrameDataArray is 32 bytes");
