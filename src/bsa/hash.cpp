#include "bsa/hash.hpp"

#include <array>

namespace orvex::bsa {

namespace {

constexpr std::uint8_t lower(std::uint8_t c) noexcept { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool equals_lowered(std::string_view s, std::string_view lowered) noexcept {
    if (s.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (lower(static_cast<std::uint8_t>(s[i])) != static_cast<std::uint8_t>(lowered[i])) return false;
    }
    return true;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

// Built at compile time, so concurrent first use needs no initialisation at all.
constexpr std::array<std::uint32_t, 256> kCrc32Table = make_crc32_table();

}  // namespace

std::uint64_t hash_tes4_file(std::string_view stem, std::string_view ext) noexcept {
    const std::size_t n = stem.size();
    if (n == 0) return 0;
    auto s = [&](std::size_t i) -> std::uint64_t { return lower(static_cast<std::uint8_t>(stem[i])); };

    std::uint64_t low = s(n - 1) | (static_cast<std::uint64_t>(n) << 16) | (s(0) << 24);
    if (n > 2) low |= s(n - 2) << 8;
    if (equals_lowered(ext, ".kf")) {
        low |= 0x80;
    } else if (equals_lowered(ext, ".nif")) {
        low |= 0x8000;
    } else if (equals_lowered(ext, ".dds")) {
        low |= 0x8080;
    } else if (equals_lowered(ext, ".wav")) {
        low |= 0x80000000;
    }

    std::uint32_t h1 = 0;
    for (std::size_t i = 1; i + 2 < n; ++i) h1 = h1 * 0x1003Fu + static_cast<std::uint32_t>(s(i));
    std::uint32_t h2 = 0;
    for (char c : ext) h2 = h2 * 0x1003Fu + lower(static_cast<std::uint8_t>(c));

    return (static_cast<std::uint64_t>(h1 + h2) << 32) + low;
}

std::uint64_t hash_tes3_name(std::string_view path) noexcept {
    auto t = [&](std::size_t i) -> std::uint32_t {
        const auto c = static_cast<std::uint8_t>(path[i]);
        return c == '/' ? '\\' : lower(c);
    };
    const std::size_t n = path.size();
    const std::size_t half = n / 2;

    std::uint32_t a = 0;
    for (std::size_t i = 0; i < half; ++i) a ^= t(i) << ((8 * i) % 32);

    std::uint32_t b = 0;
    std::uint32_t shift = 0;
    for (std::size_t i = half; i < n; ++i) {
        const std::uint32_t v = t(i) << (shift % 32);
        b ^= v;
        const std::uint32_t r = v & 31;
        b = r == 0 ? b : (b >> r) | (b << (32 - r));
        shift += 8;
    }
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

std::uint32_t hash_fo4(std::string_view bytes) noexcept {
    std::uint32_t state = 0;
    for (char ch : bytes) {
        auto c = static_cast<std::uint8_t>(ch);
        if (c >= 0x80) continue;
        c = c == '/' ? '\\' : lower(c);
        state = (state >> 8) ^ kCrc32Table[(state ^ c) & 0xFF];
    }
    return state;
}

}  // namespace orvex::bsa
