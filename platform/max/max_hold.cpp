// The undo holder of the host SDK stand-in.
#include "platform/max/max_hold.h"

#include "max_internal.h"

using namespace maxstub;

RestoreObj::~RestoreObj() {}
int RestoreObj::Size() { return 0; }
void RestoreObj::EndHold() {}
const WCHAR* RestoreObj::Description() { return u""; }
intptr_t RestoreObj::Execute(int, uintptr_t, uintptr_t, uintptr_t) { return -1; }

namespace {
// Owns its records through raw pointers, oldest first. Destroying a Step does not free them, so
// dropAll must run before a step is discarded.
struct Step {
    WString name;
    Vec<RestoreObj*> records;
};
void dropAll(Vec<RestoreObj*>& records) {
    for (RestoreObj* r : records) delete r;
    records.clear();
}
}  // namespace

// After Begin, Put A, Begin, Put B, pending is {A, B} and begins is {0, 1}: Cancel then takes back
// B alone. The newest step is at the back of undo and redo.
struct Hold::Impl {
    Vec<RestoreObj*> pending;
    Vec<size_t> begins;  // pending count at each open Begin
    Vec<Step> undo, redo;
};

Hold theHold;

// If create yields null, the methods below do nothing or report empty, and Put deletes what it is
// given.
Hold::Hold() : impl_(create<Impl>()) {}
Hold::~Hold() {
    Reset();
    destroy(impl_);
}

void Hold::Begin() {
    if (!impl_) return;
    try {
        impl_->begins.push_back(impl_->pending.size());
    } catch (const std::bad_alloc&) {
    }
}

void Hold::Accept(const WCHAR* name) {
    if (!impl_ || impl_->begins.empty()) return;
    impl_->begins.pop_back();
    // An inner Accept leaves its records in pending, so cancelling the outer hold still reverts
    // them. An empty outermost hold returns here too, which keeps the redo steps.
    if (!impl_->begins.empty() || impl_->pending.empty()) return;
    for (RestoreObj* r : impl_->pending) r->EndHold();
    try {
        impl_->undo.push_back(Step{copyName(name), Vec<RestoreObj*>()});
        // The swap hands the records to the step and leaves pending empty for the next hold.
        impl_->undo.back().records.swap(impl_->pending);
    } catch (const std::bad_alloc&) {
        // No step could be stored: the records are deleted without Restore, so the edits stay but
        // cannot be undone.
        dropAll(impl_->pending);
        return;
    }
    for (Step& s : impl_->redo) dropAll(s.records);
    impl_->redo.clear();
}

void Hold::Cancel() {
    if (!impl_ || impl_->begins.empty()) return;
    const size_t from = impl_->begins.back();
    impl_->begins.pop_back();
    // Newest first, because a later record may rest on the state an earlier one left.
    while (impl_->pending.size() > from) {
        RestoreObj* r = impl_->pending.back();
        impl_->pending.pop_back();
        // Zero tells the record that this is a cancel, not a user undo.
        r->Restore(0);
        delete r;
    }
}

bool Hold::Holding() const { return impl_ && !impl_->begins.empty(); }

void Hold::Put(RestoreObj* record) {
    if (!record) return;
    if (!Holding()) {
        delete record;
        return;
    }
    try {
        impl_->pending.push_back(record);
    } catch (const std::bad_alloc&) {
        delete record;
    }
}

bool Hold::Undo() {
    if (!impl_ || impl_->undo.empty() || Holding()) return false;
    try {
        // Room is made before any record runs, so the push_back below cannot throw and lose the
        // step once the scene has changed.
        impl_->redo.reserve(impl_->redo.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    Step step = std::move(impl_->undo.back());
    impl_->undo.pop_back();
    for (size_t i = step.records.size(); i-- > 0;) step.records[i]->Restore(1);
    impl_->redo.push_back(std::move(step));
    return true;
}

bool Hold::Redo() {
    if (!impl_ || impl_->redo.empty() || Holding()) return false;
    try {
        impl_->undo.reserve(impl_->undo.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    Step step = std::move(impl_->redo.back());
    impl_->redo.pop_back();
    // Forward order, the reverse of Undo, replays the edits as they were made.
    for (RestoreObj* r : step.records) r->Redo();
    impl_->undo.push_back(std::move(step));
    return true;
}

int Hold::NumUndoSteps() const { return impl_ ? int(impl_->undo.size()) : 0; }
int Hold::NumRedoSteps() const { return impl_ ? int(impl_->redo.size()) : 0; }

const WCHAR* Hold::UndoStepName(int i) const {
    if (!impl_ || i < 0 || i >= NumUndoSteps()) return nullptr;
    return impl_->undo[size_t(i)].name.c_str();
}

int Hold::PendingRecords() const { return impl_ ? int(impl_->pending.size()) : 0; }

// Deletes records without calling Restore, so the scene stays as it is.
void Hold::Reset() {
    if (!impl_) return;
    dropAll(impl_->pending);
    impl_->begins.clear();
    for (Step& s : impl_->undo) dropAll(s.records);
    for (Step& s : impl_->redo) dropAll(s.records);
    impl_->undo.clear();
    impl_->redo.clear();
}
