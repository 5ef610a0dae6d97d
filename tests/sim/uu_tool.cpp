// Exposes the simulated target's UU codec to the Python oracle test: each
// input line "E <hex bytes>" is answered with the encoded line, each
// "D <UU line>" with the decoded bytes in hex.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "uu.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.size() < 2) continue;
        const std::string arg = line.substr(2);
        if (line[0] == 'E') {
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; i + 1 < arg.size(); i += 2) {
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(arg.substr(i, 2), nullptr, 16)));
            }
            std::cout << lpcsim::uu::encode_line(bytes.data(), bytes.size()) << '\n';
        } else if (line[0] == 'D') {
            std::uint8_t out[64];
            const std::size_t n = lpcsim::uu::decode_line(arg, out, sizeof out);
            for (std::size_t i = 0; i < n; ++i) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", out[i]);
                std::cout << hex;
            }
            std::cout << '\n';
        }
    }
    return 0;
}
