// Scene-file chunks in memory and the remap directory of the host SDK
// stand-in.
#include "platform/max/max_io.h"

#include "max_internal.h"

#include <utility>

using namespace maxstub;

namespace {
const size_t kHeader = 6;  // id (2), payload length (4)
}

// An object's index in objects is its reference id, and open works as a stack, so chunks close in
// the reverse of the order they were begun.
struct ISave::Impl {
    Vec<unsigned char> bytes;
    Vec<size_t> open;  // header offsets of the open chunks
    Vec<void*> objects;
};

ISave::ISave() : impl_(create<Impl>()), limit_(-1), written_(0) {}
ISave::~ISave() { destroy(impl_); }

// Appends a header whose length is still zero and stacks its offset for EndChunk to fill in. A
// chunk begun before that EndChunk nests inside this one.
void ISave::BeginChunk(unsigned short id) {
    if (!impl_) return;
    try {
        impl_->open.push_back(impl_->bytes.size());
        const unsigned char h[kHeader] = {static_cast<unsigned char>(id & 0xff),
                                          static_cast<unsigned char>(id >> 8), 0, 0, 0, 0};
        impl_->bytes.insert(impl_->bytes.end(), h, h + kHeader);
    } catch (const std::bad_alloc&) {
    }
}

// Closes the innermost chunk. The length is everything after its own header, nested headers
// included: a header at offset 0 followed by 4 payload bytes gives 10 - 0 - 6 = 4, stored low byte
// first in bytes 2 to 5. Does nothing when no chunk is open.
void ISave::EndChunk() {
    if (!impl_ || impl_->open.empty()) return;
    const size_t at = impl_->open.back();
    impl_->open.pop_back();
    const uint32_t length = uint32_t(impl_->bytes.size() - at - kHeader);
    for (int i = 0; i < 4; ++i) impl_->bytes[at + 2 + size_t(i)] = static_cast<unsigned char>(length >> (8 * i));
}

IOResult ISave::Write(const void* buf, ULONG bytes, ULONG* written) {
    if (written) *written = 0;
    if (!impl_ || (bytes && !buf)) return IO_ERROR;
    // Only payload counts, because BeginChunk appends its headers directly. With a limit of 10 and
    // 8 bytes written, a write of 4 is refused whole and the count stays at 8, so a write of 2
    // still succeeds.
    if (limit_ >= 0 && written_ + long(bytes) > limit_) return IO_ERROR;
    try {
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        impl_->bytes.insert(impl_->bytes.end(), p, p + bytes);
    } catch (const std::bad_alloc&) {
        return IO_ERROR;
    }
    written_ += long(bytes);
    if (written) *written = bytes;
    return IO_OK;
}

// Linear search from the front, so an object added twice answers its first id.
ULONG ISave::GetRefID(void* object) {
    if (!impl_ || !object) return 0xFFFFFFFFu;
    for (size_t i = 0; i < impl_->objects.size(); ++i)
        if (impl_->objects[i] == object) return ULONG(i);
    return 0xFFFFFFFFu;
}

ULONG ISave::AddObject(void* object) {
    if (!impl_) return 0xFFFFFFFFu;
    try {
        impl_->objects.push_back(object);
    } catch (const std::bad_alloc&) {
        return 0xFFFFFFFFu;
    }
    return ULONG(impl_->objects.size() - 1);
}

const unsigned char* ISave::data() const { return impl_ ? impl_->bytes.data() : nullptr; }
size_t ISave::size() const { return impl_ ? impl_->bytes.size() : 0; }

// One cursor, pos, serves every nesting level; the innermost open entry bounds how far Read may
// move it.
struct ILoad::Impl {
    struct Open {
        size_t payload, end;
        unsigned short id;
    };
    Vec<unsigned char> bytes;
    Vec<Open> open;
    size_t pos = 0;
    Vec<std::pair<ULONG, void**>> patches;
    Vec<std::pair<ULONG, void*>> objects;

    size_t levelEnd() const { return open.empty() ? bytes.size() : open.back().end; }
};

// Null bytes leave an empty buffer, so OpenChunk answers IO_END. A failed copy drops impl_
// instead, which makes the later reading calls answer IO_ERROR.
ILoad::ILoad(const unsigned char* bytes, size_t size) : impl_(create<Impl>()) {
    if (!impl_ || !bytes) return;
    try {
        impl_->bytes.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        destroy(impl_);
        impl_ = nullptr;
    }
}

ILoad::~ILoad() { destroy(impl_); }

