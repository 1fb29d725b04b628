#pragma once
// UTF-8 validation with the library's exact error texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvex::text {

// Where and how a byte sequence stops being UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence (maximal-subpart rule); empty when the text ends
    // inside a sequence that could still be completed.
    std::optional<std::uint8_t> error_len;

    // "invalid utf-8 sequence of N bytes from index I" or
    // "incomplete utf-8 byte sequence from index I".
    std::string to_string() const;
};

// Returns nothing when `bytes` are valid UTF-8, else the first error.
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) noexcept;
std::optional<Utf8Error> validate_utf8(std::string_view text) noexcept;

inline bool is_utf8(std::string_view text) noexcept { return !validate_utf8(text).has_value(); }

}  // namespace orvex::text
