#include "output/json.h"

#include <cstdlib>

namespace kvflash {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    void blanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) ++at_;
    }
    bool take(char c) {
        blanks();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool done() {
        blanks();
        return at_ == s_.size();
    }

    // A string; the cursor stands on its opening quote.
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (at_ + 4 > s_.size()) return false;
                    unsigned v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = s_[at_++];
                        v <<= 4;
                        if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
                        else return false;
                    }
                    // kvflash writes a byte outside ASCII as \u00XX: that byte
                    // again. Others as UTF-8 (surrogate pairs are not joined).
                    if (v < 0x100) {
                        out += static_cast<char>(v);
                    } else if (v < 0x800) {
                        out += static_cast<char>(0xC0 | (v >> 6));
                        out += static_cast<char>(0x80 | (v & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (v >> 12));
                        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (v & 0x3F));
                    }
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    // Any value, skipped; false when it is not well formed.
    bool skip_value(int depth = 0) {
        blanks();
        if (at_ >= s_.size() || depth > 64) return false;
        const char c = s_[at_];
        std::string ignored;
        if (c == '"') return string(ignored);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            if (take(close)) return true;
            do {
                if (c == '{' && (!string(ignored) || !take(':'))) return false;
                if (!skip_value(depth + 1)) return false;
            } while (take(','));
            return take(close);
        }
        const std::size_t from = at_;
        while (at_ < s_.size() && s_[at_] != ',' && s_[at_] != '}' && s_[at_] != ']' && s_[at_] != ' ') ++at_;
        return at_ > from;
    }

    bool member(JsonMember& m) {
        if (!string(m.key) || !take(':')) return false;
        blanks();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '"') {
            m.kind = JsonMember::kString;
            return string(m.text);
        }
        const std::size_t from = at_;
        if (!skip_value()) return false;
        const std::string_view word = s_.substr(from, at_ - from);
        if (c == '{' || c == '[') {
            m.kind = JsonMember::kNested;
            m.text = std::string(word);
        } else if (word == "true" || word == "false") {
            m.kind = JsonMember::kBool;
            m.number = word == "true" ? 1 : 0;
        } else if (word == "null") {
            m.kind = JsonMember::kNull;
        } else {
            const std::string digits(word);
            char* end = nullptr;
            m.number = std::strtod(digits.c_str(), &end);
            if (end == digits.c_str() || *end != '\0') return false;
            m.kind = JsonMember::kNumber;
        }
        return true;
    }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

}  // namespace

bool JsonFields::parse(std::string_view line) {
    members_.clear();
    Reader r(line);
    if (!r.take('{')) return false;
    if (!r.take('}')) {
        do {
            JsonMember m;
            if (!r.member(m)) return false;
            members_.push_back(std::move(m));
        } while (r.take(','));
        if (!r.take('}')) return false;
    }
    return r.done();
}

const JsonMember* JsonFields::find(std::string_view key) const {
    for (const JsonMember& m : members_) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

std::string JsonFields::text(std::string_view key, std::string fallback) const {
    const JsonMember* m = find(key);
    return m != nullptr && m->kind == JsonMember::kString ? m->text : fallback;
}

double JsonFields::number(std::string_view key, double fallback) const {
    const JsonMember* m = find(key);
    return m != nullptr && m->kind == JsonMember::kNumber ? m->number : fallback;
}

bool JsonFields::flag(std::string_view key, bool fallback) const {
    const JsonMember* m = find(key);
    return m != nullptr && m->kind == JsonMember::kBool ? m->number != 0 : fallback;
}

}  // namespace kvflash
