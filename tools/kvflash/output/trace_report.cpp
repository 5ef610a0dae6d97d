#include "output/trace_report.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "output/json.h"
#include "output/report.h"
#include "output/sha256.h"

namespace kvflash {

namespace {

struct Trace {
    std::string path;
    std::string time;
    std::optional<std::string> part_id;  // null until the board has answered
    std::string serial;
    std::string command;
    std::optional<JsonObject> image;  // {"file","sha256"} or null
    std::vector<JsonObject> tasks;    // [{"task", "sha256" of a file}]
    TraceStart start_files;           // to build the two above again with the digests of trace_input
    std::vector<std::pair<std::string, std::string>> read;  // file as named, digest of the bytes read
    std::vector<JsonObject> steps;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last;
    bool connect_recorded = false;
    std::string cause;  // the first failed step's, for the line's own "cause"
    JsonObject board;
};

std::unique_ptr<Trace>& trace() {
    static std::unique_ptr<Trace> t;
    return t;
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The file's digest: of the bytes kvflash read, else of the file now; null
// when the file cannot be read.
JsonObject& add_sha256(JsonObject& o, const std::string& file, const Trace* t = nullptr) {
    for (std::size_t i = t != nullptr ? t->read.size() : 0; i-- > 0;) {
        if (t->read[i].first == file) return o.text("sha256", t->read[i].second);
    }
    std::string digest;
    return sha256_file(file, digest) ? o.text("sha256", digest) : o.null("sha256");
}

// The image and the tasks with their digests.
void add_files(Trace& t) {
    const TraceStart& start = t.start_files;
    t.image.reset();
    t.tasks.clear();
    if (!start.image.empty()) {
        JsonObject image;
        image.text("file", start.image);
        t.image = add_sha256(image, start.image, &t);
    }
    for (const std::string& word : start.tasks) {
        // hex:FILE and bin:ADDRESS:FILE name files; bytes and gen carry their data.
        std::string file;
        if (word.rfind("hex:", 0) == 0) file = word.substr(4);
        if (word.rfind("bin:", 0) == 0 && word.find(':', 4) != std::string::npos) file = word.substr(word.find(':', 4) + 1);
        JsonObject task;
        task.text("task", word);
        if (!file.empty()) add_sha256(task, file, &t);
        t.tasks.push_back(std::move(task));
    }
}

void add_step(Trace& t, const JsonFields& f) {
    const auto now = std::chrono::steady_clock::now();
    JsonObject s;
    s.text("step", f.text("operation")).flag("ok", f.flag("ok"));
    if (f.has("status")) s.integer("status", static_cast<std::int64_t>(f.number("status")));
    if (f.has("text")) s.text("text", f.text("text"));
    if (f.has("error")) s.text("error", f.text("error"));
    // What a failure was, as the run itself reported it.
    for (const char* key : {"cause", "command", "detail", "return_code_name", "address", "expected", "found"}) {
        if (f.has(key)) s.text(key, f.text(key));
    }
    if (f.has("return_code")) s.integer("return_code", static_cast<std::int64_t>(f.number("return_code")));
    if (!f.flag("ok") && f.has("hints")) s.texts("hints", f.texts("hints"));
    if (!f.flag("ok") && t.cause.empty()) t.cause = f.text("cause");
    if (f.has("bytes")) s.integer("bytes", static_cast<std::int64_t>(f.number("bytes")));
    s.number("seconds", seconds_between(t.last, now));
    t.last = now;
    t.steps.push_back(std::move(s));
}

}  // namespace

std::string utc_time_now() {
    const std::time_t now = std::time(nullptr);
    const std::tm* utc = std::gmtime(&now);
    char text[32] = "";
    if (utc != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

bool append_report_line(const std::string& path, const std::string& line, std::string& error) {
    // One write of the whole line to a file opened for appending: lines of
    // boards programmed at the same time do not mix.
    const std::string text = line + "\n";
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
        error = "--report " + path + ": cannot append to the file";
        return false;
    }
    std::setvbuf(f, nullptr, _IOFBF, text.size() + 1);
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        error = "--report " + path + ": the line for this run could not be written";
        return false;
    }
    return true;
}

bool trace_begin(const GlobalOptions& g, const TraceStart& start, std::string& error) {
    trace().reset();
    if (start.report_path.empty()) return true;
    std::FILE* f = std::fopen(start.report_path.c_str(), "ab");
    if (f == nullptr) {
        error = "--report " + start.report_path + ": cannot append to the file";
        return false;
    }
    std::fclose(f);
    auto t = std::make_unique<Trace>();
    t->path = start.report_path;
    t->time = utc_time_now();
    t->start = t->last = std::chrono::steady_clock::now();
    t->serial = start.serial;
    t->command = start.command;
    t->board.text("ip", g.ip).text("mac", g.mac).text("if", g.interface_text).text("device", g.device);
    t->start_files = start;
    add_files(*t);
    trace() = std::move(t);
    return true;
}

void trace_input(const std::string& file, const std::string& sha256) {
    Trace* t = trace().get();
    if (t == nullptr || sha256.empty()) return;
    t->read.emplace_back(file, sha256);
    add_files(*t);
}

void trace_step(const std::string& json_object) {
    Trace* t = trace().get();
    if (t == nullptr) return;
    JsonFields f;
    if (!f.parse(json_object) || !f.has("operation")) return;
    // A successful connect is recorded once, by trace_connected.
    if (f.text("operation") == "connect" && f.flag("ok") && t->connect_recorded) return;
    add_step(*t, f);
}

bool trace_connected() {
    Trace* t = trace().get();
    if (t == nullptr) return false;
    JsonFields connected;
    connected.parse("{\"operation\":\"connect\",\"ok\":true,\"status\":1}");
    add_step(*t, connected);
    t->connect_recorded = true;
    return true;
}

void trace_part_id(const std::optional<std::string>& part_id) {
    Trace* t = trace().get();
    if (t == nullptr) return;
    if (part_id) t->part_id = *part_id;
    t->last = std::chrono::steady_clock::now();  // the read belongs to no step
}

int trace_end(int exit_code) {
    std::unique_ptr<Trace> t = std::move(trace());
    if (t == nullptr) return exit_code;
    JsonObject line;
    line.text("time", t->time).object("board", t->board);
    if (t->part_id) {
        line.text("part_id", *t->part_id);
    } else {
        line.null("part_id");
    }
    if (t->serial.empty()) {
        line.null("serial");
    } else {
        line.text("serial", t->serial);
    }
    line.text("command", t->command);
    if (t->image) {
        line.object("image", *t->image);
    } else {
        line.null("image");
    }
    line.objects("tasks", t->tasks).objects("steps", t->steps).flag("ok", exit_code == 0).integer("exit_code", exit_code);
    if (exit_code != 0) line.text("cause", !t->cause.empty() ? t->cause : std::string(cause_of_exit(exit_code)));
    line.number("seconds", seconds_between(t->start, std::chrono::steady_clock::now()));
    std::string error;
    if (!append_report_line(t->path, line.str(), error)) {
        std::fprintf(stderr, "kvflash: %s\n", error.c_str());
        return exit_code == 0 ? kExitFile : exit_code;
    }
    return exit_code;
}

}  // namespace kvflash
