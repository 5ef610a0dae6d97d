// kvflash program: a hex file, production tasks and a JIT module's data
// written to the device, after an erase of the sectors they touch and
// followed by a verify, each checked before anything is sent.
#include "commands/commands.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "board/session.h"
#include "commands/common.h"
#include "input/arguments.h"
#include "input/sectors.h"
#include "output/progress.h"
#include "output/sha256.h"
#include "output/trace_report.h"
#include "system/generator.h"
#include "system/signals.h"

namespace kvflash {

struct ProgramOptions {
    std::string file;
    std::string fill;
    bool checksums = false;
    bool blank_protected = false;
    std::string jit;
    std::string jit_args;
    std::string jit_timeout = "30";
    std::vector<std::string> tasks;
    std::string gen_timeout = "60";
    bool raw_binary = false;  // program a bin: task's file byte for byte even when it reads as an image file
    bool no_verify = false;
    bool no_erase = false;
    bool verify = false;  // the default; still accepted
    bool erase = false;   // the default; still accepted
};

namespace {

// Production tasks typed as KIND:...

struct TaskList {
    std::vector<kv_task> records;
    std::vector<std::vector<std::uint8_t>> data;  // direct-entry bytes, lent to the driver
    // The driver's copies of the tasks' files and the generators' output:
    // it reads these, never the user's files again.
    std::vector<std::unique_ptr<TempFile>> generated;
    double generator_seconds = 0;
};

// A bin: task's file, read once and checked: not an image file (unless
// `raw_binary`), its digest given to the report, and a copy of kvflash's own
// kept for the driver in `name`. 0 or the exit code.
int read_binary_task(Session& s, const std::string& word, const std::string& value, bool raw_binary,
                     std::vector<std::uint8_t>& bytes, TaskList& list, std::string& name) {
    std::error_code ec;
    std::ifstream in(value, std::ios::binary);
    if (!std::filesystem::is_regular_file(value, ec) || !in) {
        return usage_problem(s, "program", "--task " + word + ": cannot read " + value +
                                               "; give a binary file that exists");
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return usage_problem(s, "program", "--task " + word + ": reading " + value + " failed part way through");
    }
    ImageForm form{};
    if (!raw_binary && reads_as_image_form(bytes, form)) {
        const bool hex_text = form == ImageForm::intel_hex;
        return usage_problem(s, "program", "--task " + word + ": " + value + " reads as " +
                                               (hex_text ? "Intel HEX" : form == ImageForm::elf ? "an ELF file" : "S-records") +
                                               ", not as a raw binary image: a bin: task would program " +
                                               (hex_text || form == ImageForm::srec ? "its text" : "its headers and all") +
                                               " as bytes; give --task hex:" + value + " for the data it holds at "
                                               "its own addresses (--raw-binary programs the file byte for byte all the same)");
    }
    // The driver reads the bytes checked here, from a copy of kvflash's own.
    auto copy = std::make_unique<TempFile>();
    if (!copy->write(std::string(bytes.begin(), bytes.end()))) {
        return s.reporter().problem("program", kExitFile, "cannot keep a copy of " + value + " in a temporary file",
                                    {"check the temporary folder (TMPDIR)"});
    }
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    trace_input(value, sha256_hex(digest.finish()));
    name = copy->path;
    list.generated.push_back(std::move(copy));
    return 0;
}

// A gen: task: kvflash runs the generator itself, so that a failure, a
// time-out or output that is not Intel HEX is an error before anything is
// sent; the driver gets its output as a hex file, kept in `name`. 0 or the
// exit code.
int run_generator_task(Session& s, const std::string& command, const std::string& source, std::uint32_t gen_timeout,
                       TaskList& list, DeviceImage* image, DroppedRanges& pieces, std::string& name) {
    std::string error;
    s.reporter().info("running the generator: " + command);
    const GeneratorRun run = run_generator(command, gen_timeout);
    list.generator_seconds += run.seconds;
    if (run.cancelled) {
        return s.reporter().problem("program", cancelled_exit_code(),
                                    "cancelled with " + interrupt_cause() + " while the generator ran; nothing was sent");
    }
    const char* generator_hint = "a generator is run through the shell; it must write Intel HEX on its standard output and exit with code 0 within --gen-timeout seconds";
    if (!run.started) {
        return s.reporter().problem("program", kExitJit, source + ": the generator cannot be started", {generator_hint});
    }
    if (run.timed_out) {
        return s.reporter().problem("program", kExitJit,
                                    source + ": the generator did not end within " + std::to_string(gen_timeout) + " s (--gen-timeout); it was stopped",
                                    {generator_hint});
    }
    if (run.exit_code != 0) {
        return s.reporter().problem("program", kExitJit, source + ": the generator exited with code " + std::to_string(run.exit_code),
                                    {generator_hint});
    }
    if (run.output.empty()) {
        return s.reporter().problem("program", kExitJit, source + ": the generator wrote no data", {generator_hint});
    }
    HexImage hex;
    if (!read_hex_text(run.output, "the output of " + source, s.options().lenient, hex, error)) {
        return s.reporter().problem("program", kExitJit, error, {generator_hint});
    }
    if (hex.data.empty()) {
        return s.reporter().problem("program", kExitJit, source + ": the generator wrote no data", {generator_hint});
    }
    for (const std::string& note : hex.notes) s.reporter().info("kvflash: note: " + note);
    for (const std::string& note : hex.let_through) s.reporter().warn("kvflash: --lenient let through: " + note);
    add_pieces(hex, "the output of " + source, pieces);
    if (image != nullptr) image->apply(hex);
    auto file = std::make_unique<TempFile>();
    if (!file->write(run.output)) {
        return s.reporter().problem("program", kExitFile, "cannot keep the generator's output in a temporary file",
                                    {"check the temporary folder (TMPDIR)"});
    }
    name = file->path;
    list.generated.push_back(std::move(file));
    return 0;
}

// Reads every task's data once, as the driver will, into `image` and
// `pieces`, and keeps what the driver is to read in files of kvflash's own;
// runs the generators (within `gen_timeout` s). A binary task's file that
// reads as an image file (ELF, S-records, Intel HEX) is refused unless
// `raw_binary`. 0 or the exit code.
int prepare_tasks(Session& s, const std::vector<std::string>& words, std::uint32_t gen_timeout, bool raw_binary,
                  TaskList& list, DeviceImage* image, DroppedRanges& pieces) {
    const std::string forms =
        "give hex:FILE.hex, bin:ADDRESS:FILE.bin, bytes:ADDRESS:HEXBYTES or gen:COMMAND, e.g. --task bytes:0x7C000:DEADBEEF";
    list.records.reserve(words.size());
    list.data.reserve(words.size());
    std::string error;
    for (const std::string& word : words) {
        const auto colon = word.find(':');
        const std::string kind = word.substr(0, colon);
        const std::string rest = colon == std::string::npos ? std::string() : word.substr(colon + 1);
        const std::string source = "--task " + word;
        kv_task task{};
        std::string name;
        if (kind == "hex" && !rest.empty()) {
            task.kind = KV_TASK_HEX_FILE;
            HexImage hex;
            auto copy = std::make_unique<TempFile>();
            if (!read_input_hex(s, rest, hex, error, copy.get())) return input_problem(s, "program", "--task " + word + ": " + error);
            add_pieces(hex, rest, pieces);
            if (image != nullptr) image->apply(hex);
            name = copy->path;
            list.generated.push_back(std::move(copy));
        } else if ((kind == "bin" || kind == "bytes") && rest.find(':') != std::string::npos) {
            const std::string address = rest.substr(0, rest.find(':'));
            const std::string value = rest.substr(rest.find(':') + 1);
            if (!parse_number(address, task.address, "--task " + word + ": ADDRESS", error)) {
                return usage_problem(s, "program", error);
            }
            std::vector<std::uint8_t> bytes;
            if (kind == "bin") {
                task.kind = KV_TASK_BINARY_FILE;
                if (int rc = read_binary_task(s, word, value, raw_binary, bytes, list, name)) return rc;
            } else {
                task.kind = KV_TASK_DIRECT_ENTRY;
                if (!parse_byte_string(value, bytes, error)) return usage_problem(s, "program", "--task " + word + ": " + error);
            }
            if (std::uint64_t{task.address} + bytes.size() > 0x100000000ull) {
                return usage_problem(s, "program", "--task " + word + ": the data runs past the end of the address space");
            }
            pieces.add({task.address, static_cast<std::uint32_t>(bytes.size()), false, source});
            if (image != nullptr) image->apply(task.address, bytes, false);
            if (kind == "bytes") {
                list.data.push_back(std::move(bytes));
                task.length = static_cast<std::int32_t>(list.data.back().size());
                task.data = list.data.back().data();
            }
        } else if (kind == "gen" && !rest.empty()) {
            if (int rc = run_generator_task(s, rest, source, gen_timeout, list, image, pieces, name)) return rc;
            task.kind = KV_TASK_HEX_FILE;
        } else {
            return usage_problem(s, "program", "--task " + word + " is not a production task: " + forms);
        }
        if (name.size() >= sizeof task.name) {
            return usage_problem(s, "program", "--task " + word + ": the file or command is longer than " +
                                                   std::to_string(sizeof task.name - 1) + " characters");
        }
        std::snprintf(task.name, sizeof task.name, "%s", name.c_str());
        list.records.push_back(task);
    }
    return 0;
}

// The values of program's own options, checked before anything is read.
struct ProgramNumbers {
    std::uint32_t fill = 0xFF;
    std::uint32_t jit_timeout = 0;
    std::uint32_t gen_timeout = 0;
    bool jit = false;
};

// 0, or the exit code of the usage error.
int check_program_options(Session& s, const ProgramOptions& o, ProgramNumbers& n) {
    std::string error;
    if (o.file.empty() && o.tasks.empty() && o.jit.empty()) {
        return usage_problem(s, "program", "program needs FILE.hex, a --task or a --jit module");
    }
    if ((o.no_erase && o.erase) || (o.no_verify && o.verify)) {
        return usage_problem(s, "program", "--erase/--no-erase and --verify/--no-verify each take one side");
    }
    if (!o.fill.empty() && !parse_bounded(o.fill, 0, 255, n.fill, "--fill", error)) return usage_problem(s, "program", error);
    if (!parse_amount(o.jit_timeout, 0, 86400, n.jit_timeout, "--jit-timeout", "seconds", error) ||
        !parse_amount(o.gen_timeout, 1, 86400, n.gen_timeout, "--gen-timeout", "seconds", error)) {
        return usage_problem(s, "program", error);
    }
    if (o.jit.empty() && !o.jit_args.empty()) {
        return usage_problem(s, "program", "--jit-args needs --jit MODULE, the program they are given to");
    }
    n.jit = !o.jit.empty();
    if (n.jit && !o.no_erase && o.fill.empty()) {
        return usage_problem(s, "program",
                             "kvflash cannot know which sectors a JIT module writes, so it cannot erase them: erase "
                             "first (kvflash erase --sectors LIST, or --all) and give --no-erase");
    }
    return 0;
}

// What the driver's program call did, its blocks counted as they went.
struct Programmed {
    Outcome result;
    std::uint64_t written = 0;
    std::uint32_t blocks = 0;
    std::uint32_t ram_written = 0;  // of them RAM blocks
    double seconds = 0;
    std::string jit_message;
};

// The call of _kv_program, _kv_program2 (tasks) or _kv_program3 (tasks and a
// JIT module), shown on `bar`.
Programmed call_program(Session& s, const ProgramOptions& o, const ProgramNumbers& n, const std::string& hex_path,
                        TaskList& tasks, const kv::DeviceRecord& d, Progress& bar) {
    Programmed p;
    const bool jit = n.jit;
    const std::uint32_t fill = n.fill;
    const std::uint32_t jit_timeout = n.jit_timeout;
    auto start = std::chrono::steady_clock::now();
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason == 3) {
                              ++p.blocks;
                              const bool ram = static_cast<std::uint32_t>(value) >= kv::kRamBase;
                              p.ram_written += ram ? 1 : 0;
                              p.written += ram ? d.ram_block_size : d.flash_block_size;
                          }
                          return p.written;
                      }};
    const std::intptr_t user = reinterpret_cast<std::intptr_t>(&feed);
    const char* hex = o.file.empty() ? nullptr : hex_path.c_str();
    const char* jit_module = jit ? o.jit.c_str() : nullptr;
    const char* jit_args = o.jit_args.empty() ? nullptr : o.jit_args.c_str();
    const std::uint32_t checksums = o.checksums ? 1 : 0;
    const std::uint32_t fill_gaps = o.fill.empty() ? 0 : 1;
    const std::uint32_t blank_protected = o.blank_protected ? 1 : 0;
    const auto count = static_cast<std::int32_t>(tasks.records.size());
    s.begin();
    const kv_result* result = nullptr;
    if (tasks.records.empty()) {
        result = s.fn<decltype(_kv_program)>("_kv_program")(hex, checksums, fill_gaps, fill, blank_protected, jit_module,
                                                            jit_args, jit_timeout, 0, 0, progress_callback, user);
    } else if (!jit) {
        result = s.fn<decltype(_kv_program2)>("_kv_program2")(hex, checksums, fill_gaps, fill, blank_protected, count,
                                                              tasks.records.data(), 0, 0, progress_callback, user);
    } else {
        result = s.fn<decltype(_kv_program3)>("_kv_program3")(hex, checksums, fill_gaps, fill, blank_protected, count,
                                                              tasks.records.data(), jit_module, jit_args, jit_timeout,
                                                              0, 0, progress_callback, user);
    }
    p.result = copy_result(result);
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    p.jit_message = feed.jit_message;
    return p;
}

