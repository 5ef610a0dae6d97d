// kvlog: turns a KestrovanARMEthernet debug log back into plain text, one
// entry per line.
//
//   kvlog FILE        decode FILE to standard output
//   kvlog -           decode standard input
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/substitution.h"

namespace {

int decode(std::FILE* in, std::FILE* out) {
    int c;
    while ((c = std::fgetc(in)) != EOF) {
        const auto b = static_cast<unsigned char>(c);
        if (b == kv::logsub::kLineTerminator) {
            std::fputc('\n', out);
        } else {
            std::fputc(kv::logsub::kInverse[b], out);
        }
    }
    return std::ferror(in) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: kvlog FILE|-\n  Decodes a KestrovanARMEthernet debug log to plain text.\n");
        return argc == 2 ? 0 : 2;
    }
    if (std::strcmp(argv[1], "-") == 0) return decode(stdin, stdout);
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "kvlog: cannot open '%s': %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const int rc = decode(in, stdout);
    std::fclose(in);
    return rc;
}
