// Every heap block of emberon_kelto comes from the renderer's allocator.
#include "kelto_render_max/utils/global_new_forms.inl"
