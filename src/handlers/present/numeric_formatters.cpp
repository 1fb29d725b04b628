// Stored integers shown as numbers of another form: fixed-width hexadecimal, a fixed-point number
// with four decimals, a weather's signed cloud speed in one byte, and a number whose 0xFFFF is none.
#include <fmt/format.h>

#include <cmath>

#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/present/number_format.hpp"
#include "handlers/support/config.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using Json = nlohmann::json;

namespace {

// Handler ids, used as each handler's kId and as the name on its failures.
constexpr char kFixedHex[] = "format.fixed_hex_integer";
constexpr char kScaled[] = "format.scaled_int4";
constexpr char kCloud[] = "format.cloud_speed";
constexpr char kFfff[] = "format.hide_ffff";

// The plain hexadecimal edit rule: the text before its first blank (else before its first ":"),
// an optional "+", hexadecimal digits; anything unreadable, or a number with bit 63 set, is 0.
std::uint64_t parse_plain_hex(std::string_view t) noexcept {
    // A blank takes priority over a colon. "FF:x y" is cut to "FF:x", and its colon then makes the
    // digit loop return 0, while "FF:x" alone gives 255 and "+10" gives 16.
    if (auto blank = t.find(' '); blank != std::string_view::npos) {
        t = t.substr(0, blank);
    } else if (auto colon = t.find(':'); colon != std::string_view::npos) {
        t = t.substr(0, colon);
    }
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return 0;
        // A nonzero top nibble would be shifted out, so a seventeenth significant digit returns 0
        // instead of wrapping.
        if (v >> 60) return 0;  // would pass 2^64-1
        v = v << 4 | d;
    }
    // "7FFFFFFFFFFFFFFF" is the largest text accepted, while "8000000000000000" gives 0.
    return v >> 63 ? 0 : v;
}

Answer fixed_hex_integer(const HandlerInvocation& inv) {
    const Json& config = *inv.configuration;
    if (inv.kind == InvocationKind::ParseEditText) {
        const Json* plain = configured_value(config, "plain_hex_edit");
        // Only a JSON true selects the plain parser, which yields 0 for bad digits instead of
        // failing. Any other setting uses the integer-frame parse.
        if (plain != nullptr && plain->is_boolean() && plain->get<bool>()) {
            auto text = edit_text(inv, kFixedHex, "plain hexadecimal edit parsing requires text");
            if (!text) return std::unexpected(std::move(text.error()));
            return value_output(FieldValue::from_uint(parse_plain_hex(*text)));
        }
        return integer_frame_parse(inv, IntegerFrame{kFixedHex, "fixed hexadecimal"});
    }
    // Every kind except edit parsing needs a non-negative integer and a width of 1 to 16 before
    // the switch, even the kinds that then return an empty output.
    auto v = unsigned_value(inv, kFixedHex, "fixed hexadecimal formatting requires an integer",
                            "fixed hexadecimal value must be non-negative");
    if (!v) return std::unexpected(std::move(v.error()));
    const Json* width = configured_value(config, "width");
    const auto w = width != nullptr ? json_unsigned(*width) : std::nullopt;
    if (!w || *w < 1 || *w > 16) return formatter_failure(kFixedHex, "fixed hexadecimal width must be between 1 and 16");
    // Sixteen hex digits cover 64 bits, which is why the width stops at 16.
    std::string digits = hex_upper(*v, static_cast<std::size_t>(*w));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::SortKey: return text_output(std::move(digits));
        case InvocationKind::EditText: {
            const Json* prefix = configured_value(config, "edit_prefix");
            // A missing or non-string edit_prefix adds nothing.
            std::string out = prefix != nullptr && prefix->is_string() ? prefix->get<std::string>() : std::string();
            return text_output(out + digits);
        }
        // Alternate text is the plain decimal form of the same value.
        case InvocationKind::AlternateText: return text_output(fmt::format("{}", *v));
        case InvocationKind::Validate: return text_output({});
        default: return HandlerOutput{};
    }
}

// 2^63, the first magnitude outside the int64 range, used to bound edit input.
constexpr double kTwo63 = 9223372036854775808.0;

