// What the integration tests share: the built driver loaded as a host loads
// it, and simulated targets run as lpcsim processes on loopback.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <random>
#include <thread>
#include <vector>

#include "../support/lpcsim_process.h"
#include "common/ipv4.h"
#include "kestrovan/kv_driver.h"

extern char** environ;

namespace kvit {

// Loopback addresses of this process's own, 127.X.Y.n with X and Y from the
// process id, so that a run in another build folder or clone at the same time
// (whose targets also listen on port 41825) never meets these targets.
inline std::uint32_t own_loopback(unsigned last) {
    const auto pid = static_cast<unsigned>(getpid());
    return (127u << 24) | ((10u + pid % 200u) << 16) | ((pid / 200u % 250u) << 8) | last;
}
// Where the tests' simulated target listens (its strays come from the next address).
inline const std::uint32_t kSimIp = own_loopback(2);
inline std::string sim_listen() { return kvtools::format_ipv4(kSimIp) + ":41825"; }

// The driver library, opened for one test and closed (unloaded) after it.
class Driver {
public:
    Driver() : lib_(dlopen(KV_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Driver() {
        if (lib_ != nullptr) dlclose(lib_);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool loaded() const { return lib_ != nullptr; }

    // The export `name` as a function of type F.
    template <class F>
    F* fn(const char* name) const {
        return reinterpret_cast<F*>(dlsym(lib_, name));
    }

    // Connects to a target on loopback with send delay 0 (interface 1: lo).
    kv_result* connect(std::uint32_t address = kSimIp, std::uint32_t device_id = 7003,
                       std::uint32_t send_delay = 0) const {
        kv_connect_options o{};
        o.interface_index = 1;
        o.device_id = device_id;
        o.target_address = address;
        // The loopback interface's own hardware address is all zeros; a
        // neighbour entry with any other would stop loopback delivery to the
        // target's address.
        std::fill(o.target_mac, o.target_mac + 6, std::uint8_t{0});
        o.send_delay_ms = send_delay;
        return fn<kv_result*(const void*, int32_t)>("_kv_connect")(&o, KV_CONNECT_OPTIONS_SIZE);
    }

private:
    void* lib_;
};

// An lpcsim server process on `listen` (the tests' own address by default),
// waited for until it listens, stopped when the object goes.
class Lpcsim : public kvtest::LpcsimProcess {
public:
    explicit Lpcsim(std::vector<std::string> args = {}, const std::string& listen = sim_listen())
        : LpcsimProcess(kvtest::listening_on(listen, std::move(args))) {
        ready();
    }
};

// This process's scratch folder, named by its process id, removed when the
// process ends.
inline std::filesystem::path process_scratch() {
    return std::filesystem::temp_directory_path() / ("kv_it_" + std::to_string(getpid()));
}
struct ProcessScratchRemover {
    ~ProcessScratchRemover() {
        std::error_code ignored;
        std::filesystem::remove_all(process_scratch(), ignored);
    }
};
inline ProcessScratchRemover g_process_scratch_remover;

inline std::string scratch_dir(const std::string& name) {
    const auto dir = process_scratch() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Reproducible bytes for images: the same seed, the same bytes.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(g());
    return v;
}

inline void write_binary(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_binary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Intel HEX of bytes at an address: 16 bytes a record, an extended linear
// address record before each 64 KB region, the end record last.
inline std::string hex_of(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char line[80];
    std::uint32_t upper = 0xFFFFFFFFu;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(at);
        if ((a >> 16) != upper) {
            upper = a >> 16;
            const unsigned sum = (0x100u - ((2 + 4 + (upper >> 8) + (upper & 0xFF)) & 0xFFu)) & 0xFFu;
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", upper, sum);
            out += line;
        }
        const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
        unsigned sum = static_cast<unsigned>(n) + ((a >> 8) & 0xFF) + (a & 0xFF);
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), a & 0xFFFFu);
        out += line;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
            out += line;
            sum += bytes[at + i];
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
        out += line;
    }
    return out + ":00000001FF\n";
}

}  // namespace kvit
