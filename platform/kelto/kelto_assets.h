// The renderer core's asset manager: resolves the path of an asset file as
// the renderer finds it (mapped folder prefixes, else the path itself when
// the file exists).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KUtils {

class __attribute__((visibility("default"))) KeltoAssetManager {
public:
    virtual ~KeltoAssetManager();
    // The resolved path into out; false (out empty) when the asset is not found.
    virtual bool resolvePath(const char* path, std::string& out);
    // Paths starting with from are looked for under to first.
    void addMapping(const std::string& from, const std::string& to);
    void clearMappings();

private:
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> mappings;
};

// The process's asset manager (never null).
__attribute__((visibility("default"))) KeltoAssetManager* getKeltoAssetManager();

}  // namespace KUtils
