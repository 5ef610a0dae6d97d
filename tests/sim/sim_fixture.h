// The in-process fixture: one target, the test host talking to it in
// virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim_client.h"

namespace simtest {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    void make(const lpcsim::Config& config = {}) {
        host.reset();
        link.reset();
        target = std::make_unique<lpcsim::Target>(config);
        link = std::make_unique<InProcessLink>(*target);
        host = std::make_unique<Client>(*link);
    }

    // Synchronised and unlocked, as a host leaves it after connecting.
    void ready() {
        ASSERT_TRUE(host->synchronise());
        ASSERT_TRUE(host->unlock());
    }

    // Sends raw bytes and returns every datagram the target sends for them.
    std::vector<std::string> raw(const std::string& bytes) {
        link->send(bytes);
        std::vector<std::string> out;
        while (auto d = link->receive()) out.push_back(d->bytes);
        return out;
    }
    // Sends a line and returns every line of the answer, CR LF removed.
    std::vector<std::string> all(const std::string& line) {
        std::vector<std::string> out;
        for (std::string d : raw(line + "\r\n")) {
            if (d.size() >= 2 && d.compare(d.size() - 2, 2, "\r\n") == 0) d.resize(d.size() - 2);
            out.push_back(d);
        }
        return out;
    }

    void put_flash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), target->flash().begin() + address);
    }
    std::vector<std::uint8_t> flash_at(std::uint32_t address, std::size_t count) {
        return {target->flash().begin() + address, target->flash().begin() + static_cast<long>(address + count)};
    }
    std::vector<std::uint8_t> ram_at(std::uint32_t address, std::size_t count) {
        const auto off = static_cast<long>(address - kRam);
        return {target->ram().begin() + off, target->ram().begin() + off + static_cast<long>(count)};
    }

    std::unique_ptr<lpcsim::Target> target;
    std::unique_ptr<InProcessLink> link;
    std::unique_ptr<Client> host;
};

using Lines = std::vector<std::string>;

}  // namespace simtest
