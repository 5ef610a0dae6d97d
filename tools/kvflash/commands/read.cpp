// kvflash read: flash or RAM read back into an Intel HEX file, a binary file
// or a dump on standard output.
#include "commands/commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/session.h"
#include "commands/common.h"
#include "input/arguments.h"
#include "input/image_check.h"
#include "output/progress.h"
#include "system/os.h"
#include "system/signals.h"

namespace kvflash {

struct ReadOptions {
    std::string start;
    std::string end;
    std::string output;
};

namespace {

// Where an output file is written: the file that a symbolic link names (the
// link stays), and a device or FIFO written as it is rather than replaced.
struct OutputFile {
    std::string path;     // after the links
    bool direct = false;  // not a regular file: written in place
};

// Checked before anything is read, as cp and dd do: a file that the user may
// not write is refused (exit 7), not replaced; a wrong name (a folder, one
// in no folder that may be written) is exit 2. 0 or the exit code, with
// `error`.
int plan_output(const std::string& output, OutputFile& file, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = output;
    for (int links = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++links) {
        if (links == 40) {
            error = "output " + output + ": too many levels of symbolic links";
            return kExitUsage;
        }
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            error = "output " + output + ": cannot read the symbolic link " + p.string() + " (" + ec.message() + ")";
            return kExitFile;
        }
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    file.path = p.string();
    const std::string shown = file.path == output ? output : output + " (" + file.path + ")";
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) {
        error = "output " + shown + " is a folder; give a file name in it, e.g. " + (p / "dump.hex").string();
        return kExitUsage;
    }
    if (fs::exists(st)) {
        file.direct = !fs::is_regular_file(st);
        if (!file_writable(file.path)) {
            error = "output " + shown + ": you may not write this file (it is read-only or not yours); nothing was read";
            return kExitFile;
        }
        return 0;
    }
    if (!folder_writable(file.path)) {
        error = "output " + shown + ": its folder does not exist or may not be written; nothing was read";
        return kExitUsage;
    }
    return 0;
}

// An output file written whole or not at all: into a file beside it, moved
// over it once complete, with the mode of the file it replaces. A device or
// FIFO is written directly. False with `error` naming the file and the cause.
bool write_output(const OutputFile& file, const char* data, std::size_t size, std::string& error) {
    if (file.direct) {
        std::FILE* f = std::fopen(file.path.c_str(), "wb");
        if (f == nullptr) {
            error = "cannot open " + file.path + ": " + std::strerror(errno);
            return false;
        }
        const bool written = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
        const int cause = errno;
        const bool closed = std::fclose(f) == 0;
        if (!written || !closed) {
            error = "cannot write " + file.path + ": " + std::strerror(written ? errno : cause);
            return false;
        }
        return true;
    }
    const std::string partial = file.path + ".kvflash-partial";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot create " + partial + ": " + std::strerror(errno);
        return false;
    }
    remove_on_interrupt(partial);
    const bool written = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
    const int cause = errno;
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    const auto old = std::filesystem::status(file.path, ec);
    if (written && closed && std::filesystem::is_regular_file(old)) {
        std::filesystem::permissions(partial, old.permissions(), ec);
    }
    const bool moved = written && closed && replace_file(partial, file.path);
    if (!moved) {
        error = "cannot write " + file.path + ": " + (written && closed ? std::string("cannot move the new file over it")
                                                                       : std::strerror(written ? errno : cause));
        std::remove(partial.c_str());
    }
    forget_on_interrupt(partial);
    return moved;
}

// The dump of `read ... -`: address, sixteen bytes, their printable
// characters. Written as the bytes arrive, so that a reader that has gone
// (a pipe into head) ends the read at once.
struct Dump {
    std::uint32_t start = 0;
    const std::vector<std::uint8_t>* buffer = nullptr;
    std::size_t written = 0;  // bytes dumped so far
    std::string error;        // the write that failed

