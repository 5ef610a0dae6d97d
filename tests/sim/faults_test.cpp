// The fault switches of the simulated target, in-process.
#include <set>

#include "sim_fixture.h"

namespace simtest {
namespace {

// How many lines each of `rounds` "J" commands got back: 0, 1 or 2.
std::vector<int> answered_lines(std::uint64_t seed, double drop, int rounds) {
    lpcsim::Config c;
    c.seed = seed;
    c.faults.drop = drop;
    lpcsim::Target t(c);
    std::vector<int> counts;
    for (int i = 0; i < rounds; ++i) {
        std::vector<lpcsim::Reply> replies;
        t.receive("J\r\n", 3, 0, replies);
        counts.push_back(static_cast<int>(replies.size()));
    }
    return counts;
}

TEST_F(SimTest, DropLosesDatagramsEitherWayReproducibly) {
    target->faults().drop = 1.0;
    EXPECT_TRUE(all("J").empty());
    EXPECT_EQ(target->stats().datagrams_in, 1u);
    EXPECT_EQ(target->stats().datagrams_out, 0u);
    EXPECT_EQ(target->stats().faults_injected, 1u);

    const auto a = answered_lines(7, 0.5, 300);
    EXPECT_EQ(a, answered_lines(7, 0.5, 300));  // the same seed, the same losses
    EXPECT_NE(a, answered_lines(8, 0.5, 300));
    for (int lines : {0, 1, 2}) EXPECT_GT(std::count(a.begin(), a.end(), lines), 10) << lines;
}

TEST_F(SimTest, CorruptionAltersDataThatTheChecksumCatches) {
    target->faults().corrupt = 1.0;
    for (unsigned round = 0; round < 100; ++round) {
        const std::uint32_t count = 4 * (1 + round % 11);  // one line
        const auto data = awkward_bytes(count, round);
        put_flash(0x4000, data);
        const Lines answer = all("R 16384 " + std::to_string(count));
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_EQ(answer[1].size(), 1 + (count + 2) / 3 * 4);  // the form stays a UU line
        const auto got = uu_bytes(answer[1]);
        ASSERT_EQ(got.size(), count);
        EXPECT_NE(got, data) << round;
        EXPECT_EQ(answer[2], std::to_string(byte_sum(data)));  // the checksum is the true one
        EXPECT_NE(byte_sum(got), byte_sum(data));
        all("OK");
    }
    // Sometimes: a host that asks again gets it right in the end.
    target->faults().corrupt = 0.05;
    const auto data = awkward_bytes(2000, 1);
    put_flash(0x4000, data);
    const auto back = host->read(0x4000, 2000, 50);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
    EXPECT_GT(host->read_mismatches, 0);
}

TEST_F(SimTest, DuplicateSendsEachDatagramTwice) {
    target->faults().duplicate = 1.0;
    EXPECT_EQ(all("J"), (Lines{"0", "0", "385940773", "385940773"}));
    EXPECT_EQ(target->stats().datagrams_out, 4u);
}

TEST_F(SimTest, DelayAndJitterKeepTheOrder) {
    target->faults().delay_ms = 100;
    target->faults().jitter_ms = 50;
    put_flash(0x4000, awkward_bytes(900, 2));
    std::set<std::uint32_t> seen;
    for (int round = 0; round < 10; ++round) {
        link->send("R 16384 900\r\n");
        int count = 0;
        std::uint32_t first = 0;
        while (link->receive()) {
            if (count++ == 0) first = link->last_delay;
            EXPECT_GE(link->last_delay, 100u);
            EXPECT_LE(link->last_delay, 150u);
            EXPECT_EQ(link->last_delay, first);  // one answer keeps together
        }
        EXPECT_EQ(count, 22);
        seen.insert(first);
        all("OK");
        link->clock += 1000;
    }
    EXPECT_GT(seen.size(), 3u);  // the jitter varies from answer to answer
}

TEST_F(SimTest, ResendAnswersTheNextChecksums) {
    ready();
    target->faults().resend = 2;
    const auto data = awkward_bytes(1800, 3);
    EXPECT_EQ(host->write(kRam + 0x2000, data), "OK");
    EXPECT_EQ(host->resends_answered, 2);
    EXPECT_EQ(ram_at(kRam + 0x2000, 1800), data);
    EXPECT_EQ(target->faults().resend, 0u);
    EXPECT_EQ(target->stats().bytes_written, 1800u);
}

TEST_F(SimTest, RefusalsWithACountOrForEver) {
    ready();
    target->faults().refuse.push_back({"W", 13, 1});
    target->faults().refuse.push_back({"J", 4, -1});
    EXPECT_EQ(all("W 1073750016 4"), Lines{"13"});
    EXPECT_EQ(all("W 1073750016 4"), Lines{"0"});
    all("\x1b");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(all("J"), Lines{"4"});
    EXPECT_EQ(all("K").size(), 3u);
}

TEST_F(SimTest, SilentAfterSomeDatagrams) {
    target->faults().silent_after = 3;
    EXPECT_EQ(all("J").size(), 2u);
    EXPECT_EQ(all("J").size(), 2u);
    EXPECT_EQ(all("J").size(), 2u);
    EXPECT_TRUE(all("J").empty());
    EXPECT_TRUE(all("?").empty());
    EXPECT_EQ(target->stats().datagrams_in, 5u);
}

TEST_F(SimTest, SplitPutsTwoLinesInADatagram) {
    target->faults().split = true;
    EXPECT_EQ(raw("J\r\n"), Lines{"0\r\n385940773\r\n"});
    EXPECT_EQ(raw("K\r\n"), (Lines{"0\r\n4\r\n", "3\r\n"}));
    EXPECT_EQ(raw("A 0\r\n"), Lines{"0\r\n"});
}

TEST_F(SimTest, StrayDatagramsComeFromAnotherAddress) {
    target->faults().stray = true;
    link->send("J\r\n");
    std::vector<std::pair<std::string, bool>> got;
    while (auto d = link->receive()) got.emplace_back(d->bytes, d->stray);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"1\r\n", true}, {"0\r\n", false}, {"385940773\r\n", false}}));
    // A host that looks at the source is not misled.
    EXPECT_EQ(host->ask("K", 3), (Lines{"0", "4", "3"}));
    EXPECT_EQ(host->strays, 1);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// The lines of the replies to one datagram, in the order they arrive (by
