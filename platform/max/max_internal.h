// Internals of the host SDK stand-in. Its bookkeeping lives on the C heap, so
// that a test's failing program heap never fails inside the stand-in.
#pragma once

#include "platform/max/max_paramblock.h"

#include "platform/c_heap.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace maxstub {

using stubheap::CHeap;
using stubheap::Vec;
using stubheap::create;
using stubheap::destroy;
using WString = std::basic_string<WCHAR, std::char_traits<WCHAR>, CHeap<WCHAR>>;

inline WString copyName(const WCHAR* text) { return text ? WString(text) : WString(); }

// The live nodes in creation order (a snapshot; may throw std::bad_alloc).
Vec<INode*> liveNodes();

}  // namespace maxstub
