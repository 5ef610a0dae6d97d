// The shape of a read's next request: which bytes an "R" asks for, so that
// with link recovery an answer to an earlier request shows by its lines.
#pragma once

#include <array>
#include <cstdint>

namespace kv {

inline constexpr std::uint32_t kReadChunk = 900;
// With link recovery a chunk of at least kShapedFloor bytes is asked for 0,
// 4, ... 28 bytes shorter in turn, request by request.
inline constexpr std::uint32_t kReadShapes = 8;
inline constexpr std::uint32_t kShapedFloor = 4 * kReadShapes + 4;

// What the next request of a read session depends on.
struct ReadRequestFacts {
    bool recovery = false;    // link recovery on
    bool compared = false;    // the caller compares what is read with what it expects
    bool confirming = false;  // this reading is to confirm the earlier one
    std::uint32_t request = 0;     // the address the chunk starts at
    std::uint32_t chunk_size = 0;  // the chunk due
    std::uint32_t left = 0;        // the bytes of the session still to settle, from request on
    std::uint32_t earlier_size = 0;  // the reading to confirm: its size and its lead
    std::uint32_t earlier_lead = 0;
    std::uint32_t shape = 0;     // the shapes turned so far in the session
    std::uint32_t requests = 0;  // the requests sent so far in the session
    // The sizes (lead included) of the session's last requests, request i at
    // i % kReadShapes.
    std::array<std::uint32_t, kReadShapes> recent{};
};

struct ReadRequest {
    std::uint32_t asked = 0;  // the bytes asked for from the chunk's address on
    std::uint32_t lead = 0;   // 4: the request starts a word before the chunk
    bool turned = false;      // the shape moves on with this request
};

// With link recovery each request of a session asks for a size that differs
// from the seven before it (a chunk's readings then compare the bytes both
// carry): an answer to an earlier request, still on its way when the next
// was sent and taken for that one's, then shows by its lines, since the
// number of lines and the length of the last follow from the size asked.
// Chunks below kShapedFloor bytes keep their size. A confirming reading
// starts one word earlier than the reading it is compared with, where that
// word can be read: two lines swapped on their way in one reading and the
// same two in the other would otherwise agree. The lead word is not
// compared nor kept.
//
// Where the lead word and the whole earlier reading fit one request, the
// confirming reading asks for exactly the bytes of the earlier one, one word
// earlier: its size is then four bytes more than the earlier reading's (its
// last line four bytes longer, or a line more), so that the earlier answer,
// or a copy of it, cannot pass for it by its lines, and its lines carry
// other bytes than the earlier reading's lines, so that lines swapped alike
// in both do not agree; it confirms every byte of the earlier reading, where
// a shaped one would leave its last words to a pair of readings of their
// own. Shapes go on counting over it, so that the first readings of the
// chunks after keep their sizes. The last chunk of a session is not shaped
// below its size when that would leave a rest below kShapedFloor and its
// size differs from every request's since the session began: it already
// shows by its lines. Without link recovery the chunk is asked for whole.
ReadRequest shape_read_request(const ReadRequestFacts& facts);

}  // namespace kv
