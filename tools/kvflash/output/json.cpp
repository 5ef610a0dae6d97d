#include "output/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvflash {

namespace {

// Bytes as Latin-1 characters, in UTF-8: what the library holds.
std::string from_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Back again: a character below U+0100 is its byte, any other stays UTF-8.
// The library gives only valid UTF-8, so 0xC2 and 0xC3 always lead a pair.
std::string to_latin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[++i]);
            out += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        } else {
            out += utf8[i];
        }
    }
    return out;
}

void write(const Json& value, std::string& out);

// The library escapes as scripts read it (every character outside printable
// ASCII as \u00XX, in lower case), except that it names backspace and form
// feed "\b" and "\f", which kvflash has always written as \u0008 and \u000c.
void write_string(const std::string& utf8, std::string& out) {
    const std::string quoted = Json(utf8).dump(-1, ' ', true, Json::error_handler_t::replace);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            out += quoted[i];
            continue;
        }
        const char escaped = quoted[++i];
        if (escaped == 'b') {
            out += "\\u0008";
        } else if (escaped == 'f') {
            out += "\\u000c";
        } else {
            out += '\\';
            out += escaped;
        }
    }
}

// A double as "%.6g" writes it when that is the value exactly, as it is for
// every number() (rounded so when given) and every figure of six digits or
// fewer read back from kvflash's own lines; else the library's shortest
// exact form, so that a raw "1234.567" stays what it was.
void write_double(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", value);
    out += std::strtod(text, nullptr) == value ? std::string(text) : Json(value).dump();
}

void write(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(key, out);
                out += ':';
                write(member, out);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                write(element, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            write_string(value.get_ref<const std::string&>(), out);
            break;
        case Json::value_t::number_float:
            write_double(value.get<double>(), out);
            break;
        default:  // integers, true, false, null: as the library writes them
            out += value.dump();
            break;
    }
}

}  // namespace

JsonObject& JsonObject::add(std::string_view key, Json value) {
    // Appended to the ordered members as they come, a key given twice
    // included: the object's own insertion would replace the first.
    value_.get_ref<Json::object_t&>().emplace_back(from_latin1(key), std::move(value));
    return *this;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) { return add(key, from_latin1(value)); }

JsonObject& JsonObject::number(std::string_view key, double value) {
    if (!std::isfinite(value)) return add(key, nullptr);
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", value);
    return add(key, std::strtod(text, nullptr));
}

JsonObject& JsonObject::integer(std::string_view key, std::int64_t value) { return add(key, value); }

JsonObject& JsonObject::flag(std::string_view key, bool value) { return add(key, value); }

JsonObject& JsonObject::null(std::string_view key) { return add(key, nullptr); }

JsonObject& JsonObject::object(std::string_view key, const JsonObject& value) { return add(key, value.value_); }

JsonObject& JsonObject::objects(std::string_view key, const std::vector<JsonObject>& values) {
    Json list = Json::array();
    for (const JsonObject& v : values) list.push_back(v.value_);
    return add(key, std::move(list));
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
    Json value = Json::parse(json.begin(), json.end(), nullptr, false);
    return add(key, value.is_discarded() ? Json() : std::move(value));
}

JsonObject& JsonObject::texts(std::string_view key, const std::vector<std::string>& values) {
    Json list = Json::array();
    for (const std::string& v : values) list.push_back(from_latin1(v));
    return add(key, std::move(list));
}

std::string JsonObject::str() const {
    std::string out;
    write(value_, out);
    return out;
}

std::string json_string(std::string_view value) {
    std::string out;
    write_string(from_latin1(value), out);
    return out;
}

bool JsonFields::parse(std::string_view line) {
    // Of a key given twice the first member counts, as for a reader that
    // looks from the start; the library would keep the last.
    std::vector<std::string> keys;
    const Json::parser_callback_t first_of_each = [&keys](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth != 1 || event != Json::parse_event_t::key) return true;
        const std::string& key = parsed.get_ref<const std::string&>();
        for (const std::string& k : keys) {
            if (k == key) return false;
        }
        keys.push_back(key);
        return true;
    };
    value_ = Json::parse(line.begin(), line.end(), first_of_each, false);
    if (value_.is_object()) return true;
    value_ = Json::object();
    return false;
}

const Json* JsonFields::find(std::string_view key) const {
    const std::string name = from_latin1(key);
    for (const auto& [k, member] : value_.get_ref<const Json::object_t&>()) {
        if (k == name) return &member;
    }
    return nullptr;
}

std::string JsonFields::text(std::string_view key, std::string fallback) const {
    const Json* m = find(key);
    return m != nullptr && m->is_string() ? to_latin1(m->get_ref<const std::string&>()) : fallback;
}

std::vector<std::string> JsonFields::texts(std::string_view key) const {
    std::vector<std::string> out;
    const Json* m = find(key);
    if (m == nullptr || !m->is_array()) return out;
    for (const Json& item : *m) {
        if (item.is_string()) out.push_back(to_latin1(item.get_ref<const std::string&>()));
    }
    return out;
}

double JsonFields::number(std::string_view key, double fallback) const {
    const Json* m = find(key);
    return m != nullptr && m->is_number() ? m->get<double>() : fallback;
}

bool JsonFields::flag(std::string_view key, bool fallback) const {
    const Json* m = find(key);
    return m != nullptr && m->is_boolean() ? m->get<bool>() : fallback;
}

}  // namespace kvflash
