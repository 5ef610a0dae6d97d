// A host for the simulated target that is not the driver: its own UU codec
// (a bit stream, unlike the target's groups of three), its own line handling,
// and two ways to reach the target: in-process, in virtual time, or over UDP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lpcsim.h"

namespace simtest {

inline constexpr std::uint32_t kRam = 0x40000000u;
inline constexpr std::uint32_t kWork = 0x40001000u;

// --- codec -----------------------------------------------------------------

// Encodes up to 45 bytes as one line: the bytes as a stream of bits, cut into
// six-bit values, padded to whole groups of four characters.
inline std::string uu_line(const std::uint8_t* data, std::size_t count, bool space_for_zero = false) {
    auto ch = [space_for_zero](unsigned v) { return static_cast<char>(v == 0 && !space_for_zero ? 0x60 : 0x20 + v); };
    std::string line(1, ch(static_cast<unsigned>(count)));
    const std::size_t chars = (count + 2) / 3 * 4;
    for (std::size_t k = 0; k < chars; ++k) {
        unsigned v = 0;
        for (std::size_t bit = k * 6; bit < k * 6 + 6; ++bit) {
            const std::size_t byte = bit / 8;
            const unsigned b = byte < count ? (data[byte] >> (7 - bit % 8)) & 1u : 0u;
            v = (v << 1) | b;
        }
        line.push_back(ch(v));
    }
    return line;
}

inline std::vector<std::uint8_t> uu_bytes(const std::string& line) {
    if (line.empty()) return {};
    auto val = [](char c) { return static_cast<unsigned>(c == 0x60 ? 0 : (static_cast<unsigned char>(c) - 0x20) & 0x3F); };
    std::vector<std::uint8_t> out(val(line[0]), 0);
    for (std::size_t bit = 0; bit < out.size() * 8; ++bit) {
        const std::size_t pos = 1 + bit / 6;
        const unsigned v = pos < line.size() ? val(line[pos]) : 0;
        if ((v >> (5 - bit % 6)) & 1u) out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | (0x80u >> (bit % 8)));
    }
    return out;
}

inline std::uint32_t byte_sum(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t s = 0;
    for (std::uint8_t b : bytes) s += b;
    return s;
}

// Bytes with many zeros and many 0x20-ish values, which exercise both zero
// characters and every six-bit value.
inline std::vector<std::uint8_t> awkward_bytes(std::size_t count, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(count);
    for (auto& b : v) {
        const unsigned r = gen();
        b = static_cast<std::uint8_t>(r % 4 == 0 ? 0 : r >> 8);
    }
    return v;
}

// --- links -----------------------------------------------------------------

struct Datagram {
    std::string bytes;
    bool stray = false;  // from another source than the target
};

class Link {
public:
    virtual ~Link() = default;
    virtual void send(const std::string& bytes) = 0;
    // The next datagram, or nothing when none comes in time.
    virtual std::optional<Datagram> receive() = 0;
};

// The target in-process: replies are held with their due times on a virtual
// clock, which a receive advances.
class InProcessLink : public Link {
public:
    explicit InProcessLink(lpcsim::Target& target) : target_(target) {}
    void send(const std::string& bytes) override {
        std::vector<lpcsim::Reply> replies;
        target_.receive(bytes.data(), bytes.size(), clock, replies);
        for (auto& r : replies) {
            due_.push_back({clock + r.delay_ms, Datagram{std::move(r.bytes), r.stray}, r.delay_ms});
        }
    }
    std::optional<Datagram> receive() override {
        if (due_.empty()) return std::nullopt;
        Pending p = std::move(due_.front());
        due_.pop_front();
        clock = std::max(clock, p.at);
        last_delay = p.delay;
        return p.datagram;
    }
    std::size_t pending() const { return due_.size(); }
    std::uint64_t clock = 0;
    std::uint32_t last_delay = 0;  // the delay of the datagram last received

private:
    struct Pending {
        std::uint64_t at;
        Datagram datagram;
        std::uint32_t delay;
    };
    lpcsim::Target& target_;
    std::deque<Pending> due_;
};

// Real UDP from an ephemeral port on 127.0.0.1 to a target address; datagrams
// from any other source are marked stray.
class UdpLink : public Link {
public:
    UdpLink(std::uint32_t target, std::uint16_t port = 41825, int timeout_ms = 1000)
        : target_(target), port_(port), timeout_ms_(timeout_ms) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000001u);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;
    ~UdpLink() override { ::close(fd_); }
    void send(const std::string& bytes) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(target_);
        to.sin_port = htons(port_);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::optional<Datagram> receive() override {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms_) <= 0) return std::nullopt;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) return std::nullopt;
        last_from = ntohl(from.sin_addr.s_addr);
        last_from_port = ntohs(from.sin_port);
        return Datagram{std::string(buffer, static_cast<std::size_t>(n)),
                        last_from != target_ || last_from_port != port_};
    }
    void set_timeout(int ms) { timeout_ms_ = ms; }
    std::uint32_t last_from = 0;
    std::uint16_t last_from_port = 0;

