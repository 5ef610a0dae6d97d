// The erase export against the in-process target: its three scopes, the
// protected sectors, the host's sector list, retries, progress and cancel.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "devices/devices.h"
#include "hexfile/hex_writer.h"
#include "test_support.h"

namespace {

using kvtest::kTargetIp;

constexpr int kSectors = 28;  // the LPC2378's map

struct Call {
    std::int32_t reason;
    std::intptr_t value;
    std::int32_t count;
    bool operator==(const Call&) const = default;
};

// Records every progress call; answers 0 (cancel) at the call numbered
// cancel_at, counted from 1.
struct Progress {
    std::vector<Call> calls;
    int cancel_at = 0;

    static std::int32_t KV_CALL callback(std::int32_t reason, std::intptr_t value, std::int32_t count,
                                         std::intptr_t user_data) {
        auto* self = reinterpret_cast<Progress*>(user_data);
        self->calls.push_back({reason, value, count});
        return static_cast<int>(self->calls.size()) == self->cancel_at ? 0 : 1;
    }
    std::intptr_t user() { return reinterpret_cast<std::intptr_t>(this); }
};

class EraseTest : public kvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        target_ = &kv::fake::add_target(kTargetIp);
        ASSERT_EQ(kvtest::connect()->status, 1);
        // Every byte programmed, so that each erased sector shows.
        std::fill(target_->flash().begin(), target_->flash().end(), 0x00);
        list_.fill(7);
        kv::fake::clear_sent();
    }

    // The sectors whose every byte is blank on the target.
    std::vector<int> erased() const {
        std::vector<int> out;
        const kv::SectorEntry* map = kv::sector_map_of(kv::selected_device());
        for (int i = 0; i < kSectors; ++i) {
            const auto& f = target_->flash();
            if (std::all_of(f.begin() + map[i].first, f.begin() + map[i].last + 1, [](std::uint8_t b) { return b == 0xFF; })) {
                out.push_back(i);
            }
        }
        return out;
    }
    std::vector<int> marked() const {
        std::vector<int> out;
        for (int i = 0; i < KV_SECTOR_LIST_ENTRIES; ++i) {
            if (list_[static_cast<std::size_t>(i)] != 0) out.push_back(i);
        }
        return out;
    }
    int sent_count(const std::string& prefix) const {
        const auto lines = kv::fake::sent_lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    void set_list(const std::vector<int>& entries) {
        list_.fill(0);
        for (int e : entries) list_[static_cast<std::size_t>(e)] = 1;
    }
    // A programmed target without faults and an empty text, where each row
    // of a failure table starts (kvtest::expect_failures adds the row's fault).
    template <class Row>
    void begin_case(const Row&) {
        std::fill(target_->flash().begin(), target_->flash().end(), 0x00);
        target_->faults() = {};
        kv::set_text("");
    }
    // The same start outside a failure table: the switches back to their
    // defaults, the case's own arrangement, and only what follows counts as sent.
    void start_case(const std::function<void()>& arrange) {
        begin_case(0);
        kv::fake::switches() = {};
        arrange();
        kv::fake::clear_sent();
    }
    kv_result* erase(std::int32_t scope, std::uint32_t keep, const std::string& hex_file = "") {
        return _kv_erase(scope, list_.data(), keep, &Progress::callback, progress_.user(), hex_file.c_str());
    }
    std::string hex_file(const std::string& content) {
        const std::string p = path("image.hex");
        kvtest::write_file(p, content);
        return p;
    }
    static std::string data_record(std::uint32_t address, int count, std::uint8_t value = 0x11) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count), value);
        char line[kv::hex_record_buffer_size(255)];
        kv::hex_make_data_record(address, count, bytes.data(), line);
        return std::string(line) + "\n";
    }
    static std::string address_record(std::uint32_t upper) {
        char line[16];
        kv::hex_make_address_record(upper, line);
        return std::string(line) + "\n";
    }

    lpcsim::Target* target_ = nullptr;
    std::array<std::int32_t, KV_SECTOR_LIST_ENTRIES> list_{};
    Progress progress_;
};

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i) out.push_back(i);
    return out;
}

