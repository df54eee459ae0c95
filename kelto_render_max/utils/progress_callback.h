// The progress, abort and message interface that long operations receive.
// The slot order is a fixed contract shared with the renderer's own progress
// objects; unnamed slots are kept as reserved ones.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "kelto_render_max/utils/interlocked.h"
#include "kelto_render_max/utils/plugin_base.h"
#include "kelto_render_max/utils/step_table.h"

namespace KUtils {

class ErrorChain;

// Receives every abort value set on a progress callback (slot 5).
class ProgressListener : public PluginBase {
public:
    virtual void abortChanged(int value) = 0;  // 5
};

class ProgressCallback : public PluginBase {
public:
    ProgressCallback();
    // Frees the listener table (the listeners are not owned).
    ~ProgressCallback() override;

    // total = 0; true.
    virtual bool resetTotal();                       // 5
    virtual int reserved6() = 0;                     // 6
    // Stores n, or 1 when n <= 0; answers the old total.
    virtual int setTotal(int n);                     // 7
    virtual int getTotal();                          // 8
    virtual void addTotal(int n);                    // 9
    virtual void setProgress(int n) = 0;             // 10
    virtual int getProgress() = 0;                   // 11
    virtual void reserved12() = 0;                   // 12
    virtual void setStatusText(const char* text) = 0;  // 13
    // Non-zero when the operation is to stop.
    virtual int getAbort() = 0;                      // 14
    virtual int reserved15() = 0;                    // 15
    // Notifies the listeners in list order; the base stores nothing.
    virtual void setAbort(int value);                // 16
    // False for a null or already listed listener, or when the table cannot grow.
    virtual bool addListener(ProgressListener* listener);     // 17
    // The last listener takes the removed one's place; false when absent.
    virtual bool removeListener(ProgressListener* listener);  // 18
    virtual bool hasListener(ProgressListener* listener);     // 19
    // True when a waiting caller must keep the message loop alive and call
    // update.
    virtual bool pumpsMessages() = 0;                // 20
    // Refreshes the display (and, for windows, pumps messages).
    virtual void update() = 0;                       // 21
    virtual int reserved22() = 0;                    // 22
    virtual void reserved23() = 0;                   // 23
    // Hands level, format and arguments to vprint.
    virtual void info(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));  // 24
    virtual void reserved25() = 0;                   // 25
    virtual void reserved26() = 0;                   // 26
    // Around a batch run of the worker-thread pool.
    virtual void beginThreads() = 0;                 // 27
    virtual void endThreads() = 0;                   // 28
    virtual void reserved29() = 0;                   // 29
    virtual void reserved30() = 0;                   // 30
    virtual void open();                             // 31: nothing
    virtual void close();                            // 32: nothing
    virtual void reserved33();                       // 33: nothing
    virtual void reserved34();                       // 34: nothing
    // vprint at level 39998.
    virtual void printDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));  // 35
    // vprint at level 19998.
    virtual void printDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));  // 36
    // One info line per record at level 0, or "No error".
    virtual void printErrors(ErrorChain* errors);    // 37
    // vprint at level 9998.
    virtual void error(const char* format, ...) __attribute__((format(printf, 2, 3)));  // 38
    // vprint at level 20000.
    virtual void printInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));  // 39
    virtual void reserved40();                       // 40: nothing
    virtual void vprint(int level, const char* format, va_list args) = 0;  // 41

    static const int kLevelError = 9998;
    static const int kLevelDetail = 19998;
    static const int kLevelInfo = 20000;
    static const int kLevelPool = 30000;
    static const int kLevelDebug = 39998;

protected:
    InterlockedCounter total;
    StepTable<ProgressListener*> listeners;
};

}  // namespace KUtils
