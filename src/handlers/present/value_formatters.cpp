// Values that are not plain integers: a 32-bit field shown as an RGBA colour or a float by a flag
// of another subrecord, a packed two-byte date, a latitude or longitude in degrees, minutes and
// seconds, and an angle in degrees.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/present/number_format.hpp"
#include "handlers/support/config.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SemanticResult;

double remove_turns(double f, double turn, double upper) noexcept {
    const double lower = upper - turn;  // the result lies in (lower, upper] coming from above
    if (!std::isfinite(f)) return f;
    if (f > upper) {
        double r = std::fmod(f, turn);  // exact, in [0, turn)
        if (r > upper) r -= turn;
        else if (r <= lower) r += turn;
        return r + 0.0;
    }
    if (f < -upper) {
        double r = std::fmod(f, turn);  // exact, in (-turn, 0]
        if (r < -upper) r += turn;
        else if (r >= turn - upper) r -= turn;
        return r + 0.0;
    }
    return f;
}

namespace {

constexpr char kColor[] = "format.color_or_float";
constexpr char kDate[] = "format.timestamp_date";
constexpr char kCoordinate[] = "format.geographic_coordinate";
constexpr char kAngle[] = "format.angle_degrees";

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// ---- colour or float ----

// A signed 64-bit decimal number with an optional sign, or none.
std::optional<std::int64_t> parse_i64(std::string_view t) noexcept {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = unsigned(c - '0');
        if (magnitude > (UINT64_MAX - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    if (negative) {
        if (magnitude > 0x8000'0000'0000'0000ull) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// "rgba(r, g, b, a)" (letters in any case) or a 32-bit float; whatever does not read is 0.
std::uint32_t parse_color_edit(std::string_view text) noexcept {
    if (text.size() >= 5 && text::ascii_equal_ignoring_case(text.substr(0, 4), "rgba") && text[4] == '(') {
        std::string_view inner = text.substr(5);
        const auto close = inner.find(')');
        if (close == std::string_view::npos) return 0;
        inner = inner.substr(0, close);
        std::string_view parts[4];
        std::size_t count = 0;
        for (std::size_t start = 0;;) {
            const auto comma = inner.find(',', start);
            if (count == 4) return 0;
            parts[count++] = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (count != 4) return 0;
        std::uint32_t out = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto v = parse_i64(text::trim_unicode_whitespace(parts[i])).value_or(0);
            out |= (static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFF)) << (8 * i);
        }
        return out;
    }
    const auto f = parse_edit_float32(text);
    return f ? std::bit_cast<std::uint32_t>(*f) : 0;
}

std::string format_fixed_float(float f) {
    if (std::isnan(f)) return "NAN";
    if (std::isinf(f)) return f < 0 ? "-INF" : "INF";
    return fixed_decimals(static_cast<double>(f), 6);
}

Answer color_or_float(const HandlerInvocation& inv) {
    const auto& config = *inv.configuration;
    auto uppercase = configured_bool(kColor, config, "uppercase_rgba");
    if (!uppercase) return std::unexpected(std::move(uppercase.error()));
    auto flags_signature = configured_signature(kColor, config, "flags_signature");
    if (!flags_signature) return std::unexpected(std::move(flags_signature.error()));
    auto mask = configured_u64(kColor, config, "remapping_mask");
    if (!mask) return std::unexpected(std::move(mask.error()));

    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kColor, "color edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        return value_output(FieldValue::from_uint(parse_color_edit(*text)));
    }
    if (inv.value == nullptr) return formatter_failure(kColor, "color requires an integer");
    auto wide = callback_integer(*inv.value, kColor);
    if (!wide) return std::unexpected(std::move(wide.error()));
    auto bits = callback_u32(*wide, kColor);
    if (!bits) return std::unexpected(std::move(bits.error()));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: {
            // Only the texts that depend on the mode look the flags subrecord up, so the
            // validation pass, which gives no record, can check the value.
            auto flags = source_subrecord_bytes_anywhere(inv, *flags_signature, kColor);
            if (!flags) return std::unexpected(std::move(flags.error()));
            bool float_mode = false;
            if (*flags && (*flags)->size() >= 4) {
                std::uint32_t f;
                std::memcpy(&f, (*flags)->data(), 4);
                float_mode = (f & static_cast<std::uint32_t>(*mask)) != 0;
            }
            if (float_mode) return text_output(format_fixed_float(std::bit_cast<float>(*bits)));
            return text_output(fmt::format("{}({}, {}, {}, {})", *uppercase ? "RGBA" : "rgba", *bits & 0xFF,
                                           *bits >> 8 & 0xFF, *bits >> 16 & 0xFF, *bits >> 24));
        }
        case InvocationKind::SortKey: return text_output(hex_upper(*bits, 8));
        case InvocationKind::AlternateText:
        case InvocationKind::Validate: return text_output({});
        default: return HandlerOutput{};
    }
}

// ---- packed date ----

// Hexadecimal byte pairs with blanks, "," and ";" ignored; the first two bytes, zero-filled.
[[nodiscard]] SemanticResult<std::array<std::uint8_t, 2>> parse_fixed_hex_bytes(std::string_view text) {
    std::array<std::uint8_t, 2> out{0, 0};
    std::size_t digits = 0;
    unsigned pending = 0;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ';') continue;
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return formatter_failure(kDate, "timestamp edit value must contain complete hexadecimal byte pairs");
        if (digits % 2 == 0) {
            pending = d;
        } else if (digits / 2 < 2) {
            out[digits / 2] = static_cast<std::uint8_t>(pending << 4 | d);
        }
        ++digits;
    }
    if (digits % 2 != 0) return formatter_failure(kDate, "timestamp edit value must contain complete hexadecimal byte pairs");
    return out;
}

Answer timestamp_date(const HandlerInvocation& inv) {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kDate, "timestamp edit parsing requires hexadecimal text");
        if (!text) return std::unexpected(std::move(text.error()));
        auto bytes = parse_fixed_hex_bytes(*text);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return value_output(FieldValue::from_bytes(semantic::SharedBytes::copy_of(std::span<const std::uint8_t>(*bytes))));
    }
    const auto* b = inv.value != nullptr ? inv.value->get_if<semantic::BytesValue>() : nullptr;
    if (b == nullptr) return formatter_failure(kDate, "timestamp formatter requires a byte-array value");
    if (b->bytes.size() != 2) return formatter_failure(kDate, "timestamp formatter requires exactly two bytes");
    const auto bytes = b->bytes.bytes();
    const unsigned w = bytes[0] + 256u * bytes[1];
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
            if (w == 0) return text_output("None");
            return text_output(fmt::format("{:04}-{:02}-{:02}", (w >> 9) + 2000, (w >> 5) & 15, w & 31));
        case InvocationKind::Validate: return text_output({});  // two bytes are always a date
        default: return text_output(fmt::format("{:02X} {:02X}", bytes[0], bytes[1]));
    }
}

