// Fuzz target of the response handling of every device operation. The input
// picks an operation and then scripts the target: every datagram the driver
// sends is answered by the next group of datagrams from the input (return
// codes, "OK", "RESEND", UU data lines and checksums, or raw bytes of any
// length, delayed, duplicated or preceded by a stray datagram from another
// address). Whatever the answers, the operation must
//   - neither crash nor touch memory outside what it owns or was lent (the
//     read-back buffer is exactly as long as asked);
//   - end with a status its export may report, and a terminated text;
//   - wait only for answers: in virtual time, no longer than one read
//     time-out per datagram it sent (plus the fixed pauses) and one per
//     answer it received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "catalogue.h"
#include "fake/fake_platform.h"
#include "fuzz_driver.h"
#include "core/state.h"
#include "kestrovan/kv_driver.h"
#include "uu.h"

namespace {

using kvfuzz::Input;

constexpr std::uint32_t kTarget = kv::fake::ip(192, 168, 0, 100);
constexpr std::uint32_t kStranger = kv::fake::ip(192, 168, 0, 101);
// The smallest part (64 KB of flash, 8 KB of RAM): the answers matter here,
// not the size of the images that every call allocates and scans.
constexpr std::uint32_t kDevice = 7012;
// The longest a read waits (the short time-out), and the pauses that follow
// a datagram: after a write's last "RESEND", after a go, and a flush's end.
constexpr std::uint64_t kReadTimeoutMs = 4000;
constexpr std::uint64_t kPausesPerSendMs = 1000 + 100 + 50;
constexpr std::uint32_t kGroupDelayStepMs = 700;  // up to 4900: beyond the time-out

[[noreturn]] void broken(const char* what, const char* detail = "") {
    std::fprintf(stderr, "response invariant broken: %s %s\n", what, detail);
    std::abort();
}

// The scripted target: one group of answers per datagram received.
struct Script {
    Input* in = nullptr;
    std::uint32_t data_sum = 0;  // bytes of the UU lines since the last checksum answer
    std::uint64_t delivered = 0;

    std::string answer() {
        const int kind = in->byte() % 32;
        if (kind < 20) return std::to_string(kind) + "\r\n";
        switch (kind) {
            case 20: return "OK\r\n";
            case 21: return "RESEND\r\n";
            case 22: return "Synchronized\r\n";
            case 23: {
                const std::vector<std::uint8_t> b = in->bytes(in->byte() % 46);
                for (std::uint8_t x : b) data_sum += x;
                return lpcsim::uu::encode_line(b.data(), b.size()) + "\r\n";
            }
            case 24: {
                const std::string sum = std::to_string(data_sum) + "\r\n";
                data_sum = 0;
                return sum;
            }
            case 25: return std::to_string(in->u32()) + "\r\n";
            default: {
                const std::vector<std::uint8_t> raw = in->bytes(in->byte() % 128);
                return std::string(raw.begin(), raw.end());
            }
        }
    }

    void respond(std::vector<kv::fake::ScriptedReply>& replies) {
        if (in->empty()) return;  // silence from here on
        const std::uint8_t header = in->byte();
        const std::uint32_t delay = ((header >> 2) & 7u) * kGroupDelayStepMs;
        if ((header & 0x20u) != 0) kv::fake::inject(kStranger, "0\r\n", delay);
        for (int i = 0; i < (header & 3); ++i) {
            replies.push_back({answer(), delay});
            ++delivered;
        }
        if ((header & 0x40u) != 0 && !replies.empty()) {
            replies.push_back(replies.back());
            ++delivered;
        }
    }
};

Script g_script;

std::vector<int> allowed(std::initializer_list<int> s) { return s; }

struct Files {
    std::string hex;
    std::string out;
    Files() {
        const auto dir = std::filesystem::temp_directory_path() / ("kv_fuzz_response_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        hex = (dir / "image.hex").string();
        out = (dir / "read.hex").string();
        // Flash above the protected range, a record in it (never compared),
        // and RAM above the bootloader's own.
        std::ofstream(hex) << ":020000040000FA\n:10200000000102030405060708090A0B0C0D0E0F58\n"
                              ":040100001122334451\n:020000044000BA\n:08180000DEADBEEF010203049E\n:00000001FF\n";
    }
};

const Files& files() {
    static const Files f;
    return f;
}

const lpcsim::Part& part() {
    static const lpcsim::Part p = [] {
        lpcsim::Part found;
        lpcsim::find_part(kDevice, found);
        return found;
    }();
    return p;
}

// Runs one export, checks its status, text and the time it waited.
template <class Call>
void run(const char* name, const std::vector<int>& statuses, Call call) {
    const std::uint64_t sends_before = kv::fake::sent().size();
    const std::uint64_t delivered_before = g_script.delivered;
    const std::uint64_t started = kv::fake::clock_ms();
    const kv_result* r = call();
    const std::uint64_t took = kv::fake::clock_ms() - started;
    if (std::find(statuses.begin(), statuses.end(), r->status) == statuses.end()) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "status %d", static_cast<int>(r->status));
        broken(name, detail);
    }
    if (std::memchr(r->text, '\0', sizeof r->text) == nullptr) broken(name, "text not terminated");
    const std::uint64_t sends = kv::fake::sent().size() - sends_before;
    const std::uint64_t answers = g_script.delivered - delivered_before;
    if (took > (sends + 1) * (kReadTimeoutMs + kPausesPerSendMs) + answers * kReadTimeoutMs) {
        broken(name, "waited longer than its exchanges allow");
    }
}

