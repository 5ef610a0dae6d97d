// Production tasks: direct entry, hex files, binary files and hex generators,
// programmed into the in-process simulated target.
#include <cstring>
#include <functional>
#include <memory>

#include "operations/production.h"
#include "program_support.h"

namespace {

using kvtest::HexText;
using kvtest::kFlashSize;
using kvtest::kRam;
using kvtest::pattern;

const std::string kRamDetail =
    "Error programing the Hex file. RAM locations 0x40000120 to 0x400001FF are used by the bootloader. "
    "Please ensure your RAM based firmware does not use these locations.";

// The byte that the test child's generator prints for address a.
std::uint8_t generated(std::uint32_t a) { return static_cast<std::uint8_t>((a ^ (a >> 8) ^ 0x5A) & 0xFF); }

std::string generator(std::uint32_t first, int records) {
    return std::string("'") + KV_TEST_CHILD_PATH + "' --hex " + std::to_string(first) + " " + std::to_string(records);
}

class Production : public kvtest::ProgramTest {
protected:
    std::string binary(const std::vector<std::uint8_t>& bytes, const std::string& name = "data.bin") {
        kvtest::write_file(path(name), std::string(bytes.begin(), bytes.end()));
        return path(name);
    }
    // A fresh target, so that a table of cases programs blank flash each time.
    void fresh_target() {
        target_ = &kv::fake::add_target(kvtest::kTargetIp);
        ASSERT_EQ(kvtest::connect()->status, 1);
        kv::fake::clear_sent();
    }
};

TEST_F(Production, EachKindOfTask) {
    const auto three = pattern(3, 1);
    const auto four = pattern(4, 2);
    const auto eight = pattern(8, 3);
    const auto ten = pattern(10, 4);
    struct Case {
        const char* name;
        std::function<std::vector<kv_task>()> tasks;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"direct entry into flash", [&] { return std::vector{task(KV_TASK_DIRECT_ENTRY, 0x2100, "", &three)}; },
         [&] { EXPECT_EQ(flash(0x2100, 3), three); }},
        {"direct entry across the end of flash stores what fits",
         [&] { return std::vector{task(KV_TASK_DIRECT_ENTRY, kFlashSize - 2, "", &four)}; },
         [&] {
             EXPECT_EQ(flash(kFlashSize - 2, 2), std::vector<std::uint8_t>(four.begin(), four.begin() + 2));
             EXPECT_EQ(copied_blocks(), std::vector<std::uint32_t>{kFlashSize - 0x400});
         }},
        {"direct entry into RAM", [&] { return std::vector{task(KV_TASK_DIRECT_ENTRY, kRam + 0x200, "", &eight)}; },
         [&] { EXPECT_EQ(ram(kRam + 0x200, 8), eight); }},
        {"hex file",
         [&] {
             HexText hex;
             hex.data(0x5000, eight).data(kRam + 0x300, three);
             return std::vector{task(KV_TASK_HEX_FILE, 0, hex_file(hex, "task.hex"))};
         },
         [&] {
             EXPECT_EQ(flash(0x5000, 8), eight);
             EXPECT_EQ(ram(kRam + 0x300, 3), three);
         }},
        {"binary file changes exactly its bytes",
         [&] { return std::vector{task(KV_TASK_BINARY_FILE, 0x2000, binary(ten))}; },
         [&] {
             auto expected = std::vector<std::uint8_t>(0x400, 0xFF);
             std::copy(ten.begin(), ten.end(), expected.begin());
             EXPECT_EQ(flash(0x2000, 0x400), expected);
             EXPECT_EQ(copied_blocks(), std::vector<std::uint32_t>{0x2000});
         }},
        {"binary file into RAM", [&] { return std::vector{task(KV_TASK_BINARY_FILE, kRam + 0x800, binary(eight))}; },
         [&] { EXPECT_EQ(ram(kRam + 0x800, 8), eight); }},
        {"hex generator", [&] { return std::vector{task(KV_TASK_HEX_GENERATOR, 0, generator(0x3000, 4))}; },
         [&] {
             for (std::uint32_t a = 0x3000; a < 0x3040; ++a) EXPECT_EQ(target_->flash()[a], generated(a)) << a;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_target();
        const auto tasks = c.tasks();
        ASSERT_EQ(program_tasks(tasks)->status, 1) << text();
        c.check();
    }
}

TEST_F(Production, TasksThatDoNothing) {
    const auto bytes = pattern(8, 1);
    kv_task negative = task(KV_TASK_DIRECT_ENTRY, 0x4000, "", &bytes);
    negative.length = -1;
    const std::vector<kv_task> tasks = {task(0, 0x4000, "", &bytes), task(5, 0x4000, binary(bytes), &bytes), negative};
    EXPECT_EQ(program_tasks(tasks)->status, 1);
    EXPECT_TRUE(kv::fake::sent().empty());
    // A count of 0 or below runs none of them.
    const std::vector<kv_task> real = {task(KV_TASK_DIRECT_ENTRY, 0x4000, "", &bytes)};
    EXPECT_EQ(_kv_program2(nullptr, 0, 0, 0, 0, 0, real.data(), 0, 0, nullptr, 0)->status, 1);
    EXPECT_EQ(_kv_program2(nullptr, 0, 0, 0, 0, -1, real.data(), 0, 0, nullptr, 0)->status, 1);
    EXPECT_TRUE(kv::fake::sent().empty());
}

TEST_F(Production, LaterSourcesOverwriteEarlierOnes) {
    HexText hex;
    hex.data(0x2000, {0x11, 0x11, 0x11, 0x11, 0x11});
    const std::vector<std::uint8_t> twos = {0x22, 0x22, 0x22, 0x22};
    const std::vector<kv_task> tasks = {
        task(KV_TASK_DIRECT_ENTRY, 0x2001, "", &twos),
        task(KV_TASK_BINARY_FILE, 0x2002, binary({0x33, 0x33, 0x33})),
        task(KV_TASK_HEX_FILE, 0, hex_file(HexText{}.byte(0x2003, 0x44), "late.hex")),
    };
    ASSERT_EQ(program_tasks(tasks, hex_file(hex))->status, 1) << text();
    EXPECT_EQ(flash(0x2000, 6), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x33, 0xFF}));
}

