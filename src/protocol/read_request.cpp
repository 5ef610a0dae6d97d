#include "protocol/read_request.h"

#include <algorithm>

#include "devices/devices.h"

namespace kv {
namespace {

constexpr std::uint32_t kBootloaderRamEnd = kRamBase + 0x1000;  // the bootloader's own 4 KB

bool asked_before(const ReadRequestFacts& f, std::uint32_t size) {
    for (std::uint32_t i = 0; i < std::min(f.requests, kReadShapes); ++i) {
        if (f.recent[i] == size) return true;
    }
    return false;
}

}  // namespace

ReadRequest shape_read_request(const ReadRequestFacts& f) {
    ReadRequest r;
    r.asked = f.chunk_size;
    // The word before the chunk is read where it is memory a read may start
    // at, and not twice in a row.
    const bool lead_possible = f.recovery && !f.compared && f.confirming && f.earlier_lead == 0 && f.request >= 4 &&
                               f.request != kRamBase && f.request != kBootloaderRamEnd;
    std::uint32_t shaped = f.chunk_size;
    if (f.recovery && f.chunk_size >= kShapedFloor) {
        shaped -= 4u * (f.shape % kReadShapes);
        r.turned = true;
    }
    const std::uint32_t rest = f.left - shaped;
    const bool whole_last = !f.confirming && shaped != f.chunk_size && f.chunk_size == f.left &&
                            rest < kShapedFloor && f.requests < kReadShapes && !asked_before(f, f.chunk_size);
    if (lead_possible && f.earlier_size + 4 <= kReadChunk) {
        r.asked = f.earlier_size;
        r.lead = 4;
        return r;
    }
    if (!whole_last) r.asked = shaped;
    if (lead_possible && r.asked + 4 <= kReadChunk) r.lead = 4;
    // A confirming reading without a lead never asks what the reading it
    // confirms asked: that one may have been whole (above) where the shape
    // now comes round to nothing.
    if (f.confirming && r.lead == 0 && r.asked == f.earlier_size && r.asked >= kShapedFloor) r.asked -= 4;
    return r;
}

}  // namespace kv
