// The checks every device operation makes before it talks to the target, in
// one table over the exports: no connection (-7), a device without flash
// memory (-16) and a hex file that cannot be opened (-15). Each answers at
// once, with its own text, and sends nothing.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "test_support.h"

namespace {

using kvtest::DriverTest;

enum class NoFlash {
    not_checked,    // the operation does not ask
    before_guard,   // answered also without a connection
    after_guard,    // answered once connected
};

struct Export {
    const char* name;
    // Runs the export; `hex` is the hex file it reads, where it reads one.
    std::function<kv_result*(const char* hex)> call;
    NoFlash no_flash;
    bool reads_hex;
};

std::array<std::int32_t, KV_SECTOR_LIST_ENTRIES> g_sectors{};
std::uint8_t g_buffer[16];

std::vector<Export> exports(const std::string& out) {
    return {
        {"_kv_read_signature", [](const char*) { return _kv_read_signature(); }, NoFlash::not_checked, false},
        {"_kv_bootloader_version", [](const char*) { return _kv_bootloader_version(); }, NoFlash::not_checked,
         false},
        {"_kv_read_security_bits", [](const char*) { return _kv_read_security_bits(); }, NoFlash::not_checked,
         false},
        {"_kv_reset2", [](const char*) { return _kv_reset2(0, 0, 0, 0); }, NoFlash::not_checked, false},
        {"_kv_reset", [](const char*) { return _kv_reset(0, 0, 0); }, NoFlash::not_checked, false},
        {"_kv_program",
         [](const char* hex) {
             return _kv_program(hex, 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
         },
         NoFlash::not_checked, true},
        {"_kv_program2",
         [](const char* hex) { return _kv_program2(hex, 0, 0, 0, 0, 0, nullptr, 0, 0, nullptr, 0); },
         NoFlash::not_checked, true},
        {"_kv_program3",
         [](const char* hex) {
             return _kv_program3(hex, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0);
         },
         NoFlash::not_checked, true},
        {"_kv_erase (sector list)",
         [](const char*) {
             g_sectors.fill(0);
             g_sectors[3] = 1;
             return _kv_erase(KV_ERASE_SECTOR_LIST, g_sectors.data(), 0, nullptr, 0, nullptr);
         },
         NoFlash::before_guard, false},
        {"_kv_erase (device)",
         [](const char*) { return _kv_erase(KV_ERASE_DEVICE, nullptr, 0, nullptr, 0, nullptr); },
         NoFlash::before_guard, false},
        {"_kv_erase (hex file)",
         [](const char* hex) {
             return _kv_erase(KV_ERASE_HEX_FILE, g_sectors.data(), 0, nullptr, 0, hex);
         },
         NoFlash::before_guard, true},
        {"_kv_verify", [](const char* hex) { return _kv_verify(hex, 0, nullptr, 0); },
         NoFlash::after_guard, true},
        {"_kv_blank_check", [](const char*) { return _kv_blank_check(0x3000, 0x3FFF); }, NoFlash::before_guard,
         false},
        {"_kv_read_data",
         [out](const char*) { return _kv_read_data(0x2000, 0x2000, out.c_str(), nullptr, 0); },
         NoFlash::before_guard, false},
        {"_kv_read_data_to_buffer",
         [](const char*) { return _kv_read_data_to_buffer(0x2000, 0x2000, g_buffer, nullptr, 0); },
         NoFlash::before_guard, false},
    };
}

class Guards : public DriverTest {
protected:
    void connect_target() {
        kv::fake::add_target(kvtest::kTargetIp);
        ASSERT_EQ(kvtest::connect()->status, 1);
        kv::fake::clear_sent();
    }
    // A hex file that exists, with one byte above the protected range.
    std::string good_hex() {
        kvtest::write_file(path("image.hex"), ":01200000AA35\n:00000001FF\n");
        return path("image.hex");
    }
    static void expect_answer(kv_result* r, int status, const std::string& text) {
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(std::string(r->text), text);
        EXPECT_TRUE(kv::fake::sent().empty());
    }
};

TEST_F(Guards, WithoutAConnectionNothingIsSent) {
    const std::string hex = good_hex();
    for (const Export& e : exports(path("out.hex"))) {
        SCOPED_TRACE(e.name);
        expect_answer(e.call(hex.c_str()), -7, "There is no connection to the device.");
    }
    EXPECT_FALSE(std::filesystem::exists(path("out.hex")));
}

TEST_F(Guards, DeviceWithoutFlashMemory) {
    const std::string hex = good_hex();
    kv::DeviceRecord no_flash = kv::selected_device();
    no_flash.sector_count = 0;
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        if (connected) connect_target();
        kv::override_selected_device(&no_flash);
        for (const Export& e : exports(path("out.hex"))) {
            if (e.no_flash == NoFlash::not_checked) continue;
            SCOPED_TRACE(e.name);
            const int link_starts = kv::fake::counters().socket_layer_starts;
            if (connected || e.no_flash == NoFlash::before_guard) {
                expect_answer(e.call(hex.c_str()), -16, "Device does not support operation. (no flash memory)");
            } else {
                // The guard comes first.
                expect_answer(e.call(hex.c_str()), -7, "There is no connection to the device.");
            }
            if (!connected && e.no_flash == NoFlash::before_guard) {
                EXPECT_EQ(kv::fake::counters().socket_layer_starts, link_starts) << "answered before the guard";
            }
        }
        kv::override_selected_device(nullptr);
    }
}

TEST_F(Guards, HexFileThatCannotBeOpened) {
    connect_target();
    const std::string missing = path("missing.hex");
    for (const char* file : {missing.c_str(), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(file == nullptr ? "null path" : file);
        for (const Export& e : exports(path("out.hex"))) {
            if (!e.reads_hex) continue;
            // For the programming exports a null path names no hex file.
            if (file == nullptr && std::string(e.name).rfind("_kv_program", 0) == 0) continue;
            SCOPED_TRACE(e.name);
            expect_answer(e.call(file), -15, "Unable to open Hex file. Reselect the Hex file.");
        }
    }
}

}  // namespace