TEST_F(Production, FailuresEndTheRunBeforeAnythingIsSent) {
    const auto bytes = pattern(16, 1);
    HexText window;
    window.data(kRam + 0x1F8, pattern(16, 2));
    const std::string window_hex = hex_file(window, "window.hex");
    struct Case {
        const char* name;
        kv_task task;
        int status;
        std::string text;
    };
    kv_task empty_direct = task(KV_TASK_DIRECT_ENTRY, 0x4000, "", &bytes);
    empty_direct.length = 0;
    const std::vector<Case> cases = {
        {"direct entry without data", empty_direct, -10,
         "Error programing the Hex file. The direct entry production task requires data to program."},
        {"direct entry into the bootloader's RAM", task(KV_TASK_DIRECT_ENTRY, 0x4000011C, "", &bytes), -10, kRamDetail},
        {"binary file reaching the bootloader's RAM", task(KV_TASK_BINARY_FILE, 0x40000100, binary(pattern(64, 3))),
         -10, kRamDetail},
        {"hex file missing", task(KV_TASK_HEX_FILE, 0, path("absent.hex")), -15,
         "Unable to open Hex file. Unable to open the production task hex file."},
        {"hex file into the bootloader's RAM", task(KV_TASK_HEX_FILE, 0, window_hex), -10, kRamDetail},
        {"binary file missing", task(KV_TASK_BINARY_FILE, 0, path("absent.bin")), -15,
         "Unable to open Hex file. Unable to open the production task binary file."},
        {"generator prints nothing", task(KV_TASK_HEX_GENERATOR, 0, std::string("'") + KV_TEST_CHILD_PATH + "' --silent"),
         -15, "Unable to open Hex file. The hex generator production task failed or didn't generate output."},
        {"generator prints into the bootloader's RAM",
         task(KV_TASK_HEX_GENERATOR, 0, std::string("cat '") + window_hex + "'"), -10, kRamDetail},
    };
    const std::vector<std::uint8_t> later = pattern(4, 9);
    kvtest::expect_failures(
        cases, [](const Case&) {},
        [&](const Case& c) {
            // A source before the failing task and one after it.
            const std::vector<kv_task> tasks = {task(KV_TASK_DIRECT_ENTRY, 0x6000, "", &later), c.task,
                                                task(KV_TASK_DIRECT_ENTRY, 0x7000, "", &later)};
            return program_tasks(tasks);
        },
        [](const Case&) { EXPECT_TRUE(kv::fake::sent().empty()); });
}

TEST_F(Production, GeneratorOutputBufferCannotBeAllocated) {
    const std::vector<kv_task> tasks = {task(KV_TASK_HEX_GENERATOR, 0, generator(0x3000, 1))};
    kvtest::fail_next_nothrow_allocation(kv::kGeneratorOutputBytes);
    EXPECT_EQ(program_tasks(tasks)->status, -15);
    EXPECT_EQ(text(), "Unable to open Hex file. Failed to allocate memory for hex generator output.");
    EXPECT_TRUE(kv::fake::sent().empty());
}

// 1490 records of 44 characters after one of 16: the first 65535 characters
// hold 1489 whole records and the start of the next, which is dropped.
TEST_F(Production, GeneratorOutputIsReadUpTo65535Characters) {
    const std::string command = generator(0x2000, 2000);
    auto buffer = std::make_unique<char[]>(kv::kGeneratorOutputBytes);
    EXPECT_EQ(kv::run_capture_output(command.c_str(), buffer.get()), 65535u);
    EXPECT_EQ(std::strlen(buffer.get()), 65535u);

    ASSERT_EQ(program_tasks({task(KV_TASK_HEX_GENERATOR, 0, command)})->status, 1) << text();
    const std::uint32_t end = 0x2000 + 1489 * 16;
    for (std::uint32_t a = 0x2000; a < end; ++a) ASSERT_EQ(target_->flash()[a], generated(a)) << a;
    for (std::uint32_t a = end; a < 0x2000 + 2000 * 16; ++a) ASSERT_EQ(target_->flash()[a], 0xFF) << a;
}

}  // namespace
