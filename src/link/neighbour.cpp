#include "link/neighbour.h"

#include <cstdio>
#include <cstring>

#include "core/state.h"
#include "link/channel.h"
#include "link/neighbour_commands.h"
#include "log/debug_log.h"
#include "platform/platform.h"

namespace kv {
namespace {

constexpr std::uint32_t kCommandTimeoutMs = 5000;

using SnmpInit = int(KV_SYSCALL*)(std::uint32_t uptime_reference, void** trap_event, void* supported_view);

int octet(std::uint32_t address, int shift) { return static_cast<int>((address >> shift) & 0xFFu); }

// Runs one neighbour-table command, waiting up to 5000 ms. True when it ran
// to its end, whatever its exit code.
bool run_command(std::uint32_t interface_index, const char* command) {
#if !defined(_WIN32)
    // A loopback device has no link layer, and its one neighbour entry stands
    // for every loopback address: an entry with the target's hardware address
    // would cut the machine's loopback traffic. A target there (a simulated
    // one) needs no entry.
    if (plat::interface_is_loopback(interface_index)) {
        log_format("Not running command '%s': the interface is a loopback\n", command);
        return true;
    }
#else
    (void)interface_index;
#endif
    log_format("Running command '%s'...\n", command);
    std::uint32_t exit_code = 0;
    switch (plat::run_system_command(command, kCommandTimeoutMs, &exit_code)) {
        case plat::RunResult::start_failed:
            log_format("Failed to start command\n");
            return false;
        case plat::RunResult::timed_out:
            log_format("Timed out waiting for command to complete\n");
            return false;
        case plat::RunResult::wait_failed:
            log_format("Failed to wait for command to complete\n");
            return false;
        case plat::RunResult::exit_code_failed:
            log_format("Failed to get exit code from command\n");
            return false;
        case plat::RunResult::ended:
            break;
    }
    log_format("Command result = %d\n", static_cast<int>(exit_code));
    return true;
}

// The commands name the interface by index on Windows (netsh) and by name
// elsewhere (ip neigh).
void format_add(char* out, std::size_t cap, std::uint32_t index, std::uint32_t a, const std::uint8_t m[6]) {
#if defined(_WIN32)
    format_netsh_add(out, cap, index, a, m);
#else
    char name[64];
    if (!plat::interface_name(index, name, sizeof name)) std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(index));
    std::snprintf(out, cap, "ip -4 neigh replace %d.%d.%d.%d lladdr %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x dev %s nud permanent",
                  octet(a, 24), octet(a, 16), octet(a, 8), octet(a, 0), m[0], m[1], m[2], m[3], m[4], m[5], name);
#endif
}

void format_delete(char* out, std::size_t cap, std::uint32_t index, std::uint32_t a) {
#if defined(_WIN32)
    format_netsh_delete(out, cap, index, a);
#else
    char name[64];
    if (!plat::interface_name(index, name, sizeof name)) std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(index));
    std::snprintf(out, cap, "ip -4 neigh del %d.%d.%d.%d dev %s", octet(a, 24), octet(a, 16), octet(a, 8),
                  octet(a, 0), name);
#endif
}

}  // namespace

void format_netsh_add(char* out, std::size_t cap, std::uint32_t index, std::uint32_t a, const std::uint8_t m[6]) {
    std::snprintf(out, cap, "netsh interface ipv4 add neighbors %d \"%d.%d.%d.%d\" \"%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X\"",
                  static_cast<int>(index), octet(a, 24), octet(a, 16), octet(a, 8), octet(a, 0), m[0], m[1],
                  m[2], m[3], m[4], m[5]);
}

void format_netsh_delete(char* out, std::size_t cap, std::uint32_t index, std::uint32_t a) {
    std::snprintf(out, cap, "netsh interface ipv4 delete neighbors %d address=%d.%d.%d.%d", static_cast<int>(index),
                  octet(a, 24), octet(a, 16), octet(a, 8), octet(a, 0));
}

int load_neighbour_service() {
    NeighbourService& n = state().neighbour;
    if (n.loaded) return 1;
    n.library = plat::load_library("inetmib1.dll");
    if (n.library == nullptr) {
        n.loaded = false;
        return 0;
    }
    n.init = plat::find_symbol(n.library, "SnmpExtensionInit");
    n.query = plat::find_symbol(n.library, "SnmpExtensionQuery");
    if (n.init != nullptr && n.query != nullptr) {
        void* trap_event = nullptr;
        void* supported_view[2] = {nullptr, nullptr};
        n.loaded = reinterpret_cast<SnmpInit>(n.init)(0, &trap_event, supported_view) != 0;
    }
    if (n.loaded) return 1;
    unregister_target();
    release_neighbour_service();
    return 0;
}

void release_neighbour_service() {
    NeighbourService& n = state().neighbour;
    if (n.library != nullptr) plat::free_library(n.library);
    n = NeighbourService{};
}

namespace {

// unregister_target, with the claim on the target given up or kept.
void forget_registration(bool release_claim) {
    Registration& r = state().registration;
    if (r.address == 0) return;
    const std::uint32_t index = r.interface_index;
    const std::uint32_t address = r.address;
    r.address = 0;
    if (release_claim) plat::release_target_claim(index, address);
    aim_at_target();
    char command[200];
    format_delete(command, sizeof command, index, address);
    run_command(index, command);
}

}  // namespace

int register_target(std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]) {
    Registration& r = state().registration;
    if (r.address != 0 &&
        (r.address != address || std::memcmp(r.mac, mac, 6) != 0 || r.interface_index != interface_index)) {
        log_line("Bootloader was already in ARP table. Removing...");
        // The claim that connect took for the new target stays, also when
        // only the MAC or the interface changes.
        forget_registration(false);
    }
    char command[200];
    format_add(command, sizeof command, interface_index, address, mac);
    if (!run_command(interface_index, command)) {
        if (r.address != address || r.interface_index != interface_index) {
            plat::release_target_claim(interface_index, address);
        }
        return 0;
    }
    std::memcpy(r.mac, mac, 6);
    r.interface_index = interface_index;
    r.address = address;
    return 1;
}

int reserve_target(std::uint32_t interface_index, std::uint32_t address) {
    if (address == 0) return 1;
    switch (plat::claim_target(interface_index, address)) {
        case plat::ClaimResult::claimed:
            return 1;
        case plat::ClaimResult::failed:
            // The claim guards against a user's mistake; without it the
            // driver works as it always has.
            log_line("The target cannot be claimed for this program; going on without a claim");
            return 1;
        case plat::ClaimResult::held_elsewhere:
            break;
    }
    log_format("Target %d.%d.%d.%d on interface %u is in use by another program on this computer\n",
               octet(address, 24), octet(address, 16), octet(address, 8), octet(address, 0),
               static_cast<unsigned>(interface_index));
    unregister_target();
    return 0;
}

void unregister_target() { forget_registration(true); }

void unregister_target_without_waiting() {
    Registration& r = state().registration;
    if (r.address == 0) return;
    const std::uint32_t index = r.interface_index;
    const std::uint32_t address = r.address;
    r.address = 0;
    plat::release_target_claim(index, address);
    char command[200];
    format_delete(command, sizeof command, index, address);
#if !defined(_WIN32)
    if (plat::interface_is_loopback(index)) {
        log_format("Not running command '%s': the interface is a loopback\n", command);
        return;
    }
#endif
    log_format("Running command '%s'...\n", command);
    if (!plat::start_system_command(command)) log_format("Failed to start command\n");
}

}  // namespace kv
