// Where an Intel HEX file puts its data, read by kvflash itself (it links
// none of the driver's code) to size progress bars and choose sectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvflash {

struct Span {
    std::uint32_t first;
    std::uint32_t count;
};

// The data records' address spans, in file order (extended segment and
// linear addresses applied). False when the file cannot be opened.
bool hex_spans(const std::string& path, std::vector<Span>& spans);

// The union of the spans as sorted, merged, non-overlapping spans.
std::vector<Span> merge_spans(std::vector<Span> spans);

}  // namespace kvflash