// ---- coordinates and angles ----

// Degrees, minutes and seconds of a latitude or longitude already within its bounds.
std::string degrees_minutes_seconds(double f, bool latitude) {
    std::int64_t h = std::isnan(f) ? 0 : static_cast<std::int64_t>(std::clamp(std::trunc(f), -2147483648.0, 2147483647.0));
    const double r = std::fabs(f - static_cast<double>(h)) * 60;
    std::int64_t m = static_cast<std::int64_t>(r);
    std::int64_t s = round_half_even_i64((r - static_cast<double>(m)) * 60);
    if (s == 60) {
        s = 0;
        ++m;
        if (m == 60) {
            m = 0;
            h = h >= 0 ? h + 1 : h - 1;
        }
    }
    const char* direction = latitude ? (f >= 0 ? "N" : "S") : (f >= 0 ? "E" : "W");
    return fmt::format("{}\u00B0{}'{}\"{}", h < 0 ? -h : h, m, s, direction);
}

// A signed 32-bit decimal part of a coordinate edit text.
[[nodiscard]] SemanticResult<std::int32_t> parse_coordinate_part(std::string_view t, std::string_view part) {
    const auto v = parse_i64(t);
    if (!v || *v < INT32_MIN || *v > INT32_MAX)
        return formatter_failure(kCoordinate, fmt::format("coordinate edit value contains invalid {}", part));
    return static_cast<std::int32_t>(*v);
}

std::size_t scalar_count(std::string_view t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size();) {
        text::next_code_point(t, i);
        ++n;
    }
    return n;
}

