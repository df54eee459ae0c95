// Host SDK subset: the undo holder. Edits put restore records while the
// holder is holding (between Begin and Accept or Cancel); an accepted
// outermost hold becomes one named undo step.
#pragma once

#include "platform/max/max_types.h"

#include <cstdint>

class MAXSTUB_API RestoreObj {
public:
    virtual ~RestoreObj();
    // Puts back the state before the change (isUndo: a user undo).
    virtual void Restore(int isUndo) = 0;
    // Makes the change again.
    virtual void Redo() = 0;
    virtual int Size();
    virtual void EndHold();
    virtual const WCHAR* Description();
    virtual intptr_t Execute(int cmd, uintptr_t arg1 = 0, uintptr_t arg2 = 0, uintptr_t arg3 = 0);
};

class MAXSTUB_API Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Holds nest; records go to the outermost hold.
    void Begin();
    // Ends the innermost hold; the outermost one becomes the undo step name
    // (dropped when it holds no record), and the redo steps are forgotten.
    void Accept(const WCHAR* name);
    // Restores and drops the records of the innermost hold.
    void Cancel();
    bool Holding() const;
    // Takes ownership; a record put while not holding is deleted.
    void Put(RestoreObj* record);
    // The last step: restored (records in reverse order) and kept for redo.
    bool Undo();
    bool Redo();

    int NumUndoSteps() const;
    int NumRedoSteps() const;
    // Name of undo step i (0 oldest); null outside.
    const WCHAR* UndoStepName(int i) const;
    // Records of the holds still open.
    int PendingRecords() const;
    // Drops every step and open hold.
    void Reset();

private:
    struct Impl;
    Impl* impl_;
};

MAXSTUB_API extern Hold theHold;
