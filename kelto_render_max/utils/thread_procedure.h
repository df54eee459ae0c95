// The unit of work the worker-thread pool runs (thread_manager.h), apart
// from the pool so that the parallel jobs' header needs nothing more of it.
#pragma once

namespace KUtils {

// A unit of work of startThread / startThreadWithIndex.
class ThreadProcedure {
public:
    virtual ~ThreadProcedure();                 // 0
    virtual void run(void* argument) = 0;       // 1
    // A non-null name is given to the worker thread before run.
    virtual const char* getName();              // 2: null
};

}  // namespace KUtils
