/*
 * Both functions ignore null, and each initialised section needs one delete, after its last use.
 */
#include "kelto_render_max/utils/critical_section.h"

namespace KUtils {

void initSpinCriticalSection(CRITICAL_SECTION* section) {
    if (section) InitializeCriticalSectionAndSpinCount(section, 2000);
}

void deleteCriticalSection(CRITICAL_SECTION* section) noexcept {
    if (section) DeleteCriticalSection(section);
}

}  // namespace KUtils
