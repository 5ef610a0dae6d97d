/*
 * KestrovanARMEthernet: flash-programming driver for NXP LPC23xx/LPC24xx
 * microcontrollers through their Ethernet bootloader (ISP command language,
 * one line per UDP datagram, port 41825).
 *
 * This header is the whole interface a host application sees.
 *
 * The result record
 *   Every export that reports an outcome returns a pointer to one static
 *   kv_result that lives as long as the library. Copy what you need before the
 *   next call: every call overwrites the status, and some overwrite the values
 *   or the text. A successful call as a rule leaves the text of the previous
 *   call in place; read the text only when the status is negative, or where an
 *   export says it writes one (version, signature, bootloader version).
 *
 * Status codes
 *    1  success                 2  sector blank       3  sector not blank
 *   -2  "Unable to communicate."
 *   -5  "Invalid value or command sent. Please try the operation again."
 *   -7  "There is no connection to the device."
 *   -9  "Error creating file."
 *  -10  "Error programing the Hex file."
 *  -15  "Unable to open Hex file."
 *  -16  "Device does not support operation."
 *  -17  "Error verifying. There is a difference in the Hex file value and the stored value."
 *  -18  "Operation Failed."
 *  -19  "Failed to allocate memory."
 *  -20  "The operation was cancelled."
 *  -23  "Just In Time error."
 *   A failing call writes the message followed by a blank and a detail in
 *   parentheses that names what failed, e.g. "Unable to communicate.
 *   (transmit/receive)".
 *
 * Calling order
 *   optionally _kv_select_debug_mode, then _kv_connect, then any operations,
 *   one call at a time from one thread. The driver creates no threads.
 *
 * Texts and paths
 *   Every text argument is a NUL-terminated byte string that the driver
 *   hands to the C runtime and the system as it is, without conversion:
 *   on Linux the bytes the file system uses (UTF-8 as a rule); on Windows
 *   the ANSI code page, since files are opened with fopen and CreateFileA
 *   and commands started with CreateProcessA (a path outside the code page
 *   cannot be named). The result record's text is ASCII, except where a
 *   detail carries a path the host gave (the -9 of _kv_read_data), in that
 *   path's bytes, cut at 411 bytes, perhaps inside a multi-byte character.
 *
 * Arguments named "unused"
 *   Not read, but they hold their place: pass 0. The arguments after them
 *   are found by position, so leaving one out moves the progress callback
 *   and user_data into the wrong places. _kv_program takes two of them
 *   between jit_timeout_seconds and progress, _kv_program2 two between
 *   tasks and progress, _kv_program3 two between jit_timeout_seconds and
 *   progress; _kv_reset2 one before and one after its two real arguments,
 *   _kv_select_device one after the device id.
 *
 * Progress
 *   Long operations call the progress callback as they go: erase before each
 *   sector (and before a whole-device erase), program after each block
 *   written, verify after each compare block, read-back after each chunk
 *   (every tenth to a file), and a hex generator task while it waits for
 *   the generator's output. Returning 0 cancels the operation (status -20);
 *   the target is left at its command prompt. On 32-bit Windows the callback may be __cdecl (as
 *   kv_progress_fn declares it) or __stdcall (WINAPI, the convention of
 *   Delphi, Visual Basic and .NET callbacks): the driver accepts either.
 *   The callback should not raise. If on 32-bit Windows it raises an
 *   exception (a structured exception: a Delphi raise, a .NET or Visual C++
 *   exception, a fault) that it does not handle itself, the driver stops
 *   the exception where it leaves the callback: the callback's own frames
 *   are unwound (its finally blocks and destructors run), the driver logs
 *   "The progress callback raised exception 0x<code>: the operation is
 *   cancelled", ends the operation as on a return of 0 and releases what it
 *   holds (files closed, memory freed, the timer resolution restored). The
 *   export returns status -20, "The operation was cancelled.", and the
 *   exception does not reach the host's code around the call; the object
 *   of a Delphi or Visual C++ exception stopped this way is not freed.
 *
 *   What a callback may do: return (0 cancels), or raise a structured
 *   exception (above). What it must not do:
 *   - Throw a C++ exception of a g++ host (DWARF unwinding) out of the
 *     callback: the driver's frames carry no unwind information that the
 *     host's C++ runtime can read (the DLL links its own), so the runtime
 *     ends the process (std::terminate). Catch it inside the callback and
 *     return 0.
 *   - Leave it with longjmp, __builtin_longjmp or an SJLJ exception of an
 *     older MinGW: the call never returns and is abandoned. On 32-bit
 *     Windows the driver survives it: its exception registration is taken
 *     off the thread's chain (before the thread's next exception, or at the
 *     next call), and the next call that talks to the target (or logs)
 *     first closes the files the abandoned call had open, the debug log it
 *     held, and puts the timer resolution back ("The previous call did not
 *     return: ..." in the log). What the call had allocated (a program's or
 *     verify's images, up to about 600 KB) is lost, and the target may be
 *     left inside an exchange that the next command's flush ends. Elsewhere
 *     nothing is released.
 *   After a stack overflow in the callback (stopped as above) the thread's
 *   guard page is put back (_resetstkoflw), so that a second one is again
 *   a stack overflow and not the silent end of the process.
 *
 * Unloading (Windows)
 *   FreeLibrary and the end of the process never wait for the driver: under
 *   the loader lock it closes the socket (FreeLibrary only; at the end of
 *   the process the system closes it), starts "netsh interface ipv4 delete
 *   neighbors ..." for the registered target without waiting for it (the
 *   log shows "Running command '...'..." and no result line; nothing is
 *   logged at the end of the process), and leaves Winsock (WSACleanup) and
 *   inetmib1.dll loaded for the process. The next LoadLibrary starts afresh.
 *   On Linux the unload (dlclose, or the end of the process) likewise starts
 *   "ip -4 neigh del ..." and does not wait for it; the command is not the
 *   host's child (the system reaps it).
 *
 * Answers and time-outs
 *   The protocol does not number its answers, so the driver keeps them
 *   apart: before each command it drops what is already queued on the
 *   socket (without waiting), every exchange that breaks ends with a receive
 *   flush, and after a read that timed out the next command first waits
 *   until the socket has been quiet for a whole read time-out. That wait
 *   costs time only on a path that has already failed. Every such window is
 *   bounded: one that keeps receiving ends its own length plus one read
 *   time-out after it began ("Receive flush ended at the read time-out:
 *   datagrams kept arriving" in the log) and the exchange fails (-2 or -18),
 *   so that a peer that never falls quiet holds no call for longer than its
 *   bound. A return code that the command cannot give for the arguments
 *   the driver formed is taken as another command's answer (most often a
 *   late copy of an earlier command handled again): the exchange is broken
 *   and flushed (with link recovery, run again), never the command's
 *   refusal. Each command's codes: "O" 0, 16; "W" and "R" 0, 6, 13, 14, 19;
 *   "P" 0, 7, 11, 15; "C" 0, 2 to 6, 9, 11, 15, 19; "E" 0, 7, 9, 11, 15, 19;
 *   "I" 0, 7, 8; "M" 0, 2 to 6, 10, 13, 14, 19; "J" and "K" 0; "G" 0, 13, 14,
 *   15, 19. INVALID_COMMAND ("1") and PARAM_ERROR ("12") answer none: they
 *   come from a command garbled on its way. Without link recovery the
 *   operation still fails as the refusal would (-18); the flush after it
 *   costs a flush window on a failure only, and after a stray answer to "W"
 *   or "R" the abort byte is sent too, so that the command's own "0",
 *   still on its way, does not leave the target inside a transfer that
 *   would take the next command for data. Without link recovery a blank check whose "0"
 *   has another line right behind it (a not-blank answer that lost its "8",
 *   or a duplicated answer) fails with -2 rather than say "blank"; with it
 *   the check is read twice instead (below).
 *   So does an answer whose value reads as its return code with another
 *   line behind it. A duplicated answer arrives a moment behind its
 *   original: without link recovery a line sent right after an answer first
 *   waits 0.1 ms for such a copy, which is then dropped, so that it is
 *   never taken for the next command's answer. A read chunk with a datagram
 *   from the target too many around it (dropped before its "OK", or queued
 *   when it is taken) may be another request's answer: it is asked for
 *   again, up to three readings, else the read fails with -18. Only a
 *   chunk's last line may be short: a short line before another (the last
 *   line and one before it swapped on the way, which keeps the chunk's
 *   byte count and its checksum) makes the chunk a mismatch, asked for
 *   again with "RESEND". These checks
 *   run with the settings off too; they cost nothing on a clean link but
 *   the 0.1 ms wait, and the wait for a line behind a blank check's "0"
 *   (settings off) and behind a version answer of "0" or of two equal
 *   numbers (3.0, 2.2): twice the slowest round trip of the last eight such
 *   exchanges of the connection (before the first, of the slowest first
 *   answer), at least 2 ms, at most 50 ms. On a clean link a blank check
 *   then costs about 2 ms more than its exchange; on a slow or jittery one
 *   up to 50 ms.
 *
 *   Without link recovery the documented exchanges are the only evidence,
 *   and some outcomes cannot be made safe by them: a read chunk is taken on
 *   one reading (two whole lines swapped on the way keep its plain-sum
 *   checksum; a late copy of an earlier answer of the same size passes as
 *   it), a blank check's "blank" rests on one "0" (a late copy of an earlier
 *   "0" reads the same when the "I" was lost), and so does an erase. Only
 *   verify, which compares with what it expects, cannot be fooled. With
 *   KV_LINK_RETRIES set these outcomes are confirmed (below).
 *
 * Settings from the environment
 *   Read once when the library is loaded; no export changes them. With none
 *   set, every exchange, count, time-out and log line is the documented one.
 *   The connect banner names the ones in force.
 *
 *   KV_LINK_RETRIES=N   (0 to 10; default 0, larger values are taken as 10)
 *     Link recovery. An exchange that breaks (no answer within the read
 *     time-out or a loss window, an answer cut short or not the one due, a
 *     return code its command cannot give, a write that gave up after its
 *     third "RESEND") is run again, up to N times: the driver sends one
 *     abort byte and waits until the socket has been quiet for one settle
 *     window (four times what the link shows now, below; at least 2 ms, at
 *     most the read time-out), logs
 *     "Link recovery: <what failed>, retry <i> of <n>", and runs it again;
 *     "Link recovery: <what> recovered" follows when a run succeeds. Run
 *     again: the unlock, prepare and erase (a prepare with its erase),
 *     blank check, the queries, one read chunk, one write block (from its
 *     "W"), the handshake (which then first sends the abort byte; run again
 *     at most 5 times whatever N, so that a board that is not there is
 *     found out within about 25 s). A prepare, copy or erase refused as
 *     locked ("15") means the target restarted: the handshake and the
 *     unlock run again (up to N times per block or erase), the block is
 *     staged again and the work goes on ("Link recovery: the target answers
 *     as one that restarted ..."). A copy
 *     into flash whose answer was lost is never sent again blindly: the
 *     block is read back; identical is done, blank is prepared and copied
 *     again, anything else fails with -18 and a detail naming the block,
 *     whose sector must then be erased. Go is never sent twice. Verify reads
 *     up to seven neighbouring 512-byte blocks that it compares in one read
 *     (their callbacks still one per block), each chunk once (only the
 *     flash can answer with the bytes the image expects), reads a
 *     differing block once more, confirmed as a read-back, and reports only
 *     a difference both reads show. A refusal (a return code the command
 *     can give) is never run again, but for a copy's "9" and a "15" (above
 *     and below).
 *     Inside a write's blocks and a read's chunks, and for the prepare, the
 *     unlock, the compare and an erase's blank check, a missing line or
 *     answer is taken for lost after eight times a recent high estimate of
 *     the silence before one (a slower one sets it, a quicker one takes it
 *     1/16 of the way down, so that one stall is forgotten; at least 2 ms,
 *     eight times as long after each window of the same exchange that ran
 *     out, at most the read time-out), and a settle window there is four
 *     times that estimate (after two windows in a row ran out, as long as
 *     the next window). A copy's answer is waited for that window plus four
 *     times a recent estimate of a copy's answer, or the part's programming
 *     time for the count (1 ms per 256 bytes) when that is longer, and the
 *     read-back after a lost copy answer waits as long for its first
 *     answer; an erase's answer that window plus four times its own
 *     estimate (100 ms before one answered); each at most the read time-out. A window
 *     too short costs another exchange, never an outcome (the block is
 *     read back before anything is copied again). A block or chunk
 *     that broke runs again in half its size, down to 44 bytes; each part
 *     is an exchange with retries of its own, and each part that passes
 *     lets the next be twice as large. A read's part that got a sound
 *     reading (its lines and checksum agree) since its retries were last
 *     charged starts its N retries fresh, at most N times per part; one
 *     that gets nothing through fails after N.
 *     Confirmed outcomes: no success rests on one datagram that an earlier
 *     exchange could have sent (but see Write below for a command that
 *     reaches the target twice).
 *     - Read (read-back to a file or a buffer, the protection test, and a
 *       block that verify found differing): every chunk is read until two
 *       readings in a row agree, up to N more
 *       readings, else -18 ("Read not confirmed: ..."); a chunk whose
 *       readings disagree a second time (or, with N = 1, once) is read
 *       again in half its size, down to 44 bytes, each part with readings of
 *       its own ("Confirming: the readings disagree; read again in smaller
 *       parts"), so that only a 44-byte part can run out. The requests of a
 *       read differ in size (up to 28 bytes shorter in turn) and a
 *       confirming reading starts a word earlier (asking, where it fits one
 *       request, for all of the reading it confirms: four bytes more), so
 *       that an answer to another request shows by its lines and two
 *       swapped lines cannot agree with themselves. The read-back exports
 *       then read 3584 bytes (to a buffer) or 896 bytes (to a file) per
 *       call of the transfer, with the same callbacks after each. On a
 *       clean link a read costs about twice its exchanges.
 *     - Blank check: "blank" or "not blank" (with its offset) is taken when
 *       two readings agree, up to N more readings, else -18. A blank
 *       reading counts only when no contents line lands behind its "0"
 *       within twice the longest silence seen before an answer (2 to
 *       50 ms): a "not blank" whose "8" was lost reads as "0" when the data
 *       starts at the sector's first word.
 *     - Erase: each run of sectors erased (a sector, a run with
 *       KV_ERASE_RUNS, the whole device) is blank-checked, one confirmed
 *       "I" for the run (sector 0 with the vectors remapped); a run that is
 *       not blank is erased again ("Erase not confirmed: ..."), and fails as
 *       a refused erase (-18) when no retry is left.
 *     - Write: the bytes written to RAM (above the bootloader's 4 KB) are
 *       read back once and compared, and written again while they differ,
 *       up to N times; a copy's "0" is followed by "M" comparing the flash
 *       with the staged bytes, and a difference is handled as a copy whose
 *       answer was lost, as is a "9" (not prepared) to a copy right after
 *       its own prepare answered "0". With code read protection the target refuses both,
 *       and the write's "OK" and the copy's "0" are all there is. What no
 *       check of a block can see: a command that reaches the target twice,
 *       the copy late (a copy or write handled again once a later block is
 *       staged and its sectors prepared), changes a block after its own
 *       check. So once a copy of the call was in doubt (its answer lost,
 *       refused as not prepared, not confirmed by its "M", or a datagram
 *       from the target that no exchange asked for), program reads back
 *       every block it copied before it succeeds, and fails with -18 naming
 *       the highest block that differs from the image ("erase its sector and
 *       program again"); a clean run reads nothing back. A late write with
 *       no late copy after it changes only RAM; a verify of the whole image
 *       afterwards still sees everything.
 *     - A datagram too many: one from the target dropped before a command,
 *       or queued at the end of a reading, makes the readings around it
 *       doubtful; they are not counted.
 *     Without the 0.1 ms copy wait (see above): the confirmations do its
 *     work. Cost on a clean link: one more "I" per blank check and erase
 *     run, a second reading of each read chunk (not of a verify's), one
 *     read-back and one "M" per write.
 *     Worst case: each call's bound with the setting off, plus for every
 *     exchange N x (read time-out + settle window + the send delay of the
 *     abort byte), where a settle window is at most its length plus one
 *     read time-out, a write or read of n bytes counts up to n / 44
 *     exchanges of its blocks and chunks (a read's part counting N + 1
 *     exchanges for its fresh starts: N x (N + 1) retries per part, times
 *     at most n / 44 parts plus one), each chunk and each blank check
 *     up to N + 2 readings (a chunk above 44 bytes up to 3 before it is
 *     halved, at most 5 halvings), each erase run its confirmed blank check, each
 *     write up to N + 1 writings with their read-backs and its "M", plus,
 *     for a copy whose answer was lost, the read-back of its block (bounded
 *     the same way), plus, after a copy in doubt, one read-back of every
 *     block the program call copied, plus one more read of every block that verify finds
 *     differing, plus, for a target that restarted, up to N handshakes
 *     (each bounded as at connect), unlocks and writings of the block.
 *   KV_SEND_DELAY=auto  (only with KV_LINK_RETRIES set) the spacing between
 *     datagrams sent is found by the driver, in microseconds (a datagram
 *     leaves no sooner than the pace after the one before it; time spent
 *     meanwhile, waiting for an answer included, counts): none at each
 *     connect; a loss that recovery repairs tries the next pace of a ladder
 *     of four steps to a doubling from 0.1 ms (0.1, 0.118, 0.141, 0.168,
 *     0.2 ... ms), never above the connect options' send delay; one in a run
 *     of datagrams sent without an answer between them (while runs lose more
 *     often than the other datagrams sent) goes a doubling up to a pace not
 *     yet tried, and a second loss of the same exchange in such a run
 *     doubles the pace; any other loss tries the next pace only at its
 *     second at the present pace. Every 32 datagrams it steps down unless
 *     the pace below has lost significantly more of the datagrams sent and
 *     received at it, or still owes a loss: one in such a run (while runs
 *     lose more often than the other datagrams sent), until the longer
 *     pause paid since has made up the time that a loss costs, measured on
 *     the connection (twice that, up to eight times, each time it lost
 *     again after making up for one; nothing once the pace above lost
 *     about as often). So losses that no pause prevents leave the pace at
 *     or near none. Each change
 *     is logged as "Pace: send delay <ms> ms", the milliseconds with their
 *     fraction ("0.25"). Without it the pause is the connect options' send
 *     delay after every datagram. The pause never lengthens a call beyond
 *     its bound with the fixed delay.
 *   KV_ERASE_RUNS=1     an erase of a sector list sends one command for each
 *     run of neighbouring sectors.
 *   KV_GIVE_UP_AFTER=S  (0 to 3600 seconds; only with KV_LINK_RETRIES set)
 *     a run of an exchange that heard nothing from the target (a burst of
 *     losses, a cable pulled) spends no retry, after the first, until the
 *     target has been silent for S seconds, and then runs once more, sent
 *     at that moment, before it gives up (a run that left while the link
 *     was still down may wait past the bound); the handshake keeps its
 *     limit of 5. Bound: each exchange then also waits up to S seconds of
 *     silence plus two loss windows and settle windows (at most four read
 *     time-outs) more. Logged in the connect banner as
 *     "Give up after = S s".
 */
