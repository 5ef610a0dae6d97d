// The built library connecting over real UDP to an lpcsim process.
#include <netinet/in.h>
#include <sys/socket.h>

#include "catalogue.h"
#include "harness.h"

namespace {

using kvit::Driver;
using kvit::Lpcsim;

TEST(Link, ConnectsAndDisconnects) {
    Lpcsim sim;
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_TRUE(driver.loaded());
    kv_result* r = driver.connect();
    ASSERT_EQ(r->status, 1) << r->text;
    EXPECT_EQ(driver.fn<kv_result*()>("_kv_disconnect")()->status, 1);
    kv_result* sig = driver.fn<kv_result*()>("_kv_read_signature")();
    EXPECT_EQ(sig->status, 1) << sig->text;
    // The identification the simulated LPC2378 reports, from its catalogue.
    lpcsim::Part part;
    ASSERT_TRUE(lpcsim::find_part(7003, part));
    EXPECT_EQ(std::string(sig->text), std::to_string(part.part_id));
}

// The exact time the handshake waits is measured in virtual time by the unit
// tests; over real UDP only the floor holds on a loaded machine: the driver
// gave the target its whole read time-out before it gave up.
TEST(Link, SilentTargetFailsTheHandshakeAfterTheReadTimeout) {
    Driver driver;
    const auto start = std::chrono::steady_clock::now();
    kv_result* r = driver.connect(kvit::own_loopback(9));  // nothing listens there
    EXPECT_EQ(r->status, -2);
    EXPECT_STREQ(r->text, "Unable to communicate. (handshake failed)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST(Link, StrayDatagramIsNotTheAnswer) {
    Lpcsim sim;
    ASSERT_TRUE(sim.ready()) << sim.output();
    Driver driver;
    ASSERT_EQ(driver.connect()->status, 1);
    // Another host on loopback sends the driver an answer it did not ask for,
    // while the target is answering a real command.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kvit::own_loopback(5));
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41825);
    to.sin_addr.s_addr = htonl(0x7F000001u);
    const char stray[] = "0\r\n999\r\n";
    ASSERT_GT(sendto(s, "0\r\n", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_GT(sendto(s, stray + 3, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(s);
    kv_result* sig = driver.fn<kv_result*()>("_kv_read_signature")();
    EXPECT_EQ(sig->status, 1);
    EXPECT_STRNE(sig->text, "999");
}

}  // namespace