// Opens the chunk at the cursor, so inside a chunk it must be called where a child header starts:
// right after the parent was opened, after its plain data was read, or after the previous child
// was closed.
IOResult ILoad::OpenChunk() {
    if (!impl_) return IO_ERROR;
    const size_t end = impl_->levelEnd();
    if (impl_->pos >= end) return IO_END;
    if (end - impl_->pos < kHeader) return IO_ERROR;
    const unsigned char* h = impl_->bytes.data() + impl_->pos;
    const unsigned short id = static_cast<unsigned short>(h[0] | (h[1] << 8));
    const uint32_t length = uint32_t(h[2]) | (uint32_t(h[3]) << 8) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 24);
    const size_t payload = impl_->pos + kHeader;
    // The header check above guarantees payload <= end, so this subtraction cannot wrap, while
    // payload + length could with a 32-bit size_t. It also keeps a child within its parent.
    if (length > end - payload) return IO_ERROR;
    try {
        impl_->open.push_back(Impl::Open{payload, payload + length, id});
    } catch (const std::bad_alloc&) {
        return IO_ERROR;
    }
    impl_->pos = payload;
    return IO_OK;
}

unsigned short ILoad::CurChunkID() const {
    return impl_ && !impl_->open.empty() ? impl_->open.back().id : 0;
}

// Stops at the end of the current chunk: asking for 8 bytes with 5 left copies 5, reports 5 and
// returns IO_ERROR, with the cursor at the chunk's end.
IOResult ILoad::Read(void* buf, ULONG bytes, ULONG* read) {
    if (read) *read = 0;
    if (!impl_ || impl_->open.empty() || (bytes && !buf)) return IO_ERROR;
    const size_t left = impl_->open.back().end - impl_->pos;
    const size_t n = bytes < left ? bytes : left;
    if (n) std::memcpy(buf, impl_->bytes.data() + impl_->pos, n);
    impl_->pos += n;
    if (read) *read = ULONG(n);
    return n == bytes ? IO_OK : IO_ERROR;
}

IOResult ILoad::CloseChunk() {
    if (!impl_ || impl_->open.empty()) return IO_ERROR;
    // Jumping to the recorded end, however much was read, puts the cursor on the next sibling's
    // header.
    impl_->pos = impl_->open.back().end;
    impl_->open.pop_back();
    return IO_OK;
}

// Stores only the address of the pointer; FinishLoad writes through it, so that pointer must stay
// in place until then.
void ILoad::RecordBackpatch(ULONG refId, void** patch) {
    if (!impl_ || !patch) return;
    try {
        impl_->patches.emplace_back(refId, patch);
    } catch (const std::bad_alloc&) {
    }
}

void ILoad::SetObject(ULONG refId, void* object) {
    if (!impl_) return;
    try {
        impl_->objects.emplace_back(refId, object);
    } catch (const std::bad_alloc&) {
    }
}

// Call it after the SetObject calls. The inner search runs to the end, so the last object set for
// an id wins. Clearing the list keeps a second call from writing through old addresses.
void ILoad::FinishLoad() {
    if (!impl_) return;
    for (auto& p : impl_->patches) {
        void* found = nullptr;
        for (auto& o : impl_->objects)
            if (o.first == p.first) found = o.second;
        *p.second = found;
    }
    impl_->patches.clear();
}

struct RemapDir::Impl {
    Vec<std::pair<void*, void*>> map;
    Vec<std::pair<void**, void*>> patches;
};

RemapDir::RemapDir() : impl_(create<Impl>()) {}
RemapDir::~RemapDir() { destroy(impl_); }

void RemapDir::AddEntry(void* oldObject, void* newObject) {
    if (!impl_) return;
    try {
        impl_->map.emplace_back(oldObject, newObject);
    } catch (const std::bad_alloc&) {
    }
}

// The first entry for an object wins, and an entry with a null clone looks the same as no entry.
void* RemapDir::FindMapping(void* oldObject) const {
    if (!impl_) return nullptr;
    for (auto& m : impl_->map)
        if (m.first == oldObject) return m.second;
    return nullptr;
}

// Gives the pointer a value at once and queues it if the clone is not known yet. A queued pointer
// must stay in place until Backpatch.
void RemapDir::PatchPointer(void** patch, void* oldObject) {
    if (!patch) return;
    if (void* found = FindMapping(oldObject)) {
        *patch = found;
        return;
    }
    *patch = oldObject;
    if (!impl_) return;
    try {
        impl_->patches.emplace_back(patch, oldObject);
    } catch (const std::bad_alloc&) {
    }
}

void RemapDir::Backpatch() {
    if (!impl_) return;
    for (auto& p : impl_->patches)
        if (void* found = FindMapping(p.second)) *p.first = found;
    impl_->patches.clear();
}

// Only records the pair, copying no members; a null on either side is ignored.
void BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap) {
    if (from && to) remap.AddEntry(from, to);
}
