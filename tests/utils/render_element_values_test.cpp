// Render-element value records: reset states, setting by alias and index,
// scaling and accumulation, over a descriptor with recording channel handlers.
#include "kelto_render_max/utils/render_element_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Records every call with the channel it was made for (by data address).
struct RecordingHandler : RenderElementHandler {
    // The functions below fill these fields by position, with -1 or 0 where a kind of call has
    // nothing to record.
    struct Call {
        std::string what;
        int offset;
        int state;  // reset: state; accumulate: first-hit bit; others -1
        int mode;
        float weight;
        float value;
    };
    // Writes no data, so after a reset through the handler the block keeps its bytes and tests
    // look at the recorded state instead.
    void reset(void* data, int state) override { calls.push_back({"reset", offsetOf(data), state, -1, 0, 0}); }
    // Copies four bytes as one float whatever the channel holds, so value must point to at least
    // four readable bytes.
    void set(void* data, const void* value) override {
        float v;
        std::memcpy(&v, value, 4);
        std::memcpy(data, value, 4);
        calls.push_back({"set", offsetOf(data), -1, -1, 0, v});
    }
    // Applies only the red weight, which keeps results easy to predict: 0 in the target, 2
    // incoming and a weight of (2, 3, 4) give 0 + 2 * 2 = 4.
    void accumulate(void* data, const void* other, const Color& w, int firstHit, int mode) override {
        float mine, theirs;
        std::memcpy(&mine, data, 4);
        std::memcpy(&theirs, other, 4);
        mine += theirs * w.r;
        std::memcpy(data, &mine, 4);
        calls.push_back({"accumulate", offsetOf(data), firstHit, mode, w.r, theirs});
    }
    void scale(void* data, const Color& w, int mode) override {
        float v;
        std::memcpy(&v, data, 4);
        v *= w.r;
        std::memcpy(data, &v, 4);
        calls.push_back({"scale", offsetOf(data), -1, mode, w.r, v});
    }
    // Turns an address into its distance from the start of the block it lies in. The window is the
    // whole 256-byte array, not just the 96 bytes in use, so a call past the used part is still
    // recorded with its offset. An address in neither block gives -1000.
    int offsetOf(void* data) const {
        for (char* block : blocks)
            if (data >= block && data < block + 256) return int(static_cast<char*>(data) - block);
        return -1000;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.what + "@" + std::to_string(c.offset));
        return out;
    }
    std::vector<Call> calls;
    std::vector<char*> blocks;
};

// The arrays attached to the records are 256 bytes long, so bytes from 96 on form a margin where a
// write past the declared size shows.
enum { kExtraSize = 96 };

// A descriptor of seven channels:
//   0 alias 20, handler, data at 0      4 alias 51, never accumulated, at 48
//   1 alias 2, handler, at 8            5 alias 6 (the id)
//   2 alias 300 (list 0), handler, 16   6 alias 5 (value 5)
//   3 alias 50, accumulated as a colour, at 32
struct ElementValues : testing::Test {
    void SetUp() override {
        std::memset(&desc, 0, sizeof(desc));
        std::memset(channels, 0, sizeof(channels));
        const int aliases[7] = {20, 2, 300, 50, 51, 6, 5};
        const int offsets[7] = {0, 8, 16, 32, 48, 64, 72};
        const int flags[7] = {0, 0, 0, RenderElementChannel::kAccumulateAsColor,
                              RenderElementChannel::kNeverAccumulated, 0, 0};
        for (int i = 0; i < 7; ++i) {
            channels[i].alias = aliases[i];
            // Even the channels of aliases 6 and 5 get the handler, so a call at offset 64 or 72
            // reveals that a path went to the handler and not to the built-in field.
            channels[i].handler = &handler;
            channels[i].dataOffset = offsets[i];
            channels[i].flags = flags[i];
        }
        for (auto& head : lists) head = nullptr;
        // Channels 5 and 6 are in no list, so setting alias 6 or 5 reaches the built-in field but
        // no handler.
        link(20, 0);
        link(2, 1);
        // Alias 300 is filed under list 0, so a match there also has to compare the channel's own
        // alias.
        link(0, 2);
        link(50, 3);
        link(51, 4);
        desc.channelCount = 7;
        desc.channels = channels;
        desc.hasExtraChannels = 1;
        desc.aliasLists = lists;
        // The two fill bytes tell which reset block was copied, and both differ from the zeros in
        // the extra arrays.
        std::memset(emptyBlock, 0xE0, sizeof(emptyBlock));
        std::memset(neutralBlock, 0x11, sizeof(neutralBlock));
        desc.resetBlocks[0] = emptyBlock;
        desc.resetBlocks[1] = neutralBlock;
        desc.extraBlockSize = kExtraSize;
        a = make(extraA);
        b = make(extraB);
        handler.blocks = {extraA, extraB};
    }

