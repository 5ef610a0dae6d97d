// The few things kvflash asks of the operating system besides loading the
// driver: where the program lies, whether stderr is a terminal, network
// interface names, sleeping, and the Ctrl-C flag.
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

// Ctrl-C, SIGTERM and SIGHUP (a closed terminal): the first only sets a
// flag, which the progress callback reads; a second one ends kvflash at once
// with 128 + its number (a wait on a silent target may last a long read
// time-out), removing the files named here first. SIGPIPE is caught, so that
// a write to a pipe without a reader fails with EPIPE.
void install_interrupt_handler();
bool interrupted();
// The signal that came first (SIGINT while none has), the exit code of a run
// it cancelled (128 + its number: 130, 143, 129), and its name for messages
// ("Ctrl-C", "SIGTERM", "SIGHUP").
int interrupt_signal();
int cancelled_exit_code();
bool is_cancelled_exit_code(int code);
std::string interrupt_cause();
void remove_on_interrupt(const std::string& path);
void forget_on_interrupt(const std::string& path);

// A call into the driver, from its start to its return. The driver answers
// a signal only at its next progress call, and some waits have none (a
// connect to a board that is not there lasts its read time-outs and their
// retries). A signal that the driver has not answered by returning within
// kAbandonAfterMs ends kvflash from a watchdog thread: the abandon action
// (set_abandon_action) says what was cancelled and undoes what the driver
// left (its neighbour entry), the files named above are removed, and the
// process ends with 128 + the signal's number. A scope is taken and left by
// one thread at a time (kvflash calls the driver from its main thread).
inline constexpr unsigned kAbandonAfterMs = 600;
class DriverCallScope {
public:
    DriverCallScope();
    ~DriverCallScope();
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;
};
// Runs on the watchdog's thread while the driver call is still under way;
// returns the exit code. An empty action: the cancel is only said.
void set_abandon_action(std::function<int()> action);

// The entry that the driver makes in the neighbour table for a target on
// an interface with a link layer ("ip -4 neigh replace ... nud permanent"),
// as the driver deletes it when it is unloaded. Before connecting, kvflash
// notes in the temporary folder that it may make one (and whether the
// table held that entry already); the note goes when kvflash ends as it
// should. clean_leftovers() runs at the start of a device command: for a
// note of a kvflash that is no longer running (killed with SIGKILL, a power
// cut) it deletes the entry where that kvflash made it, and it removes the
// temporary debug logs such a kvflash left (never a --log file).
struct NeighbourNote {
    std::uint32_t ip = 0;
    std::uint8_t mac[6] = {};
    std::uint32_t interface_index = 0;
};
void note_neighbour_entry(const NeighbourNote& note);
void forget_neighbour_note();
// Deletes the driver's entry for the target: only a permanent entry with
// the target's MAC, and none on a loopback interface (the driver makes none
// there). Safe from the watchdog's thread.
void remove_neighbour_entry(const NeighbourNote& note);
// False when this host has no route to `ip` from any interface (a UDP
// socket cannot be aimed at it); true where the system cannot tell.
bool route_exists(std::uint32_t ip);
// True for a loopback interface (which has no neighbour table of its own).
bool interface_is_loopback(std::uint32_t interface_index);
// The hardware address that this host's neighbour table holds for `ip` on
// the interface, as "00:1a:f1:01:02:03", with whether the entry is
// permanent; empty where there is none or the system cannot tell.
std::string neighbour_mac(std::uint32_t ip, std::uint32_t interface_index, bool* permanent = nullptr);

// What clean_leftovers removed, for a note on standard error: empty when nothing.
std::string clean_leftovers();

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

// A hex generator run through the system's shell, its standard output
// captured, at most `timeout_s` seconds (then it is stopped).
struct GeneratorRun {
    bool started = false;
    bool timed_out = false;
    bool cancelled = false;  // Ctrl-C while it ran
    int exit_code = -1;
    std::string output;
    double seconds = 0;
};
GeneratorRun run_generator(const std::string& command, std::uint32_t timeout_s);

// Another process's socket on this host that would take or confuse the
// answers of the target at `target_ip` on UDP port 41825: unconnected and
// bound to every address or to the one the target answers to (but not the
// target's own address, where a simulated target listens), or connected to
// the same target. Empty when there is none (or the system cannot tell), else a
// description naming the process where it can be found.
std::string udp_port_conflict(std::uint32_t target_ip);

}  // namespace kvflash