// The operation the selector names, its arguments taken from the input
// before the connect; the rest of the input scripts the target.
std::function<void()> operation(int which, Input& in) {
    switch (which) {
        case 0: return [] {};  // the connect alone
        case 1: return [] { run("signature", allowed({1, -2, -18}), [] { return _kv_read_signature(); }); };
        case 2:
            return [] { run("bootloader version", allowed({1, -2, -18}), [] { return _kv_bootloader_version(); }); };
        case 3: return [] { run("security bits", allowed({1}), [] { return _kv_read_security_bits(); }); };
        case 4: {
            const auto& sectors = part().sectors;
            const auto s = sectors[in.byte() % sectors.size()];
            return [s] {
                run("blank check", allowed({2, 3, -2, -18}), [&] { return _kv_blank_check(s.first, s.second); });
            };
        }
        case 5: {
            auto list = std::make_shared<std::vector<std::int32_t>>(KV_SECTOR_LIST_ENTRIES, 0);
            const std::uint32_t marks = in.u32();
            for (std::size_t i = 0; i < part().sectors.size() && i < 32; ++i) (*list)[i] = (marks >> i) & 1u;
            (*list)[in.byte() % part().sectors.size()] = 1;
            return [list] {
                run("erase sectors", allowed({1, -2, -18}),
                    [&] { return _kv_erase(KV_ERASE_SECTOR_LIST, list->data(), 0, nullptr, 0, nullptr); });
            };
        }
        case 6:
            return [] {
                run("erase device", allowed({1, -2, -18}),
                    [] { return _kv_erase(KV_ERASE_DEVICE, nullptr, 0, nullptr, 0, nullptr); });
            };
        case 7: {
            // Flash above the protected range (up to three blocks) and RAM
            // above the bootloader's own.
            const std::size_t flash_bytes = 1 + in.byte() * 8u + in.byte() % 8;
            auto flash_data = std::make_shared<std::vector<std::uint8_t>>(in.bytes(flash_bytes));
            if (flash_data->empty()) flash_data->push_back(0);
            auto ram_data = std::make_shared<std::vector<std::uint8_t>>(in.bytes(in.byte() % 130));
            const std::uint32_t flash_at = 0x2000u + in.u32() % (part().flash_size - 0x2000u);
            const std::uint32_t ram_at = 0x40001000u + (static_cast<std::uint32_t>(in.byte()) << 3);
            return [=] {
                kv_task tasks[2] = {};
                tasks[0].kind = KV_TASK_DIRECT_ENTRY;
                tasks[0].address = flash_at;
                tasks[0].length = static_cast<std::int32_t>(flash_data->size());
                tasks[0].data = flash_data->data();
                tasks[1].kind = KV_TASK_DIRECT_ENTRY;
                tasks[1].address = ram_at;
                tasks[1].length = static_cast<std::int32_t>(ram_data->size());
                tasks[1].data = ram_data->data();
                const std::int32_t count = ram_data->empty() ? 1 : 2;
                run("program", allowed({1, -2, -18}),
                    [&] { return _kv_program2(nullptr, 0, 0, 0, 0, count, tasks, 0, 0, nullptr, 0); });
            };
        }
        case 8: {
            const std::uint32_t checksums = in.byte() & 1u;
            return [checksums] {
                run("verify", allowed({1, -2, -17, -18}),
                    [&] { return _kv_verify(files().hex.c_str(), checksums, nullptr, 0); });
            };
        }
        case 9:
        case 10: {
            // Low flash (the vectors are remapped around the read), anywhere
            // in flash, or RAM.
            const int where = in.byte() % 3;
            std::uint32_t start = in.u32();
            start = where == 0   ? start % 80
                    : where == 1 ? start % part().flash_size
                                 : 0x40000000u + start % part().ram_size;
            const std::uint32_t count = 1 + in.byte() * 8u + in.byte() % 8;
            if (which == 9) {
                return [=] {
                    std::vector<std::uint8_t> buffer(count);
                    run("read to buffer", allowed({1, -2, -18}),
                        [&] { return _kv_read_data_to_buffer(start, start + count - 1, buffer.data(), nullptr, 0); });
                };
            }
            return [=] {
                run("read to file", allowed({1, -2, -18}),
                    [&] { return _kv_read_data(start, start + count - 1, files().out.c_str(), nullptr, 0); });
            };
        }
        default: {
            const std::uint32_t address = in.u32();
            const std::uint32_t thumb = in.byte() & 1u;
            return [=] { run("go", allowed({1, -2, -18}), [&] { return _kv_reset2(0, address, thumb, 0); }); };
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Input in(data, size);
    const std::function<void()> op = operation(in.byte() % 12, in);

    kv::reset_state();
    kv::fake::reset();
    g_script = Script{};
    g_script.in = &in;
    kv::fake::set_responder(kTarget, [](const std::string&, std::vector<kv::fake::ScriptedReply>& replies) {
        g_script.respond(replies);
    });
    run("connect", allowed({1, -2}), [] { return kvfuzz::connect(kDevice, kTarget); });
    op();
    kv::fake::reset();
    return 0;
}
