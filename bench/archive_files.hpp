#pragma once
// Files for the archive benchmarks, sized as a game archive's are: most of 4 to 256 KB, one in
// twenty of 256 KB to 6 MB (each range evenly spread on a log scale), in a random order of
// sizes. Their bytes are words from a small vocabulary with numbers and some noise, like text
// and mesh data (zlib at level 6 takes them to about a fifth, LZ4 to about a half).
#include <lz4frame.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace orvex::bench {

// Files of `total` bytes in all (or a little more), the same for the same seed.
inline std::vector<std::vector<std::uint8_t>> archive_files(std::size_t total, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    static const char* words[] = {"mesh", "texture", "vertex", "normal", "armor", "iron", "sky", "water",
                                  "0.0", "1.0", "-1.5", "node", "bone", "weight", "uv", "index"};
    auto log_uniform = [&](double lo, double hi) { return static_cast<std::size_t>(lo * std::pow(hi / lo, unit(rng))); };
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t sum = 0; sum < total;) {
        const std::size_t n = unit(rng) < 0.95 ? log_uniform(4e3, 256e3) : log_uniform(256e3, 6e6);
        std::vector<std::uint8_t> data;
        data.reserve(n);
        while (data.size() < n) {
            if (rng() % 8 == 0) {
                data.push_back(static_cast<std::uint8_t>(rng()));
            } else {
                for (const char* w = words[rng() % 16]; *w; ++w) data.push_back(static_cast<std::uint8_t>(*w));
                data.push_back(' ');
            }
        }
        data.resize(n);
        sum += n;
        out.push_back(std::move(data));
    }
    return out;
}

// LZ4 frame settings of a file of `size` bytes in a version-105 BSA: independent blocks of
// 64 KiB, 256 KiB or 4 MiB, the smallest that holds the file; no checksums.
inline LZ4F_preferences_t archive_lz4_prefs(std::size_t size) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.blockSizeID = size <= (64u << 10) ? LZ4F_max64KB : size <= (256u << 10) ? LZ4F_max256KB : LZ4F_max4MB;
    return prefs;
}

}  // namespace orvex::bench
