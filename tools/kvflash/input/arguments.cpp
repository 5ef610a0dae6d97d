#include "input/arguments.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "devices/devices.h"
#include "system/os.h"

namespace kvflash {

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool is_variable(std::string_view name) { return name.rfind("KVFLASH_", 0) == 0; }

// The value as it was given: `--ip "1.2.3"`, or `KVFLASH_IP="1.2.3"` from the
// environment.
std::string said(std::string_view name, std::string_view text) {
    if (is_variable(name)) return "the environment variable " + std::string(name) + "=" + quoted(text);
    return std::string(name) + " " + quoted(text);
}

// A right value in the same form: `--ip 192.168.0.100`, `KVFLASH_IP=192.168.0.100`.
std::string example(std::string_view name, std::string_view value) {
    return std::string(name) + (is_variable(name) ? "=" : " ") + std::string(value);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits only, in the given base, no sign, no blanks; false on overflow.
bool digits_value(std::string_view digits, unsigned base, std::uint64_t limit, std::uint64_t& value) {
    if (digits.empty()) return false;
    value = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return false;
        value = value * base + static_cast<unsigned>(d);
        if (value > limit) return false;
    }
    return true;
}

std::string device_names() {
    std::string names;
    const kv::DeviceRecord* table = kv::device_table();
    for (int i = 0; table[i].id != 0; ++i) {
        if (!names.empty()) names += ", ";
        names += table[i].name;
    }
    return names;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

}  // namespace

bool parse_ipv4(std::string_view text, std::uint32_t& address, std::string& error, std::string_view name) {
    const std::string right = "four numbers 0-255 separated by dots, e.g. " + example(name, "192.168.0.100");
    const auto parts = split(text, '.');
    if (parts.size() != 4) {
        error = said(name, text) + " is not an IPv4 address: give " + right;
        return false;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t octet = 0;
        if (parts[i].size() > 3 || !digits_value(parts[i], 10, 255, octet)) {
            error = said(name, text) + ": part " + std::to_string(i + 1) + " " + quoted(parts[i]) +
                    " is not a number 0-255; give " + right;
            return false;
        }
        value = (value << 8) | static_cast<std::uint32_t>(octet);
    }
    if (value == 0 || value == 0xFFFFFFFFu || (value >> 28) == 0xE) {
        error = said(name, text) + " cannot be a target's address (it is the unspecified, broadcast or a multicast address); give the board's own address, e.g. " + example(name, "192.168.0.100");
        return false;
    }
    address = value;
    return true;
}

bool parse_mac(std::string_view text, std::uint8_t (&mac)[6], std::string& error, std::string_view name) {
    const std::string right = "six two-digit hexadecimal bytes separated by ':' or '-', e.g. " +
                              example(name, "00:1A:F1:01:02:03");
    const char separator = text.find('-') != std::string_view::npos ? '-' : ':';
    const auto parts = split(text, separator);
    if (parts.size() != 6) {
        error = said(name, text) + " is not a MAC address: give " + right;
        return false;
    }
    std::uint8_t value[6];
    for (std::size_t i = 0; i < 6; ++i) {
        std::uint64_t byte = 0;
        if (parts[i].size() != 2 || !digits_value(parts[i], 16, 255, byte)) {
            error = said(name, text) + ": byte " + std::to_string(i + 1) + " " + quoted(parts[i]) +
                    " is not two hexadecimal digits (one separator throughout); give " + right;
            return false;
        }
        value[i] = static_cast<std::uint8_t>(byte);
    }
    if ((value[0] & 1u) != 0) {
        error = said(name, text) + " is a group (multicast or broadcast) address, which no board has; give the board's own address, e.g. " + example(name, "00:1A:F1:01:02:03");
        return false;
    }
    std::copy(value, value + 6, mac);
    return true;
}

std::string format_mac(const std::uint8_t (&mac)[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

bool parse_number(std::string_view text, std::uint32_t& value, std::string_view what, std::string& error) {
    std::uint64_t v = 0;
    bool ok;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        ok = digits_value(text.substr(2), 16, 0xFFFFFFFFu, v);
    } else {
        ok = digits_value(text, 10, 0xFFFFFFFFu, v);
    }
    if (!ok) {
        error = std::string(what) + " " + quoted(text) +
                " is not a 32-bit number: give hexadecimal with 0x (e.g. 0x2000) or decimal (e.g. 8192)";
        return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_bounded(std::string_view text, std::uint32_t low, std::uint32_t high, std::uint32_t& value,
                   std::string_view what, std::string& error) {
    std::uint32_t v = 0;
    if (!parse_number(text, v, what, error)) return false;
    if (v < low || v > high) {
        error = std::string(what) + " " + quoted(text) + " is out of range: give a value from " +
                std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    value = v;
    return true;
}

bool parse_amount(std::string_view text, std::uint32_t low, std::uint32_t high, std::uint32_t& value,
                  std::string_view what, std::string_view unit, std::string& error) {
    const std::string range = "give " + std::to_string(low) + " to " + std::to_string(high);
    std::uint64_t v = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!(hex ? digits_value(text.substr(2), 16, 0xFFFFFFFFu, v) : digits_value(text, 10, 0xFFFFFFFFu, v))) {
        error = said(what, text) + " is not a whole number" +
                (unit.empty() ? std::string() : " of " + std::string(unit)) + ": " + range;
        return false;
    }
    if (v < low || v > high) {
        error = said(what, text) + " is out of range: " + range + (unit.empty() ? "" : " " + std::string(unit));
        return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_delay(std::string_view text, std::uint32_t& ms, bool& automatic, std::string& error, std::string_view name) {
    if (text == "auto") {
        automatic = true;
        ms = 50;  // the ceiling of the driver's own pace
        return true;
    }
    if (!parse_amount(text, 0, 10000, ms, name, "milliseconds", error)) {
        error += ", e.g. " + example(name, "100") + ", or auto (the driver finds the pace itself, at most 50 ms)";
        return false;
    }
    automatic = false;
    return true;
}

bool parse_device(std::string_view text, std::uint32_t& id, std::string& error, std::string_view name) {
    const kv::DeviceRecord* table = kv::device_table();
    for (int i = 0; table[i].id != 0; ++i) {
        const std::string_view part = table[i].name;
        const bool same_name =
            part.size() == text.size() && std::equal(part.begin(), part.end(), text.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
            });
        // A chip's marking: the part's name, then its package and
        // temperature range (LPC2378FBD144).
        const bool marking = text.size() > part.size() &&
                             std::isalpha(static_cast<unsigned char>(text[part.size()])) &&
                             std::equal(part.begin(), part.end(), text.begin(), [](char a, char b) {
                                 return std::toupper(static_cast<unsigned char>(a)) ==
                                        std::toupper(static_cast<unsigned char>(b));
                             });
        if (same_name || marking || text == std::to_string(table[i].id)) {
            id = table[i].id;
            return true;
        }
    }
    error = said(name, text) + " is not a device of the catalogue: give one of " + device_names() +
            " (or its id; `kvflash devices` lists them)";
    return false;
}

bool parse_timeouts(std::string_view text, std::uint32_t& short_s, std::uint32_t& long_s, std::string& error) {
    const std::string right = "give SHORT,LONG in seconds, SHORT at least 4 and LONG at least 15, e.g. --timeouts 4,60";
    const auto parts = split(text, ',');
    std::uint64_t s = 0;
    std::uint64_t l = 0;
    if (parts.size() != 2 || !digits_value(parts[0], 10, 3600, s) || !digits_value(parts[1], 10, 3600, l)) {
        error = "--timeouts " + quoted(text) + " is not two numbers of seconds (up to 3600): " + right;
        return false;
    }
    if (s < 4 || l < 15) {
        error = "--timeouts " + quoted(text) + ": " +
                (s < 4 ? "the short time-out is below 4 s" : "the long time-out is below 15 s") + ", the least the driver keeps; " + right;
        return false;
    }
    short_s = static_cast<std::uint32_t>(s);
    long_s = static_cast<std::uint32_t>(l);
    return true;
}

bool parse_sectors(const std::vector<std::string>& words, std::uint32_t sector_count,
                   std::vector<std::uint32_t>& sectors, std::string& error) {
    const std::string right = "give sector numbers and ranges from 0 to " + std::to_string(sector_count - 1) +
                              ", e.g. 2-5,9";
    std::vector<std::uint32_t> found;
    for (const std::string& word : words) {
        for (std::string_view item : split(word, ',')) {
            if (item.empty()) continue;
            const auto dash = item.find('-');
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            const bool ok = dash == std::string_view::npos
                                ? digits_value(item, 10, 0xFFFF, first)
                                : digits_value(item.substr(0, dash), 10, 0xFFFF, first) &&
                                      digits_value(item.substr(dash + 1), 10, 0xFFFF, last);
            if (dash == std::string_view::npos) last = first;
            if (!ok || first > last) {
                error = "sectors " + quoted(item) + " is not a sector number or range: " + right;
                return false;
            }
            if (last >= sector_count) {
                error = "sector " + std::to_string(last) + " does not exist: the device has sectors 0 to " +
                        std::to_string(sector_count - 1) + "; " + right;
                return false;
            }
            for (std::uint64_t s = first; s <= last; ++s) found.push_back(static_cast<std::uint32_t>(s));
        }
    }
    if (found.empty()) {
        error = "no sectors given: " + right;
        return false;
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    sectors = std::move(found);
    return true;
}

std::string format_sectors(const std::vector<std::uint32_t>& sectors) {
    std::string text;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(sectors[i]);
        if (j > i) text += "-" + std::to_string(sectors[j]);
        i = j + 1;
    }
    return text;
}

bool parse_interface(std::string_view text, std::uint32_t& index, std::string& error, std::string_view name) {
    const std::string list = interface_list();
    const std::string known = list.empty() ? "the index of the host's network interface, e.g. " + example(name, "1")
                                           : "one of this host's interfaces by name or index: " + list;
    std::uint64_t n = 0;
    if (digits_value(text, 10, 0xFFFFFFFFu, n)) {
        if (n == 0 || !interface_index_exists(static_cast<std::uint32_t>(n))) {
            error = said(name, text) + ": there is no interface with this index; give " + known;
            return false;
        }
        index = static_cast<std::uint32_t>(n);
        return true;
    }
    const std::uint32_t found = text.empty() ? 0 : interface_index_of(std::string(text));
    if (found == 0) {
        error = said(name, text) + ": there is no interface of this name; give " + known;
        return false;
    }
    index = found;
    return true;
}

bool parse_byte_string(std::string_view text, std::vector<std::uint8_t>& bytes, std::string& error) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':' || c == '-') {
            if (high >= 0) break;  // a separator inside a byte
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0) {
            high = -2;
            break;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high != -1 || out.empty()) {
        error = "bytes " + quoted(text) + " are not pairs of hexadecimal digits: give e.g. DEADBEEF or \"de ad be ef\"";
        return false;
    }
    bytes = std::move(out);
    return true;
}

}  // namespace kvflash
