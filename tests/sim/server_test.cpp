// The lpcsim server process over real UDP on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <thread>

#include "common/ipv4.h"
#include "options.h"
#include "../support/lpcsim_process.h"
#include "sim_client.h"

namespace simtest {

using kvtest::LpcsimProcess;

namespace {

// Loopback addresses of this test process's own, so that test runs of other
// build folders at the same time (which also listen on port 41825) do not
// meet them: 127.X.Y.10 and .11 from the process id.
std::uint32_t own_address(unsigned last) {
    const auto pid = static_cast<unsigned>(::getpid());
    return (127u << 24) | ((10u + pid % 200u) << 16) | ((pid / 200u % 250u) << 8) | last;
}
const std::uint32_t kHostA = own_address(10);
const std::uint32_t kHostB = own_address(11);  // also where A's strays come from
const std::string kListenA = kvtools::format_ipv4(kHostA) + ":41825";
const std::string kListenB = kvtools::format_ipv4(kHostB);

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file in this process's own folder (named by the process id, as the
// addresses are), so that two runs at the same time never share a flash file.
// The folder goes when the process ends.
struct ScratchFolder {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lpcsim_udp_tests_" + std::to_string(::getpid()));
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};
const ScratchFolder kScratch;

std::filesystem::path scratch(const char* name) {
    const auto& dir = kScratch.dir;
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::filesystem::remove(path);
    return path;
}

TEST(LpcsimServer, ProgramEraseAndReadBackThroughTheServer) {
    const auto image = scratch("flash.bin");
    LpcsimProcess server({"--listen", kListenA, "--flash", image.string()});
    ASSERT_TRUE(server.ready()) << server.output();
    EXPECT_EQ(file_bytes(image), std::vector<std::uint8_t>(0x7E000, 0xFF));  // created blank

    UdpLink link(kHostA);
    Client host(link);
    ASSERT_TRUE(host.synchronise());
    ASSERT_TRUE(host.unlock());
    const auto data = awkward_bytes(1024, 11);
    ASSERT_EQ(host.write(kWork, data), "OK");
    ASSERT_EQ(host.ask("P 3 3"), "0");
    ASSERT_EQ(host.ask("C 12288 1073745920 1024"), "0");
    const auto back = host.read(0x3000, 1024);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
    EXPECT_EQ(host.ask("I 3 3", 3)[0], "8");
    const auto file = file_bytes(image);
    ASSERT_EQ(file.size(), 0x7E000u);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 0x3000, file.begin() + 0x3400), data);

    ASSERT_EQ(host.ask("P 3 3"), "0");
    ASSERT_EQ(host.ask("E 3 3"), "0");
    EXPECT_EQ(host.ask("I 3 3"), "0");
    EXPECT_EQ(file_bytes(image), std::vector<std::uint8_t>(0x7E000, 0xFF));

    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output().find("lpcsim summary: datagrams in "), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("bytes written 1024, read 1024"), std::string::npos) << server.output();
}

