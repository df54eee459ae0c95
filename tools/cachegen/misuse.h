// Reporting of writer misuse (value counts that disagree, values a codec zone
// cannot hold, patches outside the bytes). The handler prints to stderr
// unless a program installs its own; test programs turn every report into a
// GoogleTest failure.
#pragma once

#include <sstream>
#include <string>

namespace cachegen {

using MisuseHandler = void (*)(const std::string& message);

// Replaces the handler (null: the stderr default). Set before writers run.
void setMisuseHandler(MisuseHandler handler);
void reportMisuse(const std::string& message);

// Collects a message with << and reports it when the statement ends:
//   Misuse() << "zone of " << n << " values";
class Misuse {
public:
    Misuse() = default;
    ~Misuse() { reportMisuse(text_.str()); }
    Misuse(const Misuse&) = delete;
    Misuse& operator=(const Misuse&) = delete;

    template<class T>
    Misuse& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

private:
    std::ostringstream text_;
};

}  // namespace cachegen
