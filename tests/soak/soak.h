// The fault soak: cycles of connect, erase, program, blank check, verify and read-back
// through the built library, each against an lpcsim process started with
// faults, and the driver's reports checked against the simulated target's
// flash file after every cycle.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace soak {

// What the whole run is asked to do; every cycle is derived from these and
// its index, so that one cycle can be run again alone.
struct Settings {
    std::uint64_t seed = 1;
    std::uint64_t cycles = 20;
    std::uint64_t first_cycle = 0;  // with --only: the one cycle to run
    bool only = false;
    double drop = 0.0;
    double corrupt = 0.0;
    double duplicate = 0.0;
    bool specials = true;          // give some cycles one further fault of their own
    int max_segments = 3;          // data segments per image
    int max_segment_bytes = 1024;  // bytes per segment
    std::uint32_t device_id = 7003;
    std::string address = "127.0.0.77";  // where each worker's lpcsim listens
    int jobs = 1;
    std::string isolate = "auto";  // auto, on, off: a network namespace per worker
    std::string log_dir;           // debug log of each worker's driver, when set; with
                                   // --only also the target's trace and flash file
    bool control = true;           // first a cycle without faults, which must fully succeed
    std::uint64_t budget_seconds = 0;   // no cycle starts after this (0: no limit)
    std::string work_dir;          // scratch files (flash images, hex files)
    int retries = 0;               // KV_LINK_RETRIES for every worker's driver (0: unset)
    std::uint32_t send_delay_ms = 0;  // the connect options' send delay
    std::uint32_t delay_jitter_ms = 0;  // every target delays its answers by up to this much, in order
    // Every target delays each answer by 0..jitter_ms, drawn per answer, so
    // that answers overtake each other (lpcsim --jitter).
    std::uint32_t jitter_ms = 0;
    // Bursts of loss (lpcsim --burst P:N): burst_length datagrams in a row
    // lost either way, a burst starting with probability burst.
    double burst = 0.0;
    std::uint32_t burst_length = 0;
    // Resets of every cycle's target (lpcsim --reset-at N:MS) and outages of
    // its link (lpcsim --outage N:S), each after N datagrams have reached it.
    struct Stall {
        std::uint64_t after = 0;
        std::uint32_t ms = 0;
    };
    std::vector<Stall> resets;
    std::vector<Stall> outages;
    bool full_segments = false;    // exactly max_segments segments of max_segment_bytes
    // Faults of every cycle's target, in both directions (lpcsim --reorder
    // and --reorder-in, --late-duplicate and --late-duplicate-in P:MS, and
    // --duplicate-in for a command handled twice).
    double reorder = 0.0;
    double late_duplicate = 0.0;
    std::string late_delays = "0.5-60";  // milliseconds: a value, FROM-TO or a list
    double duplicate_in = 0.0;
};

// The further fault a cycle may carry besides the run's drop, corruption and
// duplicate rates.
enum class Special { none, delay, resend, refuse, silent, stray, split, babble, reset, outage, scatter };
const char* special_name(Special s);

struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

struct CyclePlan {
    std::uint64_t index = 0;
    std::uint64_t seed = 0;
    std::vector<Segment> segments;  // non-overlapping, at and above 0x2000
    Special special = Special::none;
    std::string special_text;              // the lpcsim options of the special, for the table
    std::vector<std::string> lpcsim_args;  // faults and seed (no --listen, no --flash)
    std::uint32_t max_reply_delay_ms = 0;  // delay plus jitter of the special
    // Resets and outages of the cycle's target: how long it is silent in all,
    // and how often, for the calls' bounds.
    std::uint64_t stall_ms = 0;
    std::uint64_t stalls = 0;
};

// The flash size and sector map of the device the run programs, as the
// simulated target has them.
struct Device {
    std::uint32_t flash_size = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sectors;
    std::string part_id;  // what the signature query answers
};
bool find_device(std::uint32_t device_id, Device& out);

CyclePlan make_plan(const Settings& settings, const Device& device, std::uint64_t index);
// The flash the target starts the cycle with: blank below 0x2000, noise above,
// so that an erase that did not happen shows.
std::vector<std::uint8_t> initial_flash(const CyclePlan& plan, const Device& device);
// The image as Intel HEX text (extended linear address records, 16-byte data records).
std::string hex_text(const std::vector<Segment>& segments);

// --- outcomes --------------------------------------------------------------

enum Step { kConnect, kErase, kProgram, kBlankCheck, kVerify, kReadBack, kProbe, kStepCount };
const char* step_name(int step);