// delay, then as sent), and their delays in microseconds.
struct Arrivals {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> at_us;
};
Arrivals arrivals(lpcsim::Target& t, const std::string& datagram) {
    std::vector<lpcsim::Reply> replies;
    t.receive(datagram.data(), datagram.size(), 0, replies);
    std::stable_sort(replies.begin(), replies.end(), [](const lpcsim::Reply& a, const lpcsim::Reply& b) {
        return std::uint64_t{a.delay_ms} * 1000 + a.extra_us < std::uint64_t{b.delay_ms} * 1000 + b.extra_us;
    });
    Arrivals out;
    for (const auto& r : replies) {
        out.lines.push_back(r.bytes.substr(0, r.bytes.size() - 2));
        out.at_us.push_back(std::uint64_t{r.delay_ms} * 1000 + r.extra_us);
    }
    return out;
}

TEST_F(SimTest, ReorderHoldsADatagramUntilTheNextHasGone) {
    target->faults().reorder = 1.0;
    // "0" is held back; the part id goes, then the "0" right behind it.
    auto a = arrivals(*target, "J\r\n");
    EXPECT_EQ(a.lines, (std::vector<std::string>{target->part_id(), "0"}));
    // The last datagram of an answer held back waits for the next answer.
    a = arrivals(*target, "K\r\n");
    EXPECT_EQ(a.lines, (std::vector<std::string>{"4", "0"}));
    target->faults().reorder = 0.0;
    a = arrivals(*target, "J\r\n");
    EXPECT_EQ(a.lines, (std::vector<std::string>{"0", "3", target->part_id()}));

    // What reaches the target: "P 2 2" held back until "E 2 2" has been
    // handled, which then finds the sector not prepared.
    all("O 40523");
    target->faults().reorder_in = 1.0;
    EXPECT_TRUE(arrivals(*target, "P 2 2\r\n").lines.empty());
    target->faults().reorder_in = 0.0;
    EXPECT_EQ(arrivals(*target, "E 2 2\r\n").lines, (std::vector<std::string>{"9", "0"}));
}

