#pragma once
// The frame shared by the formatters: a stored value turned into display, summary, sort, edit and
// alternate texts, an edit text turned back into a value, and a validation check (kind 11; an
// empty text is valid, "<Warning: ...>" a warning, any other text an error).
//
// Messages begin with the formatter's subject phrase ("climate time formatting requires an
// integer"). The standard integer frame:
//
//   constexpr IntegerFrame kFrame{"format.climate_time", "climate time"};
//   return integer_frame(invocation, kFrame, [](InvocationKind kind, std::int64_t v) -> Answer { ... });
//
// parses kind 6 with the integer edit rule, reads every other kind as a signed 64-bit integer and
// hands it to the answer; kinds the answer does not name answer None.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "handlers/support/handler_base.hpp"
#include "handlers/support/number_text.hpp"
#include "handlers/support/values.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {

// ---- answers and shared texts ----

inline semantic::HandlerOutput text_output(std::string text) {
    return semantic::HandlerOutput(semantic::HandlerOutput::Text{std::move(text)});
}
inline semantic::HandlerOutput value_output(semantic::FieldValue value) {
    return semantic::HandlerOutput(semantic::HandlerOutput::Value{std::move(value)});
}
// A parsed number: uint when zero or positive, int when negative.
semantic::HandlerOutput signed_value_output(std::int64_t v);

// "<Unknown: {}>" and "<Out of range: {}>" with the number in decimal.
std::string unknown_value_text(std::int64_t v);
std::string out_of_range_text(std::int64_t v);

// The value as an unsigned 64-bit number (two's complement when negative) in upper-case
// hexadecimal, zero-padded to at least `width` digits.
std::string sort_key_hex(std::int64_t v, std::size_t width);
std::string hex_upper(std::uint64_t v, std::size_t width);

// The decimal text of an integer.
std::string decimal_text(std::int64_t v);

// HandlerFailed of the formatter.
[[nodiscard]] std::unexpected<semantic::SemanticError> formatter_failure(std::string_view id, std::string message);

// ---- reading the invocation ----

// edit_text (the edit text of a kind-6 invocation) is in handlers/support/values.hpp.

// The current value read by callback_integer within the signed 64-bit range. A missing value
// fails with `missing`, a value outside the range with `range`.
[[nodiscard]] semantic::SemanticResult<std::int64_t> formatter_i64(const semantic::HandlerInvocation& invocation,
                                                     std::string_view id, std::string_view missing,
                                                     std::string_view range);

// ---- the float edit rule ----

// A decimal floating-point number: Unicode white space trimmed at both ends, an optional sign,
// digits with an optional "." and fraction, an optional exponent, or inf, infinity or nan in any
// case. The failure is the reason: "invalid float literal" or "cannot parse float from empty
// string". Out-of-range exponents give infinities and zeros.
[[nodiscard]] std::expected<double, std::string_view> parse_edit_float(std::string_view text) noexcept;
// The same grammar without trimming, and the same read as a 32-bit float (rounded once).
[[nodiscard]] std::expected<double, std::string_view> parse_float_literal(std::string_view text) noexcept;
[[nodiscard]] std::expected<float, std::string_view> parse_edit_float32(std::string_view text) noexcept;

// parse_edit_float, failing "invalid {subject} edit value {quoted text}: {reason}" with the text
// as given (before trimming).
[[nodiscard]] semantic::SemanticResult<double> parse_float_edit(std::string_view id, std::string_view subject,
                                                  std::string_view text);

// x rounded to the nearest integer, ties to even, saturated to the signed 64-bit range (NaN
// gives 0).
std::int64_t round_half_even_i64(double x) noexcept;
// x rounded to the nearest whole number, ties to even (the default rounding mode is not relied on).
double round_half_even(double x) noexcept;

// ---- the standard integer frame ----

struct IntegerFrame {
    std::string_view id;
    std::string_view subject;
    // The range message when it is not "{subject} value exceeds i64".
    std::string_view range_message = {};

    std::string edit_requires_text() const;   // "{subject} edit parsing requires text"
    std::string requires_integer() const;     // "{subject} formatting requires an integer"
    std::string exceeds_i64() const;          // "{subject} value exceeds i64" or range_message
};

// Kind 6 of the frame: the edit text read by the integer edit rule, answered by sign.
Answer integer_frame_parse(const semantic::HandlerInvocation& invocation, const IntegerFrame& frame);
// Every other kind: the value present, an integer, within i64 (messages built only on failure).
[[nodiscard]] semantic::SemanticResult<std::int64_t> integer_frame_value(const semantic::HandlerInvocation& invocation,
                                                           const IntegerFrame& frame);

// Kind 6 with the integer edit rule; every other kind reads the value and asks
// `answer(kind, value)`.
template <class AnswerFn>
Answer integer_frame(const semantic::HandlerInvocation& invocation, const IntegerFrame& frame, AnswerFn&& answer) {
    if (invocation.kind == semantic::InvocationKind::ParseEditText) return integer_frame_parse(invocation, frame);
    auto v = integer_frame_value(invocation, frame);
    if (!v) return std::unexpected(std::move(v.error()));
    return answer(invocation.kind, *v);
}

}  // namespace orvex::handlers
