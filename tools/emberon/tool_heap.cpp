// The driver's heap is the renderer allocator stand-in, like the library's and
// the import libraries', so that frames and their blocks come from one
// allocator whoever frees them.
#include "kelto_render_max/utils/global_new_forms.inl"
