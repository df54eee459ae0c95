// The parameter log of host objects: the values of a host object's parameter
// blocks (and of its node) written frame by frame through BaseParamLogger.
// One logger lives in the main plug-in's shared render state record.
#pragma once

#include "kelto_render_max/utils/cdl_string.h"
#include "kelto_render_max/utils/param_logger.h"
#include "platform/max/max_paramblock.h"

class ParamBlockLogger : public CDLUtils::BaseParamLogger {
public:
    ParamBlockLogger();
    ~ParamBlockLogger() override;

    // Logs block index `block` of object at time t under name (the node of
    // handle `handle` when block is the object's block count or -2). Block -1
    // logs every block (and the node of a geometric object); t = INT_MIN logs
    // every frame of the animation range. extraText names parameters to
    // leave out (comma-separated) or is null. Nothing is logged while the log
    // path is empty.
    void logObject(Animatable* object, int block, TimeValue t, const WCHAR* name, ULONG handle,
                   const char* extraText);

    bool getParam(int index, CDLUtils::CdlString& name, int& count) override;
    void getValue(int index, CDLUtils::CdlString& text, int element) override;

    // The file the log goes to; empty turns the log off.
    CDLUtils::CdlString logPath;

private:
    void logOne(Animatable* object, int block, TimeValue t, const WCHAR* name, ULONG handle, const char* extraText);

    TimeValue time_;
    IParamBlock2* block_;
    ParamBlockDesc2* desc_;
    INode* node_;
};
