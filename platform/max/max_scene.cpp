// Scene files of the host SDK stand-in.
#include "platform/max/max_scene.h"

#include "max_internal.h"
#include "platform/max/max_interface.h"

#include <mutex>

using namespace maxstub;

namespace {

// Chunks: one kObject per object, in reference-id order after the caller's
// own ids; inside it the class, the references and the object's chunks.
const unsigned short kObject = 0x2000;
// Has to come first inside an object, since loadObject refuses references or data before the class
// has produced an object.
const unsigned short kClass = 0x0001;
// A count, then one reference id per slot in slot order.
const unsigned short kRefs = 0x0002;
const unsigned short kData = 0x0003;
// The root count and the roots' ids, written after the objects; LoadScene takes a file without it
// as cut short.
const unsigned short kRoots = 0x2001;

// How to turn the void pointer created for a super class into a ReferenceTarget pointer.
struct Cast {
    SClass_ID superClass;
    SuperClassCast cast;
};

std::mutex& castLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}

Vec<Cast>& casts() {
    static auto* table = new (std::malloc(sizeof(Vec<Cast>))) Vec<Cast>;
    return *table;
}

// A static_cast from void* does not adjust the address, so the fallback is right only if the
// creator returned the ReferenceTarget address itself. A super class whose creator returns another
// base needs a registered cast.
ReferenceTarget* asTarget(SClass_ID superClass, void* created) {
    if (!created) return nullptr;
    SuperClassCast cast = nullptr;
    {
        // The lock covers the lookup alone; the cast runs after it is released.
        std::lock_guard<std::mutex> lock(castLock());
        for (const Cast& c : casts())
            if (c.superClass == superClass) cast = c.cast;
    }
    return cast ? cast(created) : static_cast<ReferenceTarget*>(created);
}

// Writes the value's raw bytes, so get must read the same types in the same order.
template <class T>
bool put(ISave& s, const T& v) {
    ULONG n = 0;
    return s.Write(&v, sizeof v, &n) == IO_OK;
}

template <class T>
bool get(ILoad& l, T& v) {
    ULONG n = 0;
    return l.Read(&v, sizeof v, &n) == IO_OK;
}

// The class record: super class, class id, and for a block the owner's
// class and the block id.
struct ClassRecord {
    ULONG superClass = 0, a = 0, b = 0;
    ULONG ownerSuper = 0, ownerA = 0, ownerB = 0;
    int blockId = -1;
};

// A parameter block is identified by its owner's class and its block id, leaving a and b at 0.
// Other objects use their own class and leave the owner fields at 0 and blockId at -1. A block
// without a class descriptor cannot be found again on loading, so it gives false.
bool classOf(ReferenceTarget* object, ClassRecord& r) {
    if (IParamBlock2* block = dynamic_cast<IParamBlock2*>(object)) {
        ParamBlockDesc2* desc = block->GetDesc();
        ClassDesc2* cd = desc ? desc->ClassDesc() : nullptr;
        if (desc) {
            // The id is read while the descriptor is still held; ReleaseDesc ends that hold.
            r.blockId = desc->ID();
            block->ReleaseDesc(desc);
        }
        if (!cd) return false;
        r.superClass = PARAMETER_BLOCK2_CLASS_ID;
        r.ownerSuper = cd->SuperClassID();
        r.ownerA = cd->ClassID().PartA();
        r.ownerB = cd->ClassID().PartB();
        return true;
    }
    r.superClass = object->SuperClassID();
    r.a = object->ClassID().PartA();
    r.b = object->ClassID().PartB();
    return true;
}

ClassDesc* findClass(ULONG superClass, ULONG a, ULONG b) {
    ClassEntry* e = GetCOREInterface()->GetDllDir().ClassDir().FindClass(SClass_ID(superClass), Class_ID(a, b));
    return e ? e->CD() : nullptr;
}

// The reverse of classOf: finds the block's descriptor through its owner's class, or creates the
// object from its own class. An unknown class, a missing descriptor or a negative block id gives
// null.
ReferenceTarget* make(const ClassRecord& r) {
    if (r.superClass == PARAMETER_BLOCK2_CLASS_ID) {
        ClassDesc2* cd = dynamic_cast<ClassDesc2*>(findClass(r.ownerSuper, r.ownerA, r.ownerB));
        ParamBlockDesc2* desc = cd && r.blockId >= 0 ? cd->GetParamBlockDescByID(BlockID(r.blockId)) : nullptr;
        return desc ? new IParamBlock2(desc) : nullptr;
    }
    ClassDesc* cd = findClass(r.superClass, r.a, r.b);
    return cd ? asTarget(SClass_ID(r.superClass), cd->Create(TRUE)) : nullptr;
}

}  // namespace

