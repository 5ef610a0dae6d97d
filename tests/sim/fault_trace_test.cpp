// Every fault of the server shown happening in its trace: a short exchange
// against a server with the fault switched on, and the datagrams (and fault
// notes) the trace must show for it, in order. A fault that injects nothing
// fails its case.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/ipv4.h"
#include "options.h"
#include "../support/lpcsim_process.h"
#include "sim_client.h"

namespace simtest {

using kvtest::LpcsimProcess;

namespace {

std::uint32_t own_address() {
    const auto pid = static_cast<unsigned>(::getpid());
    return (127u << 24) | ((10u + pid % 200u) << 16) | ((pid / 200u % 250u) << 8) | 20u;
}

// A datagram as the trace shows it: CR and LF as \r and \n.
std::string shown(const std::string& bytes) {
    std::string s;
    for (char c : bytes) {
        if (c == '\r') {
            s += "\\r";
        } else if (c == '\n') {
            s += "\\n";
        } else {
            s.push_back(c);
        }
    }
    return "\"" + s + "\"";
}
std::string rx(const std::string& bytes) { return "rx host " + shown(bytes); }
std::string tx(const std::string& bytes) { return "tx host " + shown(bytes); }

const std::string kJ = "J\r\n";
const std::string kOk = "0\r\n";
const std::string kId = "385940773\r\n";

// The UU line of four bytes 0x01 0x02 0x03 0x04, and the lines the target
// sends for a read of four blank bytes.
const std::string kLine = "$`0(#!```\r\n";
const std::string kBlankLine = "$_____P``\r\n";

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> sends;  // each followed by what comes within wait_ms of it
    std::vector<std::string> trace;  // what the trace shows, as parts of its lines, in order
    int tx_lines = -1;               // how many datagrams the target sent (-1: not checked)
    std::vector<std::string> absent = {};  // parts of lines that the trace must not show
    int wait_ms = 250;
    int first_answer_ms = 0;  // the first answer comes no sooner than this after its command
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"drop_in", {"--drop", "1"}, {kJ}, {rx(kJ), "fault drop: lost on the way in"}, 0},
    {"drop_out", {"--drop", "0.5", "--seed", "4"}, {kJ, kJ, kJ, kJ},
     {"fault drop: lost on the way in", "fault drop: lost on the way out", tx(kOk), "fault drop: lost on the way out",
      tx(kOk)},
     2},
    {"corrupt", {"--corrupt", "1"}, {"R 8192 4\r\n"},
     {"fault corrupt: character ", tx(kOk), "tx host \"$", tx("1020\r\n")}, 3, {tx(kBlankLine)}},
    {"duplicate", {"--duplicate", "1"}, {kJ}, {tx(kOk), tx(kOk), tx(kId), tx(kId)}, 4},
    {"delay", {"--delay", "300"}, {kJ}, {"fault delay: 300 ms", tx(kOk)}, 2, {}, 600, 300},
    {"delay_jitter", {"--delay", "0:50", "--seed", "2"}, {kJ}, {"fault delay: ", tx(kOk)}, 2},
    {"resend", {"--resend", "1"}, {"W 1073745920 4\r\n", kLine, "10\r\n", kLine, "10\r\n"},
     {"fault resend: checksum answered RESEND", tx("RESEND\r\n"), tx("OK\r\n")}, 3},
    {"refuse", {"--refuse", "K=3:1"}, {"K\r\n", "K\r\n"},
     {"fault refuse: K answered 3", tx("3\r\n"), tx(kOk), tx("4\r\n")}, 4},
    {"lose", {"--lose", "K:1"}, {"K\r\n", "K\r\n"}, {rx("K\r\n"), "fault lose: K not answered", tx(kOk)}, 3},
    {"silent_after", {"--silent-after", "1"}, {kJ, kJ}, {tx(kId), rx(kJ), "fault silent-after: not answered"}, 2},
    {"split", {"--split"}, {kJ}, {"fault split", tx(kOk + kId)}, 1},
    {"stray", {"--stray"}, {kJ}, {"fault stray", "tx host (stray) " + shown("1\r\n"), tx(kOk)}, 3},
    {"reorder", {"--reorder", "1"}, {kJ}, {"fault reorder: held back", tx(kId), tx(kOk)}, 2},
    {"late_duplicate", {"--late-duplicate", "1:50"}, {kJ},
     {"fault late-duplicate: a copy 50000 us later", tx(kOk), tx(kId), tx(kOk), tx(kId)}, 4},
    {"reorder_in", {"--reorder-in", "1"}, {kJ, "K\r\n"},
     {rx(kJ), "fault reorder-in: held back", rx("K\r\n"), tx(kOk), tx("4\r\n"), tx("3\r\n"), tx(kOk), tx(kId)}, 5},
    {"duplicate_in", {"--duplicate-in", "1"}, {kJ}, {"fault duplicate-in: handled twice", tx(kOk), tx(kId), tx(kOk), tx(kId)}, 4},
    {"late_duplicate_in", {"--late-duplicate-in", "1:300"}, {kJ},
     {rx(kJ), "fault late-duplicate-in: handled again 300000 us later", tx(kId), "rx host (late copy) " + shown(kJ),
      tx(kOk), tx(kId)},
     4, {}, 450},
    {"babble", {"--babble", "40"}, {kJ}, {tx(kId), "tx host (babble) " + shown(kId)}, -1, {}, 200},
    {"reset_at", {"--reset-at", "1:1000"}, {kJ, kJ, "?\r\n"},
     {"fault reset-at: down for 1000 ms", tx(kId), rx(kJ), "fault reset-at: lost, the target is down"}, 2},
    {"jitter", {"--jitter", "100", "--seed", "3"}, {kJ}, {"fault jitter: ", tx(kOk), tx(kId)}, 2, {}, 300},
    {"burst", {"--burst", "1:2"}, {kJ, kJ}, {"fault burst: lost on the way in", "fault burst: lost on the way in"}, 0},
    {"outage", {"--outage", "1:1"}, {kJ, kJ},
     {"fault outage: nothing passes for 1000 ms", "fault outage: lost on the way out", rx(kJ),
      "fault outage: lost on the way in"},
     0},
    {"rx_queue", {"--rx-queue", "1", "--line-time", "100000"}, {kJ + "|", kJ + "|", kJ},
     {rx(kJ), rx(kJ), "rx host (lost: receive queue full) " + shown(kJ), "lpcsim receive queue: lost 1;"}, 4, {}, 400},
    {"line_time", {"--line-time", "200000"}, {kJ}, {tx(kId), "lpcsim receive queue: lost 0; busy 200 ms"}, 2, {}, 400,
     200},
};

