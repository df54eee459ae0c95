// The class factory of the "DiagramControl" window class. The curve-editor
// control binds here; until then a window of the class gets a plain window
// object.
#include "kelto_render_max/utils/ciwnd.h"
#include "thinking_particles/tp_entry.h"

#include <new>

namespace tplib {

CDLUtils::CIWnd* createDiagramControl() {
    return new (std::nothrow) CDLUtils::CIWnd();
}

}  // namespace tplib
