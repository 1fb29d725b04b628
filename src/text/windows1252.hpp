#pragma once
// Windows-1252 as the WHATWG Encoding Standard defines it: decoding never fails
// (0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the C1 code points of the same value).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvex::text {

// Decodes Windows-1252 bytes into UTF-8 text.
std::string decode_windows_1252(std::span<const std::uint8_t> bytes);
std::string decode_windows_1252(std::string_view bytes);

// Encodes UTF-8 text as Windows-1252; nothing when a character has no byte (or the text is
// not UTF-8).
std::optional<std::string> encode_windows_1252(std::string_view utf8);

// The code point of one Windows-1252 byte.
char32_t windows_1252_code_point(std::uint8_t byte) noexcept;

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace orvex::text