class FaultTrace : public ::testing::TestWithParam<Case> {};

// The server's output with the host's address and port shown as "host".
std::vector<std::string> trace_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find("127.0.0.1:");
        if (at != std::string::npos) {
            std::size_t end = at + 10;
            while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
            line.replace(at, end - at, "host");
        }
        lines.push_back(line);
    }
    return lines;
}

TEST_P(FaultTrace, TheTraceShowsTheFaultHappen) {
    const Case& c = GetParam();
    const std::uint32_t address = own_address();
    std::vector<std::string> args = {"--listen", kvtools::format_ipv4(address), "--trace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    LpcsimProcess server(args);
    ASSERT_TRUE(server.ready()) << server.output();
    UdpLink link(address, 41825, c.wait_ms);
    std::chrono::milliseconds first_answer{-1};
    for (const std::string& send : c.sends) {
        // A datagram that ends in "|" goes at once, before any answer.
        const bool at_once = !send.empty() && send.back() == '|';
        const auto sent_at = std::chrono::steady_clock::now();
        link.send(at_once ? send.substr(0, send.size() - 1) : send);
        if (at_once) continue;
        const auto until = sent_at + std::chrono::milliseconds(c.wait_ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            link.set_timeout(static_cast<int>(left));
            if (!link.receive()) break;
            if (first_answer.count() < 0) {
                first_answer =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at);
            }
        }
    }
    ASSERT_EQ(server.stop(), 0);
    const std::vector<std::string> lines = trace_lines(server.output());
    std::size_t found = 0;
    int sent = 0;
    for (const std::string& line : lines) {
        if (found < c.trace.size() && line.find(c.trace[found]) != std::string::npos) ++found;
        if (line.rfind("tx ", 0) == 0) ++sent;
        for (const std::string& no : c.absent) EXPECT_EQ(line.find(no), std::string::npos) << line;
    }
    EXPECT_EQ(found, c.trace.size()) << "not shown: " << (found < c.trace.size() ? c.trace[found] : "")
                                     << "\n" << server.output();
    if (c.first_answer_ms > 0) {
        EXPECT_GE(first_answer.count(), c.first_answer_ms);  // -1 when nothing came
    }
    if (c.tx_lines >= 0) {
        EXPECT_EQ(sent, c.tx_lines) << server.output();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultTrace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace simtest
