/*
 * A copy ignores its source, so two objects never share one handle or close it twice.
 */
#include "kelto_render_max/utils/event.h"

namespace KUtils {

Event::Event() : handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Event::Event(const Event&) : handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Event::~Event() {
    if (handle) CloseHandle(handle);
}

}  // namespace KUtils