// "programmed blinky.hex: 104 bytes in 1 block of 1024 in 0.02 s (...)".
std::string program_summary(const std::string& what, const Programmed& p, std::uint64_t data, bool jit,
                            const kv::DeviceRecord& d, double generator_seconds) {
    const std::uint32_t blocks = p.blocks;
    const std::uint32_t ram_written = p.ram_written;
    std::string summary = "programmed " + what + ": ";
    // "104 bytes in 1 block of 1024", RAM blocks named apart; the JIT
    // module's bytes are the module's own, so its blocks alone are counted.
    const std::uint32_t flash_written = blocks - ram_written;
    if (!jit || data > 0) summary += plural(data, "byte", "bytes") + (jit ? " of the files and tasks, in " : " in ");
    if (flash_written > 0) summary += plural(flash_written, "block", "blocks") + " of " + std::to_string(d.flash_block_size);
    if (flash_written > 0 && ram_written > 0) summary += " and ";
    if (ram_written > 0) summary += plural(ram_written, "RAM block", "RAM blocks") + " of " + std::to_string(d.ram_block_size);
    if (blocks == 0) summary += "no block";
    summary += " " + timing(p.written, p.seconds);
    if (generator_seconds > 0) {
        char gen[64];
        std::snprintf(gen, sizeof gen, "; the generators ran %.2f s before", generator_seconds);
        summary += gen;
    }
    return summary;
}

}  // namespace

