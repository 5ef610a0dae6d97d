#include "interface/library.h"

#include "core/state.h"
#include "link/channel.h"
#include "link/neighbour.h"
#include "link/neighbour_commands.h"
#include "log/debug_log.h"
#include "platform/platform.h"

namespace kv {

void library_detach() {
    close_channel();
    // The unload does not wait for the neighbour command: it runs on by
    // itself, as the Windows form's netsh does.
    unregister_target_without_waiting();
    release_neighbour_service();
}

#if defined(_WIN32)
void library_unload(bool process_ending) {
    // The socket is closed, so that the bootloader's port is free the moment
    // FreeLibrary returns. When the process ends the system closes it with
    // every other handle. The socket layer is the process's: WSACleanup may
    // not run here, and Winsock goes with the process.
    ChannelState& c = state().channel;
    if (c.socket != plat::no_socket && !process_ending) plat::udp_close(c.socket);
    c.socket = plat::no_socket;
    c.peer = 0;
    c.socket_layer_started = false;
    c.open = false;

    // The neighbour entry is deleted by a netsh that is started and not waited
    // for; it ends by itself. The registration and the claim are forgotten at
    // once, as unregister_target does. When the process ends its other
    // threads are gone already, perhaps inside the C runtime with its locks
    // held: nothing is written to the log then.
    Registration& r = state().registration;
    if (r.address != 0) {
        const std::uint32_t index = r.interface_index;
        const std::uint32_t address = r.address;
        r.address = 0;
        plat::release_target_claim(index, address);
        char command[200];
        format_netsh_delete(command, sizeof command, index, address);
        if (!process_ending) log_format("Running command '%s'...\n", command);
        if (!plat::start_system_command(command) && !process_ending) log_format("Failed to start command\n");
    }

    // The SNMP agent stays loaded: FreeLibrary may not run here. The process
    // keeps its one reference.
    state().neighbour = NeighbourService{};

    // The vectored handler of the callback guard is this library's code: it
    // goes with the library.
    plat::release_host_guard();
}
#endif

}  // namespace kv

#if !defined(_WIN32)
// Where Windows reports process detach to DllMain, the loader runs this when
// the library is unloaded or the process ends.
__attribute__((destructor)) static void kv_library_unload() { kv::library_detach(); }
#endif
