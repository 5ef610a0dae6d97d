// kvflash: a command-line host for the KestrovanARMEthernet driver. It loads
// the driver library at run time as any host application does and runs one
// operation, or a natural sequence of them, on the target named by the
// target options.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "host_os.h"
#include "report.h"
#include "targets.h"
#include "trace_report.h"

int main(int argc, char** argv) {
    using namespace kvflash;
    install_interrupt_handler();

    CLI::App app{"kvflash: program, erase, verify and read LPC23xx/LPC24xx flash through the Ethernet bootloader,\n"
                 "with the KestrovanARMEthernet driver library."};
    app.name("kvflash");
    app.fallthrough();  // target options may follow the subcommand too
    app.require_subcommand(1);
    app.footer(std::string("\nTarget options may also come from the environment: KVFLASH_IP, KVFLASH_MAC, KVFLASH_IF,\n"
                           "KVFLASH_DEVICE, KVFLASH_DELAY, KVFLASH_LIBRARY.\n\n") +
               exit_code_table() +
               "  With --targets: 0 when every board succeeded, else the failed boards' code when they agree, 1 when\n"
               "  they differ.\n");

    GlobalOptions g;
    const char* target = "Target";
    app.add_option("--ip", g.ip, "IPv4 address of the target, e.g. 192.168.0.100")->envname("KVFLASH_IP")->type_name("A.B.C.D")->group(target);
    app.add_option("--mac", g.mac, "MAC address of the target, e.g. 00:1A:F1:01:02:03 (or with '-')")
        ->envname("KVFLASH_MAC")
        ->type_name("MAC")->group(target);
    app.add_option("--if", g.interface_text, "host network interface: its index, or on Linux its name (lo, eth0)")
        ->envname("KVFLASH_IF")
        ->type_name("INDEX|NAME")->group(target);
    app.add_option("--device", g.device, "device: a name such as LPC2378 or its catalogue id (kvflash devices)")
        ->envname("KVFLASH_DEVICE")
        ->type_name("NAME|ID")->group(target);
    app.add_option("--delay", g.delay, "pause after every datagram sent, in ms (default 50)")
        ->envname("KVFLASH_DELAY")
        ->type_name("MS")->group(target);
    app.add_option("--timeouts", g.timeouts, "read time-outs SHORT,LONG in seconds (at least 4,15; default 4,60)")
        ->type_name("SHORT,LONG")->group(target);
    app.add_option("--log", g.log, "append the driver's debug log to FILE (read it with log-decode)")->type_name("FILE")->group(target);
    app.add_option("--library", g.library, "path of the driver library (default: beside kvflash)")
        ->envname("KVFLASH_LIBRARY")
        ->type_name("PATH")->group("Output");
    app.add_flag("--json", g.json, "print one JSON object per operation on stdout")->group("Output");
    app.add_flag("-q,--quiet", g.quiet, "no progress display")->group("Output");
    app.add_option("--report", g.report, "append one JSON line per board and run to FILE (traceability)")
        ->type_name("FILE")->group("Output");
    app.add_option("--serial", g.serial, "the board's serial number, recorded in --report")->group("Output");
    // A child of --targets: progress lines on stderr beside JSON on stdout.
    app.add_flag("--progress-lines", g.progress_lines)->group("");

    TargetsOptions targets_o;
    const char* boards = "Many boards";
    app.add_option("--targets", targets_o.file,
                   "run the command on every board of a CSV file (header ip,mac,if,device, then columns such as "
                   "serial, used as {serial} in the command); --log is then a folder")
        ->type_name("FILE")->group(boards);
    app.add_option("--jobs", targets_o.jobs, "with --targets: at most N boards at a time (default: all)")
        ->type_name("N")->group(boards);

    auto* version = app.add_subcommand("version", "the driver's version");
    auto* devices = app.add_subcommand("devices", "the device catalogue, each id confirmed by the library");
    auto* info = app.add_subcommand("info", "part id, bootloader version and code read protection level");

    EraseOptions erase_o;
    auto* erase = app.add_subcommand("erase", "erase flash sectors");
    erase->add_flag("--all", erase_o.all, "the whole device");
    erase->add_option("--sectors", erase_o.sectors, "sector numbers and ranges, e.g. 2-5,9");
    erase->add_option("--for", erase_o.for_file, "the sectors an Intel HEX file touches");
    erase->add_flag("--keep-protected", erase_o.keep_protected, "never erase the protected first 8 KB (sectors 0 and 1)");

    BlankCheckOptions blank_o;
    auto* blank = app.add_subcommand("blank-check", "tell whether sectors are erased");
    blank->add_option("SECTOR", blank_o.sectors, "sector numbers and ranges, e.g. 2 3 8-10")->required();

    ProgramOptions program_o;
    auto* program = app.add_subcommand("program", "program an Intel HEX file, production tasks and/or a JIT module's data");
    program->add_option("FILE", program_o.file, "Intel HEX file");
    program->add_option("--fill", program_o.fill, "fill the flash outside the image with BYTE (writes all of it)");
    program->add_flag("--checksums", program_o.checksums, "give every sector a byte that makes its 8-bit sum 0xAB");
    program->add_flag("--blank-protected", program_o.blank_protected, "reset the image's first 8 KB to blank");
    program->add_option("--jit", program_o.jit, "JIT module: a program that writes this unit's data");
    program->add_option("--jit-args", program_o.jit_args, "parameters for the JIT module, space-separated (use --jit-args=\"...\")");
    program->add_option("--jit-timeout", program_o.jit_timeout, "seconds to wait for the JIT module (default 30)");
    program->add_option("--task", program_o.tasks,
                        "production task, repeatable: hex:FILE.hex, bin:ADDRESS:FILE.bin, bytes:ADDRESS:HEXBYTES, gen:COMMAND")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    program->add_flag("--verify", program_o.verify, "compare the device with FILE afterwards");
    program->add_flag("--erase", program_o.erase, "first erase the sectors that the image writes (the first 8 KB kept)");

    VerifyOptions verify_o;
    auto* verify = app.add_subcommand("verify", "compare the device with an Intel HEX file");
    verify->add_option("FILE", verify_o.file, "Intel HEX file")->required();
    verify->add_flag("--checksums", verify_o.checksums, "the image was programmed with --checksums");

    ReadOptions read_o;
    auto* read = app.add_subcommand("read", "read memory into FILE.hex, FILE.bin or a dump on stdout (-)");
    read->add_option("START", read_o.start, "first address (0x... or decimal)")->required();
    read->add_option("END", read_o.end, "last address, included, or +LENGTH")->required();
    read->add_option("OUTPUT", read_o.output, "FILE.hex, FILE.bin or -")->required();

    GoOptions go_o;
    auto* go = app.add_subcommand("go", "start code on the target");
    go->add_option("ADDRESS", go_o.address, "start address (0x... or decimal)")->required();
    go->add_flag("--thumb", go_o.thumb, "start in Thumb mode (default ARM)");
    go->add_option("--pause", go_o.pause, "wait MS milliseconds after the start (0-65535)");

    LogDecodeOptions decode_o;
    auto* decode = app.add_subcommand("log-decode", "turn a debug log back into plain text");
    decode->add_option("FILE", decode_o.file, "the log file, or - for stdin")->required();
    decode->add_option("-o,--output", decode_o.output, "write the text to this file instead of stdout");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    if (!targets_o.file.empty()) {
        std::vector<std::string> outputs;
        if (read->parsed()) outputs.push_back(read_o.output);
        try {
            return run_targets(argc, argv, g, targets_o, app.get_subcommands().front()->get_name(), outputs);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvflash: %s\n", e.what());
            return kExitRefused;
        }
    }
    if (!targets_o.jobs.empty()) {
        std::fprintf(stderr, "kvflash: --jobs goes with --targets FILE\n");
        return kExitUsage;
    }
    const auto run_command = [&]() -> int {
        try {
            if (version->parsed()) return run_version(g);
            if (devices->parsed()) return run_devices(g);
            if (info->parsed()) return run_info(g);
            if (erase->parsed()) return run_erase(g, erase_o);
            if (blank->parsed()) return run_blank_check(g, blank_o);
            if (program->parsed()) return run_program(g, program_o);
            if (verify->parsed()) return run_verify(g, verify_o);
            if (read->parsed()) return run_read(g, read_o);
            if (go->parsed()) return run_go(g, go_o);
            if (decode->parsed()) return run_log_decode(g, decode_o);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvflash: %s\n", e.what());
            return kExitRefused;
        }
        return kExitUsage;
    };
    TraceStart trace{g.report, g.serial, app.get_subcommands().front()->get_name(), {}, {}};
    if (program->parsed()) {
        trace.image = program_o.file;
        trace.tasks = program_o.tasks;
    }
    if (verify->parsed()) trace.image = verify_o.file;
    if (erase->parsed()) trace.image = erase_o.for_file;
    std::string trace_error;
    if (!trace_begin(g, trace, trace_error)) {
        std::fprintf(stderr, "kvflash: %s\n", trace_error.c_str());
        return kExitFile;
    }
    return trace_end(run_command());
}
