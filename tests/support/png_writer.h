// Moved to tools/cachegen; kept so that tests can include it from here.
#pragma once

#include "tools/cachegen/png_writer.h"
