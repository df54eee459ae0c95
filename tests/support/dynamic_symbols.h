// The dynamic symbols a shared library defines, as nm lists them.
#pragma once

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace test_support {

// Keeps what follows the last space of each output line, so "0000000000001139 T foo" gives "foo".
// An empty set can mean that the pipe did not open, that nm failed or that nothing is defined;
// callers that expect symbols should check for it.
inline std::set<std::string> definedDynamicSymbols(const char* path) {
    std::set<std::string> names;
    std::string command = std::string("nm -D --defined-only '") + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        size_t space = text.find_last_of(' ');
        if (space != std::string::npos) names.insert(text.substr(space + 1));
    }
    return names;
}

}  // namespace test_support
