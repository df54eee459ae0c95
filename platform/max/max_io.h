// Host SDK subset: scene-file chunks (ISave, ILoad) kept in memory, and the
// remap directory of cloning.
//
// A chunk is a 16-bit id, a 32-bit payload length and the payload, which may
// hold further chunks. The scene knows its objects by reference id: the save
// side answers GetRefID for the objects it was told of, the load side patches
// recorded pointers once every object is loaded.
#pragma once

#include "platform/max/max_ref.h"

typedef int IOResult;
const IOResult IO_OK = 0;
const IOResult IO_END = 1;
const IOResult IO_ERROR = 2;

class MAXSTUB_API ISave {
public:
    ISave();
    ~ISave();
    ISave(const ISave&) = delete;
    ISave& operator=(const ISave&) = delete;

    void BeginChunk(unsigned short id);
    void EndChunk();
    // IO_ERROR (nothing written) when the write limit is reached or memory
    // runs out.
    IOResult Write(const void* buf, ULONG bytes, ULONG* written);
    // The reference id of a scene object; 0xFFFFFFFF for null or an object
    // the scene does not hold.
    ULONG GetRefID(void* object);

    // Scene side: the next reference id goes to object.
    ULONG AddObject(void* object);
    // Test hook: writes beyond this many payload bytes in all fail (-1: none).
    void setWriteLimit(long bytes) { limit_ = bytes; }
    const unsigned char* data() const;
    size_t size() const;

private:
    struct Impl;
    Impl* impl_;
    long limit_;
    long written_;
};

class MAXSTUB_API ILoad {
public:
    // Reads a copy of bytes.
    ILoad(const unsigned char* bytes, size_t size);
    ~ILoad();
    ILoad(const ILoad&) = delete;
    ILoad& operator=(const ILoad&) = delete;

    // The next chunk at this level: IO_OK, IO_END when the level has no
    // more, IO_ERROR when its header or length does not fit.
    IOResult OpenChunk();
    unsigned short CurChunkID() const;
    // IO_ERROR when the chunk holds fewer bytes than asked (what is there is
    // read and counted).
    IOResult Read(void* buf, ULONG bytes, ULONG* read);
    // Skips the rest of the current chunk.
    IOResult CloseChunk();
    // *patch receives the object of reference id refId when the load ends.
    void RecordBackpatch(ULONG refId, void** patch);

    // Scene side: the object of a reference id, then the end of the load,
    // which patches every recorded pointer (null for an unknown id).
    void SetObject(ULONG refId, void* object);
    void FinishLoad();

private:
    struct Impl;
    Impl* impl_;
};

// The old-to-new directory of one clone operation.
class MAXSTUB_API RemapDir {
public:
    RemapDir();
    ~RemapDir();
    RemapDir(const RemapDir&) = delete;
    RemapDir& operator=(const RemapDir&) = delete;

    void AddEntry(void* oldObject, void* newObject);
    // The clone of oldObject, or null.
    void* FindMapping(void* oldObject) const;
    // *patch becomes the clone of oldObject: now when it is known, else when
    // Backpatch runs; pointers to objects that were not cloned keep oldObject.
    void PatchPointer(void** patch, void* oldObject);
    void Backpatch();

private:
    struct Impl;
    Impl* impl_;
};

// Records the clone of from as to.
MAXSTUB_API void BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap);
