// The read-back exports against the in-process target: the records of the
// hex file, the chunks into the host's buffer, progress, cancel, the
// protection test and the failures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

constexpr std::uint32_t kRam = 0x40000000;

struct Call {
    std::int32_t reason;
    std::intptr_t value;
    std::int32_t count;
    bool operator==(const Call&) const = default;
};

// One line of an Intel HEX file, read here without the driver's reader.
struct Record {
    int type = -1;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    bool checksum_ok = false;
};

std::vector<Record> parse_hex(const std::string& text) {
    std::vector<Record> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        Record r;
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16)); };
        if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) {
            out.push_back(r);
            continue;
        }
        const std::size_t n = (line.size() - 11) / 2;
        unsigned sum = 0;
        for (std::size_t i = 0; i < n + 5; ++i) sum += byte(i);
        r.checksum_ok = (sum & 0xFF) == 0 && byte(0) == n;
        r.address = static_cast<std::uint32_t>(byte(1) << 8 | byte(2));
        r.type = byte(3);
        for (std::size_t i = 0; i < n; ++i) r.bytes.push_back(byte(4 + i));
        out.push_back(r);
    }
    return out;
}

class ReadDataTest : public kvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        out_ = path("out.hex");
        add(lpcsim::Config{});
    }
    void add(const lpcsim::Config& config) {
        target_ = &kv::fake::add_target(kTargetIp, config);
        for (std::size_t i = 0; i < target_->flash().size(); ++i) target_->flash()[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
        for (std::size_t i = 0; i < target_->ram().size(); ++i) target_->ram()[i] = static_cast<std::uint8_t>(i * 5 + 1);
        target_->reset();
        ASSERT_EQ(kvtest::connect()->status, 1);
        kv::fake::clear_sent();
    }

    kv_result* read_file(std::uint32_t start, std::uint32_t end) {
        calls_.clear();
        return _kv_read_data(start, end, out_.c_str(), &ReadDataTest::callback, reinterpret_cast<std::intptr_t>(this));
    }
    kv_result* read_buffer(std::uint32_t start, std::uint32_t end, std::uint8_t* buffer) {
        calls_.clear();
        return _kv_read_data_to_buffer(start, end, buffer, &ReadDataTest::callback, reinterpret_cast<std::intptr_t>(this));
    }
    static std::int32_t KV_CALL callback(std::int32_t reason, std::intptr_t value, std::int32_t count, std::intptr_t user) {
        auto* self = reinterpret_cast<ReadDataTest*>(user);
        self->calls_.push_back({reason, value, count});
        return static_cast<int>(self->calls_.size()) == self->cancel_at_ ? 0 : 1;
    }
    std::vector<Record> records() const { return parse_hex(kvtest::read_file(out_)); }
    std::vector<std::uint8_t> memory(std::uint32_t address, std::size_t count) const {
        const auto& m = address >= kRam ? target_->ram() : target_->flash();
        const std::uint32_t at = address >= kRam ? address - kRam : address;
        return std::vector<std::uint8_t>(m.begin() + at, m.begin() + at + static_cast<std::ptrdiff_t>(count));
    }
    static std::vector<std::string> reads() {
        std::vector<std::string> out;
        for (const std::string& l : kv::fake::sent_lines()) {
            if (l.rfind("R ", 0) == 0) out.push_back(l);
        }
        return out;
    }

    lpcsim::Target* target_ = nullptr;
    std::string out_;
    std::vector<Call> calls_;
    int cancel_at_ = 0;
};

TEST_F(ReadDataTest, OneByte) {
    target_->flash()[0x2000] = 0xAB;
    kv::set_text("before");
    ASSERT_EQ(read_file(0x2000, 0x2000)->status, 1);
    EXPECT_EQ(text(), "before");
    EXPECT_EQ(kvtest::read_file(out_), ":020000040000FA\n:01200000AB34\n:00000001FF\n");

    std::uint8_t buffer[2] = {0, 0x77};
    ASSERT_EQ(read_buffer(0x2000, 0x2000, buffer)->status, 1);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[1], 0x77);
    EXPECT_EQ(calls_, (std::vector<Call>{{7, 0x2000, 512}}));
}

