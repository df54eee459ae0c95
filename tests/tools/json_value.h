// A strict little JSON reader for checking the driver's output.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tools_test {

// Reads JSON text into a tree of Json nodes that a test can index without checking each step.
// JsonParser::parse runs value() over the text, which picks a branch by the next character and
// calls itself for whatever an object or array holds. The helpers share one position, pos_, that
// moves past what they accept, and a false from value() or string() ends the whole parse. A
// missing key or index gives one shared null node, so a chain such as j["a"][0]["b"] is defined
// even without "a".
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // A member or an item; a null value when absent.
    const Json& operator[](const std::string& key) const {
        auto it = members.find(key);
        return it == members.end() ? none() : it->second;
    }
    const Json& operator[](size_t i) const { return i < items.size() ? items[i] : none(); }
    static const Json& none() {
        static const Json n;
        return n;
    }
};

// Parses the whole text; false when it is not one JSON value.
class JsonParser {
public:
    // Nodes are filled as they are read, so after a false return out may hold part of a tree. Only
    // space may follow the value: "1 2" stops at position 2 of 3 and fails.
    static bool parse(const std::string& text, Json* out) {
        JsonParser p(text);
        if (!p.value(out)) return false;
        p.space();
        return p.pos_ == text.size();
    }

private:
    explicit JsonParser(const std::string& text) : s_(text) {}

    void space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }
    bool string(std::string* out) {
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            // The unsigned cast keeps bytes from 0x80 up, negative where char is signed, from
            // counting as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            char e = s_[pos_++];
            if (e == 'u') {
                if (pos_ + 4 > s_.size()) return false;
                *out += char(std::strtol(s_.substr(pos_, 4).c_str(), nullptr, 16));
                pos_ += 4;
            } else if (e == 'n') {
                *out += '\n';
            } else if (e == 't') {
                *out += '\t';
            } else if (e == '"' || e == '\\' || e == '/') {
                *out += e;
            } else {
                return false;
            }
        }
        // The loop also ends when the text runs out, which means the closing quote is missing.
        if (pos_ >= s_.size()) return false;
        ++pos_;
        return true;
    }
    bool value(Json* out) {
        space();
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_];
        if (c == '{') {
            out->kind = Json::Object;
            ++pos_;
            space();
            // An empty object is accepted only here; after a comma the loop insists on another
            // key, so {"a":1,} fails.
            if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
            for (;;) {
                std::string key;
                space();
                if (!string(&key)) return false;
                space();
                if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
                if (!value(&out->members[key])) return false;
                space();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                return pos_ < s_.size() && s_[pos_++] == '}';
            }
        }
        if (c == '[') {
            out->kind = Json::Array;
            ++pos_;
            space();
            if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
            for (;;) {
                // The item is parsed in place. Nested arrays grow their own items, so the
                // reference to back() stays valid during the call.
                out->items.emplace_back();
                if (!value(&out->items.back())) return false;
                space();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                return pos_ < s_.size() && s_[pos_++] == ']';
            }
        }
        if (c == '"') {
            out->kind = Json::String;
            return string(&out->text);
        }
        if (literal("null")) return true;
        if (literal("true") || literal("false")) {
            out->kind = Json::Bool;
            // Tells the words apart by their last two letters: "true" ends in "ue", "false" in
            // "se".
            out->boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
            return true;
        }
        // strtod would also take "+1", ".5" or "nan", so the first character is checked before it
        // runs.
        if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) return false;
        const char* begin = s_.c_str() + pos_;
        char* end = nullptr;
        out->number = std::strtod(begin, &end);
        if (end == begin) return false;
        out->kind = Json::Number;
        pos_ += size_t(end - begin);
        return true;
    }

    const std::string& s_;
    size_t pos_ = 0;
};

}  // namespace tools_test