Answer scaled_int4(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kScaled, "scaled integer"};
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kScaled, "scaled integer edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        auto x = parse_float_edit(kScaled, "scaled integer", *text);
        if (!x) return std::unexpected(std::move(x.error()));
        // Four decimals become the stored integer: "1.23456" gives about 12345.6, which rounds to
        // 12346.
        const double product = *x * 10000;
        if (!std::isfinite(product) || std::fabs(product) > kTwo63)
            return formatter_failure(kScaled, "scaled integer edit value exceeds i64");
        return signed_value_output(round_half_even_i64(product));
    }
    // The callback receives the kind and the stored integer: 12346 displays as "1.2346" and -5 as
    // "-0.0005".
    return integer_frame(inv, kFrame, [](InvocationKind kind, std::int64_t v) -> Answer {
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText:
            case InvocationKind::EditText: return text_output(fixed_decimals(static_cast<double>(v) / 10000, 4));
            case InvocationKind::SortKey: {
                const std::string number = fixed_decimals(static_cast<double>(v) / 10000, 4);
                // A sort key starts with a sign, followed by the number zero-filled on the left to
                // 22 characters: 12346 gives "+", then sixteen zeros, then "1.2346".
                return text_output(fmt::format("{}{:0>22}", v < 0 ? "-" : "+", number));
            }
            // Alternate text shows the raw stored integer, not divided by 10000.
            case InvocationKind::AlternateText: return text_output(decimal_text(v));
            case InvocationKind::Validate: return text_output({});
            default: return HandlerOutput{};
        }
    });
}

Answer cloud_speed(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kCloud, "cloud speed"};
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kCloud, "cloud speed edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        auto x = parse_float_edit(kCloud, "cloud speed", *text);
        if (!x) return std::unexpected(std::move(x.error()));
        // The value is stored as value·1270 + 127: "0.1" gives 254, "0" gives 127 and "-0.1" gives
        // 0.
        const double stored = (*x * 10) * 127 + 127;
        if (!std::isfinite(stored) || stored < -kTwo63) return formatter_failure(kCloud, "cloud speed edit value exceeds i64");
        // Only the top end is clamped, to 254; results below 0 pass through unchanged.
        return signed_value_output(std::min<std::int64_t>(round_half_even_i64(stored), 254));
    }
    return integer_frame(inv, kFrame, [](InvocationKind kind, std::int64_t v) -> Answer {
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText:
            case InvocationKind::EditText:
                // This is the inverse of the edit mapping: 254 shows "0.1000", 127 shows "0.0000"
                // and 0 shows "-0.1000".
                return text_output(fixed_decimals((static_cast<double>(v) - 127) / 1270.0, 4));
            // Sort keys and alternate text are not produced here; those kinds fall to the empty
            // default.
            case InvocationKind::Validate: return text_output({});
            default: return HandlerOutput{};
        }
    });
}

Answer hide_ffff(const HandlerInvocation& inv) {
    // The value is read and checked before the switch, whatever the invocation kind.
    auto v = unsigned_value(inv, kFfff, "FFFF formatting requires an integer", "FFFF value must be non-negative");
    if (!v) return std::unexpected(std::move(v.error()));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        // Only exactly 0xFFFF shows as "None"; every other value shows in decimal.
        case InvocationKind::SummaryText: return text_output(*v == 0xFFFF ? std::string("None") : fmt::format("{}", *v));
        // Sort keys ignore the "None" mapping and use the number's hex text at width 4, whether or
        // not it displays as "None".
        case InvocationKind::SortKey: return text_output(hex_upper(*v, 4));
        default: return HandlerOutput{};
    }
}

using FixedHexIntegerFormatter = StatelessHandler<kFixedHex, fixed_hex_integer>;
using ScaledInt4Formatter = StatelessHandler<kScaled, scaled_int4>;
using CloudSpeedFormatter = StatelessHandler<kCloud, cloud_speed>;
using HideFfffFormatter = StatelessHandler<kFfff, hide_ffff>;

}  // namespace

const std::vector<BuiltinEntry>& numeric_formatter_factories() {
    // Built once, on the first call; each entry pairs a handler id with its factory.
    static const std::vector<BuiltinEntry> kFactories{
        {FixedHexIntegerFormatter::kId, make_handler<FixedHexIntegerFormatter>},
        {ScaledInt4Formatter::kId, make_handler<ScaledInt4Formatter>},
        {CloudSpeedFormatter::kId, make_handler<CloudSpeedFormatter>},
        {HideFfffFormatter::kId, make_handler<HideFfffFormatter>},
    };
    return kFactories;
}

}  // namespace orvex::handlers
