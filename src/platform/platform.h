// The one seam between the driver and the operating system.
//
// Three implementations exist, chosen when linking: win32.cpp (the real Win32
// and Winsock calls), posix.cpp (our own layer on BSD sockets and fork/exec)
// and the test fake (virtual clock, in-process simulated target). Nothing above
// this header includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define KV_SYSCALL __stdcall
#else
#define KV_SYSCALL
#endif

namespace kv::plat {

// ---- UDP ---------------------------------------------------------------

using Socket = std::intptr_t;
inline constexpr Socket no_socket = -1;

// Starts the socket layer (Winsock 2.0). Elsewhere always succeeds.
bool socket_layer_start();
void socket_layer_stop();

// An IPv4 UDP socket, or no_socket.
Socket udp_open();
// Binds to port on every local address (address reuse allowed).
bool udp_bind_any(Socket s, std::uint16_t port);

// A network interface of this host, by its index.
struct InterfaceInfo {
    char name[64] = {};          // the system's name for it ("eth0"; on Windows its friendly name)
    std::uint32_t ipv4 = 0;      // its first IPv4 address (first octet in bits 31..24); 0: none
};
// False when no interface has this index.
bool interface_info(std::uint32_t index, InterfaceInfo* out);

enum class BindResult {
    bound,
    // Windows before Vista: bound to the interface's address, but the system
    // cannot be told the outgoing interface (IP_UNICAST_IF).
    bound_address_only,
    // Tied to the interface, but port is held by another program without
    // address reuse: the system picks a port at the first send.
    port_refused,
    // The system refused to tie the socket to the interface.
    interface_refused,
};
// Binds a fresh socket (address reuse allowed) to port on the interface
// with this index only, so that its datagrams leave by that interface
// whatever the routing table says, and only datagrams that arrive there
// reach it. POSIX: bound to the device (SO_BINDTODEVICE) and to port on
// every address. Windows: bound to address (the interface's own IPv4
// address, from interface_info) and port, with the outgoing interface set
// (IP_UNICAST_IF). last_socket_error() tells why when not bound.
BindResult udp_bind_interface(Socket s, std::uint32_t interface_index, std::uint32_t address, std::uint16_t port);
// Connects the socket to one peer (address, port): from then on the system
// delivers to it only that peer's datagrams, and another socket on the same
// port connected to another peer gets that peer's. Address 0 dissolves the
// connection. False when the system refuses; the socket is then left
// connected to no peer.
bool udp_connect(Socket s, std::uint32_t address, std::uint16_t port);
// Sends one datagram to address (IPv4, first octet in bits 31..24) and port.
// Returns the bytes sent, or -1 on a socket error.
int udp_send_to(Socket s, std::uint32_t address, std::uint16_t port, const void* data, int count);

enum class WaitResult { readable, timed_out, error, not_readable };
WaitResult udp_wait_readable(Socket s, std::uint32_t timeout_ms);

// Receives one datagram of at most capacity bytes. Returns its length (0 for an
// empty datagram) or -1 on error; a datagram longer than capacity is an error
// and is consumed. from_address receives the source IPv4 address.
int udp_receive_from(Socket s, void* buffer, int capacity, std::uint32_t* from_address);
// What udp_receive_queued returns when no datagram is waiting.
inline constexpr int kNothingQueued = -2;
// One datagram that is already waiting, taken without waiting for one: as
// udp_receive_from, or kNothingQueued. A pending socket error (the "port
// unreachable" of an earlier datagram) is cleared and is no datagram.
int udp_receive_queued(Socket s, void* buffer, int capacity, std::uint32_t* from_address);
void udp_close(Socket s);
// The system's number for the last socket error.
int last_socket_error();

// ---- time --------------------------------------------------------------

// Pauses at least ms milliseconds (on Windows, within about a millisecond of
// that where the system allows: see win32.cpp).
void sleep_ms(std::uint32_t ms);
// Pauses at least us microseconds: the automatic pace, which is often less
// than a millisecond.
void sleep_us(std::uint32_t us);
// Monotonic milliseconds.
std::uint64_t now_ms();
// Monotonic microseconds, on the same clock.
std::uint64_t now_us();
// Pauses until now_us() reaches deadline_us, to within a few microseconds
// where the system allows: the automatic pace spaces datagrams by less than
// a sleep's own slack.
void pause_until_us(std::uint64_t deadline_us);

// Held by each export that pauses, for the whole call. On Windows without a
// high-resolution waitable timer (before Windows 10 1803) the system timer
// resolution is raised to 1 ms while one lives and put back when the last
// one ends, so that the raise never outlives the exported call. Elsewhere,
// and where the system has that timer, it changes nothing.
#if defined(_WIN32)
void precise_pauses_begin();
void precise_pauses_end();
#else
inline void precise_pauses_begin() {}
inline void precise_pauses_end() {}
#endif
// For a call that was abandoned (take_abandoned_call): the holders it left
// are forgotten, so that only `kept` remain (those of the call running now);
// with none left the timer resolution is put back.
#if defined(_WIN32)
void keep_precise_pauses(int kept);
#else
inline void keep_precise_pauses(int) {}
#endif
class PrecisePauses {
public:
    PrecisePauses() { precise_pauses_begin(); }
    ~PrecisePauses() { precise_pauses_end(); }
    PrecisePauses(const PrecisePauses&) = delete;
    PrecisePauses& operator=(const PrecisePauses&) = delete;
};

// ---- host callbacks ----------------------------------------------------

#if defined(_WIN32)
// What a call of a host's function gave back.
struct HostCall {
    std::int32_t answer = 0;
    // The host raised an exception inside its function and did not handle it
    // there; answer is then 0.
    bool raised = false;
    std::uint32_t exception_code = 0;
};

// Calls the host's function fn(a, b, c, d) of four 32-bit arguments, which
// may be __cdecl or __stdcall: the stack is the same afterwards either way.
// An exception that the host raises in it (a structured exception: how
// Delphi, .NET and Visual C++ raise theirs) and does not handle there is
// stopped at this call: the host's frames inside the function are unwound,
// its own clean-ups run, and the call returns with raised set, so that the
// driver ends its operation and releases what it holds as on any failure.
// The exception does not go on to the host's frames outside the export.
HostCall call_host(void* fn, std::int32_t a, std::intptr_t b, std::int32_t c, std::intptr_t d);
// Whether an earlier call was abandoned: the host left its function without
// returning (a longjmp, an SJLJ exception), so that the export it ran in never
// returned. Its exception registration is then off the thread's chain. True
// once per abandoned call.
bool take_abandoned_call();
// Removes what call_host installed for the process (library unload).
void release_host_guard();
#else
inline bool take_abandoned_call() { return false; }
inline void release_host_guard() {}
#endif

// ---- processes ---------------------------------------------------------

enum class RunResult { ended, start_failed, timed_out, wait_failed, exit_code_failed };

// Runs a command line of a system tool that the driver composed itself
// (neighbour-table commands) without a console window and waits up to
// timeout_ms. The tool is taken from the system's own directories, never from
// the current or the application's folder. On POSIX a child still running at
// the time-out is ended and reaped; on Windows it is left running.
RunResult run_system_command(const char* command_line, std::uint32_t timeout_ms,
                             std::uint32_t* exit_code);

// Starts a command line of a system tool as run_system_command does, and
// does not wait for it: the child runs on by itself (on Windows both of its
// handles are closed at once; on POSIX it is started by a short-lived child
// of its own, so that the system, not the host, reaps it). False when it
// cannot be started. For the library's unload, which does not wait (see
// dllmain.cpp and library.cpp).
bool start_system_command(const char* command_line);

// Starts program with one argument, without a console window and without
// inherited handles, and waits up to timeout_ms. The program path and the
// argument reach the child unchanged, whatever blanks they hold. A child still
// running at the time-out is handled as by run_system_command.
RunResult run_program(const char* program, const char* argument, std::uint32_t timeout_ms,
                      std::uint32_t* exit_code);

// Runs a command line (the user's own, through the system's command
// interpreter on POSIX) with standard output and error captured. Reads until
// the output is closed or capacity - 1 characters are gathered, terminates the
// text and returns its length; 0 when it cannot be started. On POSIX the
// interpreter always starts, so its exit status 126 (found, not runnable) or
// 127 (not found) counts as not started; there the child is also reaped, and
// ended if it is still running a moment after its output is closed.
//
// The run is bounded: bound.timeout_ms after the start (all ones: no bound),
// or as soon as bound.keep_waiting (called about every kCaptureTickMs while
// the output is open, with the milliseconds since the start) returns false,
// the command and every process it started in its group (its process group
// on POSIX, its job object on Windows) are ended, nothing it printed is
// kept, 0 is returned and *end says why.
inline constexpr std::uint32_t kCaptureTickMs = 100;
struct CaptureBound {
    std::uint32_t timeout_ms = 0xFFFFFFFFu;
    bool (*keep_waiting)(void* context, std::uint32_t waited_ms) = nullptr;
    void* context = nullptr;
};
enum class CaptureEnd { delivered, timed_out, cancelled };
std::size_t capture_output(const char* command_line, char* buffer, std::size_t capacity,
                           const CaptureBound& bound = CaptureBound{}, CaptureEnd* end = nullptr);

// ---- files -------------------------------------------------------------

// Opens a file as std::fopen does, in a mode such as "r", "rb", "w" or "ab",
// with a descriptor that no child inherits. A file opened for reading must be
// a regular file that can be read: a directory, a FIFO, a device or a socket is
// refused (nullptr) without waiting for anything, so a FIFO with no writer
// cannot hang the caller.
std::FILE* open_file(const char* path, const char* mode);
// Why the last open_file failed, in words ("No such file or directory",
// "the file is in use by another program"), for a text to the host.
void file_error_text(char* buffer, std::size_t capacity);

// The temporary directory, with a trailing separator.
bool temp_directory(char* buffer, std::size_t capacity);
// Creates an empty file with a unique name in directory, its name starting
// with prefix, and writes the full path into buffer.
bool temp_file_name(const char* directory, const char* prefix, char* buffer, std::size_t capacity);
bool delete_file(const char* path);

// ---- targets -----------------------------------------------------------

// One driver talks to one target at a time, and two programs that talk to the
// same target break each other's exchanges. A board is the interface it is
// reached through and its address: boards at one factory address behind two
// cards are two boards. A claim on the board, held by this process until it
// claims another, releases it or ends (even by a crash), keeps a second
// driver on this computer away from it. One claim at a time: a claim on
// another board gives up the one held before, whatever its outcome. failed:
// the system offers no claim now (nothing is known).
enum class ClaimResult { claimed, held_elsewhere, failed };
ClaimResult claim_target(std::uint32_t interface_index, std::uint32_t address);
// Gives up the claim on the board, if this process holds it.
void release_target_claim(std::uint32_t interface_index, std::uint32_t address);

// ---- system ------------------------------------------------------------

struct OsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    char service_pack[128] = {};
};
bool os_version(OsVersion* out);

// The name of a network interface from its index (used where neighbour
// commands name interfaces rather than indices).
bool interface_name(std::uint32_t index, char* buffer, std::size_t capacity);
// Whether the interface is a loopback device, which has no link layer: a
// neighbour entry there stands for every loopback address at once.
bool interface_is_loopback(std::uint32_t index);

// The value of an environment variable as the process holds it now, with
// what the host set itself before it loaded the library; false when it is
// not set, empty or longer than capacity - 1. On Windows the C runtime's
// getenv reads a copy taken when the process started, which misses a
// variable that a host set with SetEnvironmentVariable.
#if defined(_WIN32)
bool environment_variable(const char* name, char* buffer, std::size_t capacity);
#else
inline bool environment_variable(const char* name, char* buffer, std::size_t capacity) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || std::strlen(v) >= capacity) return false;
    std::memcpy(buffer, v, std::strlen(v) + 1);
    return true;
}
#endif

// ---- libraries ---------------------------------------------------------

using Library = void*;
// Loads a library of the system. For "inetmib1.dll" outside Windows this
// returns the built-in stand-in agent.
Library load_library(const char* name);
void* find_symbol(Library library, const char* name);
void free_library(Library library);

}  // namespace kv::plat
