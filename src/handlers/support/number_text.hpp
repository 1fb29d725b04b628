#pragma once
// The handlers' number style: floats written in the Delphi general format, integers read from
// edit texts in decimal or hexadecimal ("$FF", "0xFF").
#include <cstdint>
#include <string>
#include <string_view>

#include "semantic/error.hpp"

namespace orvex::handlers {

// x with `precision` significant digits (1 to 17; another precision throws std::out_of_range):
// "1.23457E006", "0.0001", "1E-005", "-0", "NAN", "INF", "-INF".
std::string format_delphi_general(int precision, double x);

// A signed 64-bit integer from an edit text: white space trimmed, an optional sign, "$" or "0x"
// for hexadecimal, one optional "+" before the digits.
[[nodiscard]] semantic::SemanticResult<std::int64_t> parse_delphi_integer(std::string_view text, std::string_view handler);

}  // namespace orvex::handlers
