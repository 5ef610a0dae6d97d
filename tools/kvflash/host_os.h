// The few things kvflash asks of the operating system besides loading the
// driver: where the program lies, whether stderr is a terminal, network
// interface names, sleeping, and the Ctrl-C flag.
#pragma once

#include <cstdint>
#include <string>

namespace kvflash {

// Folder of the running program, with a trailing separator; empty if unknown.
std::string program_directory();

bool stderr_is_terminal();
// Columns of the terminal on stderr, 80 when unknown.
int terminal_columns();

// Index of the interface with this name; 0 when there is none (or names are
// not supported on this system).
std::uint32_t interface_index_of(const std::string& name);
// True when an interface with this index exists (always true where the
// system cannot tell).
bool interface_index_exists(std::uint32_t index);
// "lo=1, eth0=2", for messages; empty where the system cannot list them.
std::string interface_list();

void sleep_ms(std::uint32_t ms);

// Ctrl-C: the handler only sets a flag, which the progress callback reads.
void install_interrupt_handler();
bool interrupted();

}  // namespace kvflash
