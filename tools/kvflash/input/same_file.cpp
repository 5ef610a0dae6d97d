#include "input/same_file.h"

#include <filesystem>
#include <system_error>

namespace kvflash {

namespace {

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) {
        const bool same = std::filesystem::equivalent(a, b, ec);
        return !ec && same;
    }
    // One is still to be made: the same when both names lead to one place.
    const auto where = [](const std::string& p) {
        std::error_code e;
        const std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(p, e), e);
        return e ? std::filesystem::path(p).lexically_normal() : full;
    };
    return where(a) == where(b);
}

// "-" is standard input, or standard output for the outputs that write
// there (read's OUTPUT, log-decode's --output); --log and --report write a
// file of that name.
bool is_file(const NamedFile& f, bool output) {
    if (f.path.empty()) return false;
    return f.path != "-" || (output && (f.role == "--log" || f.role == "--report"));
}

}  // namespace

std::string output_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& out = outputs[i];
        if (!is_file(out, true)) continue;
        for (const NamedFile& in : inputs) {
            if (is_file(in, false) && same_file(out.path, in.path)) {
                return out.role + " " + out.path + " is the same file as " + in.role + " " + in.path +
                       ": kvflash would write into a file it reads; give the output another name (nothing was sent)";
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (is_file(outputs[j], true) && same_file(out.path, outputs[j].path)) {
                return out.role + " " + out.path + " is the same file as " + outputs[j].role + " " + outputs[j].path +
                       ": two outputs would write into one file; give each a name of its own (nothing was sent)";
            }
        }
    }
    return {};
}

}  // namespace kvflash