private:
    int fd_ = -1;
    std::uint32_t target_;
    std::uint16_t port_;
    int timeout_ms_;
};

// --- host ------------------------------------------------------------------

// Speaks the command language over a link: one line per datagram, CR LF.
// Stray datagrams are skipped (and counted), as a sound host does.
class Client {
public:
    explicit Client(Link& link) : link_(link) {}

    void send(const std::string& line) { link_.send(line + "\r\n"); }

    // The next line from the target without its CR LF; "<none>" when nothing
    // came, "<unterminated>" when the datagram lacks its CR LF.
    std::string next() {
        for (;;) {
            auto d = link_.receive();
            if (!d) return "<none>";
            if (d->stray) {
                ++strays;
                continue;
            }
            const std::string& b = d->bytes;
            if (b.size() < 2 || b.compare(b.size() - 2, 2, "\r\n") != 0) return "<unterminated>";
            return b.substr(0, b.size() - 2);
        }
    }

    static bool missing(const std::string& line) { return line == "<none>" || line == "<unterminated>"; }

    // Sends a command and returns its first answer line.
    std::string ask(const std::string& line) {
        send(line);
        return next();
    }
    // Sends a command and returns its first answer and count - 1 lines after it.
    std::vector<std::string> ask(const std::string& line, int count) {
        send(line);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(next());
        return out;
    }

    bool synchronise() {
        return ask("?") == "Synchronized" && ask("Synchronized") == "OK" && ask("12000") == "OK";
    }
    bool unlock() { return ask("O 40523") == "0"; }

    // "W" with UU lines and a checksum after every 20 lines and at the end;
    // returns the answer to "W" if it is not "0", else "OK" when every
    // checksum was accepted ("RESEND" is answered by sending the block again,
    // up to `retries` times).
    std::string write(std::uint32_t address, const std::vector<std::uint8_t>& data, int retries = 3,
                      bool space_for_zero = false) {
        const std::string first = ask("W " + std::to_string(address) + " " + std::to_string(data.size()));
        if (first != "0") return first;
        for (std::size_t block = 0; block < data.size(); block += 900) {
            const std::size_t end = std::min(data.size(), block + 900);
            for (int attempt = 0;; ++attempt) {
                for (std::size_t off = block; off < end; off += 45) {
                    send(uu_line(data.data() + off, std::min<std::size_t>(45, end - off), space_for_zero));
                }
                const std::vector<std::uint8_t> slice(data.begin() + static_cast<long>(block),
                                                      data.begin() + static_cast<long>(end));
                const std::string answer = ask(std::to_string(byte_sum(slice)));
                if (answer == "OK") break;
                if (answer != "RESEND" || attempt == retries) return answer;
                ++resends_answered;
            }
        }
        return "OK";
    }

    // "R" with its blocks checked; nothing when refused, short or when a block
    // fails its checksum more than `retries` times. `refusal` holds the answer.
    std::optional<std::vector<std::uint8_t>> read(std::uint32_t address, std::uint32_t count, int retries = 3) {
        refusal = ask("R " + std::to_string(address) + " " + std::to_string(count));
        if (refusal != "0") return std::nullopt;
        std::vector<std::uint8_t> out;
        int mismatches = 0;
        while (out.size() < count) {
            std::vector<std::uint8_t> block;
            for (int lines = 0; lines < 20 && out.size() + block.size() < count; ++lines) {
                const std::string line = next();
                if (missing(line)) return std::nullopt;
                const auto bytes = uu_bytes(line);
                block.insert(block.end(), bytes.begin(), bytes.end());
            }
            const std::string sum = next();
            if (sum == std::to_string(byte_sum(block))) {
                send("OK");
                out.insert(out.end(), block.begin(), block.end());
            } else if (++mismatches > retries) {
                send("OK");
                return std::nullopt;
            } else {
                send("RESEND");
            }
        }
        read_mismatches = mismatches;
        return out;
    }

    // Writes the vector-mapping stub with this MOV value and runs it.
    std::string set_mapping(unsigned value) {
        const std::uint32_t words[6] = {0xE59F000Cu, 0xE3A01000u | value, 0xE5801000u,
                                        0xE181E00Eu, 0xE12FFF1Eu, 0xE01FC040u};
        std::vector<std::uint8_t> stub;
        for (std::uint32_t w : words) {
            for (int k = 0; k < 4; ++k) stub.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
        }
        const std::string w = write(kWork, stub);
        if (w != "OK") return w;
        return ask("G 1073745920 A");
    }

    int strays = 0;
    int resends_answered = 0;
    int read_mismatches = 0;
    std::string refusal;

private:
    Link& link_;
};

}  // namespace simtest
