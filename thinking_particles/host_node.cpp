// What the operators ask of the simulator node: its world transform and the
// cache queries of its base object.
#include "thinking_particles/tp_library.h"

namespace tplib {

Matrix3 nodeWorldTransform(INode* node, TimeValue t) {
    return node ? node->GetNodeTM(t, nullptr) : Matrix3();
}

// The object at the bottom of a chain of derived objects.
Object* findBaseObject(Object* object) {
    for (int depth = 0; object && depth < 64; ++depth) {
        if (object->SuperClassID() != GEN_DERIVOB_CLASS_ID) return object;
        object = static_cast<IDerivedObject*>(object)->GetObjRef();
    }
    return nullptr;
}

ISimulatorCacheInfo* simulatorCacheInfo(INode* node) {
    if (!node) return nullptr;
    Object* base = findBaseObject(node->GetObjectRef());
    if (!base) return nullptr;
    return static_cast<ISimulatorCacheInfo*>(base->GetInterface(SIMULATOR_CACHE_INTERFACE_ID));
}

}  // namespace tplib
