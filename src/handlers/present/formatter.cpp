/*
 * Implements the shared formatter helpers: text builders for unknown, out-of-range, hexadecimal
 * and decimal numbers, a checked signed 64-bit reader for an invocation's value, the float edit
 * rule, ties-to-even rounding and the standard integer frame. Every failure is built through
 * formatter_failure, so it carries the formatter id. parse_float_literal_as checks the grammar by
 * hand before handing the text to std::from_chars, then settles out-of-range results itself. The
 * integer_frame template picks between integer_frame_parse and integer_frame_value by invocation
 * kind.
 */
#include "handlers/present/formatter.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "handlers/support/config.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::SemanticResult;

// Zero takes the unsigned branch, so -5 becomes an int value while 0 and 5 become uint values.
HandlerOutput signed_value_output(std::int64_t v) {
    return value_output(v < 0 ? FieldValue::from_int(v) : FieldValue::from_uint(static_cast<std::uint64_t>(v)));
}

std::string unknown_value_text(std::int64_t v) { return fmt::format("<Unknown: {}>", v); }
std::string out_of_range_text(std::int64_t v) { return fmt::format("<Out of range: {}>", v); }

// The nested width is a minimum, not a cut: hex_upper(255, 4) gives "00FF" and hex_upper(0x12345,
// 4) gives "12345".
std::string hex_upper(std::uint64_t v, std::size_t width) { return fmt::format("{:0{}X}", v, width); }
// The cast keeps the two's-complement bits, so sort_key_hex(-1, 8) gives sixteen F digits, because
// the width only pads.
std::string sort_key_hex(std::int64_t v, std::size_t width) { return hex_upper(static_cast<std::uint64_t>(v), width); }
std::string decimal_text(std::int64_t v) { return fmt::format("{}", v); }

std::unexpected<semantic::SemanticError> formatter_failure(std::string_view id, std::string message) {
    return std::unexpected(handler_error(id, std::move(message)));
}

// The null check comes first so callback_integer never sees a missing value; the range check is
// needed because callback_integer returns a type wider than i64.
SemanticResult<std::int64_t> formatter_i64(const HandlerInvocation& invocation, std::string_view id,
                                           std::string_view missing, std::string_view range) {
    if (invocation.value == nullptr) return formatter_failure(id, std::string(missing));
    auto v = callback_integer(*invocation.value, id);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v < std::numeric_limits<std::int64_t>::min() || *v > std::numeric_limits<std::int64_t>::max())
        return formatter_failure(id, std::string(range));
    return static_cast<std::int64_t>(*v);
}

// ---- the float edit rule ----

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr std::string_view kInvalidFloat = "invalid float literal";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";

// The failure is a view of one of the two constants above, so it stays valid after the call
// returns.
template <class T>
[[nodiscard]] std::expected<T, std::string_view> parse_float_literal_as(std::string_view t) noexcept {
    // An empty text has its own message, while a lone sign falls to the general invalid-literal
    // reason.
    if (t.empty()) return std::unexpected(kEmptyFloat);
    bool negative = false;
    if (t.front() == '+' || t.front() == '-') {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::unexpected(kInvalidFloat);
    // The sign is stripped before from_chars and applied to the result afterwards, which also
    // signs the infinities and NaN.
    const T sign = negative ? T(-1) : T(1);
    if (text::ascii_equal_ignoring_case(t, "inf") || text::ascii_equal_ignoring_case(t, "infinity"))
        return sign * std::numeric_limits<T>::infinity();
    if (text::ascii_equal_ignoring_case(t, "nan")) return std::copysign(std::numeric_limits<T>::quiet_NaN(), sign);

    // digits [ "." digits ] [ ("e" | "E") [sign] digits ], with digits on at least one side of
    // the point.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    const std::size_t int_end = i;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
    }
    // Rejects "." and texts such as "e5", where neither side of the point has a digit.
    if (int_digits + frac_digits == 0) return std::unexpected(kInvalidFloat);
    const std::size_t mantissa_end = i;
    long long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
        // A marker with nothing after it, or only a sign, is invalid: "1e" and "1e+" both fail
        // here.
        if (i == t.size()) return std::unexpected(kInvalidFloat);
        while (i < t.size() && is_digit(t[i])) {
            // Growth stops at a billion, far beyond any float exponent, so the value cannot
            // overflow; the remaining digits are still consumed.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
            ++i;
        }
        if (exp_negative) exponent = -exponent;
    }
    // Any trailing character, such as inner white space or a second point, makes the literal
    // invalid.
    if (i != t.size()) return std::unexpected(kInvalidFloat);

    T out = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return sign * out;
    // The grammar has already been checked, so only an out-of-range result is settled below; any
    // other failure is reported as invalid.
    if (r.ec != std::errc::result_out_of_range) return std::unexpected(kInvalidFloat);

    // Out of range: the decimal exponent of the first significant digit decides between an
    // infinity and a zero.
    long long first = 0;
    bool found = false;
    // first is the power of ten of the leading non-zero digit: in "00123e400", int_end is 5 and
    // the '1' is at k 2, giving 2, and 2 + 400 is positive, so the result is infinity.
    for (std::size_t k = 0; k < int_end; ++k)
        if (t[k] != '0') {
            first = static_cast<long long>(int_end - k) - 1;
            found = true;
            break;
        }
    // With an all-zero integer part the fraction is searched: in "0.005e-400", int_end is 1 and
    // the '5' is at k 4, giving -3, and -403 gives a zero.
    if (!found)
        for (std::size_t k = int_end + 1; k < mantissa_end; ++k)
            if (t[k] != '0') {
                first = -static_cast<long long>(k - int_end);
                found = true;
                break;
            }
    // A mantissa of only zeros gives a zero carrying the literal's sign.
    if (!found) return sign * T(0);
    return first + exponent > 0 ? sign * std::numeric_limits<T>::infinity() : sign * T(0);
}

}  // namespace