TEST_F(EraseTest, WholeDeviceIsOneExchangeAndLeavesTheListAlone) {
    std::snprintf(kv::result()->text, sizeof kv::result()->text, "before");
    ASSERT_EQ(erase(KV_ERASE_DEVICE, 0)->status, 1);
    EXPECT_EQ(text(), "before");
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"O 40523", "P 0 27", "E 0 27"}));
    EXPECT_EQ(progress_.calls, (std::vector<Call>{{2, 0, 0}}));
    EXPECT_EQ(erased(), range(0, 27));
    EXPECT_TRUE(std::all_of(list_.begin(), list_.end(), [](std::int32_t e) { return e == 7; }));
}

TEST_F(EraseTest, WholeDeviceNeedsNoSectorList) {
    EXPECT_EQ(_kv_erase(KV_ERASE_DEVICE, nullptr, 0, nullptr, 0, nullptr)->status, 1);
    EXPECT_EQ(erased(), range(0, 27));
}

TEST_F(EraseTest, WholeDeviceKeepingProtectedGoesSectorBySectorAndFillsTheList) {
    ASSERT_EQ(erase(KV_ERASE_DEVICE, 1)->status, 1);
    EXPECT_EQ(erased(), range(2, 27));
    EXPECT_EQ(marked(), range(0, 27));  // entries 28.. cleared as well
    ASSERT_EQ(progress_.calls.size(), 26u);
    for (int i = 0; i < 26; ++i) EXPECT_EQ(progress_.calls[static_cast<std::size_t>(i)], (Call{1, i + 2, 0}));
    EXPECT_EQ(sent_count("E "), 26);
    EXPECT_EQ(sent_count("E 0 "), 0);
    const auto lines = kv::fake::sent_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), (std::vector<std::string>{"O 40523", "P 2 2", "E 2 2"}));
}