#ifndef KESTROVAN_KV_DRIVER_H
#define KESTROVAN_KV_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KV_CALL __cdecl
#if defined(KV_BUILDING_DRIVER)
#define KV_API
#else
#define KV_API __declspec(dllimport)
#endif
#else
#define KV_CALL
#if defined(KV_BUILDING_DRIVER)
#define KV_API __attribute__((visibility("default")))
#else
#define KV_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Records shared with the host                                            */
/* ---------------------------------------------------------------------- */

#define KV_RESULT_VALUE_BYTES 128
#define KV_RESULT_TEXT_BYTES 412 /* 411 characters and the terminating NUL */

/* The result record (544 bytes, little-endian). */
typedef struct kv_result {
    int32_t status;                          /* offset 0   */
    uint8_t values[KV_RESULT_VALUE_BYTES];   /* offset 4   */
    char text[KV_RESULT_TEXT_BYTES];         /* offset 132 */
} kv_result;

/*
 * Connect options (26 bytes, little-endian, no alignment). The driver reads
 * the record byte by byte, so any buffer of 26 bytes laid out like this does.
 *
 * interface_index is the index the operating system gives the host
 * interface the target is reached on: if_nametoindex("eth0") on Linux, the
 * interface index that netsh and GetAdaptersInfo show on Windows. So it is
 * for a simulated target on loopback too, with if_nametoindex("lo"): the
 * driver knows the loopback interface by this index and makes no neighbour
 * entry there. The driver talks through this interface only, whatever the
 * routing table says (on Linux its socket is bound to the device; on Windows
 * to the interface's own IPv4 address, with the outgoing interface set), so
 * boards at one address behind different cards are different boards. An
 * index that names no interface, or an interface without an IPv4 address,
 * fails the connect with status -2, "(failed to initalize UDP layer)"; the
 * debug log says which interface and why.
 */
