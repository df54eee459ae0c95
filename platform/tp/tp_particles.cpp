// Particle groups and the particle store of the particle system stand-in.
#include "platform/tp/tp_internal.h"

#include <cstring>

using namespace tpstub;

// Stores groups as a tree of parent links and particles as a growing array whose index is the
// particle id. MasterSystem appends records in CreateParticle, and Die only clears a flag, so an
// id keeps naming the same record until Clear empties the array. The alive counter moves together
// with those flags, which lets NumAlive answer without a scan. The accessors produced by the
// macros at the end share one bounds-checked lookup, so bad ids and a failed allocation of the
// store lead to defaults.
PGroup::PGroup(const WCHAR* name, PGroup* parent, int index) : name_(nullptr), parent_(parent), index_(index) {
    size_t n = 0;
    while (name && name[n]) ++n;
    // One extra unit holds the terminator, so "ab" takes three units and a null name becomes an
    // empty string. If the allocation fails, GetName returns null.
    name_ = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    if (name_) {
        if (n) std::memcpy(name_, name, n * sizeof(WCHAR));
        name_[n] = 0;
    }
}

PGroup::~PGroup() {
    std::free(name_);
}

bool PGroup::IsSubGroup(const PGroup* other) const {
    // The walk starts at this group, so a group counts as its own subgroup. A null other gives
    // false, because the loop ends before comparing null.
    for (const PGroup* g = this; g; g = g->parent_)
        if (g == other) return true;
    return false;
}

namespace {

struct Particle {
    Point3 position;
    Point3 velocity;
    float mass = 1.0f;
    float size = 1.0f;
    TimeValue life = 0;
    Matrix3 alignment;
    PGroup* group = nullptr;
    bool alive = true;
};

}  // namespace

struct MasterSystem::Impl {
    Vec<Particle> particles;
    // Must equal the number of records whose alive flag is set; creation, death and clearing each
    // update both.
    int alive = 0;

    Particle* at(int id) { return id >= 0 && size_t(id) < particles.size() ? &particles[size_t(id)] : nullptr; }
    const Particle* at(int id) const {
        return id >= 0 && size_t(id) < particles.size() ? &particles[size_t(id)] : nullptr;
    }
};

MasterSystem::MasterSystem() : impl_(create<Impl>()) {}

MasterSystem::~MasterSystem() {
    destroy(impl_);
}

int MasterSystem::CreateParticle() {
    // The size limit keeps each new id representable as an int.
    if (!impl_ || impl_->particles.size() >= size_t(INT_MAX)) return -1;
    try {
        impl_->particles.push_back(Particle());
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ++impl_->alive;
    return int(impl_->particles.size() - 1);
}

int MasterSystem::NumIds() const {
    return impl_ ? int(impl_->particles.size()) : 0;
}

int MasterSystem::NumAlive() const {
    return impl_ ? impl_->alive : 0;
}

bool MasterSystem::Alive(int id) const {
    const Particle* p = impl_ ? impl_->at(id) : nullptr;
    return p && p->alive;
}

void MasterSystem::Die(int id) {
    Particle* p = impl_ ? impl_->at(id) : nullptr;
    // Testing the flag first makes a second Die on the same id harmless; otherwise the counter
    // would drop twice.
    if (p && p->alive) {
        p->alive = false;
        --impl_->alive;
    }
}

void MasterSystem::Clear() {
    if (!impl_) return;
    impl_->particles.clear();
    impl_->alive = 0;
}

// Generates a getter and setter pair for fields passed by value. Neither checks alive, so dead
// particles can still be read and written.
#define TP_FIELD(Get, Set, Type, field, empty)               \
    Type MasterSystem::Get(int id) const {                   \
        const Particle* p = impl_ ? impl_->at(id) : nullptr; \
        return p ? p->field : empty;                         \
    }                                                        \
    void MasterSystem::Set(int id, Type value) {             \
        Particle* p = impl_ ? impl_->at(id) : nullptr;       \
        if (p) p->field = value;                             \
    }

#define TP_FIELD_REF(Get, Set, Type, field, empty)           \
    Type MasterSystem::Get(int id) const {                   \
        const Particle* p = impl_ ? impl_->at(id) : nullptr; \
        return p ? p->field : empty;                         \
    }                                                        \
    void MasterSystem::Set(int id, const Type& value) {      \
        Particle* p = impl_ ? impl_->at(id) : nullptr;       \
        if (p) p->field = value;                             \
    }

TP_FIELD_REF(Position, SetPosition, Point3, position, Point3())
TP_FIELD_REF(Velocity, SetVelocity, Point3, velocity, Point3())
TP_FIELD(Mass, SetMass, float, mass, 0.0f)
TP_FIELD(Size, SetSize, float, size, 0.0f)
TP_FIELD(Life, SetLife, TimeValue, life, 0)
TP_FIELD_REF(Alignment, SetAlignment, Matrix3, alignment, Matrix3())
TP_FIELD(Group, SetGroup, PGroup*, group, nullptr)
