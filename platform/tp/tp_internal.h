// Internals of the particle system stand-in. Its bookkeeping lives on the C
// heap, so that neither a test's failing program heap nor the renderer
// allocator's counters ever see it.
#pragma once

#include "platform/tp/tp_sdk.h"

#include "platform/c_heap.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace tpstub {

using stubheap::CHeap;
using stubheap::Vec;
using stubheap::create;
using stubheap::destroy;

}  // namespace tpstub
