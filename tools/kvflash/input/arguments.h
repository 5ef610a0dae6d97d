// What a person types, turned into the values the driver takes. Every parser
// returns false and says in `error` what is wrong and what would be right;
// nothing here talks to the target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvflash {

// `name` in the parsers below is how the value was given: the option
// ("--ip") when typed, its variable ("KVFLASH_IP") when it came from the
// environment; messages and examples are written in that form.

// "192.168.0.100" -> 0xC0A80064 (first octet in bits 31..24).
bool parse_ipv4(std::string_view text, std::uint32_t& address, std::string& error, std::string_view name = "--ip");

// "00:1A:F1:01:02:03" or "00-1A-F1-01-02-03".
bool parse_mac(std::string_view text, std::uint8_t (&mac)[6], std::string& error, std::string_view name = "--mac");
std::string format_mac(const std::uint8_t (&mac)[6]);

// A 32-bit number in hex ("0x2000") or decimal ("8192"); `what` names the
// value in the message.
bool parse_number(std::string_view text, std::uint32_t& value, std::string_view what, std::string& error);
// As parse_number, within [low, high].
bool parse_bounded(std::string_view text, std::uint32_t low, std::uint32_t high, std::uint32_t& value,
                   std::string_view what, std::string& error);

// A count or a time within [low, high] ("100"; 0x... is read too): the
// message names `unit` ("milliseconds", "seconds"; empty for a plain count)
// and the range, never addresses.
bool parse_amount(std::string_view text, std::uint32_t low, std::uint32_t high, std::uint32_t& value,
                  std::string_view what, std::string_view unit, std::string& error);

// The send delay: "auto" (the driver finds the pace) or milliseconds 0-10000.
bool parse_delay(std::string_view text, std::uint32_t& ms, bool& automatic, std::string& error,
                 std::string_view name = "--delay");

// "LPC2378", "lpc2378" or the catalogue id "7003"; the id comes back.
bool parse_device(std::string_view text, std::uint32_t& id, std::string& error, std::string_view name = "--device");

// "4,60": short and long read time-outs in seconds (at least 4 and 15).
bool parse_timeouts(std::string_view text, std::uint32_t& short_s, std::uint32_t& long_s, std::string& error);

// "2-5,9" (also given as several words): sector numbers in ascending order,
// each below sector_count.
bool parse_sectors(const std::vector<std::string>& words, std::uint32_t sector_count,
                   std::vector<std::uint32_t>& sectors, std::string& error);
// 2,3,4,5,9 -> "2-5, 9".
std::string format_sectors(const std::vector<std::uint32_t>& sectors);

// The interface index of "lo" or "1" (a name is looked up on this host).
bool parse_interface(std::string_view text, std::uint32_t& index, std::string& error, std::string_view name = "--if");

// "DEADBEEF", "de ad be ef", "de:ad:be:ef" -> the bytes.
bool parse_byte_string(std::string_view text, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace kvflash
