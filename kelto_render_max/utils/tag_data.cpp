/*
 * Sets up and tears down tag data, made of a spin critical section, an allocation tag and a tag
 * map, with a second map in the main-thread variant.
 */
#include "kelto_render_max/utils/tag_data.h"

#include <cstring>

#include "kelto_render_max/utils/critical_section.h"
#include "platform/kelto/kelto_memory.h"

namespace KUtils {

bool ThreadTagDataProvider::initTagData() {
    initSpinCriticalSection(&section);
    std::memset(allocationTag, 0, sizeof(allocationTag));
    return tagMap.init(kTagMapDefaultHint, kTagMapDefaultMaxLoad, kTagMapDefaultLowerBound);
}

void ThreadTagDataProvider::destroyTagData() {
    tagMap.clear();
    deleteCriticalSection(&section);
}

bool MainThreadTagDataProvider::initMainTagData() {
    bool ok = initTagData();
    if (!accumulated.init(kTagMapDefaultHint, kTagMapDefaultMaxLoad, kTagMapDefaultLowerBound)) ok = false;
    // Must follow initTagData, which zeroes the tag; it runs even when a map failed to initialise.
    vallocGetTag(allocationTag);
    return ok;
}

void MainThreadTagDataProvider::destroyMainTagData() {
    accumulated.clear();
    destroyTagData();
}

}  // namespace KUtils