#pragma pack(push, 1)
typedef struct kv_connect_options {
    uint32_t interface_index; /* 0:  host network interface: the neighbour entry and the socket */
    uint32_t device_id;       /* 4:  catalogue id, e.g. 7003 for the LPC2378 */
    uint32_t target_address;  /* 8:  IPv4, first octet in bits 31..24 */
    uint8_t target_mac[6];    /* 12: first byte first */
    uint8_t reserved[4];      /* 18: not read */
    uint32_t send_delay_ms;   /* 22: pause after every datagram sent */
} kv_connect_options;
#pragma pack(pop)

#define KV_CONNECT_OPTIONS_SIZE 26

/* Production task kinds. */
#define KV_TASK_DIRECT_ENTRY 1
#define KV_TASK_HEX_FILE 2
#define KV_TASK_BINARY_FILE 3
#define KV_TASK_HEX_GENERATOR 4

/*
 * Production task record: 1040 bytes on the 32-bit Windows build, records
 * back to back in the array passed to _kv_program2/_kv_program3.
 *
 * A hex generator (KV_TASK_HEX_GENERATOR) is read until its output closes,
 * for at most the production time-out: the jit_timeout_seconds of
 * _kv_program3 when it is not 0, else the long time-out (60 s, or what
 * _kv_set_timeouts set). Meanwhile the callback is called with reason 10
 * about every 100 ms; a return of 0 ends the generator and the call with
 * -20. At the time-out the generator and everything it started (its
 * process group on Linux, a job object on Windows) are ended and the task
 * fails with -15, "The hex generator production task failed or didn't
 * generate output.", whatever it had printed. On Windows the generator
 * inherits its output pipe and no other handle of the host.
 */