TEST_F(EraseTest, SectorListScopes) {
    struct Case {
        std::int32_t scope;
        std::vector<int> entries;
        std::uint32_t keep;
        int status;
        std::string text;
        std::vector<int> erased;
    };
    const std::string nothing = "Invalid value or command sent. Please try the operation again. (nothing to erase)";
    const std::vector<Case> cases = {
        {KV_ERASE_SECTOR_LIST, {0, 1}, 1, -5, nothing, {}},
        {KV_ERASE_SECTOR_LIST, {0, 1}, 0, 1, "", {0, 1}},
        {5, {3, 9, 27}, 1, 1, "", {3, 9, 27}},
        {0, {}, 0, -5, nothing, {}},
        {KV_ERASE_SECTOR_LIST, {1, 2, 30}, 0, -16, "Device does not support operation. (erasing block 30)", {}},
        {KV_ERASE_SECTOR_LIST, {2, 511, 40}, 1, -16, "Device does not support operation. (erasing block 40)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " scope " + std::to_string(c.scope));
        std::fill(target_->flash().begin(), target_->flash().end(), 0x00);
        set_list(c.entries);
        const auto before = list_;
        kv::set_text("");
        kv::fake::clear_sent();
        EXPECT_EQ(erase(c.scope, c.keep)->status, c.status);
        EXPECT_EQ(text(), c.text);
        EXPECT_EQ(erased(), c.erased);
        EXPECT_EQ(list_, before);  // the host's list is only read
        if (c.status != 1) {
            EXPECT_EQ(sent_count("E "), 0);
        }
    }
}

TEST_F(EraseTest, HexFileScopeMarksTheSectorsItsRecordsTouch) {
    struct Case {
        const char* name;
        std::string hex;
        std::uint32_t keep;
        int status;
        std::vector<int> marked;
        std::vector<int> erased;
    };
    const std::vector<Case> cases = {
        // 16 bytes from 8 below the end of sector 7: its first byte in 7, its last in 8.
        {"straddling", data_record(0x7FF8, 16) + ":00000001FF\n", 0, 1, {7, 8}, {7, 8}},
        {"after end of file", ":00000001FF\n" + data_record(0x3000, 4), 0, 1, {3}, {3}},
        {"RAM only", address_record(0x4000) + data_record(0x0000, 16) + ":00000001FF\n", 0, -5, {}, {}},
        {"protected kept", data_record(0x0000, 16) + data_record(0x1FF0, 16), 1, -5, {0, 1}, {}},
        {"protected erased", data_record(0x1FF0, 16), 0, 1, {1}, {1}},
        {"linked at 0x80000000", address_record(0x8000) + data_record(0x2004, 8), 0, 1, {2}, {2}},
        {"segment address", ":020000021000EC\n" + data_record(0x0010, 4), 0, 1, {9}, {9}},
        {"beyond the device", address_record(0x0008) + data_record(0x0000, 16), 0, -5, {}, {}},
        // A record of no data bytes: its last address is the one below its first.
        {"empty record", ":00300000D0\n", 0, 1, {2, 3}, {2, 3}},
        {"invalid lines ignored", ":10300000zz\n" + data_record(0x5000, 2).substr(0, 10) + "\n" + data_record(0x6000, 2), 0, 1,
         {6}, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(target_->flash().begin(), target_->flash().end(), 0x00);
        EXPECT_EQ(erase(KV_ERASE_HEX_FILE, c.keep, hex_file(c.hex))->status, c.status);
        EXPECT_EQ(marked(), c.marked);
        EXPECT_EQ(erased(), c.erased);
    }
}

TEST_F(EraseTest, HexFileThatCannotBeOpened) {
    EXPECT_EQ(erase(KV_ERASE_HEX_FILE, 0, path("missing.hex"))->status, -15);
    EXPECT_EQ(text(), "Unable to open Hex file. Reselect the Hex file.");
    EXPECT_EQ(marked(), std::vector<int>{});
    EXPECT_EQ(_kv_erase(KV_ERASE_HEX_FILE, list_.data(), 0, nullptr, 0, nullptr)->status, -15);
    EXPECT_EQ(erased(), std::vector<int>{});
    EXPECT_TRUE(kv::fake::sent_lines().empty());
}

TEST_F(EraseTest, CancelStopsBeforeTheNextStep) {
    progress_.cancel_at = 1;
    EXPECT_EQ(erase(KV_ERASE_DEVICE, 0)->status, -20);
    EXPECT_EQ(text(), "The operation was cancelled.");
    EXPECT_EQ(erased(), std::vector<int>{});
    EXPECT_TRUE(kv::fake::sent_lines().empty());

    progress_ = {};
    progress_.cancel_at = 1;
    EXPECT_EQ(erase(KV_ERASE_DEVICE, 1)->status, -20);
    EXPECT_EQ(erased(), std::vector<int>{});

    progress_ = {};
    progress_.cancel_at = 3;
    set_list({4, 5, 6, 7});
    EXPECT_EQ(erase(KV_ERASE_SECTOR_LIST, 0)->status, -20);
    EXPECT_EQ(erased(), (std::vector<int>{4, 5}));  // erased so far stay erased
    EXPECT_EQ(progress_.calls, (std::vector<Call>{{1, 4, 0}, {1, 5, 0}, {1, 6, 0}}));
}

TEST_F(EraseTest, SectorAttemptsAndTheirFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string text;
        int erase_commands;
        std::vector<int> erased;
    };
    const std::vector<Case> cases = {
        {"refused twice, then erased", [&] { target_->faults().refuse.push_back({"E", 9, 2}); }, 1, "", 4, {3, 4}},
        {"prepare refused five times", [&] { target_->faults().refuse.push_back({"P", 9, 5}); }, 1, "", 2, {3, 4}},
        {"refused six times", [&] { target_->faults().refuse.push_back({"E", 9, 6}); }, -18,
         "Operation Failed. (Failed to erase block 3.)", 6, {}},
        // The first attempt ends at its prepare, the five others at their erase.
        {"prepare and erase refused",
         [&] {
             target_->faults().refuse.push_back({"P", 9, 1});
             target_->faults().refuse.push_back({"E", 11, -1});
         },
         -18, "Operation Failed. (Failed to erase block 3.)", 5, {}},
        {"link broken", [] { kv::fake::switches().failing_prefix = "E "; }, -2, "Unable to communicate. (transmit/receive)",
         0, {}},
        {"no answers", [&] { target_->faults().silent_after = 0; }, -18, "Operation Failed. (Failed to erase block 3.)", 0,
         {}},
    };
    kvtest::expect_failures(
        cases, [&](const Case& c) { begin_case(c); },
        [&](const Case&) {
            set_list({3, 4});
            return erase(KV_ERASE_SECTOR_LIST, 0);
        },
        [&](const Case& c) {
            EXPECT_EQ(erased(), c.erased);
            EXPECT_EQ(sent_count("E "), c.erase_commands);
        });
}

TEST_F(EraseTest, WholeDeviceAttemptsAndTheirFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"refused five times", [&] { target_->faults().refuse.push_back({"E", 9, 5}); }, 1, ""},
        {"refused six times", [&] { target_->faults().refuse.push_back({"E", 9, 6}); }, -18,
         "Operation Failed. (erasing device)"},
        {"unlock refused", [&] { target_->faults().refuse.push_back({"O", 16, -1}); }, -18,
         "Operation Failed. (erasing device)"},
        {"link broken", [] { kv::fake::switches().failing_prefix = "E "; }, -2, "Unable to communicate. (transmit/receive)"},
    };
    kvtest::expect_failures(
        cases, [&](const Case& c) { begin_case(c); }, [&](const Case&) { return erase(KV_ERASE_DEVICE, 0); },
        [&](const Case& c) {
            EXPECT_EQ(erased().size(), c.status == 1 ? 28u : 0u);
            if (c.status != 1) {
                EXPECT_EQ(progress_.calls.size(), 1u);
            }
            progress_ = {};
        });
}

