// The server's command line.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "options.h"

namespace {

bool parse(std::vector<const char*> args, lpcsim::Options& o, std::string& error) {
    args.insert(args.begin(), "lpcsim");
    return lpcsim::parse_options(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(LpcsimOptions, DefaultsAndEverySetting) {
    lpcsim::Options o;
    std::string error;
    ASSERT_TRUE(parse({}, o, error));
    EXPECT_EQ(o.listen_address, 0x7F000002u);
    EXPECT_EQ(o.listen_port, 41825);
    EXPECT_EQ(o.config.device_id, 7003u);

    ASSERT_TRUE(parse({"--device", "lpc2468", "--part-id", "0x1700FF35", "--boot-version", "12.7", "--unlock",
                       "U 23130", "--crp", "2", "--reset-after", "300", "--timing", "datasheet", "--seed", "99",
                       "--drop", "0.25", "--corrupt", "1", "--duplicate", "0", "--delay", "20:5", "--resend", "3",
                       "--refuse", "W=13", "--refuse", "C=9:2", "--silent-after", "10", "--split", "--stray",
                       "--listen", "127.0.0.3:41900", "--stray-from", "127.0.0.9", "--trace", "--flash", "f.bin",
                       "--exit-after-idle", "0.5"},
                      o, error))
        << error;
    const lpcsim::Config& c = o.config;
    EXPECT_EQ(c.device_id, 7004u);
    EXPECT_EQ(c.part_id, "385941301");
    EXPECT_EQ(c.boot_major, 12);
    EXPECT_EQ(c.boot_minor, 7);
    EXPECT_EQ(c.unlock, "U 23130");
    EXPECT_EQ(c.crp, 2);
    EXPECT_EQ(c.reset_after_ms, 300u);
    EXPECT_TRUE(c.datasheet_timing);
    EXPECT_EQ(c.seed, 99u);
    EXPECT_DOUBLE_EQ(c.faults.drop, 0.25);
    EXPECT_DOUBLE_EQ(c.faults.corrupt, 1.0);
    EXPECT_EQ(c.faults.delay_ms, 20u);
    EXPECT_EQ(c.faults.jitter_ms, 5u);
    EXPECT_EQ(c.faults.resend, 3u);
    ASSERT_EQ(c.faults.refuse.size(), 2u);
    EXPECT_EQ(c.faults.refuse[0].command, "W");
    EXPECT_EQ(c.faults.refuse[0].code, 13);
    EXPECT_EQ(c.faults.refuse[0].count, -1);
    EXPECT_EQ(c.faults.refuse[1].count, 2);
    EXPECT_EQ(c.faults.silent_after, 10);
    EXPECT_TRUE(c.faults.split);
    EXPECT_TRUE(c.faults.stray);
    EXPECT_EQ(o.listen_address, 0x7F000003u);
    EXPECT_EQ(o.listen_port, 41900);
    EXPECT_EQ(o.stray_address, 0x7F000009u);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.flash_file, "f.bin");
    EXPECT_DOUBLE_EQ(o.exit_after_idle_s, 0.5);

    EXPECT_FALSE(o.rx_model);  // off unless asked for
    lpcsim::Options queue;
    ASSERT_TRUE(parse({"--rx-queue", "4", "--line-time", "300"}, queue, error)) << error;
    EXPECT_TRUE(queue.rx_model);
    EXPECT_EQ(queue.rx_queue, 4u);
    EXPECT_EQ(queue.line_time_us, 300u);
    lpcsim::Options slow;
    ASSERT_TRUE(parse({"--line-time", "1500"}, slow, error)) << error;
    EXPECT_TRUE(slow.rx_model);
    EXPECT_EQ(slow.rx_queue, 0xFFFFFFFFu);  // a slow target that never loses

    lpcsim::Options by_id;
    ASSERT_TRUE(parse({"--device", "7012", "--part-id", "0100"}, by_id, error));
    EXPECT_EQ(by_id.config.device_id, 7012u);
    EXPECT_EQ(by_id.config.part_id, "100");  // decimal, not octal
}

TEST(LpcsimOptions, ReorderLateCopiesAndBabble) {
    lpcsim::Options o;
    std::string error;
    ASSERT_TRUE(parse({"--reorder", "0.005", "--late-duplicate", "0.01:0.5-60", "--reorder-in", "0.02",
                       "--duplicate-in", "0.1", "--late-duplicate-in", "0.03:0.5,5,60", "--babble", "40", "--lose",
                       "E:1"},
                      o, error))
        << error;
    const lpcsim::Faults& f = o.config.faults;
    EXPECT_DOUBLE_EQ(f.reorder, 0.005);
    EXPECT_DOUBLE_EQ(f.late_duplicate, 0.01);
    EXPECT_EQ(f.late_delays.from_us, 500u);
    EXPECT_EQ(f.late_delays.to_us, 60000u);
    EXPECT_DOUBLE_EQ(f.reorder_in, 0.02);
    EXPECT_DOUBLE_EQ(f.duplicate_in, 0.1);
    EXPECT_DOUBLE_EQ(f.late_duplicate_in, 0.03);
    EXPECT_EQ(f.late_delays_in.list_us, (std::vector<std::uint32_t>{500, 5000, 60000}));
    EXPECT_EQ(f.babble_ms, 40u);
    ASSERT_EQ(f.refuse.size(), 1u);
    EXPECT_TRUE(f.refuse[0].lose);
    EXPECT_EQ(f.refuse[0].count, 1);
    for (const char* bad : {"0.01", "0.01:", "2:5", "0.01:60-0.5", "0.01:5,x"}) {
        lpcsim::Options b;
        EXPECT_FALSE(parse({"--late-duplicate", bad}, b, error)) << bad;
    }
    lpcsim::Options b;
    EXPECT_FALSE(parse({"--babble", "0"}, b, error));
}

TEST(LpcsimOptions, ResetsJitterBurstsAndOutages) {
    lpcsim::Options o;
    std::string error;
    ASSERT_TRUE(parse({"--reset-at", "40", "--reset-at", "90:3000", "--jitter", "300", "--burst", "0.01:20",
                       "--outage", "500:25", "--outage", "900:0.25"},
                      o, error))
        << error;
    const lpcsim::Faults& f = o.config.faults;
    ASSERT_EQ(f.resets.size(), 2u);
    EXPECT_EQ(f.resets[0].after, 40u);
    EXPECT_EQ(f.resets[0].down_ms, lpcsim::kResetDownMs);
    EXPECT_EQ(f.resets[1].after, 90u);
    EXPECT_EQ(f.resets[1].down_ms, 3000u);
    EXPECT_EQ(f.scatter_ms, 300u);
    EXPECT_DOUBLE_EQ(f.burst, 0.01);
    EXPECT_EQ(f.burst_length, 20u);
    ASSERT_EQ(f.outages.size(), 2u);
    EXPECT_EQ(f.outages[0].after, 500u);
    EXPECT_EQ(f.outages[0].ms, 25000u);
    EXPECT_EQ(f.outages[1].ms, 250u);
}

TEST(LpcsimOptions, BadArgumentsAreNamed) {
    const std::vector<std::vector<const char*>> bad = {
        {"--device", "LPC9999"}, {"--device", "7014"},      {"--part-id", "-1"},     {"--boot-version", "3"},
        {"--unlock", "O"},       {"--unlock", "O x"},       {"--crp", "4"},          {"--timing", "fast"},
        {"--drop", "1.5"},       {"--corrupt", "x"},        {"--delay", "10:"},      {"--delay", "-5"},
        {"--refuse", "W"},       {"--refuse", "=1"},        {"--refuse", "W=1:0"},   {"--refuse", "W=256"},
        {"--listen", "127.0.0"}, {"--listen", "127.0.0.2:0"}, {"--listen", "1.2.3.4:70000"},
        {"--silent-after", "-1"}, {"--exit-after-idle", "0"}, {"--nonsense"},        {"--seed"},
        {"--rx-queue", "-1"},    {"--rx-queue", "x"},       {"--line-time", "1.5"},  {"--line-time", "20000000"},
        {"--reset-at", "0"},     {"--reset-at", "5:"},      {"--reset-at", "5:x"},   {"--jitter", "-1"},
        {"--burst", "0.1"},      {"--burst", "0.1:0"},      {"--burst", "2:5"},      {"--outage", "10"},
        {"--outage", "0:5"},     {"--outage", "10:0"},      {"--outage", "10:4000"}, {"extra"},
    };
    for (const auto& args : bad) {
        lpcsim::Options o;
        std::string error;
        EXPECT_FALSE(parse(args, o, error)) << args[0];
        EXPECT_NE(error.find(args[0]), std::string::npos) << error;
    }
}

// The options the manual page describes: each ".TP" item that begins with
// an option, ".B --name [VALUE]" or ".BI --name " VALUE"", and its value.
std::map<std::string, std::string> manual_options() {
    std::ifstream in(LPCSIM_MANUAL);
    std::map<std::string, std::string> out;
    bool item = false;
    for (std::string line; std::getline(in, line);) {
        for (std::size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) line.erase(at, 1);
        const bool starts = line.rfind(".B --", 0) == 0 || line.rfind(".BI --", 0) == 0;
        if (item && starts) {
            std::string rest = line.substr(line.find(' ') + 1);
            const std::size_t space = rest.find(' ');
            std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
            rest.resize(std::min(space, rest.size()));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);  // ".BI" quotes its argument ...
                if (value.rfind(' ', 0) == 0) value.erase(0, 1);
                for (std::size_t q = value.find("\"\""); q != std::string::npos; q = value.find("\"\"", q + 1)) {
                    value.erase(q, 1);  // ... and doubles a quote inside it
                }
            }
            out[rest] = value;
        }
        item = line == ".TP";
    }
    return out;
}