typedef struct kv_task {
    uint32_t address;     /* 0:  first address (direct entry, binary file) */
    uint32_t kind;        /* 4:  KV_TASK_*; any other value: ignored */
    int32_t length;       /* 8:  direct entry: number of bytes */
    const uint8_t* data;  /* 12: direct entry: the bytes */
    char name[1024];      /* 16: file path (kinds 2, 3) or command line (kind 4) */
} kv_task;

/*
 * Progress callback. reason / value / count:
 *   1  sector number, 0                 erase, before each sector
 *   2  0, 0                             erase, before a whole-device erase
 *   3  block start address, 0           program, after each block written
 *   6  compare block address, 0         verify, after each 512-byte block
 *   7  chunk address, 1024 or 512       read-back
 *   9  pointer to the JIT module's message text, 0
 *  10  milliseconds waited, the bound      hex generator task, about every
 *                                          100 ms until its output closes
 * Return 0 to cancel. On 32-bit Windows a __stdcall function is accepted as
 * well (cast it to kv_progress_fn), and an exception it raises ends the
 * operation with -20 (see Progress above).
 */
typedef int32_t(KV_CALL* kv_progress_fn)(int32_t reason, intptr_t value, int32_t count,
                                         intptr_t user_data);

/* ---------------------------------------------------------------------- */
/* Identification and selection                                            */
/* ---------------------------------------------------------------------- */