TEST_F(ReadDataTest, RecordsOfSixtyFourBytes) {
    ASSERT_EQ(read_file(0x2000, 0x203F)->status, 1);
    const auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(kvtest::read_file(out_).substr(0, 16), ":020000040000FA\n");
    EXPECT_EQ(r[1].type, 0);
    EXPECT_EQ(r[1].address, 0x2000u);
    EXPECT_EQ(r[1].bytes, memory(0x2000, 64));
    EXPECT_TRUE(r[1].checksum_ok);
    EXPECT_EQ(r[2].type, 1);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(reads(), (std::vector<std::string>{"R 508 4", "R 8192 64"}));  // the protection test first
}

TEST_F(ReadDataTest, ProgressEveryTenthRecord) {
    struct Case {
        std::uint32_t count;
        std::vector<Call> calls;
        std::size_t data_records;
    };
    const std::vector<Case> cases = {
        {640, {{7, 0x3000 + 576, 1024}}, 10},
        {650, {{7, 0x3000 + 576, 1024}}, 11},  // the shorter last record is not reported
        {1280, {{7, 0x3000 + 576, 1024}, {7, 0x3000 + 1216, 1024}}, 20},
        {639, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(read_file(0x3000, 0x3000 + c.count - 1)->status, 1);
        EXPECT_EQ(calls_, c.calls);
        const auto r = records();
        ASSERT_EQ(r.size(), c.data_records + 2);
        std::vector<std::uint8_t> all;
        for (std::size_t i = 1; i + 1 < r.size(); ++i) {
            EXPECT_EQ(r[i].address, 0x3000 + 64 * (i - 1));
            EXPECT_TRUE(r[i].checksum_ok);
            all.insert(all.end(), r[i].bytes.begin(), r[i].bytes.end());
        }
        EXPECT_EQ(all, memory(0x3000, c.count));
    }
}

TEST_F(ReadDataTest, SixtyFourKilobyteBoundary) {
    ASSERT_EQ(read_file(0xFFC0, 0x1003F)->status, 1);
    const auto r = records();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].type, 4);
    EXPECT_EQ(r[0].bytes, (std::vector<std::uint8_t>{0x00, 0x00}));
    EXPECT_EQ(r[1].address, 0xFFC0u);
    EXPECT_EQ(r[1].bytes, memory(0xFFC0, 64));
    EXPECT_EQ(r[2].type, 4);
    EXPECT_EQ(r[2].bytes, (std::vector<std::uint8_t>{0x00, 0x01}));
    EXPECT_EQ(r[3].address, 0x0000u);
    EXPECT_EQ(r[3].bytes, memory(0x10000, 64));
    EXPECT_EQ(r[4].type, 1);

    // A record that crosses the boundary stays one record under its first byte's region.
    ASSERT_EQ(read_file(0xFFE0, 0x1001F)->status, 1);
    const auto across = records();
    ASSERT_EQ(across.size(), 3u);
    EXPECT_EQ(across[1].address, 0xFFE0u);
    EXPECT_EQ(across[1].bytes, memory(0xFFE0, 64));
}

TEST_F(ReadDataTest, RamAndItsBootloaderArea) {
    ASSERT_EQ(read_file(kRam, kRam + 0x103F)->status, 1);
    EXPECT_EQ(kvtest::read_file(out_).substr(0, 16), ":020000044000BA\n");
    std::vector<std::uint8_t> all;
    for (const Record& r : records()) {
        if (r.type == 0) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    }
    ASSERT_EQ(all.size(), 0x1040u);
    EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + 0x1000), std::vector<std::uint8_t>(0x1000, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + 0x1000, all.end()), memory(kRam + 0x1000, 64));
}