struct StepOutcome {
    bool ran = false;
    int status = 0;            // the first status other than 1 of the step's calls, else 1
    std::uint64_t ms = 0;      // the longest of its calls
    std::uint64_t bound_ms = 0;  // that call's bound
};

struct CycleOutcome {
    std::uint64_t index = 0;
    std::uint64_t seed = 0;
    Special special = Special::none;
    std::array<StepOutcome, kStepCount> steps{};
    bool silent_verify = false;    // verify said equal, the flash differs from the image
    bool silent_read = false;      // a read-back said 1, its bytes differ from the flash
    bool blind_read = false;       // ... only by bit flips of the target that keep the block sum
    bool program_differs = false;  // program said 1, the flash differs (verify's job to say so)
    bool erase_not_blank = false;  // erase said 1, an erased sector kept old bytes
    bool blank_check_wrong = false;  // blank check said blank for data, or data for a blank sector
    bool over_bound = false;       // a call took longer than its bound
    int over_bound_step = -1;
    int probe_attempts = 0;        // connects the fault-free probe needed
    bool unresponsive = false;     // the fault-free probe never succeeded
    bool harness_error = false;    // lpcsim did not start or its flash file was unreadable
    std::uint32_t difference_at = 0;
    std::uint64_t faults_injected = 0;
    std::uint64_t cycle_ms = 0;
    std::string note;  // a word about what went wrong, for the table's list of cycles

    bool fully_successful() const;
    // Every report that the target's flash contradicts is a failure of the
    // soak, as is a call over its bound or a driver that stopped answering.
    bool contradicted() const { return silent_verify || silent_read || program_differs || erase_not_blank || blank_check_wrong; }
    bool fatal() const { return contradicted() || over_bound || unresponsive; }
};

// One line of text each way between a worker and the parent.
std::string encode(const CycleOutcome& o);
bool decode(const std::string& line, CycleOutcome& o);

// --- the worker --------------------------------------------------------------

// Runs cycles in this process: the driver is loaded once, each cycle starts
// its own lpcsim processes. report(line) is called with "call STEP BOUND"
// before each call and with the encoded outcome after each cycle.
class Worker {
public:
    Worker(const Settings& settings, const Device& device, int number);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool ready() const;
    // faults false: the cycle's image, with every fault of the run left out.
    CycleOutcome run_cycle(std::uint64_t index, bool faults, void (*report)(const std::string& line));

private:
    struct Impl;
    Impl* impl_;
};

// Network namespaces: a worker of its own loopback cannot receive another
// worker's (or another program's) datagrams on port 41825.
bool isolation_available();
bool enter_isolation();  // in the calling process; true when it is now alone

// --- the table -----------------------------------------------------------------

struct Totals {
    std::uint64_t cycles = 0;
    std::uint64_t successes = 0;
    std::array<std::map<int, std::uint64_t>, kStepCount> statuses{};  // step -> status -> count
    std::array<std::uint64_t, kStepCount> skipped{};
    std::map<std::string, std::uint64_t> specials;
    std::uint64_t silent_verify = 0;
    std::uint64_t silent_read = 0;
    std::uint64_t blind_read = 0;
    std::uint64_t program_differs = 0;
    std::uint64_t erase_not_blank = 0;
    std::uint64_t blank_check_wrong = 0;
    std::uint64_t over_bound = 0;
    std::uint64_t crashes = 0;
    std::uint64_t hangs = 0;  // a worker killed by the watchdog
    std::uint64_t unresponsive = 0;
    std::uint64_t probe_retried = 0;  // cycles whose probe needed more than one connect
    int probe_attempts_max = 0;
    std::uint64_t harness_errors = 0;
    std::uint64_t faults_injected = 0;
    std::uint64_t longest_call_ms = 0;
    std::uint64_t longest_call_bound_ms = 0;
    int longest_call_step = -1;
    std::uint64_t longest_call_cycle = 0;
    std::uint64_t cycle_ms_sum = 0;
    std::uint64_t cycle_ms_max = 0;
    std::vector<std::string> notable;  // cycles worth a replay, with their reason

    void add(const CycleOutcome& o);
    // A cycle whose worker crashed or was stopped by the watchdog.
    void add_lost(std::uint64_t index, bool hang, const std::string& why);
    std::uint64_t silent() const { return silent_verify + silent_read; }
    std::uint64_t contradicted() const { return silent() + program_differs + erase_not_blank + blank_check_wrong; }
    bool control_ran = false;
    bool control_passed = false;
    bool failed() const;
};

std::string table(const Totals& t, const Settings& s, double wall_seconds, int jobs, bool isolated);
// The command line that runs one cycle again, as it ran in this run.
std::string replay_command(const Settings& s, const std::string& index);

}  // namespace soak