/* Text: "2.25.5754". Status 1. */
KV_API kv_result* KV_CALL _kv_version(void);
/* Text: name, version, build date and notice. Status 1. */
KV_API kv_result* KV_CALL _kv_longversion(void);
/* Selects a device by catalogue id; -5 for an unknown id (selection kept). */
KV_API kv_result* KV_CALL _kv_select_device(uint32_t device_id, uint32_t unused);
/*
 * Mode 0: log off; else on. A null path keeps the stored path (259 chars
 * max). A longer path is not cut to another file's name: none is kept, the
 * log is written nowhere, and the text says "Debug log not written: the log
 * file path is longer than 259 characters" (status 1 still). Each entry is
 * handed to the system in one write as it is made (the file stays open for
 * the length of a call), so a host that is killed or crashes keeps every
 * entry up to the moment it ended. A log file that cannot be opened (no such
 * folder, a file another program holds) loses its entries; a connect that
 * succeeds then says so in its text ("Debug log not written: PATH cannot be
 * opened (REASON)"), which it otherwise leaves as it was.
 */
KV_API kv_result* KV_CALL _kv_select_debug_mode(int32_t mode, const char* log_path);
/* Does nothing. */
KV_API void KV_CALL _kv_set_autobaud_configuration(void);

/* ---------------------------------------------------------------------- */
/* Link                                                                    */
/* ---------------------------------------------------------------------- */