std::expected<double, std::string_view> parse_float_literal(std::string_view text) noexcept {
    return parse_float_literal_as<double>(text);
}
// Trimming happens only here, so " 1.5 " is accepted by this function but rejected by
// parse_float_literal.
std::expected<double, std::string_view> parse_edit_float(std::string_view text) noexcept {
    return parse_float_literal_as<double>(text::trim_unicode_whitespace(text));
}
// Range is judged against float limits, so "1e39" gives infinity here but a finite value from
// parse_edit_float.
std::expected<float, std::string_view> parse_edit_float32(std::string_view text) noexcept {
    return parse_float_literal_as<float>(text::trim_unicode_whitespace(text));
}

SemanticResult<double> parse_float_edit(std::string_view id, std::string_view subject, std::string_view text) {
    auto v = parse_edit_float(text);
    // The message quotes the text as the caller gave it, not the trimmed text the parser saw.
    if (!v) return formatter_failure(id, fmt::format("invalid {} edit value {}: {}", subject, text::quoted(text), v.error()));
    return *v;
}

double round_half_even(double x) noexcept {
    if (!std::isfinite(x)) return x;
    const double r = std::round(x);  // halves away from zero
    // For an exact half that rounded to an odd number, one step back toward zero: 2.5 rounds to 3
    // and becomes 2, -2.5 rounds to -3 and becomes -2, while 3.5 stays 4.
    if (std::fabs(x - std::trunc(x)) == 0.5 && std::fmod(r, 2.0) != 0.0) return r - std::copysign(1.0, x);
    return r;
}

std::int64_t round_half_even_i64(double x) noexcept {
    // NaN has no integer value, so it maps to 0 before any cast.
    if (std::isnan(x)) return 0;
    const double r = round_half_even(x);
    // 9223372036854775808.0 is 2^63, one past the i64 maximum and exact as a double, so anything
    // at or above it saturates.
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // -2^63 itself is the i64 minimum and is cast directly; only values below it saturate.
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// ---- the standard integer frame ----

std::string IntegerFrame::edit_requires_text() const { return fmt::format("{} edit parsing requires text", subject); }
std::string IntegerFrame::requires_integer() const { return fmt::format("{} formatting requires an integer", subject); }
std::string IntegerFrame::exceeds_i64() const {
    // An empty range_message means none was configured, so the default text is built from the
    // subject.
    return range_message.empty() ? fmt::format("{} value exceeds i64", subject) : std::string(range_message);
}

Answer integer_frame_parse(const HandlerInvocation& invocation, const IntegerFrame& frame) {
    // A missing value and a non-text value both fail with the same edit-requires-text message.
    const auto* s = invocation.value != nullptr ? invocation.value->get_if<semantic::StringValue>() : nullptr;
    if (s == nullptr) return formatter_failure(frame.id, frame.edit_requires_text());
    // parse_delphi_integer applies the integer edit rule; its failure is passed on unchanged.
    auto v = parse_delphi_integer(s->text.text(), frame.id);
    if (!v) return std::unexpected(std::move(v.error()));
    return signed_value_output(*v);
}

// Same checks as formatter_i64, with each message built from the frame only when its check fails.
SemanticResult<std::int64_t> integer_frame_value(const HandlerInvocation& invocation, const IntegerFrame& frame) {
    if (invocation.value == nullptr) return formatter_failure(frame.id, frame.requires_integer());
    auto v = callback_integer(*invocation.value, frame.id);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v < std::numeric_limits<std::int64_t>::min() || *v > std::numeric_limits<std::int64_t>::max())
        return formatter_failure(frame.id, frame.exceeds_i64());
    return static_cast<std::int64_t>(*v);
}

}  // namespace orvex::handlers
