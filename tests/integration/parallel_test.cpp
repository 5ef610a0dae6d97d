// Several driver processes on one host, as a production line runs them: each
// process loads the built library, and each hears only its own target. Two
// processes on two lpcsim targets program and verify at the same time; a
// second process on a target that another one is programming is refused at
// its handshake and writes nothing.

#include "harness.h"

namespace {

using kvit::hex_of;
using kvit::random_bytes;
using kvit::read_binary;

using kvit::Driver;
using kvit::Lpcsim;

// The second target, beside the tests' own simulated target.
const std::uint32_t kSecondIp = kvit::own_loopback(3);
constexpr std::uint32_t kFlashSize = 0x7E000;     // LPC2378
constexpr std::uint32_t kImageStart = 0x2000;

using ProgramFn = kv_result*(const char*, uint32_t, uint32_t, uint32_t, uint32_t, const char*, const char*, uint32_t,
                             uint32_t, uint32_t, kv_progress_fn, intptr_t);
using VerifyFn = kv_result*(const char*, uint32_t, kv_progress_fn, intptr_t);

// A pipe for one signal byte between the test and a driver process.
struct Signal {
    int fds[2] = {-1, -1};
    Signal() {
        if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    ~Signal() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void give() const {
        const char c = 1;
        (void)!write(fds[1], &c, 1);
    }
    bool wait() const {
        char c = 0;
        return read(fds[0], &c, 1) == 1;
    }
};

// What a driver process does, step by step; each step's status and text go
// into the result file, one line each.
struct Board {
    std::uint32_t target = kvit::kSimIp;
    std::string hex;
    std::string result_file;
    const Signal* ready = nullptr;    // given after the connect
    const Signal* go = nullptr;       // waited for before programming
    const Signal* release = nullptr;  // waited for before unloading
    std::uint32_t send_delay = 0;
};

// Runs in a child of the test: loads the library of its own, as a process of
// a production line does.
[[noreturn]] void drive(const Board& run) {
    std::ofstream out(run.result_file);
    {
        Driver driver;
        if (!driver.loaded()) {
            out << "load failed\n";
            out.close();
            _exit(2);
        }
        auto note = [&](const char* step, const kv_result* r) {
            out << step << " " << r->status << " " << r->text << "\n";
            out.flush();
        };
        note("connect", driver.connect(run.target, 7003, run.send_delay));
        if (run.ready != nullptr) run.ready->give();
        if (run.go != nullptr) run.go->wait();
        note("program", driver.fn<ProgramFn>("_kv_program")(run.hex.c_str(), 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0,
                                                             nullptr, 0));
        note("verify", driver.fn<VerifyFn>("_kv_verify")(run.hex.c_str(), 0, nullptr, 0));
        if (run.release != nullptr) run.release->wait();
    }
    out.close();
    _exit(0);
}

pid_t start(const Board& run) {
    const pid_t pid = fork();
    if (pid == 0) drive(run);
    return pid;
}

bool ended_cleanly(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each step and its status, without the texts.
std::string statuses(const std::string& path) {
    std::ifstream in(path);
    std::string out;
    for (std::string step, status, rest; in >> step >> status && std::getline(in, rest);) out += step + " " + status + "\n";
    return out;
}

class Parallel : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kvit::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

    // An image of its own for a board: random bytes from 0x2000.
    std::string image(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << hex_of(kImageStart, bytes);
        return path;
    }
    // The flash file holds exactly bytes from 0x2000 and blank flash elsewhere.
    static void expect_flash(const std::string& flash_file, const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> expected(kFlashSize, 0xFF);
        std::copy(bytes.begin(), bytes.end(), expected.begin() + kImageStart);
        const auto flash = read_binary(flash_file);
        ASSERT_EQ(flash.size(), expected.size()) << flash_file;
        EXPECT_TRUE(flash == expected) << flash_file << " differs from its image";
    }

    std::string dir_;
};

TEST_F(Parallel, TwoProcessesTwoTargetsEachItsOwnImage) {
    const auto first = random_bytes(0x8000, 1);
    const auto second = random_bytes(0x8000, 2);
    Lpcsim sim_a({"--flash", dir_ + "/a.bin"});
    Lpcsim sim_b({"--flash", dir_ + "/b.bin"}, kvtools::format_ipv4(kSecondIp) + ":41825");
    ASSERT_TRUE(sim_a.ready() && sim_b.ready());

    // Both connect, then both program at once.
    Signal ready_a, ready_b, go;
    Board a{kvit::kSimIp, image("a.hex", first), dir_ + "/a.result", &ready_a, &go, nullptr, 1};
    Board b{kSecondIp, image("b.hex", second), dir_ + "/b.result", &ready_b, &go, nullptr, 1};
    const pid_t pa = start(a);
    const pid_t pb = start(b);
    ASSERT_TRUE(ready_a.wait() && ready_b.wait());
    go.give();
    go.give();
    EXPECT_TRUE(ended_cleanly(pa));
    EXPECT_TRUE(ended_cleanly(pb));

    EXPECT_EQ(statuses(a.result_file), "connect 1\nprogram 1\nverify 1\n") << slurp(a.result_file);
    EXPECT_EQ(statuses(b.result_file), "connect 1\nprogram 1\nverify 1\n") << slurp(b.result_file);
    sim_a.stop();
    sim_b.stop();
    expect_flash(dir_ + "/a.bin", first);
    expect_flash(dir_ + "/b.bin", second);
}

// The first process programs the tests' target; a second one, started meanwhile for
// the same target, fails its handshake with the reason and sends nothing: the
// first finishes undisturbed, and the flash holds the first image only.
TEST_F(Parallel, SecondProcessOnTheSameTargetIsRefused) {
    const auto first = random_bytes(0x10000, 3);
    const auto second = random_bytes(0x10000, 4);
    Lpcsim sim({"--flash", dir_ + "/flash.bin"});
    ASSERT_TRUE(sim.ready());

    Signal ready, release;
    Board a{kvit::kSimIp, image("a.hex", first), dir_ + "/a.result", &ready, nullptr, &release, 1};
    Board b{kvit::kSimIp, image("b.hex", second), dir_ + "/b.result", nullptr, nullptr, nullptr, 0};
    const pid_t pa = start(a);
    ASSERT_TRUE(ready.wait());
    const pid_t pb = start(b);
    EXPECT_TRUE(ended_cleanly(pb));
    release.give();
    EXPECT_TRUE(ended_cleanly(pa));

    EXPECT_EQ(statuses(a.result_file), "connect 1\nprogram 1\nverify 1\n") << slurp(a.result_file);
    EXPECT_EQ(slurp(b.result_file),
              "connect -2 Unable to communicate. (handshake failed: the target is in use by another program on this "
              "computer)\n"
              "program -7 There is no connection to the device.\n"
              "verify -7 There is no connection to the device.\n");
    sim.stop();
    expect_flash(dir_ + "/flash.bin", first);
}

}  // namespace