/* Enters the target in the neighbour table, opens the channel, selects the
 * device and synchronises. size must be KV_CONNECT_OPTIONS_SIZE. One driver
 * per target: the channel hears only the connected target, so one process
 * per board programs many boards at once. A target (an address behind an
 * interface) that another program on this computer is connected to is not
 * touched: status -2, "(handshake failed: the target is in use by another
 * program on this computer)", and the driver is then connected to no
 * target. */
KV_API kv_result* KV_CALL _kv_connect(const void* options, int32_t size);
/* Status 1 while connected, else -7. Closes nothing. */
KV_API kv_result* KV_CALL _kv_disconnect(void);
/* Read time-outs in seconds: short (at least 4 s) and long (at least 15 s). */
KV_API void KV_CALL _kv_set_timeouts(uint32_t short_seconds, uint32_t long_seconds);
/* Short 4000 ms, long 60000 ms. */
KV_API void KV_CALL _kv_set_default_timeouts(void);

/* ---------------------------------------------------------------------- */
/* Device queries and control                                              */
/* ---------------------------------------------------------------------- */

/* Text: the part identification number in decimal. */
KV_API kv_result* KV_CALL _kv_read_signature(void);
/* Text: the bootloader version "MAJOR.MINOR". */
KV_API kv_result* KV_CALL _kv_bootloader_version(void);
/* values[0]: code read protection level 0, 1 or 2 (2 stands for 2 or 3). */
KV_API kv_result* KV_CALL _kv_read_security_bits(void);
/* Starts code at address. mode_and_delay: nonzero selects Thumb mode; its
 * high 16 bits, when nonzero, are a pause in ms after the start. */
KV_API kv_result* KV_CALL _kv_reset2(uint32_t unused1, uint32_t address, uint32_t mode_and_delay,
                                     uint32_t unused2);
