// The asset manager.
#include "platform/kelto/kelto_assets.h"

#include <new>
#include <sys/stat.h>

namespace KUtils {

namespace {
bool isFile(const std::string& p) {
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

KeltoAssetManager::~KeltoAssetManager() {}

bool KeltoAssetManager::resolvePath(const char* path, std::string& out) {
    out.clear();
    if (!path || !*path) return false;
    const std::string p(path);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Mappings are tried in the order they were added, and the first whose rewritten path is
        // an existing file wins; a match without a file passes on to the next. With /a/ mapped to
        // /b/, /a/x.png is looked for as /b/x.png. The lock is held during these file checks, so
        // addMapping waits for them.
        for (const auto& m : mappings) {
            if (p.compare(0, m.first.size(), m.first) == 0) {
                std::string candidate = m.second + p.substr(m.first.size());
                if (isFile(candidate)) {
                    out = candidate;
                    return true;
                }
            }
        }
    }
    if (isFile(p)) {
        out = p;
        return true;
    }
    return false;
}

void KeltoAssetManager::addMapping(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(lock);
    mappings.emplace_back(from, to);
}

void KeltoAssetManager::clearMappings() {
    std::lock_guard<std::mutex> guard(lock);
    mappings.clear();
}

KeltoAssetManager* getKeltoAssetManager() {
    alignas(KeltoAssetManager) static unsigned char storage[sizeof(KeltoAssetManager)];
    // Built in static storage on the first call, once even when threads race for it. No destructor
    // runs at exit, so code running late in shutdown can still use it.
    static KeltoAssetManager* m = new (storage) KeltoAssetManager;  // never destroyed
    return m;
}

}  // namespace KUtils
