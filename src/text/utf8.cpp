#include "text/utf8.hpp"

#include <fmt/format.h>

namespace orvex::text {

std::string Utf8Error::to_string() const {
    if (error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

constexpr bool is_cont(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

constexpr int char_width(std::uint8_t b) noexcept {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> v) noexcept {
    const std::size_t n = v.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            __builtin_memcpy(&w, v.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const std::uint8_t first = v[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const auto err = [&](std::optional<std::uint8_t> len) { return Utf8Error{i, len}; };
        const int w = char_width(first);
        if (w == 0) return err(1);
        if (i + 1 >= n) return err(std::nullopt);
        const std::uint8_t b1 = v[i + 1];
        bool second_ok = false;
        switch (w) {
            case 2: second_ok = is_cont(b1); break;
            case 3:
                second_ok = (first == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) ||
                            (first >= 0xE1 && first <= 0xEC && is_cont(b1)) ||
                            (first == 0xED && b1 >= 0x80 && b1 <= 0x9F) ||
                            (first >= 0xEE && is_cont(b1));
                break;
            case 4:
                second_ok = (first == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) ||
                            (first >= 0xF1 && first <= 0xF3 && is_cont(b1)) ||
                            (first == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
                break;
        }
        if (!second_ok) return err(1);
        for (int k = 2; k < w; ++k) {
            if (i + k >= n) return err(std::nullopt);
            if (!is_cont(v[i + k])) return err(static_cast<std::uint8_t>(k));
        }
        i += static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

std::optional<Utf8Error> validate_utf8(std::string_view text) noexcept {
    return validate_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace orvex::text