// With the erase-runs setting each run of neighbouring sectors on the list
// is one unlock, one prepare and one erase.
class EraseRunsTest : public EraseTest {
protected:
    void SetUp() override {
        saved_ = kv::settings();
        kv::settings().erase_runs = true;
        EraseTest::SetUp();
    }
    void TearDown() override {
        kv::fake::set_observer(nullptr);
        kv::settings() = saved_;
        EraseTest::TearDown();
    }
    static std::vector<Call> sector_calls(const std::vector<int>& sectors) {
        std::vector<Call> out;
        for (int s : sectors) out.push_back({1, s, 0});
        return out;
    }
    kv::Settings saved_;
};

TEST_F(EraseRunsTest, EachRunIsOneExchangeAndProgressHearsOfEverySector) {
    set_list({2, 3, 4, 7, 9, 10});
    ASSERT_EQ(erase(KV_ERASE_SECTOR_LIST, 0)->status, 1);
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"O 40523", "P 2 4", "E 2 4", "O 40523", "P 7 7", "E 7 7",
                                                                "O 40523", "P 9 10", "E 9 10"}));
    EXPECT_EQ(progress_.calls, sector_calls({2, 3, 4, 7, 9, 10}));
    EXPECT_EQ(erased(), (std::vector<int>{2, 3, 4, 7, 9, 10}));

    // The whole device without its protected sectors, and a hex file's
    // sectors, are runs too.
    start_case([] {});
    progress_ = {};
    ASSERT_EQ(erase(KV_ERASE_DEVICE, 1)->status, 1);
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"O 40523", "P 2 27", "E 2 27"}));
    EXPECT_EQ(progress_.calls, sector_calls(range(2, 27)));
    EXPECT_EQ(erased(), range(2, 27));

    // Sector 1 is kept out, 7 and 8 are one run.
    start_case([] {});
    ASSERT_EQ(erase(KV_ERASE_HEX_FILE, 1, hex_file(data_record(0x1000, 4) + data_record(0x7FF8, 16)))->status, 1);
    EXPECT_EQ(kv::fake::sent_lines(), (std::vector<std::string>{"O 40523", "P 7 8", "E 7 8"}));
    EXPECT_EQ(erased(), (std::vector<int>{7, 8}));
}

