// The fault generator: splitmix64, so that a seed replays the same faults on
// every platform and standard library.
#pragma once

#include <cstdint>

namespace lpcsim {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // True with probability p; draws nothing when p is 0, so that a fault
    // switched off does not shift the others' sequence.
    bool chance(double p) { return p > 0.0 && (p >= 1.0 || unit() < p); }
    // Uniform in [0, n].
    std::uint32_t upto(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(next() % (std::uint64_t{n} + 1)); }

private:
    std::uint64_t state_;
};

}  // namespace lpcsim
