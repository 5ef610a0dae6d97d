// lpcsim: a model of an LPC23xx/LPC24xx Ethernet bootloader, the target side
// of the ISP command language, one line per UDP datagram.
//
// The same model runs in-process (the unit tests' fake platform hands it the
// driver's datagrams and delivers its replies in virtual time) and behind the
// UDP server of lpcsim_main.cpp. It shares no protocol code with the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lpcsim {

// How long a reset keeps the target down when --reset-at names no time: a
// watchdog or brown-out reset and the bootloader's start, with the Ethernet
// link kept up.
inline constexpr std::uint32_t kResetDownMs = 200;

// Faults that can be switched on, all drawn from one seeded generator so that
// a run can be replayed.
struct Faults {
    double drop = 0.0;        // probability that a datagram (either way) is lost
    double corrupt = 0.0;     // probability that one character of a UU line sent is altered
    double duplicate = 0.0;   // probability that a datagram sent goes out twice
    std::uint32_t delay_ms = 0;   // every reply is delayed this long ...
    std::uint32_t jitter_ms = 0;  // ... plus up to this much, drawn once per answer (replies stay in order)
    std::uint32_t resend = 0;     // answer the next N checksums "RESEND"
    struct Refusal {
        std::string command;  // command letter, e.g. "W" or "C"
        int code = 0;         // return code to answer
        int count = -1;       // how many times; -1 for ever
        bool lose = false;    // not answered at all: the command lost on its way
        bool operator==(const Refusal&) const = default;
    };
    std::vector<Refusal> refuse;
    std::int64_t silent_after = -1;  // stop answering after this many datagrams received
    bool split = false;   // send the lines of a multi-line answer two to a datagram
    bool stray = false;   // before each answer, a wrong one ("1") from another address

    // Delays of a late copy, in microseconds: one drawn uniformly from
    // [from_us, to_us] or, when a list is given, one of the list.
    struct Delays {
        std::uint32_t from_us = 0;
        std::uint32_t to_us = 0;
        std::vector<std::uint32_t> list_us;
        bool operator==(const Delays&) const = default;
    };
    // What the target sends: a datagram held back until the next one it
    // sends has gone (the two then arrive swapped), and a copy of a datagram
    // sent again later.
    double reorder = 0.0;
    double late_duplicate = 0.0;
    Delays late_delays;
    // What reaches the target: a datagram held back until the next one from
    // the host has been handled, one handled twice at once (a command then
    // answered twice), and (UDP server only) one handled again later.
    double reorder_in = 0.0;
    double duplicate_in = 0.0;
    double late_duplicate_in = 0.0;
    Delays late_delays_in;
    // (UDP server only) every this many milliseconds a datagram from the
    // target's address on its own: a copy of the last one it sent.
    std::uint32_t babble_ms = 0;

    // A reset as a power dip or a watchdog makes one: once this many
    // datagrams have reached the target it answers nothing for down_ms, then
    // is as at power-on: not synchronised ("?" is answered "Synchronized"),
    // locked, RAM cleared but for the bootloader's own area; flash is kept.
    struct Reset {
        std::uint64_t after = 0;
        std::uint32_t down_ms = kResetDownMs;
        bool operator==(const Reset&) const = default;
    };
    std::vector<Reset> resets;
    // Each answer delayed by up to this much more, drawn once per answer and
    // not kept in order, so that a later answer may overtake an earlier one
    // (the lines of one answer stay together). Set by --jitter.
    std::uint32_t scatter_ms = 0;
    // Bursts of loss: burst_length datagrams in a row lost, counted either
    // way as they pass; a burst starts at a datagram with probability burst.
    double burst = 0.0;
    std::uint32_t burst_length = 0;
    // Outages of the link: once this many datagrams have reached the target,
    // nothing passes either way for ms.
    struct Outage {
        std::uint64_t after = 0;
        std::uint32_t ms = 0;
        bool operator==(const Outage&) const = default;
    };
    std::vector<Outage> outages;

    bool operator==(const Faults&) const = default;
};

struct Config {
    std::uint32_t device_id = 7003;  // catalogue id (LPC2378)
    std::string part_id;             // empty: the device's default
    int boot_major = 3;
    int boot_minor = 4;
    int crp = -1;                    // forced level 0..3; -1: from the word at 0x1FC
    std::string unlock = "O 40523";  // command letter and code that unlock
    bool datasheet_timing = false;   // erase and copy take a real part's time
    std::uint32_t reset_after_ms = 0;  // after a go to firmware, come back this long after
    std::uint64_t seed = 1;
    Faults faults;

    bool operator==(const Config&) const = default;
};

// One datagram that the target sends.
struct Reply {
    std::string bytes;
    std::uint32_t delay_ms = 0;  // send it this long after the datagram that caused it ...
    bool stray = false;          // from another source address, not the target's
    std::uint32_t extra_us = 0;  // ... plus this many microseconds (a late copy)
};

// One delay drawn from a fault's delays, in microseconds.
class Rng;
std::uint32_t draw_delay_us(const Faults::Delays& delays, Rng& rng);

struct Stats {
    std::uint64_t datagrams_in = 0;
    std::uint64_t datagrams_out = 0;
    std::uint64_t bytes_written = 0;  // data bytes accepted by "W"
    std::uint64_t bytes_read = 0;     // data bytes sent for "R"
    std::uint64_t faults_injected = 0;
    std::uint64_t pages_reprogrammed = 0;  // 256-byte pages copied to again without an erase
    std::uint64_t resets = 0;              // resets of the reset fault
};

class Target {
public:
    explicit Target(const Config& config);

    // Handles one datagram from the host, received at now_ms, and appends what
    // the target sends in answer (possibly nothing).
    void receive(const void* data, std::size_t count, std::uint64_t now_ms, std::vector<Reply>& replies);

    // Memory as the target holds it. Flash is the device's flash size, RAM
    // starts at 0x40000000 with the device's RAM size.
    std::vector<std::uint8_t>& flash();
    std::vector<std::uint8_t>& ram();
    // The device's sector map: first and last address of each sector.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sectors() const;
    const std::string& part_id() const;
    // Called after every change of flash (the server writes its --flash file).
    void on_flash_changed(void (*callback)(void* context), void* context);

    // Back to power-on: not synchronised, locked, boot loader mapping, CRP from
    // 0x1FC, nothing prepared, no transfer. Flash and RAM keep their contents,
    // but for the bootloader's own 4 KB of RAM, which it sets up again.
    void reset();

    bool synchronised() const;
    bool unlocked() const;
    int memory_mapping() const;  // 0 boot loader mode, 1 user flash mode
    int crp_level() const;
    bool running_firmware() const;  // a go to firmware was taken and no reset yet

    // Every command line received, in order, without line end (data lines and
    // checksums included), for tests that check what the host sent.
    const std::vector<std::string>& lines() const;
    void clear_lines();

    // Every fault injected, in order, as "NAME: what" where NAME is the
    // fault's option without its dashes ("drop: in", "reset-at: down for
    // 200 ms"), and the datagrams a reset or an outage swallowed. The server
    // prints them in its trace.
    const std::vector<std::string>& fault_notes() const;
    void clear_fault_notes();
    // Whether the target sends nothing at now_ms: down after a reset, or in an
    // outage.
    bool quiet_at(std::uint64_t now_ms) const;

    Faults& faults();
    const Stats& stats() const;
    // How long the last datagram's copy or erase held the target (datasheet
    // timing), in milliseconds; 0 for anything else.
    std::uint32_t last_work_ms() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lpcsim