TEST_F(SimTest, LateDuplicatesComeOutOfOrderWithinTheirDelays) {
    target->faults().late_duplicate = 1.0;
    target->faults().late_delays = {500, 60000, {}};
    for (int round = 0; round < 20; ++round) {
        const auto a = arrivals(*target, "J\r\n");
        ASSERT_EQ(a.lines.size(), 4u);
        EXPECT_EQ(a.lines[0], "0");
        EXPECT_EQ(a.lines[1], target->part_id());
        for (std::size_t i = 2; i < 4; ++i) {
            EXPECT_GE(a.at_us[i], 500u);
            EXPECT_LE(a.at_us[i], 60000u);
        }
    }
    // A list of delays: only those.
    target->faults().late_delays = {0, 0, {5000, 7000}};
    const auto a = arrivals(*target, "J\r\n");
    for (std::size_t i = 2; i < a.at_us.size(); ++i) EXPECT_TRUE(a.at_us[i] == 5000 || a.at_us[i] == 7000);

    // A command handled twice is answered twice.
    target->faults().late_duplicate = 0.0;
    target->faults().duplicate_in = 1.0;
    EXPECT_EQ(arrivals(*target, "J\r\n").lines,
              (std::vector<std::string>{"0", target->part_id(), "0", target->part_id()}));
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST_F(SimTest, AResetComesBackUnsynchronisedLockedWithRamCleared) {
    ready();  // four datagrams: the handshake's three and the unlock
    const auto data = awkward_bytes(900, 4);
    ASSERT_EQ(host->write(kWork, data), "OK");  // six more: "W", 20 lines, the checksum ...
    put_flash(0x3000, data);
    const std::uint64_t n = target->stats().datagrams_in;
    target->faults().resets.push_back({n + 1, 300});
    target->faults().resets.push_back({n + 5, lpcsim::kResetDownMs});

    EXPECT_EQ(all("P 3 3"), Lines{"0"});  // the datagram the reset comes after is answered
    EXPECT_EQ(target->stats().resets, 1u);
    EXPECT_FALSE(target->synchronised());
    EXPECT_FALSE(target->unlocked());
    EXPECT_EQ(ram_at(kWork, 900), std::vector<std::uint8_t>(900, 0));  // RAM cleared ...
    EXPECT_EQ(flash_at(0x3000, 900), data);                           // ... flash kept
    link->clock += 299;
    EXPECT_TRUE(all("?").empty());  // down
    link->clock += 1;
    EXPECT_EQ(all("C 12288 1073745920 1024"), Lines{"15"});  // up, locked; the preparation is gone too
    EXPECT_EQ(all("?"), Lines{"Synchronized"});
    EXPECT_EQ(all("Synchronized"), Lines{"OK"});  // the fifth after the first reset: a second one
    EXPECT_EQ(target->stats().resets, 2u);
    EXPECT_FALSE(target->synchronised());
    link->clock += lpcsim::kResetDownMs;
    ready();
    EXPECT_EQ(all("P 3 3"), Lines{"0"});
    EXPECT_EQ(target->fault_notes(), (Lines{"reset-at: down for 300 ms", "reset-at: lost, the target is down",
                                            "reset-at: down for 200 ms"}));
    EXPECT_EQ(target->stats().faults_injected, 2u);
}

TEST_F(SimTest, JitterLetsLaterAnswersOvertakeEarlierOnes) {
    target->faults().scatter_ms = 300;
    std::set<std::uint32_t> seen;
    bool overtaken = false;
    std::uint32_t previous = 0;
    for (int round = 0; round < 30; ++round) {
        std::vector<lpcsim::Reply> replies;
        target->receive("K\r\n", 3, 0, replies);  // three lines, all sent at once
        ASSERT_EQ(replies.size(), 3u);
        for (const auto& r : replies) {
            EXPECT_EQ(r.delay_ms, replies[0].delay_ms);  // one answer keeps together
            EXPECT_LE(r.delay_ms, 300u);
        }
        overtaken = overtaken || (round > 0 && replies[0].delay_ms < previous);
        previous = replies[0].delay_ms;
        seen.insert(previous);
    }
    EXPECT_TRUE(overtaken);
    EXPECT_GT(seen.size(), 10u);
}

// Whether each datagram passed, in the order they meet the link: for every
// "J", the command, then its two answer lines if the command got through.
std::vector<bool> passing(lpcsim::Target& t, int rounds) {
    std::vector<bool> out;
    for (int i = 0; i < rounds; ++i) {
        const std::size_t notes = t.fault_notes().size();
        std::vector<lpcsim::Reply> replies;
        t.receive("J\r\n", 3, 0, replies);
        const bool in_lost = t.fault_notes().size() > notes && t.fault_notes()[notes] == "burst: lost on the way in";
        out.push_back(!in_lost);
        if (in_lost) continue;
        auto has = [&](const std::string& line) {
            return std::any_of(replies.begin(), replies.end(), [&](const lpcsim::Reply& r) { return r.bytes == line; });
        };
        out.push_back(has("0\r\n"));
        out.push_back(has(t.part_id() + "\r\n"));
    }
    return out;
}

TEST_F(SimTest, BurstsLoseSoManyDatagramsInARowEitherWay) {
    target->faults().burst = 0.03;
    target->faults().burst_length = 4;
    const std::vector<bool> p = passing(*target, 400);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < p.size();) {
        std::size_t j = i;
        while (j < p.size() && !p[j]) ++j;
        if (j > i) runs.push_back(j - i);
        i = j + 1;
    }
    ASSERT_GT(runs.size(), 5u);
    if (!p.back()) runs.pop_back();  // a burst cut short by the end
    for (std::size_t run : runs) EXPECT_EQ(run % 4, 0u) << run;
    const auto lost = static_cast<std::uint64_t>(std::count(p.begin(), p.end(), false));
    EXPECT_EQ(target->stats().faults_injected, lost);
    // Both ways.
    const Lines& notes = target->fault_notes();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "burst: lost on the way in"), notes.end());
    EXPECT_NE(std::find(notes.begin(), notes.end(), "burst: lost on the way out"), notes.end());
}

TEST_F(SimTest, AnOutageStopsTrafficBothWaysForItsTime) {
    ready();
    target->faults().outages.push_back({target->stats().datagrams_in + 1, 1000});
    EXPECT_TRUE(all("J").empty());  // it came in; its answer is lost on the way out
    link->clock += 999;
    EXPECT_TRUE(all("J").empty());
    link->clock += 1;
    EXPECT_EQ(all("P 3 3"), Lines{"0"});  // back, and the target kept its state
    EXPECT_EQ(target->fault_notes(), (Lines{"outage: nothing passes for 1000 ms", "outage: lost on the way out",
                                            "outage: lost on the way out", "outage: lost on the way in"}));
}

}  // namespace
}  // namespace simtest
