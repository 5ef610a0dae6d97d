// JSON as kvflash writes it (--json, the lines of --report) and reads it
// back (the runner of --targets reads its children's results this way, the
// trace report its own steps). nlohmann-json holds, parses and escapes the
// values; what is kvflash's own is the form scripts have always seen:
//
// - members in the order they were given, a key given twice written twice;
// - text is bytes: each byte outside ASCII is the Latin-1 character of that
//   value, written \u00XX (as are 0x7F and the control characters, "\n",
//   "\r" and "\t" excepted), so the output is always ASCII and valid UTF-8;
// - a number given as a double is written as "%.6g" writes it (2, 0.5,
//   1.23457e+06), null when it is not finite; integers in full.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvflash {

using Json = nlohmann::ordered_json;

// A JSON object built field by field, in order.
class JsonObject {
public:
    JsonObject& text(std::string_view key, std::string_view value);
    // Six significant digits, as "%.6g" gives them.
    JsonObject& number(std::string_view key, double value);
    JsonObject& integer(std::string_view key, std::int64_t value);
    JsonObject& flag(std::string_view key, bool value);
    JsonObject& null(std::string_view key);
    JsonObject& object(std::string_view key, const JsonObject& value);
    JsonObject& objects(std::string_view key, const std::vector<JsonObject>& values);
    JsonObject& texts(std::string_view key, const std::vector<std::string>& values);
    // `json` is JSON text, such as a number as another program wrote it.
    // Text that is not JSON is written as null.
    JsonObject& raw(std::string_view key, std::string_view json);
    std::string str() const;

private:
    JsonObject& add(std::string_view key, Json value);

    Json value_ = Json::object();
};

// One text as a JSON string, quotes included.
std::string json_string(std::string_view value);

// The members of a one-line JSON object; a text comes back as the bytes it
// was written from.
class JsonFields {
public:
    // False when `line` is not one JSON object.
    bool parse(std::string_view line);

    std::string text(std::string_view key, std::string fallback = {}) const;
    double number(std::string_view key, double fallback = 0) const;
    bool flag(std::string_view key, bool fallback = false) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    // The texts of an array of texts; empty when there is none.
    std::vector<std::string> texts(std::string_view key) const;

private:
    // The first member of that name, or null.
    const Json* find(std::string_view key) const;

    Json value_ = Json::object();
};

}  // namespace kvflash