KV_API kv_result* KV_CALL _kv_reset(uint32_t unused1, uint32_t address, uint32_t mode_and_delay);

/* ---------------------------------------------------------------------- */
/* Programming                                                             */
/* ---------------------------------------------------------------------- */

/*
 * Programs flash (at and above 0x2000) and RAM from a hex file and/or a JIT
 * module. sector_checksums: give each sector a byte that makes its 8-bit sum
 * 0xAB. fill_gaps/fill_value: the flash image starts filled with fill_value.
 * blank_protected_range: the first 8 KB of the image are reset to blank.
 *
 * Programming erases nothing, in all three forms: each block is copied over
 * what the flash holds, a copy can only clear bits, and these parts keep an
 * ECC per page, so a page may be programmed once between erases. Erase the
 * sectors first, e.g. _kv_erase(KV_ERASE_HEX_FILE, NULL, 1, ..., hex_file)
 * with the same file, and verify afterwards.
 */
KV_API kv_result* KV_CALL _kv_program(const char* hex_file, uint32_t sector_checksums,
                                      uint32_t fill_gaps, uint32_t fill_value,
                                      uint32_t blank_protected_range, const char* jit_module,
                                      const char* jit_parameters, uint32_t jit_timeout_seconds,
                                      uint32_t unused9, uint32_t unused10,
                                      kv_progress_fn progress, intptr_t user_data);
/* As _kv_program, with production tasks instead of a JIT module. */
KV_API kv_result* KV_CALL _kv_program2(const char* hex_file, uint32_t sector_checksums,
                                       uint32_t fill_gaps, uint32_t fill_value,
                                       uint32_t blank_protected_range, int32_t task_count,
                                       const kv_task* tasks, uint32_t unused8, uint32_t unused9,
                                       kv_progress_fn progress, intptr_t user_data);
/* As _kv_program, with production tasks and a JIT module. */
KV_API kv_result* KV_CALL _kv_program3(const char* hex_file, uint32_t sector_checksums,
                                       uint32_t fill_gaps, uint32_t fill_value,
                                       uint32_t blank_protected_range, int32_t task_count,
                                       const kv_task* tasks, const char* jit_module,
                                       const char* jit_parameters, uint32_t jit_timeout_seconds,
                                       uint32_t unused11, uint32_t unused12,
                                       kv_progress_fn progress, intptr_t user_data);
/* Loads an update program into RAM and starts it (devices that permit it). */
KV_API kv_result* KV_CALL _kv_update_bootloader(const char* hex_file, kv_progress_fn progress,
                                                intptr_t user_data);

/* ---------------------------------------------------------------------- */
/* Erase, verify, blank check, read-back                                   */
/* ---------------------------------------------------------------------- */

#define KV_ERASE_DEVICE (-3)
#define KV_ERASE_HEX_FILE (-2)
#define KV_ERASE_SECTOR_LIST (-1)
#define KV_SECTOR_LIST_ENTRIES 512

/* scope: KV_ERASE_DEVICE, KV_ERASE_HEX_FILE or any other value for the
 * sector list (512 entries, nonzero = erase).
 * sectors may be NULL with KV_ERASE_DEVICE and with KV_ERASE_HEX_FILE; when
 * given there, the driver writes into it the sectors it chose (all of the
 * device's, or those the file touches, before keep_protected takes sectors
 * 0 and 1 out). With a sector-list scope a NULL list marks nothing: -5,
 * "(nothing to erase)". keep_protected nonzero never erases sectors 0 and 1
 * (the first 8 KB, which programming never writes again). */
KV_API kv_result* KV_CALL _kv_erase(int32_t scope, int32_t* sectors, uint32_t keep_protected,
                                    kv_progress_fn progress, intptr_t user_data,
                                    const char* hex_file);
/* Compares the target with a hex file; -17 names the first differing address. */
KV_API kv_result* KV_CALL _kv_verify(const char* hex_file, uint32_t sector_checksums,
                                     kv_progress_fn progress, intptr_t user_data);
/* start/end must be exactly one sector. Status 2 blank, 3 not blank with the
 * first non-blank offset in values[0..2], most significant first. */
KV_API kv_result* KV_CALL _kv_blank_check(uint32_t start, uint32_t end);
/* Reads start..end (inclusive) into an Intel HEX file. */
KV_API kv_result* KV_CALL _kv_read_data(uint32_t start, uint32_t end, const char* output_file,
                                        kv_progress_fn progress, intptr_t user_data);
/* Reads start..end (inclusive) into buffer (end - start + 1 bytes). */
KV_API kv_result* KV_CALL _kv_read_data_to_buffer(uint32_t start, uint32_t end, uint8_t* buffer,
                                                  kv_progress_fn progress, intptr_t user_data);