    // Dumps the bytes up to `ready` (whole lines unless it is the end);
    // false once a write has failed.
    bool to(std::size_t ready) {
        if (!error.empty()) return false;
        const std::vector<std::uint8_t>& b = *buffer;
        if (ready < b.size()) ready -= ready % 16;
        std::string text;
        for (; written < ready; written += 16) {
            char line[100];
            int n = std::snprintf(line, sizeof line, "%08X ", static_cast<unsigned>(start + written));
            std::string ascii;
            for (std::size_t k = 0; k < 16; ++k) {
                if (written + k < b.size()) {
                    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02X", b[written + k]);
                    const unsigned char c = b[written + k];
                    ascii += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
                } else {
                    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "   ");
                }
            }
            text += std::string(line) + "  " + ascii + "\n";
        }
        if (written > b.size()) written = b.size();
        if (text.empty()) return true;
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            error = std::string("cannot write standard output: ") + (errno != 0 ? std::strerror(errno) : "write error");
            return false;
        }
        return true;
    }
};

// The progress callback of a read into a dump: the progress, then the dump
// of what has come; 0 (stop) once standard output cannot be written.
struct DumpFeed {
    ProgressFeed* feed;
    Dump* dump;
    std::uint32_t end;
};

std::int32_t KV_CALL dump_callback(std::int32_t reason, std::intptr_t value, std::int32_t count,
                                   std::intptr_t user_data) {
    auto* d = reinterpret_cast<DumpFeed*>(user_data);
    const std::int32_t go_on = progress_callback(reason, value, count, reinterpret_cast<std::intptr_t>(d->feed));
    if (reason == 7) {
        const std::uint64_t next = std::min<std::uint64_t>(static_cast<std::uint32_t>(value) + 512ull, std::uint64_t{d->end} + 1);
        if (!d->dump->to(static_cast<std::size_t>(next - d->dump->start))) return 0;
    }
    return go_on;
}

}  // namespace