TEST(LpcsimServer, FlashFileIsLoadedAndItsProtectionWordRead) {
    const auto image = scratch("protected.bin");
    {
        std::vector<char> bytes(0x200, static_cast<char>(0xFF));
        bytes[0x1FC] = 0x78;
        bytes[0x1FD] = 0x56;
        bytes[0x1FE] = 0x34;
        bytes[0x1FF] = 0x12;
        std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    LpcsimProcess server({"--listen", kListenA, "--flash", image.string(), "--device", "LPC2364"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA);
    Client host(link);
    EXPECT_EQ(host.ask("R 508 4"), "19");
    EXPECT_EQ(host.ask("W 1073745920 4"), "0");  // level 1 still writes RAM
    EXPECT_EQ(file_bytes(image).size(), 0x20000u);  // the short file is filled out blank
}

TEST(LpcsimServer, InstancesOnTwoAddressesAreIndependent) {
    LpcsimProcess a({"--listen", kListenA});
    LpcsimProcess b({"--listen", kListenB, "--part-id", "1234"});
    ASSERT_TRUE(a.ready()) << a.output();
    ASSERT_TRUE(b.ready()) << b.output();
    UdpLink link_a(kHostA);
    UdpLink link_b(kHostB);
    Client host_a(link_a);
    Client host_b(link_b);
    ASSERT_TRUE(host_a.synchronise());
    ASSERT_TRUE(host_a.unlock());
    EXPECT_EQ(host_a.ask("P 3 3"), "0");
    EXPECT_EQ(host_b.ask("P 3 3"), "15");
    EXPECT_EQ(host_b.ask("?"), "Synchronized");
    EXPECT_EQ(host_b.ask("J", 2)[1], "1234");
    EXPECT_EQ(host_a.ask("J", 2)[1], "385940773");
}

TEST(LpcsimServer, DelayedRepliesAndStraysFromTheNextAddress) {
    LpcsimProcess server({"--listen", kListenA, "--stray", "--delay", "150"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA);
    const auto start = std::chrono::steady_clock::now();
    link.send("J\r\n");
    const auto first = link.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(first->stray);
    EXPECT_EQ(link.last_from, kHostB);
    EXPECT_EQ(link.last_from_port, 41825);
    EXPECT_EQ(first->bytes, "1\r\n");
    Client host(link);
    EXPECT_EQ(host.next(), "0");  // in order behind the stray
    EXPECT_EQ(host.next(), "385940773");
    EXPECT_EQ(link.last_from, kHostA);
}

TEST(LpcsimServer, StraysFromTheNamedAddress) {
    const std::uint32_t elsewhere = own_address(12);
    LpcsimProcess server({"--listen", kListenA, "--stray", "--stray-from", kvtools::format_ipv4(elsewhere)});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA);
    link.send("J\r\n");
    const auto first = link.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->stray);
    EXPECT_EQ(link.last_from, elsewhere);
    EXPECT_EQ(link.last_from_port, 41825);
}

TEST(LpcsimServer, TraceIdleExitAndSummary) {
    LpcsimProcess server({"--listen", kListenA, "--trace", "--exit-after-idle", "0.3", "--refuse", "K=3:1"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA);
    Client host(link);
    EXPECT_EQ(host.ask("K"), "3");
    EXPECT_EQ(server.wait(3000), 0);
    const std::string& out = server.output();
    EXPECT_NE(out.find("listening on " + kListenA), std::string::npos) << out;
    EXPECT_NE(out.find(" \"K\\r\\n\""), std::string::npos) << out;
    EXPECT_NE(out.find("tx 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find(" \"3\\r\\n\""), std::string::npos) << out;
    EXPECT_NE(out.find("datagrams in 1, out 1; bytes written 0, read 0; faults injected 1"), std::string::npos) << out;
}

TEST(LpcsimServer, FirmwareRunsUntilTheResetTime) {
    LpcsimProcess server({"--listen", kListenA, "--reset-after", "300"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA, 41825, 150);
    Client host(link);
    ASSERT_TRUE(host.synchronise());
    ASSERT_TRUE(host.unlock());
    EXPECT_EQ(host.ask("G 8192 T"), "0");
    EXPECT_EQ(host.ask("J"), "<none>");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(host.ask("?"), "Synchronized");
}

// The datagrams that come within timeout_ms of each other, from now on.
std::vector<std::string> answers(UdpLink& link, int timeout_ms) {
    link.set_timeout(timeout_ms);
    std::vector<std::string> out;
    while (auto d = link.receive()) out.push_back(d->bytes);
    return out;
}

TEST(LpcsimServer, ReceiveQueueKeepsSoManyWaitingAndLosesTheRest) {
    // One datagram handled every 50 ms, two may wait: of six sent at once the
    // first is taken, two wait, three are lost.
    LpcsimProcess server({"--listen", kListenA, "--rx-queue", "2", "--line-time", "50000"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) link.send("J\r\n");
    const auto got = answers(link, 500);
    EXPECT_EQ(got, (std::vector<std::string>{"0\r\n", "385940773\r\n", "0\r\n", "385940773\r\n", "0\r\n",
                                             "385940773\r\n"}));
    // Each answer leaves when its datagram has been handled: the third after
    // three line times. (The time-out of the last receive is not counted.)
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150 + 500));

    // Paced at more than the line time, nothing is lost.
    for (int i = 0; i < 3; ++i) {
        link.send("K\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(answers(link, 300).size(), 9u);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output().find("datagrams in 6, out 15;"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("lpcsim receive queue: lost 3; busy 300 ms, of which copies and erases 0 ms"),
              std::string::npos)
        << server.output();
}

TEST(LpcsimServer, AnEraseHoldsTheReceiveSideForItsTime) {
    LpcsimProcess server({"--listen", kListenA, "--rx-queue", "1", "--line-time", "1000", "--timing", "datasheet",
                          "--trace"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA);
    Client host(link);
    ASSERT_TRUE(host.synchronise());
    ASSERT_TRUE(host.unlock());
    ASSERT_EQ(host.ask("P 3 3"), "0");
    // While the erase runs one datagram waits; the next two are lost.
    const auto start = std::chrono::steady_clock::now();
    link.send("E 3 3\r\n");
    for (int i = 0; i < 3; ++i) link.send("J\r\n");
    EXPECT_EQ(host.next(), "0");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(answers(link, 300), (std::vector<std::string>{"0\r\n", "385940773\r\n"}));
    EXPECT_EQ(server.stop(), 0);
    const std::string& out = server.output();
    EXPECT_NE(out.find("lpcsim receive queue: lost 2; busy 407 ms, of which copies and erases 400 ms"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" (lost: receive queue full) \"J\\r\\n\""), std::string::npos) << out;
}

// How many times text occurs in out.
std::size_t occurrences(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

TEST(LpcsimServer, AResetMidRunNeedsTheHandshakeAndTheUnlockAgain) {
    // The handshake's three datagrams, the unlock, "W" with its line and
    // checksum, then "P": the target resets after answering it, and again
    // after the thirteenth.
    LpcsimProcess server({"--listen", kListenA, "--trace", "--reset-at", "8:1500", "--reset-at", "13:0"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA, 41825, 200);
    Client host(link);
    ASSERT_TRUE(host.synchronise());
    ASSERT_TRUE(host.unlock());
    const std::vector<std::uint8_t> data = {1, 2, 3, 4};
    ASSERT_EQ(host.write(kWork, data), "OK");
    ASSERT_EQ(host.ask("P 3 3"), "0");                // the eighth
    EXPECT_EQ(host.ask("R 1073745920 4"), "<none>");  // down
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(host.ask("C 12288 1073745920 256"), "15");  // locked
    EXPECT_EQ(host.ask("?"), "Synchronized");
    ASSERT_EQ(host.ask("Synchronized"), "OK");
    ASSERT_TRUE(host.unlock());                 // the thirteenth, and at once a second reset
    EXPECT_EQ(host.ask("P 3 3"), "15");
    EXPECT_EQ(host.ask("?"), "Synchronized");
    ASSERT_EQ(host.ask("Synchronized"), "OK");
    ASSERT_TRUE(host.unlock());
    const auto ram = host.read(kWork, 4);
    ASSERT_TRUE(ram.has_value());
    EXPECT_EQ(*ram, std::vector<std::uint8_t>(4, 0));  // RAM cleared
    EXPECT_EQ(server.stop(), 0);
    const std::string& out = server.output();
    EXPECT_NE(out.find("fault reset-at: down for 1500 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("\"R 1073745920 4\\r\\n\"\nfault reset-at: lost, the target is down"), std::string::npos) << out;
    EXPECT_NE(out.find("fault reset-at: down for 0 ms"), std::string::npos) << out;
}

TEST(LpcsimServer, JitteredAnswersOvertakeEachOther) {
    LpcsimProcess server({"--listen", kListenA, "--trace", "--jitter", "400", "--seed", "5"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA);
    // Commands of one line each, every answer a different return code.
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"X", "1"},  {"R 4 3", "6"},  {"I 99 99", "7"}, {"A 2", "12"}, {"R 2 4", "13"},
        {"R 2147483648 4", "14"}, {"P 0 0", "15"}, {"O 1", "16"},
    };
    std::vector<std::string> expected;
    for (const auto& [line, code] : asked) {
        link.send(line + "\r\n");
        expected.push_back(code + "\r\n");
    }
    std::vector<std::string> got = answers(link, 1000);
    EXPECT_NE(got, expected);  // out of order ...
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);  // ... but every one came
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(occurrences(server.output(), "fault jitter: "), 8u) << server.output();
}

TEST(LpcsimServer, ABurstLosesEveryDatagramOfSeveralExchanges) {
    // Eight datagrams in a row: a burst that begins on a command takes that
    // and the next seven commands, since a lost command is not answered.
    LpcsimProcess server({"--listen", kListenA, "--trace", "--burst", "0.04:8", "--seed", "3"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA, 41825, 100);
    Client host(link);
    std::vector<bool> whole;  // per exchange: both lines of the answer came
    for (int i = 0; i < 60; ++i) {
        const std::string first = host.ask("J");
        whole.push_back(first == "0" && host.next() == "385940773");
        if (!whole.back() && first != "<none>") {
            link.set_timeout(20);  // what else is late or none
            while (link.receive()) {
            }
            link.set_timeout(100);
        }
    }
    // Every run of broken exchanges is a burst's: seven at least, unless
    // the end cuts it short.
    std::vector<std::size_t> runs;
    for (std::size_t i = 0, run = 0; i <= whole.size(); ++i) {
        if (i < whole.size() && !whole[i]) {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    ASSERT_FALSE(runs.empty());
    if (!whole.back()) runs.pop_back();
    ASSERT_FALSE(runs.empty());
    for (std::size_t run : runs) EXPECT_GE(run, 7u);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_GE(occurrences(server.output(), "fault burst: lost on the way"), 8u) << server.output();
}

TEST(LpcsimServer, AnOutageLetsNothingThroughForItsTime) {
    LpcsimProcess server({"--listen", kListenA, "--trace", "--outage", "4:1.5"});
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(kHostA, 41825, 200);
    Client host(link);
    ASSERT_TRUE(host.synchronise());
    EXPECT_EQ(host.ask("O 40523"), "<none>");  // the fourth came in; its answer is lost
    EXPECT_EQ(host.ask("J"), "<none>");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(host.ask("P 3 3"), "0");  // the unlock had come through
    EXPECT_EQ(server.stop(), 0);
    const std::string& out = server.output();
    EXPECT_NE(out.find("fault outage: nothing passes for 1500 ms\nfault outage: lost on the way out"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"J\\r\\n\"\nfault outage: lost on the way in"), std::string::npos) << out;
}

TEST(LpcsimServer, HelpAndBadOptions) {
    LpcsimProcess help({"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.output().find("usage: lpcsim"), std::string::npos);
    EXPECT_NE(help.output().find("LPC2478(7011)"), std::string::npos);
    LpcsimProcess bad({"--drop", "2"});
    EXPECT_EQ(bad.wait(), 2);
}

// The process fixture: an lpcsim that ends without listening is not ready,
// and its exit status and message outlive the wait that saw it end (ready()
// reaps it; wait() and stop() still answer its status).
TEST(LpcsimServer, ATargetThatEndsWithoutListeningKeepsItsStatus) {
    LpcsimProcess bad({"--listen", kListenA, "--drop", "2"});
    EXPECT_FALSE(bad.ready());
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_EQ(bad.stop(), 2);
    EXPECT_NE(bad.output().find("lpcsim: bad value for --drop: 2"), std::string::npos) << bad.output();
}

TEST(LpcsimServer, ASecondTargetOnTheSameAddressIsReported) {
    LpcsimProcess first({"--listen", kListenA});
    ASSERT_TRUE(first.ready()) << first.output();
    EXPECT_EQ(first.output().find("warning"), std::string::npos);
    LpcsimProcess second({"--listen", kListenA});
    ASSERT_TRUE(second.ready()) << second.output();
    EXPECT_NE(second.output().find("lpcsim: warning: " + kListenA + " is already bound"), std::string::npos)
        << second.output();
}

}  // namespace
}  // namespace simtest
