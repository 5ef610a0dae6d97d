// Reads back the one-line JSON objects that kvflash writes (--json): the
// runner of --targets reads its children's results this way, the trace
// report its own steps. Members are kept in order; a nested array or object
// is kept as its JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvflash {

struct JsonMember {
    enum Kind { kString, kNumber, kBool, kNull, kNested } kind = kNull;
    std::string key;
    std::string text;    // kString: the decoded text; kNested: the JSON text
    double number = 0;   // kNumber; kBool: 1 or 0
};

class JsonFields {
public:
    // False when `line` is not one JSON object.
    bool parse(std::string_view line);

    const JsonMember* find(std::string_view key) const;
    std::string text(std::string_view key, std::string fallback = {}) const;
    double number(std::string_view key, double fallback = 0) const;
    bool flag(std::string_view key, bool fallback = false) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    const std::vector<JsonMember>& members() const { return members_; }

private:
    std::vector<JsonMember> members_;
};

}  // namespace kvflash
