/*
 * Turns the parameters of a host object into text for the base logger, one block and one frame at
 * a time. The public call splits a request for all frames or all blocks into single ones; logOne
 * then points the member fields at one block or node and calls logParams, and getParam and
 * getValue answer from those fields. The fields hold meaning only during that call, so one logger
 * must not serve two threads at once.
 */
#include "kelto_render_max/host/param_block_logger.h"

#include <climits>
#include <cstdint>

using CDLUtils::CdlString;

ParamBlockLogger::ParamBlockLogger() : time_(0), block_(nullptr), desc_(nullptr), node_(nullptr) {}

ParamBlockLogger::~ParamBlockLogger() {}

void ParamBlockLogger::logObject(Animatable* object, int block, TimeValue t, const WCHAR* name, ULONG handle,
                                 const char* extraText) {
    char locale[CDLUtils::kNumericLocaleSaveSize];
    // The locale is saved on entry and restored at the single exit; the nested calls for each
    // frame do the same for themselves.
    CDLUtils::saveNumericLocale(locale);
    if (object && !logPath.isEmpty()) {
        if (t == TIME_NegInfinity) {
            const Interval range = GetAnimRange();
            const int step = GetTicksPerFrame();
            // The counter is wider than TimeValue, so adding a step near the end of the range
            // cannot overflow.
            for (long long f = range.Start(); f <= range.End(); f += step)
                logObject(object, block, TimeValue(f), name, handle, extraText);
        } else if (block == -1) {
            int count = object->NumParamBlocks();
            // The extra index equals the block count, which logOne takes as the node. An object
            // with two blocks logs 0 and 1 as blocks and 2 as the node.
            if (object->SuperClassID() == GEOMOBJECT_CLASS_ID && GetINodeByHandle(handle)) ++count;
            for (int b = 0; b < count; ++b) logOne(object, b, t, name, handle, extraText);
        } else {
            logOne(object, block, t, name, handle, extraText);
        }
    }
    CDLUtils::restoreNumericLocale(locale);
}

void ParamBlockLogger::logOne(Animatable* object, int block, TimeValue t, const WCHAR* name, ULONG handle,
                              const char* extraText) {
    const int ticks = GetTicksPerFrame();
    int frame = t / ticks;
    // Integer division rounds towards zero, so negative times between frames need one more step
    // down. With 160 ticks per frame, t = -1 gives frame -1 and time -160, while t = 250 gives
    // frame 1 and time 160.
    if (t % ticks != 0 && t < 0) --frame;  // rounded down
    time_ = TimeValue(frame * ticks);
    block_ = nullptr;
    desc_ = nullptr;
    node_ = nullptr;
    int values = 0;
    // The node stands in as a block of two values, its name and its transform. A handle without a
    // node gives none.
    if (block == object->NumParamBlocks() || block == -2) {
        node_ = GetINodeByHandle(handle);
        values = node_ ? 2 : 0;
    } else {
        block_ = object->GetParamBlock(block);
        if (!block_) return;
        desc_ = block_->GetDesc();
        values = desc_ ? desc_->Count() : 0;
    }
    CdlString utf8(name ? name : u"");
    logParams(logPath.c_str(), utf8.c_str(), uint64_t(reinterpret_cast<uintptr_t>(object)), uint64_t(handle), block,
              values, frame, extraText);
    // The description was obtained from the block above and is handed back to it before the
    // pointers are cleared.
    if (desc_) block_->ReleaseDesc(desc_);
    block_ = nullptr;
    desc_ = nullptr;
    node_ = nullptr;
}

bool ParamBlockLogger::getParam(int index, CdlString& name, int& count) {
    if (node_) {
        if (index < 0 || index > 1) return false;
        name = index == 0 ? "node" : "transform";
        count = -1;
        return true;
    }
    if (!desc_ || !block_) return false;
    const ParamDef* def = desc_->GetParamDef(desc_->IndexToId(index));
    if (!def) return false;
    name = def->int_name;
    // A count of -1 marks a single value, as opposed to a table that may have zero or more
    // elements.
    count = isTabType(def->type) ? block_->Count(def->id) : -1;
    return true;
}

void ParamBlockLogger::getValue(int index, CdlString& text, int element) {
    text = "";
    if (node_) {
        if (index == 0) {
            text = node_->GetName();
        } else {
            Matrix3 m = node_->GetNodeTM(time_);
            // The four rows join into twelve numbers on one line; an identity transform reads "1 0
            // 0 0 1 0 0 0 1 0 0 0".
            for (int r = 0; r < 4; ++r) {
                Point3 p = m.GetRow(r);
                text += CdlString::fromFormat(r ? " %g %g %g" : "%g %g %g", double(p.x), double(p.y), double(p.z));
            }
        }
        return;
    }
    if (!desc_ || !block_) return;
    const ParamDef* def = desc_->GetParamDef(desc_->IndexToId(index));
    if (!def) return;
    const ParamID id = def->id;
    switch (baseType(def->type)) {
        case TYPE_INT:
        case TYPE_BOOL: text.format("%d", block_->GetInt(id, time_, element)); break;
        case TYPE_FLOAT: text.format("%g", double(block_->GetFloat(id, time_, element))); break;
        case TYPE_RGBA: {
            Color c = block_->GetColor(id, time_, element);
            text.format("%g %g %g", double(c.r), double(c.g), double(c.b));
            break;
        }
        case TYPE_POINT3: {
            Point3 p = block_->GetPoint3(id, time_, element);
            text.format("%g %g %g", double(p.x), double(p.y), double(p.z));
            break;
        }
        case TYPE_STRING: text = block_->GetStr(id, time_, element); break;
        case TYPE_INODE: {
            INode* node = block_->GetINode(id, time_, element);
            text = node ? node->GetName() : u"none";
            break;
        }
        // Other types leave the text empty, as set at the top.
        default: break;
    }
}
