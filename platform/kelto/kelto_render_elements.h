// The renderer's render-element records: the value record handed to a shader
// for every shading call, the render-element descriptor of the scene with its
// channel table, and the handler object of a channel. The renderer owns and
// lays out these records; the offsets below are part of that contract.
// Header only.
#pragma once

#include "platform/kelto/kutils_math.h"

#include <cstddef>
#include <cstdint>

namespace KUtils {

// Handles one render-element channel's data in the extra block of a value
// record. Slots 1 to 5 are renderer operations that the shaders do not call.
class RenderElementHandler {
public:
    virtual ~RenderElementHandler() {}                           // 0
    virtual void reserved1() {}                                  // 1
    virtual void reserved2() {}                                  // 2
    virtual void reserved3() {}                                  // 3
    virtual void reserved4() {}                                  // 4
    virtual void reserved5() {}                                  // 5
    // Resets the channel data to a state (0 empty, 1 neutral, or larger).
    virtual void reset(void* data, int state) = 0;               // 6
    virtual void set(void* data, const void* value) = 0;         // 7
    virtual void accumulate(void* data, const void* otherData, const Color& weight, int firstHitTaken,
                            int mode) = 0;                        // 8
    virtual void scale(void* data, const Color& weight, int mode) = 0;  // 9
};

// One channel of the descriptor's table (56 bytes).
struct RenderElementChannel {
    enum {
        kAccumulateAsColor = 0x2000,  // add the other record's three floats times the weight
        kNeverAccumulated = 0x4000,
    };
    uint8_t reserved0[16];
    int32_t alias;  // 16
    uint8_t reserved20[12];
    RenderElementHandler* handler;  // 32
    int32_t dataOffset;             // 40: offset of the data in the extra block
    uint8_t reserved44[4];
    int32_t flags;  // 48
    uint8_t reserved52[4];
};

// A node of a per-alias channel list.
struct RenderElementListNode {
    int32_t channel;  // index into the channel table
    uint8_t reserved4[4];
    RenderElementListNode* next;  // 8
};

// The render elements of a render (renderer-owned).
struct RenderElementDescriptor {
    enum { kAliasLists = 193 };
    uint8_t reserved0[40];
    int32_t channelCount;  // 40
    uint8_t reserved44[12];
    RenderElementChannel* channels;  // 56
    int32_t hasExtraChannels;        // 64: 0 leaves the extra channels out of accumulation and scaling
    uint8_t reserved68[52];
    // Channel lists by alias (kAliasLists heads); list 0 holds the channels
    // of aliases outside 1..192.
    RenderElementListNode** aliasLists;  // 120
    uint8_t reserved128[152];
    const void* resetBlocks[2];  // 280: contents of the extra block, 0 empty, 1 neutral
    uint8_t reserved296[8];
    int32_t extraBlockSize;      // 304
    uint8_t reserved308[4];
};

// The value record of one shading call (128 bytes). Colours are r, g, b.
struct RenderElementValuesRecord {
    enum {
        kFirstHitTaken = 0x1,
        kStateBits = 0x6,  // state of the last reset: 2 empty, 4 neutral, 0 written since
    };
    uint8_t reserved0[12];
    uint32_t flags;                                // 12
    const RenderElementDescriptor* descriptor;     // 16
    Color color1;                                  // 24, alias 1
    Color color2;                                  // 36, alias 2
    Color color4;                                  // 48, alias 4
    Color transmissionA;                           // 60, alias 3
    Color transmissionB;                           // 72, alias 8
    int32_t id;                                    // 84, alias 6
    float triple[3];                               // 88, alias 7
    float value5;                                  // 100, alias 5
    float value10;                                 // 104, alias 10
    Color color11;                                 // 108, alias 11
    void* extra;                                   // 120: the extra channel block
};

static_assert(sizeof(Color) == 12, "a colour is three floats");
static_assert(sizeof(RenderElementChannel) == 56, "channel entries are 56 bytes");
static_assert(offsetof(RenderElementChannel, alias) == 16, "channel alias");
static_assert(offsetof(RenderElementChannel, handler) == 32, "channel handler");
static_assert(offsetof(RenderElementChannel, dataOffset) == 40, "channel data offset");
static_assert(offsetof(RenderElementChannel, flags) == 48, "channel flags");
static_assert(offsetof(RenderElementListNode, next) == 8, "list link");
static_assert(offsetof(RenderElementDescriptor, channelCount) == 40, "descriptor channel count");
static_assert(offsetof(RenderElementDescriptor, channels) == 56, "descriptor channels");
static_assert(offsetof(RenderElementDescriptor, hasExtraChannels) == 64, "descriptor extra switch");
static_assert(offsetof(RenderElementDescriptor, aliasLists) == 120, "descriptor alias lists");
static_assert(offsetof(RenderElementDescriptor, resetBlocks) == 280, "descriptor reset blocks");
static_assert(offsetof(RenderElementDescriptor, extraBlockSize) == 304, "descriptor extra size");
static_assert(offsetof(RenderElementValuesRecord, flags) == 12, "record flags");
static_assert(offsetof(RenderElementValuesRecord, descriptor) == 16, "record descriptor");
static_assert(offsetof(RenderElementValuesRecord, color1) == 24, "record colour 1");
static_assert(offsetof(RenderElementValuesRecord, color2) == 36, "record colour 2");
static_assert(offsetof(RenderElementValuesRecord, color4) == 48, "record colour 4");
static_assert(offsetof(RenderElementValuesRecord, transmissionA) == 60, "record transmission A");
static_assert(offsetof(RenderElementValuesRecord, transmissionB) == 72, "record transmission B");
static_assert(offsetof(RenderElementValuesRecord, id) == 84, "record id");
static_assert(offsetof(RenderElementValuesRecord, triple) == 88, "record triple");
static_assert(offsetof(RenderElementValuesRecord, value5) == 100, "record value 5");
static_assert(offsetof(RenderElementValuesRecord, value10) == 104, "record value 10");
static_assert(offsetof(RenderElementValuesRecord, color11) == 108, "record colour 11");
static_assert(offsetof(RenderElementValuesRecord, extra) == 120, "record extra block");
static_assert(sizeof(RenderElementValuesRecord) == 128, "the value record is 128 bytes");

}  // namespace KUtils
