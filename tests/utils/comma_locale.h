// A locale whose decimal point is ',' for the tests of number formatting: an
// installed one, or one compiled with localedef into a private folder (no
// root needed) and found through LOCPATH. Empty when neither is possible.
#pragma once

#include "tests/support/temp_dir.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace test_support {

inline bool hasCommaPoint(const char* name) {
    locale_t l = newlocale(LC_NUMERIC_MASK, name, locale_t(0));
    if (!l) return false;
    bool comma = std::strcmp(nl_langinfo_l(RADIXCHAR, l), ",") == 0;
    freelocale(l);
    return comma;
}

// The name of a comma locale, or "" (computed once per process).
inline const std::string& commaLocaleName() {
    static const std::string name = [] {
        for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "de_DE"})
            if (hasCommaPoint(candidate)) return std::string(candidate);
        static TempDir folder;  // lives as long as the process uses the locale
        if (folder.path().empty()) return std::string();
        std::string command = "localedef -i de_DE -f UTF-8 '" + folder.path() + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1) return std::string();
        ::setenv("LOCPATH", folder.path().c_str(), 1);
        if (hasCommaPoint("de_DE.UTF-8")) return std::string("de_DE.UTF-8");
        ::unsetenv("LOCPATH");
        return std::string();
    }();
    return name;
}

// Sets the process-wide LC_NUMERIC to the comma locale for the life of the
// object; ok() says whether it could.
class ScopedCommaLocale {
public:
    ScopedCommaLocale() {
        const char* old = std::setlocale(LC_NUMERIC, nullptr);
        old_ = old ? old : "C";
        const std::string& name = commaLocaleName();
        ok_ = !name.empty() && std::setlocale(LC_NUMERIC, name.c_str()) != nullptr;
    }
    ~ScopedCommaLocale() { std::setlocale(LC_NUMERIC, old_.c_str()); }
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

// printf of a number on the calling thread.
inline std::string formatted(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%g", value);
    return buffer;
}

#define SKIP_WITHOUT_COMMA_LOCALE(scope)                                                              \
    if (!(scope).ok())                                                                                \
    GTEST_SKIP() << "no locale with a ',' decimal point: install the Debian package locales-all, or " \
                    "locales with de_DE.UTF-8 generated"

}  // namespace test_support
