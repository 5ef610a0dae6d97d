// Shared fixture of the unit tests: a fresh driver state and a fresh fake
// platform for every test, and a scratch folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fake/fake_platform.h"
#include "interface/result.h"
#include "interface/state.h"
#include "kestrovan/kv_driver.h"
#include "log/substitution.h"

namespace kvtest {

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv::reset_state();
        kv::fake::reset();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() / "kv_unit" /
               (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        kv::reset_state();
        kv::fake::reset();
        std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::string text() { return kv::result()->text; }
    static int status() { return kv::result()->status; }

    std::filesystem::path dir_;
};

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

}  // namespace kvtest
