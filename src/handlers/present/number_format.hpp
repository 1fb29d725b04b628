#pragma once
// How the presentation handlers write numbers: one numeric component, a three-component vector,
// a colour, and the fixed-decimal texts ("{:.4}", "{:.6}"). Every text is produced from the exact
// binary value with std::to_chars, so it never depends on the host's locale.
//
//   format_numeric_component(id, FieldValue::from_float(0.1), std::nullopt)  -> "0.1"
//   format_numeric_component(id, FieldValue::from_float(0.125), 2)           -> "0.12"
//   fixed_decimals(-0.0005, 4)                                               -> "-0.0005"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers/builtin.hpp"
#include "semantic/error.hpp"
#include "semantic/value.hpp"

namespace orvex::handlers {

// An optional number of decimals, 0 to 19; none means the shortest text that reads back.
using DigitCount = std::optional<std::uint8_t>;

// x with exactly `digits` decimals, rounded from its exact binary value to the nearest, ties to
// even ("{:.4}" of 1.5 is 1.5000, of 0.125 at 2 digits 0.12). NaN gives "NaN", the infinities
// "inf" and "-inf".
std::string fixed_decimals(double x, unsigned digits);

// The shortest decimal text that reads back as x, in positional notation (never an exponent):
// 0.1, 100, -0.00000025, 1 followed by 21 zeros for 1e21. Zero of either sign gives "0"; NaN and
// the infinities give "NaN", "+Inf" and "-Inf".
std::string shortest_positional(double x);

// The text of one numeric value: int and uint in decimal (the digit count ignored); a float as
// "NaN", "+Inf", "-Inf", with `digits` decimals less trailing zeros (and a bare point; "-0"
// becomes "0"), or in shortest text. Other kinds fail "formatter components must be numeric
// values" with `handler`.
[[nodiscard]] semantic::SemanticResult<std::string> format_numeric_component(std::string_view handler,
                                                                const semantic::FieldValue& value, DigitCount digits);

// "(x, y, z)" of a struct's first three members; failures name "format.vec3".
[[nodiscard]] semantic::SemanticResult<std::string> format_vec3(const semantic::FieldValue& value, DigitCount digits);

// "RGB(r, g, b)" or "RGBA(r, g, b, a)" of a struct's first three or four members; the alpha uses
// `alpha_digits` when set, else `digits`. Failures name "format.rgb".
[[nodiscard]] semantic::SemanticResult<std::string> format_rgb(const semantic::FieldValue& value, bool include_alpha,
                                                 DigitCount digits, DigitCount alpha_digits);

// The digit count under `key`: none when the configuration is not an object or lacks the key;
// a non-negative JSON integer below 20 is the count; anything else fails "callback
// configuration `{key}` must be between 0 and 19".
[[nodiscard]] semantic::SemanticResult<DigitCount> configured_optional_digits(std::string_view handler,
                                                                const nlohmann::json& configuration,
                                                                std::string_view key);

// "format.vec3" and "format.rgb": the summary texts of vector and colour structs.
const std::vector<BuiltinEntry>& number_text_factories();

}  // namespace orvex::handlers