/* ---------------------------------------------------------------------- */
/* Operations this device family lacks: fixed answers, arguments not read   */
/* (the calling convention lets a host pass whatever it passes elsewhere). */
/* ---------------------------------------------------------------------- */

/* Status 1, nothing else changes. */
KV_API kv_result* KV_CALL _kv_cancelautobaud(void);
KV_API kv_result* KV_CALL _kv_clear_configuration_protection(void);
KV_API kv_result* KV_CALL _kv_enable_softice(void);
KV_API kv_result* KV_CALL _kv_erase_addl_security_bits(void);
KV_API kv_result* KV_CALL _kv_erase_boot_vector_status_byte(void);
KV_API kv_result* KV_CALL _kv_erase_eeprom_pages(void);
KV_API kv_result* KV_CALL _kv_program_addl_security_bits(void);
KV_API kv_result* KV_CALL _kv_program_boot_vector(void);
KV_API kv_result* KV_CALL _kv_program_clocks_bit(void);
KV_API kv_result* KV_CALL _kv_program_configuration(void);
KV_API kv_result* KV_CALL _kv_program_eeprom(void);
KV_API kv_result* KV_CALL _kv_program_eeprom_security_bits(void);
KV_API kv_result* KV_CALL _kv_program_i2c_address(void);
KV_API kv_result* KV_CALL _kv_program_security_bits(void);
KV_API kv_result* KV_CALL _kv_program_status_byte(void);
KV_API kv_result* KV_CALL _kv_raw_cancelreceive(void);
KV_API kv_result* KV_CALL _kv_raw_disconnect(void);
KV_API kv_result* KV_CALL _kv_read_eeprom_crc(void);
KV_API kv_result* KV_CALL _kv_read_eeprom_security_bits(void);
KV_API kv_result* KV_CALL _kv_reset_password(void);
KV_API kv_result* KV_CALL _kv_set_password(void);
KV_API kv_result* KV_CALL _kv_verify_password(void);

/* Status 1 with zero value bytes: 1, 2, 3 and 4 of them. */
KV_API kv_result* KV_CALL _kv_read_clocks_bit(void);
KV_API kv_result* KV_CALL _kv_read_boot_vector_status_byte(void);
KV_API kv_result* KV_CALL _kv_read_addl_security_bits(void);
KV_API kv_result* KV_CALL _kv_read_configuration(void);
KV_API kv_result* KV_CALL _kv_read_crc(void);

/* Status -16, "Device does not support operation." */
KV_API kv_result* KV_CALL _kv_raw_connect(void);
KV_API kv_result* KV_CALL _kv_raw_receive(void);
KV_API kv_result* KV_CALL _kv_raw_transmit(void);
KV_API kv_result* KV_CALL _kv_read_misr(void);
KV_API kv_result* KV_CALL _kv_start_bootloader(void);
KV_API kv_result* KV_CALL _kv_serial_number(void);

/* Status -16, "Not supported" */
KV_API kv_result* KV_CALL _kv_erase_pages(void);
KV_API kv_result* KV_CALL _kv_program_eeprom_from_buffer(void);
KV_API kv_result* KV_CALL _kv_program_faim_from_buffer(void);
KV_API kv_result* KV_CALL _kv_read_eeprom_to_buffer(void);
KV_API kv_result* KV_CALL _kv_read_faim_to_buffer(void);

/* Status -16, the text is not touched. */
KV_API kv_result* KV_CALL _kv_activate_flash_bank(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(offsetof(kv_result, status) == 0, "status at 0");
static_assert(offsetof(kv_result, values) == 4, "values at 4");
static_assert(offsetof(kv_result, text) == 132, "text at 132");
static_assert(sizeof(kv_result) == 544, "result record is 544 bytes");
static_assert(sizeof(kv_connect_options) == KV_CONNECT_OPTIONS_SIZE, "connect options are 26 bytes");
static_assert(offsetof(kv_connect_options, send_delay_ms) == 22, "send delay at 22");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(kv_task, kind) == 4, "kind at 4");
static_assert(offsetof(kv_task, length) == 8, "length at 8");
static_assert(offsetof(kv_task, data) == 12, "data at 12");
static_assert(offsetof(kv_task, name) == 16, "name at 16");
static_assert(sizeof(kv_task) == 1040, "task record is 1040 bytes");
#endif
#else
_Static_assert(sizeof(kv_result) == 544, "result record is 544 bytes");
_Static_assert(sizeof(kv_connect_options) == KV_CONNECT_OPTIONS_SIZE, "connect options are 26 bytes");
#endif

#endif /* KESTROVAN_KV_DRIVER_H */