    // Puts the node at the front of its list. There is room for eight nodes and SetUp uses five,
    // so a test can add three more.
    void link(int alias, int channel) {
        nodes[nodeCount] = RenderElementListNode{channel, {}, lists[alias]};
        lists[alias] = &nodes[nodeCount++];
    }

    // The 0x7F fill makes a field that clear does not write stand out. The flags hold that fill
    // too until the first clear.
    RenderElementValues make(char* extra) {
        RenderElementValues r;
        std::memset(static_cast<void*>(&r), 0x7F, sizeof(r));
        r.descriptor = &desc;
        r.extra = extra;
        return r;
    }

    static float floatAt(const char* block, int offset) {
        float v;
        std::memcpy(&v, block + offset, 4);
        return v;
    }
    static void putFloat(char* block, int offset, float v) { std::memcpy(block + offset, &v, 4); }

    RecordingHandler handler;
    RenderElementChannel channels[7];
    RenderElementListNode nodes[8];
    int nodeCount = 0;
    RenderElementListNode* lists[RenderElementDescriptor::kAliasLists];
    RenderElementDescriptor desc;
    alignas(8) char emptyBlock[kExtraSize];
    alignas(8) char neutralBlock[kExtraSize];
    alignas(8) char extraA[256] = {};
    alignas(8) char extraB[256] = {};
    RenderElementValues a, b;
};

void expectColor(const Color& c, float r, float g, float b, const char* what) {
    EXPECT_FLOAT_EQ(c.r, r) << what;
    EXPECT_FLOAT_EQ(c.g, g) << what;
    EXPECT_FLOAT_EQ(c.b, b) << what;
}

// Empty comes first and neutral second, so the second clear has to replace real values. The flags
// hold 2 for empty and 4 for neutral.
TEST_F(ElementValues, ClearGivesTheEmptyAndNeutralStates) {
    a.clear(RenderElementValues::kEmpty);
    EXPECT_EQ(a.flags, 2u);
    EXPECT_EQ(std::memcmp(extraA, emptyBlock, kExtraSize), 0);
    for (const Color* c : {&a.color1, &a.color2, &a.color4, &a.color11, &a.transmissionA, &a.transmissionB})
        expectColor(*c, 0, 0, 0, "empty colour");
    EXPECT_EQ(a.id, -1);
    EXPECT_EQ(a.value5, 0.0f);
    EXPECT_EQ(a.value10, 0.0f);
    EXPECT_EQ(a.triple[0] + a.triple[1] + a.triple[2], 0.0f);

    // With this bit set beforehand, the exact comparison with 4 also proves that clear drops it.
    a.flags |= RenderElementValues::kFirstHitTaken;
    a.clear(RenderElementValues::kNeutral);
    EXPECT_EQ(a.flags, 4u);
    EXPECT_EQ(std::memcmp(extraA, neutralBlock, kExtraSize), 0);
    expectColor(a.transmissionA, 1, 1, 1, "neutral transmission A");
    expectColor(a.transmissionB, 1, 1, 1, "neutral transmission B");
    expectColor(a.color1, 0, 0, 0, "neutral colour 1");
    EXPECT_EQ(a.id, -1);
    // EXPECT_FLOAT_EQ accepts neighbouring floats, so the bit pattern is compared as well to pin
    // the exact value.
    uint32_t bits;
    std::memcpy(&bits, &a.value5, 4);
    EXPECT_EQ(bits, 0xDD5E0B6Bu);
    EXPECT_FLOAT_EQ(a.value5, -1e18f);
    EXPECT_EQ(a.value10, 1.0f);
    // Both states come from the descriptor's reset blocks, without a call to a handler.
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(extraA[kExtraSize], 0);  // nothing past the extra block
}