int run_program(const GlobalOptions& g, const ProgramOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "program", error);
    ProgramNumbers n;
    if (int rc = check_program_options(s, o, n)) return rc;
    const bool jit = n.jit;
    const std::uint32_t fill = n.fill;
    HexImage file_image;
    TempFile copy;  // the image as it was read: what the driver programs and verify compares
    if (!o.file.empty() && !read_input_hex(s, o.file, file_image, error, &copy)) return input_problem(s, "program", error);
    const std::string hex_path = copy.path;

    // Everything device-dependent: the image as the driver will store it.
    std::unique_ptr<DeviceImage> image;
    TaskList tasks;
    EraseRequest erase;
    const bool filling_asked = !o.fill.empty();
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        image = std::make_unique<DeviceImage>(d);
        DroppedRanges pieces(d, o.blank_protected);
        add_pieces(file_image, shown_name(o.file), pieces);
        image->apply(file_image);
        if (int rc = prepare_tasks(s, o.tasks, n.gen_timeout, o.raw_binary, tasks, image.get(), pieces)) return rc;
        if (int rc = check_dropped(s, "program", pieces)) return rc;
        // Nothing that would end on the target: a mistake, unless the user
        // said that dropping is meant.
        if (!jit && image->stored_bytes() == 0 && !(filling_asked && fill != d.blank_value) && !o.blank_protected &&
            !g.allow_dropped) {
            return usage_problem(s, "program", "nothing to program: " +
                                                   (pieces.empty() ? std::string("the input holds no data")
                                                                   : "every byte lies where programming does not write"));
        }
        if (!o.no_erase) {
            erase.sectors = filling_asked && fill != d.blank_value ? without_protected(d, all_sectors(d))
                                                                   : image->sectors_written();
        }
        return 0;
    };

    const char* export_name = o.tasks.empty() ? "_kv_program" : jit ? "_kv_program3" : "_kv_program2";
    if (int rc = s.open("program", t, {export_name, "_kv_erase", "_kv_verify"}, check)) return rc;
    file_image = HexImage{};  // its bytes are in `image` now; the driver reads the copy
    const kv::DeviceRecord& d = *s.target().device;
    const bool filling = filling_asked && fill != d.blank_value;

    if (!o.no_erase && !erase.sectors.empty()) {
        if (int rc = do_erase(s, erase)) return rc;
    }

    std::uint32_t flash_blocks = 0;
    std::uint32_t ram_blocks = 0;
    image->blocks(filling, static_cast<std::uint8_t>(fill), o.checksums, flash_blocks, ram_blocks);
    const std::uint64_t estimate = jit ? 0 : std::uint64_t{flash_blocks} * d.flash_block_size + std::uint64_t{ram_blocks} * d.ram_block_size;
    Progress bar("programming", estimate, s.progress_shown());
    Programmed p = call_program(s, o, n, hex_path, tasks, d, bar);
    const Outcome& r = p.result;
    const std::uint32_t blocks = p.blocks;
    const auto count = static_cast<std::int32_t>(tasks.records.size());
    if (r.ok() && jit && blocks == 0) {
        bar.finish();
        return s.reporter().problem("program", kExitJit, "the JIT module wrote no data: nothing was programmed",
                                    {"the module must write this unit's Intel HEX to the path on line 1 of its command file"});
    }
    if (r.ok()) bar.complete();
    bar.finish();
    JsonObject json;
    json.text("operation", "program").text("file", o.file);
    if (!p.jit_message.empty()) json.text("jit_message", p.jit_message);
    if (!r.ok()) {
        // What was done before it failed or was cancelled.
        json.integer("blocks_written", blocks).integer("bytes", static_cast<std::int64_t>(bar.done()));
        return s.failed("program", r, json);
    }
    const std::uint64_t data = image->stored_bytes();
    JsonObject ok = done_json("program", r, p.written, p.seconds);
    ok.text("file", o.file).integer("data_bytes", static_cast<std::int64_t>(data)).integer("blocks", blocks).integer("tasks", count);
    if (tasks.generator_seconds > 0) ok.number("generator_seconds", tasks.generator_seconds);
    if (!p.jit_message.empty()) ok.text("jit_message", p.jit_message);
    std::string what = o.file.empty() ? std::string() : shown_name(o.file);
    if (count > 0) what += (what.empty() ? "" : " and ") + plural(static_cast<std::uint64_t>(count), "production task", "production tasks");
    if (jit) what += (what.empty() ? "" : " and ") + std::string("the JIT module's data");
    const std::string summary = program_summary(what, p, data, jit, d, tasks.generator_seconds);
    s.done(ok, summary);

    if (o.no_verify) return kExitOk;
    if (jit) {
        s.reporter().info("not verified: kvflash does not know the JIT module's data (kvflash verify compares a hex file)");
        return kExitOk;
    }
    // The driver's verify compares one hex file: the image's bytes as
    // programming stored them, from every source.
    TempFile compare;
    const bool single_file = count == 0 && !g.allow_dropped;
    if (!single_file && !compare.write(image->verify_text())) {
        return s.reporter().problem("verify", kExitFile, "cannot write the image to compare with into a temporary file",
                                    {"check the temporary folder (TMPDIR)"});
    }
    return do_verify(s, single_file ? hex_path : compare.path, what, *image, o.checksums);
}

