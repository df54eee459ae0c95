// Render-element value record operations.
#include "render_element_values.h"

#include <cstring>

namespace KUtils {

namespace {

typedef RenderElementValuesRecord Record;

// Addresses of the built-in fields by alias - 1; alias 9 has none.
void* color1Of(Record& r) { return &r.color1; }
void* color2Of(Record& r) { return &r.color2; }
void* transmissionAOf(Record& r) { return &r.transmissionA; }
void* color4Of(Record& r) { return &r.color4; }
void* value5Of(Record& r) { return &r.value5; }
void* idOf(Record& r) { return &r.id; }
void* tripleOf(Record& r) { return r.triple; }
void* transmissionBOf(Record& r) { return &r.transmissionB; }
void* noField(Record&) { return nullptr; }
void* value10Of(Record& r) { return &r.value10; }
void* color11Of(Record& r) { return &r.color11; }

typedef void* (*FieldAddress)(Record&);
// Entry alias - 1 belongs to that alias in this table and in kSize, kGet and kSet, so the four
// must change together; alias 11, for example, uses entry 10 in each.
const FieldAddress kAddress[11] = {color1Of, color2Of,        transmissionAOf, color4Of, value5Of, idOf,
                                   tripleOf, transmissionBOf, noField,         value10Of, color11Of};
const int kSize[11] = {12, 12, 12, 12, 4, 4, 12, 12, 0, 4, 12};

template<int A>
void getField(const Record& r, void* out) {
    std::memcpy(out, kAddress[A - 1](const_cast<Record&>(r)), size_t(kSize[A - 1]));
}
template<int A>
void setField(Record& r, const void* value) {
    std::memcpy(kAddress[A - 1](r), value, size_t(kSize[A - 1]));
}
// These fill the slots of alias 9, so that setByAlias can call through kSet for any alias builtIn
// accepts without testing for a missing field.
void getNothing(const Record&, void*) {}
void setNothing(Record&, const void*) {}

typedef void (*FieldGet)(const Record&, void*);
typedef void (*FieldSet)(Record&, const void*);
const FieldGet kGet[11] = {getField<1>, getField<2>, getField<3>,  getField<4>,  getField<5>, getField<6>,
                           getField<7>, getField<8>, getNothing,   getField<10>, getField<11>};
const FieldSet kSet[11] = {setField<1>, setField<2>, setField<3>,  setField<4>,  setField<5>, setField<6>,
                           setField<7>, setField<8>, setNothing,   setField<10>, setField<11>};

bool builtIn(int alias) {
    return alias >= RenderElementValues::kFirstAlias && alias <= RenderElementValues::kLastBuiltInAlias;
}

const Color kBlack(0, 0, 0);
const Color kWhite(1, 1, 1);

Color times(const Color& a, const Color& b) { return Color(a.r * b.r, a.g * b.g, a.b * b.b); }
void addTo(Color& a, const Color& b) {
    a.r += b.r;
    a.g += b.g;
    a.b += b.b;
}
// Used to weight the fields that are not colours: w = (1, 0.5, 0) gives about 0.5, so a value10 of
// 2 contributes about 1.
float mean(const Color& w) { return (w.r + w.g + w.b) * 0.33333334f; }

// Every state other than kEmpty gets the neutral values, including states above 1. White
// transmissions are neutral because compositing multiplies by them. The flags are left to the
// caller.
void fillBuiltIns(Record& r, int state) {
    const bool neutral = state != RenderElementValues::kEmpty;
    r.color1 = r.color2 = r.color4 = r.color11 = kBlack;
    r.transmissionA = r.transmissionB = neutral ? kWhite : kBlack;
    r.id = -1;
    r.triple[0] = r.triple[1] = r.triple[2] = 0.0f;
    if (neutral) {
        const uint32_t bits = 0xDD5E0B6Bu;  // -1e18
        std::memcpy(&r.value5, &bits, sizeof(bits));
    } else {
        r.value5 = 0.0f;
    }
    r.value10 = neutral ? 1.0f : 0.0f;
}

}  // namespace

int RenderElementValues::fieldSize(int alias) { return builtIn(alias) ? kSize[alias - 1] : 0; }

bool RenderElementValues::getByAlias(int alias, void* out) const {
    // A size of 0 covers both alias 9 and aliases outside 1 to 11, so the table index below stays
    // within 0 to 10.
    if (!out || fieldSize(alias) == 0) return false;
    kGet[alias - 1](*this, out);
    return true;
}

void* RenderElementValues::fieldAddress(int alias) { return builtIn(alias) ? kAddress[alias - 1](*this) : nullptr; }

// Shared bounds check for channel indices, including those stored in alias list nodes; callers
// treat null as a channel to pass over.
const RenderElementChannel* RenderElementValues::channelAt(int index) const {
    if (!descriptor || !descriptor->channels || index < 0 || index >= descriptor->channelCount) return nullptr;
    return descriptor->channels + index;
}

void* RenderElementValues::channelData(const RenderElementChannel& channel, int bytes) const {
    if (!extra || !descriptor) return nullptr;
    // The sum is formed in 64 bits so that a large offset cannot overflow int. With a 16-byte
    // block, offset 4 and 12 bytes end at 16 and fit, while offset 8 ends at 20 and yields null.
    long long end = (long long)channel.dataOffset + bytes;
    if (channel.dataOffset < 0 || end > descriptor->extraBlockSize) return nullptr;
    return static_cast<char*>(extra) + channel.dataOffset;
}

void RenderElementValues::setChannel(int index, const void* value) {
    const RenderElementChannel* channel = channelAt(index);
    if (!channel || !channel->handler) return;
    if (void* data = channelData(*channel, 1)) channel->handler->set(data, value);
}

void RenderElementValues::resetExtra(int state) {
    if (!descriptor || !extra || descriptor->extraBlockSize <= 0) return;
    // These two states index resetBlocks directly and replace the whole extra block with one copy;
    // a null reset block leaves the extra data unchanged. Other states fall through to the
    // handlers.
    if (state == kEmpty || state == kNeutral) {
        const void* block = descriptor->resetBlocks[state];
        if (block) std::memcpy(extra, block, size_t(descriptor->extraBlockSize));
        return;
    }
    for (int i = descriptor->channelCount - 1; i >= 0; --i) {
        const RenderElementChannel* channel = channelAt(i);
        if (!channel || !channel->handler) continue;
        if (void* data = channelData(*channel, 1)) channel->handler->reset(data, state);
    }
}

void RenderElementValues::clear(int state) {
    if (state < 0) return;
    // States above 2 do not fit the state bits: they always reset.
    const uint32_t code = state <= 2 ? uint32_t(2 * state + 2) : 0u;
    // States 0, 1 and 2 give codes 2, 4 and 6. Matching state bits mean the extra block still
    // holds that reset, so the copy is skipped; code that changes extra data has to clear these
    // bits, as setByAlias does. The built-in fields are refilled on every call regardless.
    if (code == 0 || (flags & kStateBits) != code) resetExtra(state);
    flags = code;
    fillBuiltIns(*this, state);
}

void RenderElementValues::setByAlias(int alias, const void* value) {
    if (!value) return;
    if (builtIn(alias)) kSet[alias - 1](*this, value);
    if (!descriptor || !descriptor->aliasLists) return;
    const bool listed = alias >= kFirstAlias && alias <= kLastListedAlias;
    bool any = false;
    // At most one node per channel: a longer list is not followed further.
    int budget = descriptor->channelCount;
    // List 0 is shared by all aliases outside 1 to 192, hence the alias comparison inside the loop
    // for those. The budget also ends a list that links back to itself: with 3 channels at most 3
    // nodes are visited.
    for (const RenderElementListNode* node = descriptor->aliasLists[listed ? alias : 0]; node && budget > 0;
         node = node->next, --budget) {
        if (!listed) {
            const RenderElementChannel* channel = channelAt(node->channel);
            if (!channel || channel->alias != alias) continue;
        }
        setChannel(node->channel, value);
        any = true;
    }
    // Writing just a built-in field keeps the state bits, because clear rewrites those fields
    // anyway.
    if (any) flags &= ~uint32_t(kStateBits);
}

void RenderElementValues::setByIndex(int index, const void* value) {
    const RenderElementChannel* channel = channelAt(index);
    if (!channel || !value) return;
    // Channels with alias 6 or 5 are stored in the record itself, so their handler is not called
    // and value must supply 4 bytes.
    if (channel->alias == 6)
        std::memcpy(&id, value, 4);
    else if (channel->alias == 5)
        std::memcpy(&value5, value, 4);
    else
        setChannel(index, value);
    flags &= ~uint32_t(kStateBits);
}

void RenderElementValues::accumulate(const RenderElementValues& other, const Color& w, int mode) {
    // Extra channels go before the built-in fields because handlers are passed the first-hit flag
    // as it stood before this call; the code below may set it.
    if (descriptor && descriptor->hasExtraChannels) {
        // Offsets and handlers come from one descriptor, so both records must share it for their
        // extra data to line up.
        if (other.descriptor == descriptor && extra && other.extra) {
            for (int i = 0; i < descriptor->channelCount; ++i) {
                const RenderElementChannel* channel = channelAt(i);
                if (!channel || (channel->flags & RenderElementChannel::kNeverAccumulated)) continue;
                // These channels are added as three floats weighted by w whatever the mode,
                // without their handler, and need all 12 bytes inside the block.
                if (channel->flags & RenderElementChannel::kAccumulateAsColor) {
                    auto* own = static_cast<float*>(channelData(*channel, 12));
                    auto* theirs = static_cast<const float*>(other.channelData(*channel, 12));
                    if (!own || !theirs) continue;
                    own[0] += theirs[0] * w.r;
                    own[1] += theirs[1] * w.g;
                    own[2] += theirs[2] * w.b;
                } else if (channel->handler) {
                    void* own = channelData(*channel, 1);
                    const void* theirs = other.channelData(*channel, 1);
                    if (own && theirs)
                        channel->handler->accumulate(own, theirs, w, int(flags & kFirstHitTaken), mode);
                }
            }
        }
        flags &= ~uint32_t(kStateBits);
    }

    const Record o = other;  // other may be this record
    const float m = mean(w);
    const bool firstHit = !(flags & kFirstHitTaken);
    if (mode == 0) {
        addTo(color1, times(o.color1, w));
        addTo(color2, times(o.color2, w));
        addTo(color4, times(o.color4, w));
        addTo(color11, times(o.color11, w));
        addTo(transmissionA, times(o.transmissionA, w));
        addTo(transmissionB, times(o.transmissionB, w));
        for (int k = 0; k < 3; ++k) triple[k] += o.triple[k] * m;
        value5 += o.value5 * m;
        value10 += o.value10 * m;
        if (firstHit) id = o.id;
        flags |= kFirstHitTaken;
        return;
    }
    // Here w does not affect the built-in fields. Colours must be added before the transmissions
    // change, since they are dimmed by what this record alone lets through: with color1 0.2 and
    // transmissionA 0.5, another color1 of 0.6 gives 0.2 + 0.3 = 0.5. Another transmissionA of 0.4
    // then lowers this one to 0.2.
    addTo(color1, times(o.color1, transmissionA));
    addTo(color4, times(o.color4, transmissionA));
    addTo(color11, times(o.color11, transmissionA));
    addTo(color2, times(o.color2, transmissionB));
    transmissionA = times(transmissionA, o.transmissionA);
    transmissionB = times(transmissionB, o.transmissionB);
    // Modes other than 0 and 1 leave the id, triple, value5, value10 and first-hit flag untouched,
    // so a later call can still supply the first hit.
    if (mode == 1 && firstHit) {
        id = o.id;
        for (int k = 0; k < 3; ++k) triple[k] = o.triple[k];
        value5 = o.value5;
        value10 = o.value10;
        flags |= kFirstHitTaken;
    }
}

// The id is not scaled, and mode matters only to the channel handlers.
void RenderElementValues::scale(const Color& w, int mode) {
    if (descriptor && descriptor->hasExtraChannels) {
        for (int i = 0; i < descriptor->channelCount; ++i) {
            const RenderElementChannel* channel = channelAt(i);
            if (!channel || !channel->handler) continue;
            if (void* data = channelData(*channel, 1)) channel->handler->scale(data, w, mode);
        }
    }
    const float m = mean(w);
    color1 = times(color1, w);
    color2 = times(color2, w);
    color4 = times(color4, w);
    color11 = times(color11, w);
    transmissionA = times(transmissionA, w);
    transmissionB = times(transmissionB, w);
    for (int k = 0; k < 3; ++k) triple[k] *= m;
    value5 *= m;
    value10 *= m;
}

}  // namespace KUtils