TEST_F(ElementValues, ClearCopiesTheResetBlockOnlyAfterAChange) {
    a.clear(RenderElementValues::kNeutral);
    // Byte 40 is a marker: it returns to 0x11 when the block is copied again, so a surviving 99
    // proves that the copy was skipped.
    extraA[40] = 99;
    a.color1 = Color(5, 5, 5);
    a.clear(RenderElementValues::kNeutral);
    EXPECT_EQ(extraA[40], 99);  // still neutral: the block is left
    expectColor(a.color1, 0, 0, 0, "built-in fields always reset");

    // Setting a listed channel drops the state bits, so the record no longer counts as neutral and
    // the next clear must copy. The handler itself writes bytes 0 to 3, not the marker.
    a.setByAlias(20, "\0\0\0\0");
    a.clear(RenderElementValues::kNeutral);
    EXPECT_EQ(extraA[40], 0x11);

    extraA[40] = 99;
    // The source needs real values first, or its 0x7F fill would be added to the target.
    b.clear(RenderElementValues::kNeutral);
    a.accumulate(b, Color(1, 1, 1), 0);
    a.clear(RenderElementValues::kNeutral);
    EXPECT_EQ(extraA[40], 0x11);

    extraA[40] = 99;
    a.clear(RenderElementValues::kEmpty);  // another state
    EXPECT_EQ(extraA[40], char(0xE0));
}

