// Host SDK subset: the scene file as far as plug-in objects meet it. Objects
// are stored by class id and made again through the class directory, with
// their references and their own chunks; parameter blocks by the class and
// block id of their descriptor.
#pragma once

#include "platform/max/max_io.h"
#include "platform/max/max_tab.h"
#include "platform/max/max_tp_ui.h"

// The super class of parameter blocks in scene files.
const SClass_ID PARAMETER_BLOCK2_CLASS_ID = 0x82;

// How the objects that descriptors of a super class create are reached as
// reference targets (Create answers them as void*); without an entry the
// pointer is taken as a ReferenceTarget*. False when memory runs out.
typedef ReferenceTarget* (*SuperClassCast)(void* created);
MAXSTUB_API bool RegisterSuperClassCast(SClass_ID superClass, SuperClassCast cast);

// Writes the roots and every object they reference, each once. Objects the
// caller added to save (ISave::AddObject) before keep their ids and are not
// written. False when a write fails or memory runs out.
MAXSTUB_API bool SaveScene(ISave& save, ReferenceTarget* const* roots, int count);

// Reads a scene written by SaveScene: makes every object (Create with
// loading set), loads its chunks, then patches recorded pointers (objects
// the caller announced with ILoad::SetObject included) and sets the
// references. roots receives the saved roots in order. IO_ERROR for a class
// the directory does not know, a damaged chunk or a failed load; what was
// made is deleted then.
MAXSTUB_API IOResult LoadScene(ILoad& load, Tab<ReferenceTarget*>& roots);