int run_read(const GlobalOptions& g, const ReadOptions& o) {
    Session s(g);
    Target t;
    std::string error;
    if (!parse_target(g, t, error)) return usage_problem(s, "read", error);
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (!parse_number(o.start, start, "START", error)) return usage_problem(s, "read", error);
    if (!o.end.empty() && o.end[0] == '+') {
        std::uint32_t length = 0;
        if (!parse_number(o.end.substr(1), length, "+LENGTH", error)) return usage_problem(s, "read", error);
        if (length == 0 || std::uint64_t{start} + length - 1 > 0xFFFFFFFFu) {
            return usage_problem(s, "read", "+LENGTH " + o.end.substr(1) + ": give at least 1 byte, ending below 4 GiB");
        }
        end = start + (length - 1);
    } else if (!parse_number(o.end, end, "END", error)) {
        return usage_problem(s, "read", error);
    }
    if (start > end) {
        return usage_problem(s, "read", "START " + hex32(start) + " is above END " + hex32(end) +
                                            ": END is the last address read, e.g. read 0x2000 0x2FFF out.hex");
    }
    const std::uint64_t size = std::uint64_t{end} - start + 1;
    std::string lower = o.output;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto ends_with = [&](const char* suffix) {
        return lower.size() > std::strlen(suffix) && lower.compare(lower.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
    };
    const bool to_hex = ends_with(".hex") || ends_with(".ihex");
    const bool to_bin = ends_with(".bin");
    const bool to_stdout = o.output == "-";
    if (!to_hex && !to_bin && !to_stdout) {
        return usage_problem(s, "read", "output " + o.output + ": give FILE.hex (Intel HEX), FILE.bin (raw bytes) or - (a dump)");
    }
    OutputFile file;
    if (!to_stdout) {
        if (const int rc = plan_output(o.output, file, error)) return s.reporter().problem("read", rc, error);
    }
    const auto check = [&](const kv::DeviceRecord& d) -> int {
        const std::string problem = range_problem(d, start, end);
        return problem.empty() ? 0 : usage_problem(s, "read", problem);
    };
    if (int rc = s.open("read", t, {"_kv_read_data_to_buffer"}, check)) return rc;

    // Read into memory whatever the output, then write the file kvflash's way:
    // one exchange per 512 bytes instead of per 64, and no partial file. A
    // dump goes out as it comes; on a terminal it is the progress itself.
    const bool dumping = to_stdout && !g.json;
    Progress bar("reading", size, s.progress_shown() && !(dumping && stdout_is_terminal()));
    ProgressFeed feed{&bar, [&](std::int32_t reason, std::intptr_t value, std::int32_t) -> std::uint64_t {
                          if (reason != 7) return bar.done();
                          const std::uint64_t next = std::min<std::uint64_t>(static_cast<std::uint32_t>(value) + 512, std::uint64_t{end} + 1);
                          return next - start;
                      }};
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size), 0);
    Dump dump;
    dump.start = start;
    dump.buffer = &buffer;
    DumpFeed dump_feed{&feed, &dump, end};
    s.begin();
    const Outcome r = copy_result(s.fn<decltype(_kv_read_data_to_buffer)>("_kv_read_data_to_buffer")(
        start, end, buffer.data(), dumping ? dump_callback : progress_callback,
        dumping ? reinterpret_cast<std::intptr_t>(&dump_feed) : reinterpret_cast<std::intptr_t>(&feed)));
    JsonObject json;
    json.text("operation", "read").text("start", hex32(start)).text("end", hex32(end)).text("output", o.output);
    if (r.ok() && dumping) dump.to(buffer.size());
    if (!dump.error.empty()) {
        bar.finish();
        return s.reporter().problem("read", kExitFile,
                                    dump.error + (r.ok() ? std::string() : "; the read was stopped at " +
                                                                               hex32(start + dump.written)),
                                    {"standard output was closed or is full (a pipe whose reader ended, a full disk)"});
    }
    if (!r.ok()) {
        bar.finish();
        return s.failed("read", r, json.integer("bytes", static_cast<std::int64_t>(bar.done())));
    }
    if (to_bin || to_hex) {
        const std::string text = to_hex ? hex_text_of({{start, buffer}}) : std::string();
        const bool written = to_hex ? write_output(file, text.data(), text.size(), error)
                                    : write_output(file, reinterpret_cast<const char*>(buffer.data()), buffer.size(), error);
        if (!written) {
            bar.finish();
            return s.reporter().problem("read", kExitFile, error,
                                        {"check that the folder exists, that you may write there and that it has room"});
        }
    }
    bar.complete();
    bar.finish();
    const double seconds = bar.seconds();
    JsonObject ok = done_json("read", r, size, seconds);
    ok.text("start", hex32(start)).text("end", hex32(end)).text("output", o.output);
    if (to_stdout && g.json) {
        // The bytes as a field: nothing but JSON objects goes to stdout.
        std::string data;
        data.reserve(buffer.size() * 2);
        char pair[3];
        for (std::uint8_t b : buffer) {
            std::snprintf(pair, sizeof pair, "%02X", b);
            data += pair;
        }
        ok.text("data", data);
    }
    const std::string summary = "read " + hex32(start) + "-" + hex32(end) + " (" + plural(size, "byte", "bytes") + ") into " +
                                (to_stdout ? std::string("the dump above") : o.output) + " " + timing(size, seconds);
    if (to_stdout && !g.json) {
        if (!g.quiet) std::fprintf(stderr, "%s\n", summary.c_str());
    } else {
        s.done(ok, summary);
    }
    return kExitOk;
}

namespace {
class ReadCommand final : public Command {
public:
    explicit ReadCommand(CLI::App& sub) {
        sub.add_option("START", o_.start, "first address (0x... or decimal)")->required()->type_name("START");
        sub.add_option("END", o_.end, "last address, included, or +LENGTH")->required()->type_name("END|+LENGTH");
        sub.add_option("OUTPUT", o_.output, "FILE.hex, FILE.bin or -")->required()->type_name("OUTPUT");
    }
    int run(const GlobalOptions& g) override { return run_read(g, o_); }
    std::vector<NamedFile> outputs() const override { return {{"the output", o_.output}}; }

private:
    ReadOptions o_;
};

}  // namespace

extern const CommandDeclaration kReadCommand{
    "read",
    "read memory into FILE.hex, FILE.bin or a dump on stdout (-)",
    /*needs_board=*/true,
    /*runs_on_targets=*/true,
    declare<ReadCommand>,
};

}  // namespace kvflash
