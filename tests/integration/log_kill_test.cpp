// The debug log of a host that is killed (kill -9) while the driver waits
// for an answer: every entry made so far is in the file, the datagram sent
// before the wait last.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "harness.h"
#include "log/substitution.h"

namespace {

using kvit::Driver;
using kvit::Lpcsim;

std::string decoded_log(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    for (const char c : raw) {
        const auto b = static_cast<std::uint8_t>(c);
        out += b == kv::logsub::kLineTerminator ? '\n' : static_cast<char>(kv::logsub::kInverse[b]);
    }
    return out;
}

// Whether the process sleeps in poll or select: waiting on its socket.
bool waits_on_socket(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    in >> where;
    return where.find("poll") != std::string::npos || where.find("select") != std::string::npos;
}

TEST(LogOfAKilledHost, EndsWithTheDatagramSentBeforeTheWait) {
    const std::string dir = kvit::scratch_dir("log_kill");
    const std::string log = dir + "/driver.log";
    const std::string hex = dir + "/image.hex";
    std::ofstream(hex) << kvit::hex_of(0x2000, kvit::random_bytes(4096, 7));
    // The handshake ("?" and "Synchronized") is answered, nothing after it.
    Lpcsim sim({"--silent-after", "2"});
    ASSERT_TRUE(sim.ready());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        Driver driver;
        if (!driver.loaded()) _exit(2);
        driver.fn<kv_result*(int32_t, const char*)>("_kv_select_debug_mode")(1, log.c_str());
        if (driver.connect()->status != 1) _exit(3);
        if (write(ready[1], "c", 1) != 1) _exit(4);
        using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*,
                                     uint32_t, uint32_t, uint32_t, kv_progress_fn, intptr_t);
        driver.fn<ProgramFn>("_kv_program")(hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
        _exit(5);  // not reached within the test: the program waits 4 s for each answer
    }
    close(ready[1]);
    char c = 0;
    const bool connected = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    // The first sleep on the socket after the connect is the wait for the
    // program's first answer, which never comes.
    bool waiting = false;
    for (int i = 0; i < 2000 && connected && !waiting; ++i) {
        waiting = waits_on_socket(child);
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(connected) << "the child could not connect";
    ASSERT_TRUE(waiting) << "the child never waited on its socket";

    const std::string text = decoded_log(log);
    ASSERT_NE(text.find("debug> General configuration:\n"), std::string::npos) << text;
    // The last entry is the datagram that the program sent and got no answer to.
    ASSERT_GE(text.size(), 2u);
    const std::size_t last = text.rfind('\n', text.size() - 2);
    const std::string entry = text.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(entry.rfind("tx> ", 0), 0u) << text;
    // The connect's handshake came before it, and nothing the program sent
    // is missing: it is the only datagram sent after the handshake.
    const std::size_t handshake = text.rfind("tx> Synchronized\\d\\a\n");
    ASSERT_NE(handshake, std::string::npos) << text;
    std::size_t sent = 0;
    for (std::size_t at = text.find("tx> ", handshake + 1); at != std::string::npos; at = text.find("tx> ", at + 1)) ++sent;
    EXPECT_EQ(sent, 1u) << text;
}

}  // namespace
