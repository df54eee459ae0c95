// The class factory of the "DiagramControl" window class: the curve-editor
// control.
#include "thinking_particles/curves/diagram_control.h"
#include "thinking_particles/tp_entry.h"

#include <new>

namespace tplib {

CDLUtils::CIWnd* createDiagramControl() {
    return CDLUtils::CDiagramControl::create();
}

}  // namespace tplib