// A second registration for the same super class replaces the first, so the table keeps one cast
// per super class.
bool RegisterSuperClassCast(SClass_ID superClass, SuperClassCast cast) {
    std::lock_guard<std::mutex> lock(castLock());
    try {
        for (Cast& c : casts())
            if (c.superClass == superClass) {
                c.cast = cast;
                return true;
            }
        casts().push_back(Cast{superClass, cast});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Gives ids to the objects reachable from the roots, then writes them, then the roots. Ids must be
// complete before writing, because an object may refer to one that is written later.
bool SaveScene(ISave& save, ReferenceTarget* const* roots, int count) {
    Vec<ReferenceTarget*> objects;
    try {
        // Reference ids in order of discovery, each object once.
        for (int i = 0; i < count; ++i)
            if (roots && roots[i] && save.GetRefID(roots[i]) == 0xFFFFFFFFu) {
                if (save.AddObject(roots[i]) == 0xFFFFFFFFu) return false;
                objects.push_back(roots[i]);
            }
        // The list grows while it is walked, which makes the search breadth first and ends it on
        // cycles. If root A refers to B and C, and B to C, the order is A, B, C. Indexes are used
        // because push_back may move the storage.
        for (size_t k = 0; k < objects.size(); ++k)
            for (int i = 0; i < objects[k]->NumRefs(); ++i) {
                ReferenceTarget* target = objects[k]->GetReference(i);
                if (!target || save.GetRefID(target) != 0xFFFFFFFFu) continue;
                if (save.AddObject(target) == 0xFFFFFFFFu) return false;
                objects.push_back(target);
            }
    } catch (const std::bad_alloc&) {
        return false;
    }
    bool ok = true;
    for (ReferenceTarget* object : objects) {
        ClassRecord r;
        // Checked before the object's chunk is opened, so this return leaves no chunk open.
        if (!classOf(object, r)) return false;
        save.BeginChunk(kObject);
        save.BeginChunk(kClass);
        // Once ok is false the remaining writes are skipped, but the chunks are still closed
        // before the return below.
        ok = ok && put(save, save.GetRefID(object)) && put(save, r.superClass) && put(save, r.a) && put(save, r.b) &&
             put(save, r.ownerSuper) && put(save, r.ownerA) && put(save, r.ownerB) && put(save, r.blockId);
        save.EndChunk();
        save.BeginChunk(kRefs);
        const int n = object->NumRefs();
        ok = ok && put(save, n);
        // Empty slots are written too, so that an id's position gives its slot number on loading.
        for (int i = 0; i < n; ++i) ok = ok && put(save, save.GetRefID(object->GetReference(i)));
        save.EndChunk();
        save.BeginChunk(kData);
        ok = ok && object->Save(&save) == IO_OK;
        save.EndChunk();
        save.EndChunk();
        if (!ok) return false;
    }
    save.BeginChunk(kRoots);
    ok = put(save, count);
    for (int i = 0; ok && i < count; ++i) ok = put(save, save.GetRefID(roots ? roots[i] : nullptr));
    save.EndChunk();
    return ok;
}

namespace {

// One object read from the file. Its references stay as ids, in slot order, because their targets
// may come later in the file.
struct Loaded {
    ReferenceTarget* object = nullptr;
    bool block = false;  // deleted with the last object that holds it
    Vec<ULONG> refs;
};

// Reads one object chunk; false on a damaged chunk, an unknown class or a
// failed load (an object made is kept in out for the caller to delete).
bool loadObject(ILoad& load, Loaded& out) {
    ULONG id = 0;
    bool haveClass = false;
    IOResult res;
    while ((res = load.OpenChunk()) == IO_OK) {
        bool ok = true;
        switch (load.CurChunkID()) {
            case kClass: {
                ClassRecord r;
                ok = get(load, id) && get(load, r.superClass) && get(load, r.a) && get(load, r.b) &&
                     get(load, r.ownerSuper) && get(load, r.ownerA) && get(load, r.ownerB) && get(load, r.blockId) &&
                     !haveClass;
                if (ok) out.object = make(r);
                ok = ok && out.object;
                if (ok) out.block = out.object->DeletedWhenUnreferenced();
                // Ties the id in the file to the new object, for the ids that LoadScene resolves
                // later.
                if (ok) load.SetObject(id, out.object);
                haveClass = true;
                break;
            }
            case kRefs: {
                int n = 0;
                // A record may have fewer references than the object has slots, but not more: for
                // an object with three slots, 2 is accepted and 4 is refused.
                ok = get(load, n) && n >= 0 && out.object && n <= out.object->NumRefs();
                for (int i = 0; ok && i < n; ++i) {
                    ULONG ref = 0;
                    ok = get(load, ref);
                    if (ok) out.refs.push_back(ref);
                }
                break;
            }
            case kData:
                ok = out.object && out.object->Load(&load) == IO_OK;
                break;
            default:
                ok = false;
                break;
        }
        // Closed before ok is tested, so a refused record does not leave its chunk open.
        load.CloseChunk();
        if (!ok) return false;
    }
    // Requires a proper end of the chunk list and an object, so an empty object chunk is refused.
    return res == IO_END && out.object;
}

}  // namespace

// Works in stages: reads the objects with their references as ids, turns ids into pointers, sets
// the references, then checks the roots. On IO_ERROR roots is empty.
IOResult LoadScene(ILoad& load, Tab<ReferenceTarget*>& roots) {
    roots.ZeroCount();
    Vec<Loaded> loaded;
    Vec<ULONG> rootIds;
    bool ok = true, haveRoots = false;
    try {
        IOResult res;
        while (ok && (res = load.OpenChunk()) == IO_OK) {
            if (load.CurChunkID() == kObject) {
                // The entry joins the list before it is read, so an object made by a load that
                // then fails is still found by the cleanup at the end.
                loaded.emplace_back();
                ok = loadObject(load, loaded.back());
            } else if (load.CurChunkID() == kRoots) {
                int n = 0;
                // A second roots chunk or a negative count is refused.
                ok = !haveRoots && get(load, n) && n >= 0;
                haveRoots = true;
                for (int i = 0; ok && i < n; ++i) {
                    ULONG id = 0;
                    ok = get(load, id);
                    if (ok) rootIds.push_back(id);
                }
            } else {
                ok = false;
            }
            load.CloseChunk();
        }
        // The roots close the scene: without them it was cut short.
        ok = ok && res == IO_END && haveRoots;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // Reference ids to objects, through the load's own patching.
    Vec<ReferenceTarget*> targets, rootObjects;
    try {
        size_t total = 0;
        for (const Loaded& l : loaded) total += l.refs.size();
        // Sized in full before patching starts: addresses of the elements are handed to
        // RecordBackpatch, and a later resize could move them.
        targets.resize(total, nullptr);
        rootObjects.resize(rootIds.size(), nullptr);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (ok) {
        size_t k = 0;
        for (const Loaded& l : loaded)
            for (ULONG ref : l.refs) load.RecordBackpatch(ref, reinterpret_cast<void**>(&targets[k++]));
        for (size_t i = 0; i < rootIds.size(); ++i)
            load.RecordBackpatch(rootIds[i], reinterpret_cast<void**>(&rootObjects[i]));
    }
    // Called on the failed path too. The patched pointers are read only after it.
    load.FinishLoad();
    if (ok) {
        size_t k = 0;
        for (const Loaded& l : loaded)
            for (size_t i = 0; i < l.refs.size(); ++i) {
                ReferenceTarget* target = targets[k++];
                // A null target matters if the new object filled the slot itself: the saved slot
                // was empty, so that reference is dropped. Standing before "&& ok", the call is
                // still made after an earlier one has failed.
                if (target || l.object->GetReference(int(i))) ok = l.object->ReplaceReference(int(i), target) && ok;
            }
        // Roots are objects of their own, each once, never blocks.
        for (size_t i = 0; i < rootObjects.size(); ++i) {
            ReferenceTarget* root = rootObjects[i];
            for (size_t k = 0; k < i; ++k) ok = ok && rootObjects[k] != root;
            // A null root, a repeated one or one that is deleted when unreferenced fails the load,
            // as does running out of room in roots.
            ok = ok && root && !root->DeletedWhenUnreferenced() && roots.Append(1, &root) >= 0;
        }
    }
    // Blocks that nothing holds go first; the other objects take the blocks
    // they hold with them.
    for (Loaded& l : loaded)
        if (l.object && l.block && l.object->NumDependents() == 0) {
            l.object->DeleteThis();
            l.object = nullptr;
        }
    if (!ok) {
        // Emptied before the objects are deleted, so the caller is not left with pointers to them.
        roots.ZeroCount();
        for (Loaded& l : loaded)
            if (l.object && !l.block) l.object->DeleteThis();
        return IO_ERROR;
    }
    return IO_OK;
}
