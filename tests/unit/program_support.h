// What the programming tests share: a connected in-process target, Intel HEX
// text built independently of the driver's own writer, a recording progress
// callback, and a switch that makes one non-throwing allocation fail.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace kvtest {

inline constexpr std::uint32_t kFlashSize = 0x7E000;  // LPC2378
inline constexpr std::uint32_t kRamImageSize = 0x8000 - 256;
inline constexpr std::uint32_t kRam = 0x40000000u;

// The next allocation of exactly `bytes` through the non-throwing array form
// of operator new fails (once).
void fail_next_nothrow_allocation(std::size_t bytes);

// Intel HEX text: data records of up to 16 bytes, an extended linear address
// record whenever the upper 16 bits change, and an end-of-file record.
class HexText {
public:
    HexText& data(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const std::uint32_t a = address + static_cast<std::uint32_t>(at);
            std::size_t n = bytes.size() - at < 16 ? bytes.size() - at : 16;
            // A record stays inside one 64 KB segment.
            const std::size_t room = 0x10000u - (a & 0xFFFFu);
            if (n > room) n = room;
            if ((a >> 16) != upper_) {
                upper_ = a >> 16;
                record(0, 4, {static_cast<std::uint8_t>(upper_ >> 8), static_cast<std::uint8_t>(upper_)});
            }
            record(a & 0xFFFFu, 0,
                   std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
        }
        return *this;
    }
    HexText& byte(std::uint32_t address, std::uint8_t value) { return data(address, {value}); }
    std::string str() const { return text_ + ":00000001FF\n"; }

private:
    void record(std::uint32_t address, int type, const std::vector<std::uint8_t>& bytes) {
        char head[16];
        std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(bytes.size()), address, type);
        text_ += head;
        unsigned sum = static_cast<unsigned>(bytes.size()) + (address >> 8) + (address & 0xFF) + static_cast<unsigned>(type);
        for (std::uint8_t b : bytes) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", b);
            text_ += pair;
            sum += b;
        }
        char check[4];
        std::snprintf(check, sizeof check, "%02X\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
        text_ += check;
    }
    std::string text_;
    std::uint32_t upper_ = 0;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

// Records every progress call; cancels at call number cancel_at (from 0).
struct Progress {
    struct Call {
        std::int32_t reason;
        std::intptr_t value;
        std::int32_t count;
        std::string text;  // reason 9: the message
    };
    std::vector<Call> calls;
    int cancel_at = -1;

    static std::int32_t KV_CALL record(std::int32_t reason, std::intptr_t value, std::int32_t count,
                                       std::intptr_t user_data) {
        auto* self = reinterpret_cast<Progress*>(user_data);
        Call call{reason, value, count, {}};
        if (reason == 9) call.text = reinterpret_cast<const char*>(value);
        self->calls.push_back(call);
        return static_cast<int>(self->calls.size()) - 1 == self->cancel_at ? 0 : 1;
    }
    std::intptr_t user() { return reinterpret_cast<std::intptr_t>(this); }
    std::vector<std::intptr_t> values() const {
        std::vector<std::intptr_t> v;
        for (const Call& c : calls) v.push_back(c.value);
        return v;
    }
};

class ProgramTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        target_ = &kv::fake::add_target(kTargetIp);
        ASSERT_EQ(connect()->status, 1);
        kv::fake::clear_sent();
        target_->clear_lines();
    }

    // Writes hex text into this test's folder and returns its path.
    std::string hex_file(const HexText& hex, const std::string& name = "image.hex") {
        write_file(path(name), hex.str());
        return path(name);
    }

    // _kv_program with a hex file and the options that matter here.
    kv_result* program(const std::string& hex, std::uint32_t checksums = 0, std::uint32_t fill = 0,
                       std::uint32_t fill_value = 0, std::uint32_t blank_protected = 0, Progress* progress = nullptr) {
        return _kv_program(hex.c_str(), checksums, fill, fill_value, blank_protected, nullptr, nullptr, 0, 0, 0,
                           progress ? &Progress::record : nullptr, progress ? progress->user() : 0);
    }
    kv_result* program_tasks(const std::vector<kv_task>& tasks, const std::string& hex = "") {
        return _kv_program2(hex.c_str(), 0, 0, 0, 0, static_cast<std::int32_t>(tasks.size()), tasks.data(), 0, 0,
                            nullptr, 0);
    }

    // The command lines the driver sent (a capital letter and a blank first).
    static std::vector<std::string> commands(char letter = 0) {
        std::vector<std::string> out;
        for (const std::string& l : kv::fake::sent_lines()) {
            if (l.size() >= 2 && l[1] == ' ' && std::isupper(static_cast<unsigned char>(l[0])) &&
                (letter == 0 || l[0] == letter)) {
                out.push_back(l);
            }
        }
        return out;
    }
    // The flash addresses of the copies sent, in order.
    static std::vector<std::uint32_t> copied_blocks() {
        std::vector<std::uint32_t> out;
        for (const std::string& c : commands('C')) out.push_back(static_cast<std::uint32_t>(std::stoul(c.substr(2))));
        return out;
    }

    std::vector<std::uint8_t> flash(std::uint32_t from, std::uint32_t count) const {
        return {target_->flash().begin() + from, target_->flash().begin() + from + count};
    }
    std::vector<std::uint8_t> ram(std::uint32_t address, std::uint32_t count) const {
        const std::uint32_t o = address - kRam;
        return {target_->ram().begin() + o, target_->ram().begin() + o + count};
    }

    static kv_task task(std::uint32_t kind, std::uint32_t address = 0, const std::string& name = "",
                        const std::vector<std::uint8_t>* data = nullptr) {
        kv_task t{};
        t.kind = kind;
        t.address = address;
        if (data != nullptr) {
            t.length = static_cast<std::int32_t>(data->size());
            t.data = data->data();
        }
        std::snprintf(t.name, sizeof t.name, "%s", name.c_str());
        return t;
    }

    lpcsim::Target* target_ = nullptr;
};

}  // namespace kvtest