TEST_F(ReadDataTest, TheFirstSixtyFourBytesAreTheUsersVectors) {
    std::vector<std::uint8_t> buffer(64);
    ASSERT_EQ(read_buffer(0, 63, buffer.data())->status, 1);
    EXPECT_EQ(buffer, memory(0, 64));
    EXPECT_EQ(target_->memory_mapping(), 0);

    ASSERT_EQ(read_file(0, 127)->status, 1);
    const auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].bytes, memory(0, 64));
    EXPECT_EQ(target_->memory_mapping(), 0);
}

TEST_F(ReadDataTest, BufferInChunksOfFiveHundredTwelve) {
    std::vector<std::uint8_t> buffer(700, 0x77);
    ASSERT_EQ(read_buffer(0x2000, 0x2257, buffer.data())->status, 1);
    EXPECT_EQ(reads(), (std::vector<std::string>{"R 8192 512", "R 8704 88"}));
    EXPECT_EQ(calls_, (std::vector<Call>{{7, 0x2000, 512}, {7, 0x2200, 512}}));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 600), memory(0x2000, 600));
    EXPECT_EQ(std::count(buffer.begin() + 600, buffer.end(), 0x77), 100);

    // An unaligned range: exactly its bytes, nothing past its end.
    std::fill(buffer.begin(), buffer.end(), 0x77);
    kv::fake::clear_sent();
    ASSERT_EQ(read_buffer(0x2003, 0x2003 + 514, buffer.data())->status, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 515), memory(0x2003, 515));
    EXPECT_EQ(std::count(buffer.begin() + 515, buffer.end(), 0x77), 700 - 515);
    EXPECT_EQ(calls_, (std::vector<Call>{{7, 0x2003, 512}, {7, 0x2203, 512}}));
}

TEST_F(ReadDataTest, CodeReadProtection) {
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        lpcsim::Config config;
        config.crp = level;
        add(config);
        std::filesystem::remove(out_);
        EXPECT_EQ(read_file(0x2000, 0x20FF)->status, -18);
        EXPECT_EQ(text(), "Operation Failed. (reading data - security violation in device)");
        EXPECT_FALSE(std::filesystem::exists(out_));

        kv::fake::clear_sent();
        std::vector<std::uint8_t> buffer(256, 0x77);
        EXPECT_EQ(read_buffer(0x2000, 0x20FF, buffer.data())->status, -18);
        EXPECT_EQ(text(), "Operation Failed. (reading data - security violation in device)");
        EXPECT_EQ(reads(), std::vector<std::string>{"R 8192 256"});
    }
}

TEST_F(ReadDataTest, ReadFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string text;
    };
    // Each fault starts at the first read of the range, after the protection test.
    auto refuse_from_range = [&](int code) {
        return [this, code] {
            kv::fake::set_observer([this, code](const std::string& sent) {
                if (sent.rfind("R 8192 ", 0) == 0 && target_->faults().refuse.empty()) {
                    target_->faults().refuse.push_back({"R", code, -1});
                }
            });
        };
    };
    const std::vector<Case> cases = {
        {"link broken", [] { kv::fake::switches().failing_prefix = "R 8192 "; }, -2,
         "Unable to communicate. (transmit/receive)"},
        {"code read protection", refuse_from_range(19), -18,
         "Operation Failed. (reading data - security violation in device)"},
        {"refused", refuse_from_range(13), -18, "Operation Failed."},
        {"no answer", [&] { kv::fake::set_observer([this](const std::string& sent) {
                          if (sent.rfind("R 8192 ", 0) == 0) target_->faults().silent_after = 0;
                      }); },
         -18, "Operation Failed."},
    };
    for (bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "file" : "buffer");
        std::vector<std::uint8_t> buffer(128);
        kvtest::expect_failures(
            cases, [&](const Case&) { add(lpcsim::Config{}); },
            [&](const Case&) { return to_file ? read_file(0x2000, 0x207F) : read_buffer(0x2000, 0x207F, buffer.data()); },
            [&](const Case&) {
                EXPECT_TRUE(calls_.empty());
                // The file stays, with what was written before the failure and no end line.
                EXPECT_EQ(kvtest::read_file(out_), ":020000040000FA\n");
            });
    }
}

