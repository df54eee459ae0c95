// The render-element descriptor the ray tracer builds for a render: one
// colour channel per render element (its alias is the element's type id, its
// index the element's index), kept in the value record's extra block and
// handled by a colour channel handler; the alias lists and the reset blocks
// that the value-record operations of the utilities walk.
#pragma once

#include "platform/kelto/kelto_render_elements.h"

#include <vector>

namespace KUtils {

// A colour (three floats) in the extra block.
class ColorChannelHandler : public RenderElementHandler {
public:
    void reset(void* data, int state) override;
    void set(void* data, const void* value) override;
    void accumulate(void* data, const void* otherData, const Color& weight, int firstHitTaken, int mode) override;
    void scale(void* data, const Color& weight, int mode) override;
};

class ElementDescriptorBuilder {
public:
    enum { kChannelBytes = 16 };

    ElementDescriptorBuilder();
    ElementDescriptorBuilder(const ElementDescriptorBuilder&) = delete;
    ElementDescriptorBuilder& operator=(const ElementDescriptorBuilder&) = delete;

    // A colour channel of an alias; answers its channel index. The
    // descriptor is rebuilt (its address stays).
    int addColorChannel(int alias, int flags = 0);
    int channelCount() const { return int(channels.size()); }
    const RenderElementDescriptor* descriptor() const { return channels.empty() ? nullptr : &desc; }
    // The colour of a channel in a record of this descriptor (black when the
    // record has no extra block or the index is outside the table).
    Color channelColor(const RenderElementValuesRecord& record, int channel) const;

private:
    void rebuild();
    RenderElementDescriptor desc;
    ColorChannelHandler handler;
    std::vector<RenderElementChannel> channels;
    std::vector<RenderElementListNode> nodes;
    std::vector<RenderElementListNode*> lists;
    std::vector<char> emptyBlock, neutralBlock;
};

}  // namespace KUtils
