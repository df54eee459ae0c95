// The particle-system object: groups, operators and the dependents query.
#include "platform/max/max_tab.h"
#include "platform/tp/tp_internal.h"

#include <algorithm>

using namespace tpstub;

// Keeps the groups and operators of one particle system and answers queries about them. Groups are
// plain pointers, while operators are held through the reference mechanism, which reaches the ops
// array through NumRefs, GetReference and SetReference. An operator can find its system by sending
// the query message to its dependents.
struct TP_ParticleSystem::Impl {
    Vec<PGroup*> groups;
    Vec<ReferenceTarget*> ops;
};

TP_ParticleSystem::TP_ParticleSystem() : impl_(create<Impl>()) {}

TP_ParticleSystem::~TP_ParticleSystem() {
    // References must go while impl_ still exists, because the reference methods read their slots
    // from it.
    DeleteAllRefs();
    destroy(impl_);
}

bool TP_ParticleSystem::AddGroup(PGroup* group) {
    if (!impl_ || !group) return false;
    try {
        impl_->groups.push_back(group);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void TP_ParticleSystem::RemoveGroup(PGroup* group) {
    if (!impl_) return;
    auto& g = impl_->groups;
    // Removes every occurrence, so a group added twice disappears in one call.
    g.erase(std::remove(g.begin(), g.end(), group), g.end());
}

bool TP_ParticleSystem::AddOperator(DynOP* op) {
    if (!impl_ || !op) return false;
    try {
        // The slot must exist before ReplaceReference runs, since SetReference ignores an index
        // beyond NumRefs. If the reference is refused, the empty slot is popped again.
        impl_->ops.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (ReplaceReference(int(impl_->ops.size() - 1), op)) return true;
    impl_->ops.pop_back();
    return false;
}

int TP_ParticleSystem::EnumDyn(INode*, int notification, void* data) {
    if (notification != TP_NOTIFY_LIST_GROUPS || !data || !impl_) return 0;
    Tab<PGroup*>* tab = static_cast<Tab<PGroup*>*>(data);
    // Inserting at Count appends, so entries already in the caller's table are kept.
    for (PGroup* g : impl_->groups) TBInsertAt(*tab, tab->Count(), 1, &g);
    return 0;
}

int TP_ParticleSystem::NumRefs() {
    return impl_ ? int(impl_->ops.size()) : 0;
}

RefTargetHandle TP_ParticleSystem::GetReference(int i) {
    return impl_ && i >= 0 && i < NumRefs() ? impl_->ops[size_t(i)] : nullptr;
}

void TP_ParticleSystem::SetReference(int i, RefTargetHandle target) {
    if (impl_ && i >= 0 && i < NumRefs()) impl_->ops[size_t(i)] = target;
}

RefResult TP_ParticleSystem::NotifyRefChanged(const Interval&, RefTargetHandle, PartID& part, RefMessage message,
                                              BOOL) {
    if (message == TP_REFMSG_QUERY_SYSTEM && part) {
        // For this message part carries the address of a query record. Stopping here keeps the
        // notification from going on to further dependents.
        reinterpret_cast<TP_SystemQuery*>(part)->system = this;
        return REF_STOP;
    }
    return REF_SUCCEED;
}