TEST_F(ReadDataTest, Cancel) {
    cancel_at_ = 1;
    EXPECT_EQ(read_file(0x2000, 0x2000 + 20 * 64 - 1)->status, -20);
    EXPECT_EQ(text(), "The operation was cancelled.");
    const auto r = records();
    ASSERT_EQ(r.size(), 10u);  // the address record and nine data records, the tenth read but not written
    EXPECT_EQ(r.back().address, 0x2000u + 8 * 64);
    EXPECT_EQ(reads().size(), 11u);

    std::vector<std::uint8_t> buffer(1024, 0x77);
    kv::fake::clear_sent();
    EXPECT_EQ(read_buffer(0x2000, 0x23FF, buffer.data())->status, -20);
    EXPECT_EQ(reads().size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 512), memory(0x2000, 512));
    EXPECT_EQ(std::count(buffer.begin() + 512, buffer.end(), 0x77), 512);
}

TEST_F(ReadDataTest, OutputFileThatCannotBeCreated) {
    out_ = path("no/such/folder/out.hex");
    EXPECT_EQ(read_file(0x2000, 0x203F)->status, -9);
    EXPECT_EQ(text(), "Error creating file. " + out_);

    // A path longer than the text can hold is cut, and the text stays terminated.
    out_ = path(std::string(600, 'x'));
    EXPECT_EQ(read_file(0x2000, 0x203F)->status, -9);
    const kv_result* r = kv::result();
    EXPECT_EQ(r->text[sizeof r->text - 1], '\0');
    EXPECT_EQ(std::string(r->text).size(), sizeof r->text - 1);
    EXPECT_EQ(std::string(r->text), ("Error creating file. " + out_).substr(0, sizeof r->text - 1));

    EXPECT_EQ(_kv_read_data(0x2000, 0x203F, nullptr, nullptr, 0)->status, -9);
}

// A file that cannot be wholly written fails the read as one that cannot be
// made, also when every record fitted the stream's buffer and only the last
// flush, at closing, finds the disk full: a device that is always full, and
// a regular file that fills (a file size limit, in a child of its own).
TEST_F(ReadDataTest, AFileNotWhollyWrittenFails) {
    out_ = "/dev/full";
    EXPECT_EQ(read_file(0x2000, 0x20FF)->status, -9);
    EXPECT_EQ(text(), "Error creating file. /dev/full");

    out_ = path("filled.hex");
    constexpr rlim_t kLimit = 200;  // the records of 256 bytes take about 600
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        const kv_result* r = read_file(0x2000, 0x20FF);
        _exit(r->status == -9 && text() == "Error creating file. " + out_ ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read of a file that filled did not fail with -9";
    // The records written so far stay (no end-of-file line), as for any failure.
    EXPECT_LE(std::filesystem::file_size(out_), kLimit);
}

TEST_F(ReadDataTest, ChecksBeforeReading) {
    std::uint8_t buffer[16] = {};
    const std::string reversed = "Invalid value or command sent. Please try the operation again. The start address is greater than the end address";
    EXPECT_EQ(read_file(0x2001, 0x2000)->status, -5);
    EXPECT_EQ(text(), reversed);
    EXPECT_FALSE(std::filesystem::exists(out_));
    EXPECT_EQ(read_buffer(0x2001, 0x2000, buffer)->status, -5);
    EXPECT_EQ(text(), reversed);
    EXPECT_EQ(_kv_read_data_to_buffer(0x2000, 0x2000, nullptr, nullptr, 0)->status, -5);
    EXPECT_TRUE(kv::fake::sent().empty());

    // The guards that every device operation shares are in guards_test.cpp.
    kv::DeviceRecord device = kv::selected_device();
    device.can_read = 0;
    kv::override_selected_device(&device);
    EXPECT_EQ(read_file(0x2000, 0x2000)->status, -16);
    EXPECT_EQ(text(), "Device does not support operation.");
    kv::override_selected_device(nullptr);

    // Without a connection the guard answers before the range is looked at.
    kv::reset_state();
    kv::fake::reset();
    EXPECT_EQ(read_file(0x2001, 0x2000)->status, -7);
}

}  // namespace