Answer parse_coordinate(std::string_view text, bool latitude) {
    auto fail = [](std::string_view message) { return formatter_failure(kCoordinate, std::string(message)); };
    if (scalar_count(text) <= 6) return fail("coordinate edit value is too short");
    const auto degree = text.find("\u00B0");
    if (degree == std::string_view::npos) return fail("coordinate edit value is missing the degree symbol");
    const auto minute = text.find('\'');
    if (minute == std::string_view::npos) return fail("coordinate edit value is missing the minute symbol");
    const auto second = text.find('"');
    if (second == std::string_view::npos) return fail("coordinate edit value is missing the second symbol");
    if (!(degree < minute && minute < second)) return fail("coordinate edit value symbols are out of order");
    // The last character, a whole code point.
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    const std::string_view direction = text.substr(last);
    const bool negative = latitude ? direction == "S" : direction == "W";
    const bool positive = latitude ? direction == "N" : direction == "E";
    if (!negative && !positive) return fail("coordinate edit value has an invalid direction");
    auto degrees = parse_coordinate_part(text.substr(0, degree), "degrees");
    if (!degrees) return std::unexpected(std::move(degrees.error()));
    const std::size_t after_degree = degree + std::string_view("\u00B0").size();
    auto minutes = parse_coordinate_part(text.substr(after_degree, minute - after_degree), "minutes");
    if (!minutes) return std::unexpected(std::move(minutes.error()));
    auto seconds = parse_coordinate_part(text.substr(minute + 1, second - minute - 1), "seconds");
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    const auto d = static_cast<std::uint32_t>(*degrees);
    const auto mi = static_cast<std::uint32_t>(*minutes);
    const auto se = static_cast<std::uint32_t>(*seconds);
    const std::uint32_t limit = latitude ? 90 : 180;
    const bool in_bounds = d < limit ? mi <= 59 && se <= 59 : d == limit && mi == 0 && se == 0;
    if (!in_bounds) return fail("coordinate edit value exceeds its geographic bounds");
    double value = *seconds / 3600.0 + (*degrees + *minutes / 60.0);
    if (negative) value = -value;
    if (value == 180) value = -180;
    return value_output(FieldValue::from_float(value * kRadiansPerDegree));
}

Answer geographic_coordinate(const HandlerInvocation& inv) {
    const std::string_view path = inv.binding != nullptr ? std::string_view(inv.binding->path) : std::string_view();
    const bool latitude = path.ends_with(":Latitude");
    if (!latitude && !path.ends_with(":Longitude"))
        return formatter_failure(kCoordinate, "coordinate binding path must end with Latitude or Longitude");
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kCoordinate, "coordinate edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        return parse_coordinate(*text, latitude);
    }
    const auto* radians = inv.value != nullptr ? inv.value->get_if<double>() : nullptr;
    if (radians == nullptr) return formatter_failure(kCoordinate, "coordinate formatter requires a floating-point value");
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText: {
            const double f = remove_turns(*radians * kDegreesPerRadian, latitude ? 180 : 360, latitude ? 90 : 180);
            if (!std::isfinite(f)) return text_output(shortest_positional(f));
            return text_output(degrees_minutes_seconds(f, latitude));
        }
        case InvocationKind::Validate: return text_output({});
        default: return text_output(shortest_positional(*radians));
    }
}

Answer angle_degrees(const HandlerInvocation& inv) {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kAngle, "angle edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        constexpr std::string_view kDegree = "\u00B0";
        if (!text->ends_with(kDegree)) return formatter_failure(kAngle, "angle edit value must end with a degree symbol");
        const auto number = parse_float_literal(text->substr(0, text->size() - kDegree.size()));
        if (!number) return formatter_failure(kAngle, "angle edit value must contain a number");
        if (!(std::fabs(*number) <= 360))
            return formatter_failure(kAngle, "angle edit value must be between -360 and 360 degrees");
        return value_output(FieldValue::from_float(*number * kRadiansPerDegree));
    }
    const auto* radians = inv.value != nullptr ? inv.value->get_if<double>() : nullptr;
    if (radians == nullptr) return formatter_failure(kAngle, "angle formatter requires a floating-point value");
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
            return text_output(shortest_positional(remove_turns(*radians * kDegreesPerRadian, 360, 360)) + "\u00B0");
        case InvocationKind::Validate: return text_output({});
        default: return text_output(shortest_positional(*radians));
    }
}

using FormatColorOrFloat = StatelessHandler<kColor, color_or_float>;
using FormatTimestampDate = StatelessHandler<kDate, timestamp_date>;
using FormatGeographicCoordinate = StatelessHandler<kCoordinate, geographic_coordinate>;
using FormatAngleDegrees = StatelessHandler<kAngle, angle_degrees>;

}  // namespace

const std::vector<BuiltinEntry>& value_formatter_factories() {
    static const std::vector<BuiltinEntry> kFactories{
        {FormatColorOrFloat::kId, make_handler<FormatColorOrFloat>},
        {FormatTimestampDate::kId, make_handler<FormatTimestampDate>},
        {FormatGeographicCoordinate::kId, make_handler<FormatGeographicCoordinate>},
        {FormatAngleDegrees::kId, make_handler<FormatAngleDegrees>},
    };
    return kFactories;
}

}  // namespace orvex::handlers
