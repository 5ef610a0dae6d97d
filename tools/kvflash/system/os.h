// The few things kvflash asks of the operating system besides loading the
// driver: where the program lies, whether stderr is a terminal, network
// interface names, sleeping, temporary files and the environment. Beside
// it: signals.h, neighbour.h, generator.h, port_holders.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvflash {

// Folder of the running program, with a trailing separator; empty if unknown.
std::string program_directory();

bool stderr_is_terminal();
bool stdout_is_terminal();
// Columns of the terminal on stderr, 80 when unknown.
int terminal_columns();

// Index of the interface with this name; 0 when there is none (or names are
// not supported on this system).
std::uint32_t interface_index_of(const std::string& name);
// True when an interface with this index exists (always true where the
// system cannot tell).
bool interface_index_exists(std::uint32_t index);
// The host's network interfaces with their IPv4 addresses; empty where the
// system cannot list them.
struct HostInterface {
    std::uint32_t index = 0;
    std::string name;               // Linux: "eth0"; Windows: the friendly name
    std::vector<std::string> ipv4;  // dotted
};
std::vector<HostInterface> host_interfaces();
// "lo=1 (127.0.0.1), eth0=2 (192.168.0.5)" (on Windows "1 \"Loopback\"
// (127.0.0.1)"), for messages; empty where the system cannot list them.
std::string interface_list();

void sleep_ms(std::uint32_t ms);

#if !defined(_WIN32)
// The folder of temporary files ($TMPDIR, else /tmp).
std::string temporary_folder();
#endif
// A new empty file of this process in the temporary folder; empty on failure.
std::string temporary_file(const char* prefix);
// Sets (or with an empty value removes) a variable of this process's
// environment, where the driver's C runtime reads it at load.
void set_environment(const char* name, const std::string& value);
// True when the folder that `path` would be created in exists and may be
// written.
bool folder_writable(const std::string& path);
// True when this user may write the existing file `path` (as cp and dd
// judge it: by its mode, owner and the user's rights).
bool file_writable(const std::string& path);
// Standard input read as the bytes it holds (Windows' C runtime would
// otherwise translate line ends).
void read_stdin_as_bytes();
// Moves `from` over `to` (same folder); false on failure.
bool replace_file(const std::string& from, const std::string& to);

}  // namespace kvflash