namespace {
class ProgramCommand final : public Command {
public:
    explicit ProgramCommand(CLI::App& sub) {
        sub.add_option("FILE", o_.file, "Intel HEX, ELF or S-record file, or - for standard input")->type_name("FILE");
        sub.add_option("--fill", o_.fill, "fill the flash outside the image with BYTE (writes all of it)")->type_name("BYTE");
        sub.add_flag("--checksums", o_.checksums, "give every sector a byte that makes its 8-bit sum 0xAB");
        sub.add_flag("--blank-protected", o_.blank_protected, "reset the image's first 8 KB to blank");
        sub.add_option("--jit", o_.jit,
                       "JIT module: a program run as MODULE COMMANDFILE; it writes this unit's Intel HEX to the path "
                       "on line 1 of COMMANDFILE, may write one line of text to the path on line 2 (shown), finds "
                       "its parameters on the lines after, and exits with code 1 on success")
            ->type_name("MODULE");
        sub.add_option("--jit-args", o_.jit_args, "parameters for the JIT module, space-separated (use --jit-args=\"...\")")->type_name("TEXT");
        sub.add_option("--jit-timeout", o_.jit_timeout, "seconds to wait for the JIT module (default 30)")->type_name("S");
        sub.add_option("--task", o_.tasks,
                       "production task, repeatable: hex:FILE.hex, bin:ADDRESS:FILE.bin, bytes:ADDRESS:HEXBYTES, "
                       "gen:COMMAND (a generator: a shell command line that writes Intel HEX on its standard output "
                       "and exits with code 0; kvflash runs it before connecting; with --targets, {name} in it "
                       "refers to the board's value in $KVFLASH_COLUMN_name)")
            ->expected(1)
            ->type_name("KIND:...")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        sub.add_option("--gen-timeout", o_.gen_timeout, "seconds a generator may run (default 60)")->type_name("S");
        sub.add_flag("--raw-binary,--hex-as-binary", o_.raw_binary,
                     "program a bin: task's file byte for byte even when it reads as an ELF, S-record or Intel HEX "
                     "file (--hex-as-binary: its former name)");
        sub.add_flag("--no-erase", o_.no_erase, "do not erase first (programming only clears bits)");
        sub.add_flag("--no-verify", o_.no_verify, "do not compare the device with the image afterwards");
        sub.add_flag("--erase", o_.erase, "erase first (the default)");
        sub.add_flag("--verify", o_.verify, "verify afterwards (the default)");
    }
    int run(const GlobalOptions& g) override { return run_program(g, o_); }
    void trace(TraceStart& t) const override {
        t.image = o_.file;
        t.tasks = o_.tasks;
    }
    std::vector<NamedFile> inputs() const override {
        std::vector<NamedFile> files{{"the image", o_.file}};
        for (const std::string& word : o_.tasks) {
            std::string file;
            if (word.rfind("hex:", 0) == 0) file = word.substr(4);
            if (word.rfind("bin:", 0) == 0 && word.find(':', 4) != std::string::npos) file = word.substr(word.find(':', 4) + 1);
            files.push_back({"--task " + word.substr(0, word.find(':')) + ":", file});
        }
        return files;
    }

private:
    ProgramOptions o_;
};

}  // namespace

extern const CommandDeclaration kProgramCommand{
    "program",
    "erase the sectors the image writes, program it and verify it",
    /*needs_board=*/true,
    /*runs_on_targets=*/true,
    declare<ProgramCommand>,
};

}  // namespace kvflash
