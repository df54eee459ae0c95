// Test controls of the registry of the Windows stand-in. Product code never
// includes this header.
#pragma once

#include "platform/win/win32_registry.h"

#include <string>
#include <vector>

namespace winstub {

// Removes every key and value (open handles stay valid and see empty keys).
__attribute__((visibility("default"))) void resetRegistry();
// Stores a value of any type under a root's path, creating the keys, whatever
// the root's write rights (a machine-wide value put there by an installer).
__attribute__((visibility("default"))) bool putRegistryValue(HKEY root, const char* path, const char* name,
                                                             DWORD type, const void* data, size_t size);
// Reads a value back: false when the key or value is missing.
__attribute__((visibility("default"))) bool getRegistryValue(HKEY root, const char* path, const char* name,
                                                             DWORD* type, std::vector<unsigned char>* data);
// Open key handles (RegCloseKey frees them).
__attribute__((visibility("default"))) size_t openRegistryKeyCount();

}  // namespace winstub
