// log-decode: the driver's debug log back as plain text, one entry a line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commands/commands.h"
#include "log/substitution.h"
#include "output/report.h"

namespace kvflash {

struct LogDecodeOptions {
    std::string file;
    std::string output;
};

namespace {

struct File {
    std::FILE* f = nullptr;
    bool owned = false;
    ~File() {
        if (owned && f != nullptr) std::fclose(f);
    }
};

}  // namespace

int run_log_decode(const GlobalOptions& g, const LogDecodeOptions& o) {
    Reporter reporter(g.json, g.quiet, {});
    File in;
    if (o.file == "-") {
        in.f = stdin;
    } else {
        in.f = std::fopen(o.file.c_str(), "rb");
        in.owned = true;
    }
    if (in.f == nullptr) {
        return reporter.problem("log-decode", kExitFile, "cannot open the log " + o.file,
                                {"give the file named with --log when the driver wrote it"});
    }
    File out;
    if (o.output.empty() || o.output == "-") {
        out.f = stdout;
    } else {
        out.f = std::fopen(o.output.c_str(), "wb");
        out.owned = true;
    }
    if (out.f == nullptr) {
        return reporter.problem("log-decode", kExitFile, "cannot create " + o.output,
                                {"check that the folder exists and that you may write there"});
    }
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    int c;
    errno = 0;
    while ((c = std::fgetc(in.f)) != EOF) {
        ++bytes;
        const auto b = static_cast<unsigned char>(c);
        // The terminator ends a text line or a dump; the neighbour-table
        // entries end in their own (substituted) line feed.
        const auto plain = b == kv::logsub::kLineTerminator ? '\n' : static_cast<char>(kv::logsub::kInverse[b]);
        std::fputc(plain, out.f);
        if (plain == '\n') ++lines;
    }
    const bool read_failed = std::ferror(in.f) != 0;
    const bool write_failed = std::fflush(out.f) != 0 || std::ferror(out.f) != 0;
    if (write_failed && out.f == stdout && errno == EPIPE) {
        // A reader that has gone (a pipe into head) took what it wanted: a
        // quiet end, as for cat. Nothing more can reach standard output.
        std::_Exit(kExitOk);
    }
    if (read_failed || write_failed) {
        return reporter.problem("log-decode", kExitFile,
                                read_failed ? "cannot read the log " + o.file : "cannot write the decoded log");
    }
    if (out.f != stdout) {
        JsonObject json;
        json.text("operation", "log-decode").flag("ok", true).text("file", o.file).text("output", o.output);
        json.integer("bytes", static_cast<std::int64_t>(bytes)).integer("lines", static_cast<std::int64_t>(lines));
        reporter.success(json, "decoded " + o.file + " into " + o.output + ": " + std::to_string(lines) + " lines");
    }
    return kExitOk;
}

namespace {
class LogDecodeCommand final : public Command {
public:
    explicit LogDecodeCommand(CLI::App& sub) {
        sub.add_option("FILE", o_.file, "the log file, or - for stdin")->required()->type_name("FILE");
        sub.add_option("-o,--output", o_.output, "write the text to this file instead of stdout")->type_name("FILE");
    }
    int run(const GlobalOptions& g) override { return run_log_decode(g, o_); }
    std::vector<NamedFile> inputs() const override { return {{"the log", o_.file}}; }
    std::vector<NamedFile> outputs() const override { return {{"--output", o_.output}}; }

private:
    LogDecodeOptions o_;
};

}  // namespace

extern const CommandDeclaration kLogDecodeCommand{
    "log-decode",
    "turn a debug log back into plain text",
    /*needs_board=*/false,
    /*runs_on_targets=*/false,
    declare<LogDecodeCommand>,
};

}  // namespace kvflash
