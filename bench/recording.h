// The datagrams that the driver sends and receives through its platform
// layer, kept in order while recording is on, so that a benchmark can replay
// exactly the exchanges of a run. recording_platform.cpp is the POSIX layer
// with its send and receive passing through here; a benchmark links it in
// place of src/platform/posix.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvbench::recording {

struct Datagram {
    bool sent;              // sent by the driver, else received by it
    std::uint32_t address;  // the peer: destination of a send, source of a receive
    std::uint16_t port;     // a send's destination port (0 for a receive)
    std::uint64_t at_ns;    // steady clock, when the call returned
    std::string_view bytes;
};

// Room for this many datagrams and bytes, taken and touched now, so that
// recording allocates nothing and grows no memory while it runs. What does
// not fit is not kept and counted as overflow.
void reserve(std::size_t datagrams, std::size_t bytes);
// Forgets what was kept and starts recording.
void start();
void stop();
std::size_t size();
Datagram at(std::size_t i);
std::size_t overflow();

}  // namespace kvbench::recording
