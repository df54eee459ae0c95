// Test programs allocate through the renderer allocator stand-in, as the code
// under test does inside the host, so that its counters and fault injection
// see every block.
#include "kelto_render_max/utils/global_new_forms.inl"
