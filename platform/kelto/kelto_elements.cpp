// The render's element descriptor and its colour channels.
#include "platform/kelto/kelto_elements.h"

#include <cstring>

namespace KUtils {

// Keeps render-element colours as raw bytes in a record's extra block and builds the descriptor
// that says where each one lies. Adding a channel rebuilds the alias lists, the reset blocks and
// the descriptor, whose pointers lead into the builder's own vectors. The handler's methods and
// channelColor move colours with memcpy, so the bytes in the block need no particular alignment.
void ColorChannelHandler::reset(void* data, int) { std::memset(data, 0, sizeof(Color)); }

void ColorChannelHandler::set(void* data, const void* value) { std::memcpy(data, value, sizeof(Color)); }

// The weight applies to the incoming colour alone: a red of 0.5 plus an incoming 2.0 at weight
// 0.25 gives 1.0.
void ColorChannelHandler::accumulate(void* data, const void* otherData, const Color& w, int, int) {
    Color a, b;
    std::memcpy(&a, data, sizeof a);
    std::memcpy(&b, otherData, sizeof b);
    a = Color(a.r + b.r * w.r, a.g + b.g * w.g, a.b + b.b * w.b);
    std::memcpy(data, &a, sizeof a);
}

void ColorChannelHandler::scale(void* data, const Color& w, int) {
    Color a;
    std::memcpy(&a, data, sizeof a);
    a = Color(a.r * w.r, a.g * w.g, a.b * w.b);
    std::memcpy(data, &a, sizeof a);
}

ElementDescriptorBuilder::ElementDescriptorBuilder() : lists(RenderElementDescriptor::kAliasLists, nullptr) {
    std::memset(static_cast<void*>(&desc), 0, sizeof desc);
}

int ElementDescriptorBuilder::addColorChannel(int alias, int flags) {
    RenderElementChannel c;
    std::memset(static_cast<void*>(&c), 0, sizeof c);
    c.alias = alias;
    c.handler = &handler;
    // Taken before the push, while size() is still the new channel's index: the third channel
    // starts at byte 32.
    c.dataOffset = int(channels.size()) * kChannelBytes;
    c.flags = flags;
    channels.push_back(c);
    // The push may have moved the channel array, so the descriptor's pointer to it must be
    // refreshed.
    rebuild();
    return int(channels.size()) - 1;
}

void ElementDescriptorBuilder::rebuild() {
    const int n = int(channels.size());
    nodes.assign(size_t(n), RenderElementListNode());
    for (auto& head : lists) head = nullptr;
    // Going backwards and inserting at the head leaves every list in ascending channel order: with
    // channels 0 and 2 in one list, 2 goes in first and 0 ends up before it.
    for (int i = n - 1; i >= 0; --i) {
        const int alias = channels[i].alias;
        const int list = alias >= 1 && alias < RenderElementDescriptor::kAliasLists ? alias : 0;
        nodes[i].channel = i;
        nodes[i].next = lists[list];
        lists[list] = &nodes[i];
    }
    emptyBlock.assign(size_t(n) * kChannelBytes, 0);
    neutralBlock.assign(size_t(n) * kChannelBytes, 0);
    desc.channelCount = n;
    desc.channels = channels.data();
    desc.hasExtraChannels = 1;
    desc.aliasLists = lists.data();
    desc.resetBlocks[0] = emptyBlock.data();
    desc.resetBlocks[1] = neutralBlock.data();
    desc.extraBlockSize = n * kChannelBytes;
}

Color ElementDescriptorBuilder::channelColor(const RenderElementValuesRecord& record, int channel) const {
    if (!record.extra || channel < 0 || channel >= int(channels.size())) return Color();
    Color c;
    std::memcpy(&c, static_cast<const char*>(record.extra) + channels[channel].dataOffset, sizeof c);
    return c;
}

}  // namespace KUtils
