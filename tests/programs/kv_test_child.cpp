// A child program for the programming tests, in two roles.
//
// As a JIT module: kv_test_child COMMAND_FILE. Line 1 of the command file is
// the data file, line 2 the message file; every further line is a word that
// says what to do, in order:
//   copy=PATH      write the content of PATH into the data file
//   message=TEXT   write TEXT and a line feed into the message file
//   remove-data    delete the data file
//   fifo-data      put a FIFO in the data file's place
//   dir-data       put a directory in the data file's place
//   fds=PATH       write into PATH the descriptors above 2 that it holds
//   sleep=MS       sleep MS milliseconds
//   exit=N         end with exit code N (default 1)
// Unknown words are ignored. When KV_TEST_COMMAND_COPY names a file, the
// command file is first copied there as it was received.
//
// As a hex generator: kv_test_child --hex FIRST COUNT prints COUNT data
// records of 16 bytes from address FIRST (decimal) upward, byte a being
// hex_pattern(a), after an extended linear address record for FIRST's upper 16
// bits and before an end-of-file record. --silent prints nothing. --fds PATH
// does what the word fds=PATH does.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned hex_pattern(unsigned long a) { return static_cast<unsigned>((a ^ (a >> 8) ^ 0x5A) & 0xFF); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int generate(unsigned long first, unsigned long count) {
    const unsigned long upper = first >> 16;
    std::printf(":02000004%04lX%02lX\n", upper,
                (0x100ul - ((2 + 4 + (upper >> 8) + (upper & 0xFF)) & 0xFF)) & 0xFF);
    for (unsigned long r = 0; r < count; ++r) {
        const unsigned long a = first + 16 * r;
        unsigned sum = 16 + ((a >> 8) & 0xFF) + (a & 0xFF);
        std::printf(":10%04lX00", a & 0xFFFF);
        for (unsigned long i = 0; i < 16; ++i) {
            const unsigned b = hex_pattern(a + i);
            sum += b;
            std::printf("%02X", b);
        }
        std::printf("%02X\n", (0x100u - (sum & 0xFF)) & 0xFF);
    }
    std::printf(":00000001FF\n");
    return 0;
}

// The descriptors above 2 that this process holds, one per line, without the
// one that lists them.
void list_descriptors(const std::string& path) {
    std::string out;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] == '.' || fd <= 2 || fd == dirfd(dir)) continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            out += std::string(e->d_name) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
        }
        closedir(dir);
    }
    std::ofstream(path) << out;
}

int jit(const char* command_path) {
    if (const char* copy = std::getenv("KV_TEST_COMMAND_COPY")) {
        std::ofstream(copy, std::ios::binary) << slurp(command_path);
    }
    std::ifstream in(command_path);
    std::string data_path, message_path;
    std::getline(in, data_path);
    std::getline(in, message_path);
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) words.push_back(line);
    in.close();  // so that fds= lists only what came from the parent
    int exit_code = 1;
    for (const std::string& word : words) {
        const auto eq = word.find('=');
        const std::string key = word.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (key == "copy") {
            std::ofstream(data_path, std::ios::binary) << slurp(value);
        } else if (key == "message") {
            std::ofstream(message_path) << value << "\n";
        } else if (key == "remove-data") {
            std::remove(data_path.c_str());
        } else if (key == "fifo-data") {
            std::remove(data_path.c_str());
            mkfifo(data_path.c_str(), 0600);
        } else if (key == "dir-data") {
            std::remove(data_path.c_str());
            mkdir(data_path.c_str(), 0700);
        } else if (key == "fds") {
            list_descriptors(value);
        } else if (key == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
        } else if (key == "exit") {
            exit_code = std::atoi(value.c_str());
        }
    }
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--hex") == 0) {
        return generate(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
    }
    if (argc == 2 && std::strcmp(argv[1], "--silent") == 0) return 0;
    if (argc == 3 && std::strcmp(argv[1], "--fds") == 0) {
        list_descriptors(argv[2]);
        return 0;
    }
    if (argc == 2) return jit(argv[1]);
    std::fprintf(stderr, "usage: kv_test_child COMMAND_FILE | --hex FIRST COUNT | --silent | --fds PATH\n");
    return 3;
}