TEST_F(ElementValues, ClearLeavesAMissingExtraBlockAlone) {
    a.extra = nullptr;
    a.clear(RenderElementValues::kNeutral);
    a.clear(RenderElementValues::kEmpty);
    // State 5 does not fit the state bits, so the flags end at 0. The clear before it set
    // transmission A to 0, so the ones checked below come from this call.
    a.clear(5);
    EXPECT_EQ(a.flags, 0u);
    expectColor(a.transmissionA, 1, 1, 1, "neutral");
    // Without a descriptor there is no channel table or reset block to read, yet the built-in
    // fields and the state must still be set.
    a.descriptor = nullptr;
    a.clear(RenderElementValues::kNeutral);
    EXPECT_EQ(a.flags, 4u);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(ElementValues, LargerStatesResetThroughTheHandlers) {
    // The 0x7F fill has both bits of 6 set, the pattern that state 2 leaves, so the record first
    // has to be brought into another state for the resets to happen.
    a.clear(RenderElementValues::kEmpty);
    a.clear(2);
    // Resets run from the last channel to the first and include the channels with built-in fields.
    EXPECT_EQ(handler.names(), (std::vector<std::string>{"reset@72", "reset@64", "reset@48", "reset@32", "reset@16",
                                                         "reset@8", "reset@0"}));
    for (const auto& c : handler.calls) EXPECT_EQ(c.state, 2);
    EXPECT_EQ(a.flags, 6u);
    a.clear(2);
    EXPECT_EQ(handler.calls.size(), 7u);  // still in state 2
    a.clear(3);                           // beyond the state bits: always reset
    a.clear(3);
    // State 3 cannot be remembered, so its repeat resets again: 7 calls before, plus 2 * 7, gives
    // 21.
    EXPECT_EQ(handler.calls.size(), 21u);
    EXPECT_EQ(a.flags, 0u);
    a.clear(-1);  // ignored
    EXPECT_EQ(handler.calls.size(), 21u);
}

TEST_F(ElementValues, SetByAliasWritesTheBuiltInFieldAndTheListedChannels) {
    const float v[3] = {0.25f, 0.5f, 0.75f};
    for (int alias = 1; alias <= 11; ++alias) {
        // Clearing in each round also restores the state bits that alias 2 drops, so the snapshots
        // start alike.
        a.clear(RenderElementValues::kEmpty);
        RenderElementValuesRecord before = a;
        a.setByAlias(alias, v);
        int size = RenderElementValues::fieldSize(alias);
        char* field = static_cast<char*>(a.fieldAddress(alias));
        if (alias == 9) {
            EXPECT_EQ(size, 0);
            EXPECT_EQ(field, nullptr);
            EXPECT_EQ(std::memcmp(&before, static_cast<RenderElementValuesRecord*>(&a), sizeof(before)), 0);
            continue;
        }
        ASSERT_NE(field, nullptr) << alias;
        EXPECT_EQ(size, (alias == 5 || alias == 6 || alias == 10) ? 4 : 12) << alias;
        // Compared as bytes because alias 6 is an integer field, which here receives the bit
        // pattern of 0.25.
        EXPECT_EQ(std::memcmp(field, v, size_t(size)), 0) << alias;
        // Everything else is as it was.
        std::memcpy(field, reinterpret_cast<char*>(&before) + (field - reinterpret_cast<char*>(&a)), size_t(size));
        // The field was just put back from the snapshot, so comparing whole records shows any
        // other change. Alias 2 is the exception, since its listed channel drops the state bits.
        if (alias == 2) {
            EXPECT_EQ(a.flags & 6u, 0u);  // a listed channel was set too
        } else {
            EXPECT_EQ(std::memcmp(&before, static_cast<RenderElementValuesRecord*>(&a), sizeof(before)), 0) << alias;
        }
        float out[3] = {};
        EXPECT_TRUE(a.getByAlias(alias, out));
    }
    EXPECT_FALSE(a.getByAlias(9, nullptr));
    float out[3] = {};
    EXPECT_FALSE(a.getByAlias(12, out));
    EXPECT_EQ(a.fieldAddress(0), nullptr);

    // Alias 2 also has a listed channel.
    EXPECT_EQ(handler.names(), (std::vector<std::string>{"set@8"}));
}

TEST_F(ElementValues, SetByAliasKeepsTheStateWhenNoChannelIsListed) {
    const float v[3] = {2.0f, 2.0f, 2.0f};
    a.clear(RenderElementValues::kNeutral);
    a.setByAlias(4, v);  // built-in only
    a.setByAlias(21, v);  // no list
    a.setByAlias(301, v);  // list 0 has only alias 300
    // A built-in field does not end the neutral state: the reset block covers the extra channels,
    // and clear rewrites the built-in fields anyway.
    EXPECT_EQ(a.flags, 4u);
    EXPECT_TRUE(handler.calls.empty());

    a.setByAlias(300, v);
    a.setByAlias(20, v);
    EXPECT_EQ(handler.names(), (std::vector<std::string>{"set@16", "set@0"}));
    EXPECT_EQ(a.flags, 0u);
    a.setByAlias(20, nullptr);
    EXPECT_EQ(handler.calls.size(), 2u);
}

TEST_F(ElementValues, SetByIndexWritesOneChannel) {
    a.clear(RenderElementValues::kNeutral);
    const int id = 1234;
    const float depth = 9.5f;
    // Channel 5 has alias 6, so the value goes to the id and the handler is not called. The state
    // bits are dropped all the same.
    a.setByIndex(5, &id);
    EXPECT_EQ(a.id, 1234);
    EXPECT_EQ(a.flags, 0u);
    a.setByIndex(6, &depth);
    EXPECT_EQ(a.value5, 9.5f);
    a.setByIndex(3, &depth);
    EXPECT_EQ(handler.names(), (std::vector<std::string>{"set@32"}));

    a.clear(RenderElementValues::kNeutral);
    // 7 equals the channel count and is the first index past the table.
    for (int bad : {-1, 7, 1000}) a.setByIndex(bad, &depth);
    EXPECT_EQ(a.flags, 4u);
    EXPECT_EQ(handler.calls.size(), 1u);
}

TEST_F(ElementValues, AccumulateBehindThroughTheTransmissions) {
    a.clear(RenderElementValues::kNeutral);
    b.clear(RenderElementValues::kNeutral);
    b.transmissionA = Color(0.5f, 0.5f, 0.5f);
    b.color1 = Color(1, 0, 0);
    b.color2 = Color(0, 1, 0);
    b.transmissionB = Color(0.5f, 0.25f, 1);
    b.id = 7;
    b.value10 = 3;
    // Mode 1 places b behind what a already holds. Colour 1 is weighted by a's transmission A as
    // it stood before the call, so this round adds 1 * 1, and the transmission then falls to 0.5.
    a.accumulate(b, Color(1, 1, 1), 1);
    expectColor(a.color1, 1, 0, 0, "colour 1");
    expectColor(a.transmissionA, 0.5f, 0.5f, 0.5f, "transmission A");
    expectColor(a.color2, 0, 1, 0, "colour 2");
    EXPECT_EQ(a.id, 7);
    EXPECT_EQ(a.value10, 3.0f);

    b.id = 8;
    b.value10 = 4;
    // Now colour 1 becomes 1 + 0.5 * 1 = 1.5 and transmission A 0.5 * 0.5 = 0.25. Green of colour
    // 2 passes transmission B: 1 + 0.25 * 1 = 1.25.
    a.accumulate(b, Color(1, 1, 1), 1);
    expectColor(a.color1, 1.5f, 0, 0, "colour 1 behind");
    expectColor(a.transmissionA, 0.25f, 0.25f, 0.25f, "transmission A behind");
    expectColor(a.color2, 0, 1.25f, 0, "colour 2 through transmission B");
    expectColor(a.transmissionB, 0.25f, 0.0625f, 1, "transmission B");
    EXPECT_EQ(a.id, 7);  // the first hit's
    EXPECT_EQ(a.value10, 3.0f);

    // Other modes never take the first hit's values.
    RenderElementValues c = make(extraA);
    // This record shares extraA with a, so the clear overwrites a's channels; a is not read after
    // this point.
    c.clear(RenderElementValues::kNeutral);
    c.accumulate(b, Color(1, 1, 1), 2);
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(c.flags & RenderElementValues::kFirstHitTaken, 0u);
}

TEST_F(ElementValues, AccumulateWeightedAddsEverything) {
    a.clear(RenderElementValues::kEmpty);
    b.clear(RenderElementValues::kEmpty);
    b.color4 = Color(1, 2, 3);
    b.color11 = Color(2, 2, 2);
    b.transmissionA = Color(1, 1, 1);
    b.triple[1] = 3;
    b.value5 = 6;
    b.value10 = 9;
    b.id = 42;
    // Colours take the weight by component and scalars take its mean. Two rounds give colour 4 a
    // blue of 2 * 3 * 1.5 = 9 and the triple entry 2 * 3 * 1 = 6.
    const Color w(0.5f, 1, 1.5f);  // mean 1
    a.accumulate(b, w, 0);
    a.accumulate(b, w, 0);
    expectColor(a.color4, 1, 4, 9, "colour 4");
    expectColor(a.color11, 2, 4, 6, "colour 11");
    // Mode 0 sums transmissions instead of multiplying them, which is why the target starts from
    // the zeros of the empty state.
    expectColor(a.transmissionA, 1, 2, 3, "transmission A");
    EXPECT_FLOAT_EQ(a.triple[1], 6);
    EXPECT_FLOAT_EQ(a.value5, 12);
    // Value 10 is summed here, while mode 1 keeps the first hit's. The id stays the first one in
    // both modes.
    EXPECT_FLOAT_EQ(a.value10, 18);
    EXPECT_EQ(a.id, 42);
    b.id = 43;
    a.accumulate(b, w, 0);
    EXPECT_EQ(a.id, 42);
    EXPECT_TRUE(a.flags & RenderElementValues::kFirstHitTaken);
}

TEST_F(ElementValues, AccumulateTheExtraChannels) {
    a.clear(RenderElementValues::kEmpty);
    b.clear(RenderElementValues::kEmpty);
    // Zeros replace the 0xE0 fill, which read as floats is so large that the small sums would
    // vanish in it.
    std::memset(extraA, 0, kExtraSize);
    std::memset(extraB, 0, kExtraSize);
    for (int k = 0; k < 3; ++k) putFloat(extraB, 32 + 4 * k, float(k + 1));  // the colour channel
    putFloat(extraB, 48, 5);                                                 // never accumulated
    putFloat(extraB, 0, 2);
    a.accumulate(b, Color(2, 3, 4), 1);
    // The colour channel is added by component without a handler: 1 * 2, 2 * 3 and 3 * 4.
    EXPECT_FLOAT_EQ(floatAt(extraA, 32), 2);
    EXPECT_FLOAT_EQ(floatAt(extraA, 36), 6);
    EXPECT_FLOAT_EQ(floatAt(extraA, 40), 12);
    EXPECT_FLOAT_EQ(floatAt(extraA, 48), 0);
    EXPECT_FLOAT_EQ(floatAt(extraA, 0), 4);
    EXPECT_EQ(handler.names(), (std::vector<std::string>{"accumulate@0", "accumulate@8", "accumulate@16",
                                                         "accumulate@64", "accumulate@72"}));
    EXPECT_EQ(handler.calls[0].state, 0);  // first hit not yet taken
    EXPECT_EQ(handler.calls[0].mode, 1);
    // Accumulation has dropped the state bits and set the first-hit bit, after the handlers saw it
    // still unset.
    EXPECT_EQ(a.flags, uint32_t(RenderElementValues::kFirstHitTaken));

    handler.calls.clear();
    a.accumulate(b, Color(1, 1, 1), 0);
    EXPECT_EQ(handler.calls[0].state, 1);

    // Without extra channels, or between records of other descriptors, the
    // extra blocks are not touched.
    handler.calls.clear();
    desc.hasExtraChannels = 0;
    a.accumulate(b, Color(1, 1, 1), 0);
    desc.hasExtraChannels = 1;
    // Equal contents at another address do not count as the same descriptor.
    RenderElementDescriptor other = desc;
    b.descriptor = &other;
    a.accumulate(b, Color(1, 1, 1), 0);
    b.extra = nullptr;
    b.descriptor = &desc;
    a.accumulate(b, Color(1, 1, 1), 0);
    EXPECT_TRUE(handler.calls.empty());
    // This is 2 from the first round plus 1 from the second; the three calls after that added
    // nothing.
    EXPECT_FLOAT_EQ(floatAt(extraA, 32), 3);
}

TEST_F(ElementValues, ScaleByAColour) {
    a.clear(RenderElementValues::kNeutral);
    a.color1 = Color(1, 1, 1);
    a.color2 = Color(2, 2, 2);
    a.triple[0] = 3;
    a.value5 = 6;
    a.value10 = 9;
    a.id = 5;
    const uint32_t flags = a.flags;
    putFloat(extraA, 16, 4);
    // The mean weight is 2, so the scalars double, for example 3 to 6, while colours are
    // multiplied by component.
    a.scale(Color(1, 2, 3), 2);
    expectColor(a.color1, 1, 2, 3, "colour 1");
    expectColor(a.color2, 2, 4, 6, "colour 2");
    expectColor(a.transmissionA, 1, 2, 3, "transmission A");
    EXPECT_FLOAT_EQ(a.triple[0], 6);
    EXPECT_FLOAT_EQ(a.value5, 12);
    EXPECT_FLOAT_EQ(a.value10, 18);
    EXPECT_EQ(a.id, 5);
    // Unlike accumulation, scaling leaves the state bits in place.
    EXPECT_EQ(a.flags, flags);
    // The handler is also called for the colour channel and for the never accumulated one, both of
    // which accumulation keeps from it.
    EXPECT_EQ(handler.calls.size(), 7u);
    EXPECT_EQ(handler.calls[2].mode, 2);
    EXPECT_FLOAT_EQ(floatAt(extraA, 16), 4);  // the handler scales by w.r = 1

    handler.calls.clear();
    desc.hasExtraChannels = 0;
    a.scale(Color(2, 2, 2), 0);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(ElementValues, DamagedDescriptorsAreReadSafely) {
    // Data beyond the extra block, a missing handler, a list node of a channel
    // outside the table and a list that runs in a circle.
    channels[0].dataOffset = kExtraSize;
    channels[1].handler = nullptr;
    channels[3].dataOffset = kExtraSize - 8;  // a colour of 12 bytes does not fit
    nodes[nodeCount] = RenderElementListNode{99, {}, nullptr};
    lists[40] = &nodes[nodeCount++];
    nodes[nodeCount] = RenderElementListNode{0, {}, nullptr};
    // The node points to itself, and its channel has alias 20 rather than 41, so no match ends the
    // walk. The test finishes only if the walk has a limit of its own.
    nodes[nodeCount].next = &nodes[nodeCount];
    lists[41] = &nodes[nodeCount++];
    const float v[3] = {1, 1, 1};
    a.clear(2);
    a.setByAlias(20, v);
    a.setByAlias(2, v);
    a.setByAlias(40, v);
    a.setByAlias(41, v);
    a.setByIndex(0, v);
    b.clear(RenderElementValues::kNeutral);
    a.accumulate(b, Color(1, 1, 1), 0);
    a.scale(Color(1, 1, 1), 0);
    // An offset of 96 or more means a handler was given data past the declared size, and -1000
    // means an address outside both blocks.
    for (const auto& c : handler.calls) {
        EXPECT_GE(c.offset, 0) << c.what;
        EXPECT_LT(c.offset, kExtraSize) << c.what;
    }
}

}  // namespace
