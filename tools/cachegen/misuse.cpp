/*
 * Routes misuse messages through one replaceable, process-wide function pointer, which is never
 * null because a null handler selects the stderr printer.
 */
#include "tools/cachegen/misuse.h"

#include <cstdio>

namespace cachegen {
namespace {

void printMisuse(const std::string& message) { std::fprintf(stderr, "cachegen: %s\n", message.c_str()); }

MisuseHandler g_handler = printMisuse;

}  // namespace

void setMisuseHandler(MisuseHandler handler) { g_handler = handler ? handler : printMisuse; }

void reportMisuse(const std::string& message) { g_handler(message); }

}  // namespace cachegen
