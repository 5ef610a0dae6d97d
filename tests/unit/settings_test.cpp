#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> g_env;

const char* fake_get(const char* name) {
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

struct RetriesCase {
    const char* value;
    int retries;
};

TEST(Settings, NothingSetLeavesEverythingOff) {
    g_env.clear();
    const kv::Settings s = kv::settings_from(fake_get);
    EXPECT_EQ(s.link_retries, 0);
    EXPECT_FALSE(s.send_delay_auto);
    EXPECT_FALSE(s.erase_runs);
}

TEST(Settings, LinkRetriesReadAsADecimalCountCappedAtTen) {
    const RetriesCase cases[] = {{"0", 0}, {"5", 5}, {"10", 10}, {"11", 10}, {"99999999999", 10},
                                 {"", 0},  {"-1", 0}, {"3x", 0}, {" 3", 0}};
    for (const RetriesCase& c : cases) {
        g_env = {{"KV_LINK_RETRIES", c.value}};
        EXPECT_EQ(kv::settings_from(fake_get).link_retries, c.retries) << '"' << c.value << '"';
    }
}

TEST(Settings, GiveUpAfterReadAsDecimalSecondsCappedAtAnHour) {
    const RetriesCase cases[] = {{"0", 0}, {"30", 30}, {"3600", 3600}, {"3601", 3600}, {"99999999999", 3600},
                                 {"", 0},  {"-1", 0},  {"30s", 0},    {" 30", 0}};
    for (const RetriesCase& c : cases) {
        g_env = {{"KV_GIVE_UP_AFTER", c.value}};
        EXPECT_EQ(kv::settings_from(fake_get).give_up_after_s, c.retries) << '"' << c.value << '"';
    }
}

TEST(Settings, SendDelayAutoAndEraseRunsTakeOnlyTheirOwnWord) {
    g_env = {{"KV_SEND_DELAY", "auto"}, {"KV_ERASE_RUNS", "1"}};
    kv::Settings s = kv::settings_from(fake_get);
    EXPECT_TRUE(s.send_delay_auto);
    EXPECT_TRUE(s.erase_runs);
    g_env = {{"KV_SEND_DELAY", "50"}, {"KV_ERASE_RUNS", "yes"}};
    s = kv::settings_from(fake_get);
    EXPECT_FALSE(s.send_delay_auto);
    EXPECT_FALSE(s.erase_runs);
}

}  // namespace
