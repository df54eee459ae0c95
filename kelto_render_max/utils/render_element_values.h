// Operations on the renderer's render-element value record: reset to the
// empty or neutral state, set by render-element alias or channel index, scale
// by a colour and accumulate one record into another.
//
// Built-in fields by alias: 1, 2, 4, 11 colours; 3 and 8 transmissions A and
// B; 6 the id; 7 the triple; 5 and 10 single floats; 9 has no field. Further
// channels live in the record's extra block and are handled by their
// descriptor entries. Channels whose table entry, handler or data lies
// outside the descriptor and extra block are passed over.
#pragma once

#include "platform/kelto/kelto_render_elements.h"

namespace KUtils {

class RenderElementValues : public RenderElementValuesRecord {
public:
    enum { kEmpty = 0, kNeutral = 1 };
    enum { kFirstAlias = 1, kLastBuiltInAlias = 11, kLastListedAlias = 192 };

    // 0 empty, 1 neutral: the built-in fields take their state's values and
    // the extra block its descriptor's reset block, unless the record is
    // still in that state from the last reset. A larger state resets the
    // extra channels through their handlers (last to first) and gives the
    // built-in fields their neutral values. Negative states are ignored.
    void clear(int state);
    // The built-in field of aliases 1 to 11, then every channel listed under
    // an alias 1 to 192, or every channel of list 0 of that alias for others.
    void setByAlias(int alias, const void* value);
    // One channel by index: alias 6 writes the id, alias 5 value 5, others go
    // to the channel's handler. Indices outside the channel table are ignored.
    void setByIndex(int channel, const void* value);
    // Colours and transmissions times w, the triple and values 5 and 10 times
    // w's mean, and every extra channel through its handler.
    void scale(const Color& w, int mode);
    // Mode 0 adds other weighted by w (the id of the first hit is kept); any
    // other mode composites other behind this record through its
    // transmissions, and mode 1 takes the id, triple and values 5 and 10 of
    // the first hit. Extra channels are accumulated only between records of
    // the same descriptor.
    void accumulate(const RenderElementValues& other, const Color& w, int mode);

    // Bytes of the built-in field of an alias (12 or 4), 0 for alias 9 and
    // aliases without a field.
    static int fieldSize(int alias);
    // Copies the built-in field of an alias into out; false without a field.
    bool getByAlias(int alias, void* out) const;
    // The built-in field of an alias, null without one.
    void* fieldAddress(int alias);

private:
    const RenderElementChannel* channelAt(int index) const;
    // The channel's data in the extra block when bytes of it fit, else null.
    void* channelData(const RenderElementChannel& channel, int bytes) const;
    void setChannel(int index, const void* value);
    void resetExtra(int state);
};

static_assert(sizeof(RenderElementValues) == sizeof(RenderElementValuesRecord),
              "the operations add no fields to the renderer's record");

}  // namespace KUtils
