#pragma once
// Test data the benchmarks share.

#include <cstdint>
#include <vector>

#include "util/bytes.hpp"

namespace qvk::bench {

// Moderately compressible bytes: runs drawn from a small vocabulary of
// random words, with a sprinkling of noise, in a fixed sequence.
inline qvk::Bytes page_image(std::size_t size, std::uint32_t seed) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<qvk::Bytes> words(256);
    for (qvk::Bytes& w : words) {
        w.resize(4 + next() % 28);
        for (auto& b : w) b = static_cast<std::uint8_t>(next());
    }
    qvk::Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const std::uint64_t r = next();
        if ((r & 7) == 0) {
            out.push_back(static_cast<std::uint8_t>(r >> 8));
        } else {
            const qvk::Bytes& w = words[(r >> 8) & 0xFF];
            out.insert(out.end(), w.data(), w.data() + w.size());
        }
    }
    out.resize(size);
    return out;
}

}  // namespace qvk::bench