TEST(LpcsimOptions, TheManualDescribesEveryOptionOfTheTable) {
    const auto manual = manual_options();
    ASSERT_GT(manual.size(), 10u) << LPCSIM_MANUAL;
    std::set<std::string> names;
    for (const lpcsim::OptionRow& row : lpcsim::option_table()) {
        names.insert(row.name);
        const auto it = manual.find(row.name);
        if (it == manual.end()) {
            ADD_FAILURE() << row.name << " is not in the manual";
            continue;
        }
        EXPECT_EQ(it->second, row.value != nullptr ? row.value : "") << row.name;
        EXPECT_NE(lpcsim::usage().find(std::string("  ") + row.name), std::string::npos) << row.name;
    }
    for (const auto& [name, value] : manual) EXPECT_TRUE(names.count(name)) << name << " is in the manual only";
}

TEST(LpcsimOptions, EveryOptionSetsSomething) {
    // A value for each option that differs from its default.
    const std::map<std::string, std::string> examples = {
        {"--device", "LPC2468"},       {"--part-id", "5"},          {"--boot-version", "2.1"},
        {"--flash", "f.bin"},          {"--unlock", "U 1"},         {"--crp", "1"},
        {"--reset-after", "10"},       {"--timing", "datasheet"},   {"--seed", "2"},
        {"--drop", "0.1"},             {"--corrupt", "0.1"},        {"--duplicate", "0.1"},
        {"--delay", "5"},              {"--resend", "1"},           {"--refuse", "W=13"},
        {"--silent-after", "5"},       {"--stray-from", "127.0.0.9"}, {"--reorder", "0.1"},
        {"--late-duplicate", "0.1:5"}, {"--reorder-in", "0.1"},     {"--duplicate-in", "0.1"},
        {"--late-duplicate-in", "0.1:5"}, {"--lose", "E"},          {"--babble", "5"},
        {"--reset-at", "5"},           {"--jitter", "5"},           {"--burst", "0.1:5"},
        {"--outage", "5:1"},           {"--rx-queue", "4"},         {"--line-time", "300"},
        {"--listen", "127.0.0.3"},     {"--exit-after-idle", "1"},
    };
    const lpcsim::Options defaults;
    for (const lpcsim::OptionRow& row : lpcsim::option_table()) {
        std::vector<const char*> args = {row.name};
        if (row.value != nullptr) {
            const auto it = examples.find(row.name);
            ASSERT_NE(it, examples.end()) << row.name << " has no example here";
            args.push_back(it->second.c_str());
        }
        lpcsim::Options o;
        std::string error;
        ASSERT_TRUE(parse(args, o, error)) << row.name << ": " << error;
        EXPECT_FALSE(o == defaults) << row.name << " sets nothing (" << row.field << ")";
    }
}

}  // namespace
