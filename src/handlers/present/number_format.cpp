/*
 * Turns numeric field values into text, both for the vector and colour summary handlers and for
 * other formatters that call its helpers. A float with a configured digit count goes through
 * fixed_decimals and then loses its trailing zeros. A float without one goes through
 * shortest_positional, which rebuilds positional text from the shortest scientific digits.
 * format_vec3 and format_rgb check the struct's member count, then component_list formats the
 * leading members in order. The summary handlers check their digit settings before they look at
 * the value, and number_text_factories registers both handlers.
 */
#include "handlers/present/number_format.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "handlers/present/formatter.hpp"
#include "handlers/support/config.hpp"
#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::SemanticResult;

namespace {

// Long enough for any double in positional notation (309 integer digits, or 324 zeros and 17
// digits after the point) with 19 more decimals and a sign.
constexpr std::size_t kBuffer = 400;

// Handler ids: each one is its handler's kId in the factory list and the name on every failure
// that handler reports.
constexpr char kVec3[] = "format.vec3";
constexpr char kRgb[] = "format.rgb";

}  // namespace

std::string fixed_decimals(double x, unsigned digits) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    std::array<char, kBuffer> buf;
    // The precision argument fixes how many decimals are written, and the text ends at r.ptr
    // because to_chars writes no terminator. Configured counts are capped at 19 by
    // configured_optional_digits, which kBuffer leaves room for.
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, static_cast<int>(digits));
    return std::string(buf.data(), r.ptr);
}

