// Shared fixture of the unit tests: a fresh driver state and a fresh fake
// platform for every test, a scratch folder of its own, and the runner of a
// failure table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "fake/fake_platform.h"
#include "core/result.h"
#include "core/state.h"
#include "kestrovan/kv_driver.h"
#include "log/substitution.h"

namespace kvtest {

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv::reset_state();
        kv::fake::reset();
        // The process id in the folder's name: two runs of the suite at the
        // same time (two build folders, two clones) never share a folder.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests' names hold slashes
        dir_ = std::filesystem::temp_directory_path() / ("kv_unit_" + std::to_string(::getpid())) / name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        kv::reset_state();
        kv::fake::reset();
        std::filesystem::remove_all(dir_);
        std::error_code ignored;
        std::filesystem::remove(dir_.parent_path(), ignored);  // only once it is empty
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::string text() { return kv::result()->text; }

    // Turns the debug log on, into this test's folder.
    void enable_log() { _kv_select_debug_mode(1, path("driver.log").c_str()); }
    // The log so far, decoded, one entry per line.
    std::string log_text() const;
    static int status() { return kv::result()->status; }

    std::filesystem::path dir_;
};

inline constexpr std::uint32_t kTargetIp = kv::fake::ip(192, 168, 0, 100);
inline constexpr std::uint8_t kTargetMac[6] = {0x00, 0x1A, 0xF1, 0x01, 0x02, 0x03};

// The 26-byte connect options, laid out as a host lays them out.
inline std::array<std::uint8_t, 26> connect_options(std::uint32_t device_id = 7003,
                                                    std::uint32_t address = kTargetIp,
                                                    std::uint32_t send_delay = 0,
                                                    std::uint32_t interface_index = 11,
                                                    const std::uint8_t* mac = kTargetMac) {
    std::array<std::uint8_t, 26> o{};
    auto put = [&](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) o[static_cast<std::size_t>(at + i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, interface_index);
    put(4, device_id);
    put(8, address);
    for (int i = 0; i < 6; ++i) o[static_cast<std::size_t>(12 + i)] = mac[i];
    o[18] = 0xEE;  // reserved, not read
    put(22, send_delay);
    return o;
}

inline kv_result* connect(std::uint32_t device_id = 7003, std::uint32_t address = kTargetIp,
                          std::uint32_t send_delay = 0) {
    const auto o = connect_options(device_id, address, send_delay);
    return _kv_connect(o.data(), static_cast<std::int32_t>(o.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// The log decoded: terminators become '\n'.
inline std::string decode_log(const std::string& raw) {
    std::string out;
    for (unsigned char b : raw) {
        out += b == kv::logsub::kLineTerminator ? '\n' : static_cast<char>(kv::logsub::kInverse[b]);
    }
    return out;
}

// A driver connected to one in-process simulated target, with nothing sent
// yet as far as the test sees.
class TargetTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        target_ = &kv::fake::add_target(kTargetIp, target_config());
        ASSERT_EQ(connect()->status, 1);
        kv::fake::clear_sent();
    }
    // The target's settings; a fixture may give its own.
    virtual lpcsim::Config target_config() const { return lpcsim::Config{}; }

    // What the driver sent, as lines.
    static std::vector<std::string> sent() { return kv::fake::sent_lines(); }
    // The sent lines that are commands: a capital letter, alone or before a blank.
    static std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const std::string& l : sent()) {
            if (!l.empty() && l[0] >= 'A' && l[0] <= 'Z' && (l.size() == 1 || l[1] == ' ')) out.push_back(l);
        }
        return out;
    }

    lpcsim::Target* target_ = nullptr;
};

// Runs a failure table, row by row, each from a sound start: the fake's
// switches and observer back to their defaults, then `prepare(row)` (a fresh
// target, or the target's faults cleared, and what the row needs besides),
// then the row's own `arrange` where it has one, then the record of what was
// sent is cleared. `call(row)` must answer the row's `status` and `text`;
// `also(row)` checks what the table's rows add to that.
template <class Row, class Prepare, class Call, class Also>
void expect_failures(const std::vector<Row>& rows, Prepare prepare, Call call, Also also) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kv::fake::switches() = {};
        kv::fake::set_observer(nullptr);
        prepare(row);
        if constexpr (requires { row.arrange(); }) {
            if (row.arrange) row.arrange();
        }
        kv::fake::clear_sent();
        kv_result* r = call(row);
        EXPECT_EQ(r->status, row.status);
        EXPECT_EQ(std::string(r->text), std::string(row.text));
        also(row);
    }
    kv::fake::switches() = {};
    kv::fake::set_observer(nullptr);
}
template <class Row, class Prepare, class Call>
void expect_failures(const std::vector<Row>& rows, Prepare prepare, Call call) {
    expect_failures(rows, prepare, call, [](const Row&) {});
}

inline std::string DriverTest::log_text() const { return decode_log(read_file(path("driver.log"))); }

}  // namespace kvtest