TEST_F(EraseRunsTest, CancelStopsBeforeTheNextRun) {
    struct Case {
        int cancel_at;
        std::vector<int> erased;
        int erase_commands;
    };
    // Calls 1 to 3 are sectors 2 to 4, call 4 is sector 7, calls 5 and 6 sectors 9 and 10.
    for (const Case& c : {Case{1, {}, 0}, Case{3, {}, 0}, Case{4, {2, 3, 4}, 1}, Case{6, {2, 3, 4, 7}, 2}}) {
        SCOPED_TRACE(c.cancel_at);
        start_case([] {});
        progress_ = {};
        progress_.cancel_at = c.cancel_at;
        set_list({2, 3, 4, 7, 9, 10});
        EXPECT_EQ(erase(KV_ERASE_SECTOR_LIST, 0)->status, -20);
        EXPECT_EQ(erased(), c.erased);
        EXPECT_EQ(sent_count("E "), c.erase_commands);
        EXPECT_EQ(static_cast<int>(progress_.calls.size()), c.cancel_at);
    }
}

TEST_F(EraseRunsTest, AttemptsAndFailuresCountPerRun) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string text;
        std::vector<std::string> erase_commands;
        std::vector<int> erased;
    };
    const std::string first_run = "E 3 5";
    const std::string second_run = "E 8 9";
    // Refuses every erase from the prepare of the second run on.
    auto fail_second_run = [this] {
        kv::fake::set_observer([this](const std::string& sent) {
            if (sent.rfind("P 8 9", 0) == 0) target_->faults().refuse.push_back({"E", 9, -1});
        });
    };
    const std::vector<Case> cases = {
        {"refused twice, then erased", [&] { target_->faults().refuse.push_back({"E", 9, 2}); }, 1, "",
         {first_run, first_run, first_run, second_run}, {3, 4, 5, 8, 9}},
        {"first run refused six times", [&] { target_->faults().refuse.push_back({"E", 9, 6}); }, -18,
         "Operation Failed. (Failed to erase block 3.)", std::vector<std::string>(6, first_run), {}},
        {"second run refused", fail_second_run, -18, "Operation Failed. (Failed to erase block 8.)",
         {first_run, second_run, second_run, second_run, second_run, second_run, second_run}, {3, 4, 5}},
        {"link broken", [] { kv::fake::switches().failing_prefix = "E "; }, -2, "Unable to communicate. (transmit/receive)",
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_case(c.arrange);
        set_list({3, 4, 5, 8, 9});
        EXPECT_EQ(erase(KV_ERASE_SECTOR_LIST, 0)->status, c.status);
        EXPECT_EQ(text(), c.text);
        EXPECT_EQ(erased(), c.erased);
        std::vector<std::string> erases;
        for (const std::string& l : kv::fake::sent_lines()) {
            if (l.rfind("E ", 0) == 0) erases.push_back(l);
        }
        EXPECT_EQ(erases, c.erase_commands);
        kv::fake::set_observer(nullptr);
    }
}

TEST_F(EraseTest, DeviceWithoutProtection) {
    // Without the protection flag the protected sectors are erased as any other.
    kv::DeviceRecord unprotected = kv::selected_device();
    unprotected.can_protect = 0;
    kv::override_selected_device(&unprotected);
    set_list({0, 1});
    EXPECT_EQ(erase(KV_ERASE_SECTOR_LIST, 1)->status, 1);
    EXPECT_EQ(erased(), (std::vector<int>{0, 1}));
    kv::override_selected_device(nullptr);
}

}  // namespace