std::string shortest_positional(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-Inf" : "+Inf";
    // Both signs of zero return here, because the scientific route below would turn -0.0 into
    // "-0".
    if (x == 0) return "0";
    // The shortest round-trip digits in scientific form ("d.ddde-XX"), then placed by the
    // exponent: std::to_chars's fixed form writes large numbers' exact digits instead.
    std::array<char, 64> sci;
    // Without a precision, scientific to_chars gives the shortest digits that read back as x, so
    // 1.25e-05 comes out as "1.25e-05".
    const auto r = std::to_chars(sci.data(), sci.data() + sci.size(), x, std::chars_format::scientific);
    const std::string_view text(sci.data(), static_cast<std::size_t>(r.ptr - sci.data()));
    const std::size_t e = text.find('e');
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    // from_chars accepts a leading minus but not a plus, so the "+" is stripped first; "-05"
    // parses to -5.
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    std::string digits;
    for (char c : text.substr(0, e))
        if (c >= '0' && c <= '9') digits.push_back(c);

    std::string out = x < 0 ? "-" : "";
    const int point = exponent + 1;  // digits before the point
    const int n = static_cast<int>(digits.size());
    // The three placements, traced with digits "125": exponent -5 gives point -4 and "0.0000125";
    // exponent 3 gives point 4 ≥ 3 and "1250"; exponent 0 gives point 1 and "1.25".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

SemanticResult<std::string> format_numeric_component(std::string_view handler, const FieldValue& value,
                                                     DigitCount digits) {
    if (const auto* i = value.get_if<std::int64_t>()) return fmt::format("{}", *i);
    if (const auto* u = value.get_if<std::uint64_t>()) return fmt::format("{}", *u);
    const auto* f = value.get_if<double>();
    if (f == nullptr) return formatter_failure(handler, "formatter components must be numeric values");
    const double x = *f;
    // NaN and the infinities always take the shortest route, so their texts are "NaN", "+Inf" and
    // "-Inf", never the lowercase "inf" that fixed_decimals writes.
    if (std::isnan(x) || std::isinf(x) || !digits) return shortest_positional(x);
    std::string s = fixed_decimals(x, *digits);
    // Zeros are stripped only when a point exists, so "100" at zero digits keeps its zeros. At 2
    // digits, 2.50 gives "2.5", and 3.00 gives "3." and then "3".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A small negative that rounds away, such as -0.0001 at 2 digits ("-0.00" trimmed to "-0"),
    // prints as "0".
    if (s == "-0") s = "0";
    return s;
}

namespace {

const semantic::MemberList* struct_members(const FieldValue& value) {
    const auto* s = value.get_if<semantic::StructValue>();
    return s != nullptr ? &s->members : nullptr;
}

// "(a, b, c)" after `prefix`, each member by its own digit count.
[[nodiscard]] SemanticResult<std::string> component_list(std::string_view handler, std::string_view prefix,
                                           const semantic::MemberList& members, std::size_t count,
                                           DigitCount digits, DigitCount last_digits) {
    std::string out(prefix);
    out += '(';
    // Callers make sure count ≤ members.size(). Only the final member gets last_digits, and the
    // first member that fails ends the loop with its error.
    for (std::size_t i = 0; i < count; ++i) {
        auto text = format_numeric_component(handler, members[i].value, i + 1 == count ? last_digits : digits);
        if (!text) return std::unexpected(std::move(text.error()));
        if (i != 0) out += ", ";
        out += *text;
    }
    out += ')';
    return out;
}

}  // namespace

SemanticResult<std::string> format_vec3(const FieldValue& value, DigitCount digits) {
    const auto* members = struct_members(value);
    if (members == nullptr) return formatter_failure(kVec3, "Vec3 formatter requires a struct value");
    if (members->size() < 3)
        return formatter_failure(kVec3, fmt::format("Vec3 formatter requires three components, got {}", members->size()));
    return component_list(kVec3, "", *members, 3, digits, digits);
}

SemanticResult<std::string> format_rgb(const FieldValue& value, bool include_alpha, DigitCount digits,
                                       DigitCount alpha_digits) {
    const auto* members = struct_members(value);
    if (members == nullptr) return formatter_failure(kRgb, "RGB formatter requires a struct value");
    const std::size_t needed = include_alpha ? 4 : 3;
    if (members->size() < needed)
        return formatter_failure(kRgb, fmt::format("RGB formatter requires {} components, got {}", needed, members->size()));
    // alpha_digits applies only when alpha is shown and a count is set. Otherwise the last member,
    // alpha or blue, uses `digits`.
    return component_list(kRgb, include_alpha ? "RGBA" : "RGB", *members, needed, digits,
                          include_alpha && alpha_digits ? alpha_digits : digits);
}

SemanticResult<DigitCount> configured_optional_digits(std::string_view handler, const nlohmann::json& configuration,
                                                      std::string_view key) {
    const auto* v = configured_value(configuration, key);
    // A missing key is not an error: the empty count selects the shortest text.
    if (v == nullptr) return DigitCount{};
    const auto u = json_unsigned(*v);
    // A value that json_unsigned rejects fails with the same message as one above 19.
    if (!u || *u > 19) return formatter_failure(handler, fmt::format("callback configuration `{}` must be between 0 and 19", key));
    return DigitCount(static_cast<std::uint8_t>(*u));
}

namespace {

Answer vec3_summary(const HandlerInvocation& inv) {
    // Only summary text is produced; every other invocation kind gets an empty output.
    if (inv.kind != semantic::InvocationKind::SummaryText) return HandlerOutput{};
    // The configuration is checked before the value, so a bad digits setting is reported even when
    // no value was given.
    auto digits = configured_optional_digits(kVec3, *inv.configuration, "digits");
    if (!digits) return std::unexpected(std::move(digits.error()));
    if (inv.value == nullptr) return formatter_failure(kVec3, "Vec3 formatter requires a value");
    auto text = format_vec3(*inv.value, *digits);
    if (!text) return std::unexpected(std::move(text.error()));
    return text_output(std::move(*text));
}

Answer rgb_summary(const HandlerInvocation& inv) {
    if (inv.kind != semantic::InvocationKind::SummaryText) return HandlerOutput{};
    const auto* alpha = configured_value(*inv.configuration, "include_alpha");
    // Unlike the digit counts, include_alpha has no default: a missing or non-boolean setting
    // fails.
    if (alpha == nullptr || !alpha->is_boolean())
        return formatter_failure(kRgb, "RGB formatter requires a boolean include_alpha setting");
    auto digits = configured_optional_digits(kRgb, *inv.configuration, "digits");
    if (!digits) return std::unexpected(std::move(digits.error()));
    auto alpha_digits = configured_optional_digits(kRgb, *inv.configuration, "alpha_digits");
    if (!alpha_digits) return std::unexpected(std::move(alpha_digits.error()));
    if (inv.value == nullptr) return formatter_failure(kRgb, "RGB formatter requires a value");
    auto text = format_rgb(*inv.value, alpha->get<bool>(), *digits, *alpha_digits);
    if (!text) return std::unexpected(std::move(text.error()));
    return text_output(std::move(*text));
}

using FormatVec3 = StatelessHandler<kVec3, vec3_summary>;
using FormatRgb = StatelessHandler<kRgb, rgb_summary>;

}  // namespace

const std::vector<BuiltinEntry>& number_text_factories() {
    // Built once, on the first call; each entry pairs a handler id with its factory.
    static const std::vector<BuiltinEntry> kFactories{
        {FormatVec3::kId, make_handler<FormatVec3>},
        {FormatRgb::kId, make_handler<FormatRgb>},
    };
    return kFactories;
}

}  // namespace orvex::handlers
