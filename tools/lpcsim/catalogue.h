// The parts the target can be: their sizes, sector maps and the
// identification each reports, all from the driver's device catalogue (data
// only).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lpcsim {

struct Part {
    std::uint32_t device_id = 0;
    std::string name;
    std::uint32_t flash_size = 0;
    std::uint32_t ram_size = 0;
    std::uint32_t part_id = 0;  // what "J" answers unless configured otherwise
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sectors;  // first, last address
};

// The part with this catalogue id; false when there is none.
bool find_part(std::uint32_t device_id, Part& out);

// A catalogue id from its decimal text or from the part's name ("LPC2378",
// case-insensitive); 0 when it names no part.
std::uint32_t device_id_from_text(const std::string& text);

// Every part, in catalogue order, for --help.
std::vector<Part> all_parts();

}  // namespace lpcsim
