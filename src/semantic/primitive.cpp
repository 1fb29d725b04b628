/*
 * Converts primitive field values between their stored bytes and field values, in both directions,
 * using the shared layout helpers for widths, byte orders, prefixes and packed integers. Reading
 * goes through decode_primitive_into. It first tries decode_fixed_number, which returns a plain
 * bool, and only when that fails does unreadable_number work out the error. Strings go through
 * decode_string, which strips the framing and then picks a text codec; a forced inline encoding
 * can report the codec it picked through `chosen`. Floats that have been read are scaled and
 * rounded afterwards by apply_float_read_semantics. Writing goes through encode_primitive; strings
 * are encoded by encode_string and then framed by finish_string_encoding, in the reverse of the
 * order decode_string unwraps them.
 */
#include "semantic/primitive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "text/windows1252.hpp"

namespace orvex::semantic {

namespace {

using schema::ByteOrder;
namespace prim = schema::primitive;

using decode_errors::fail;


// The bytes of a text decoded by an encoding name.
enum class TextCodec : std::uint8_t { Utf8, Windows1252, Unknown };

// "localized" maps to Windows-1252, the same as on the write side; any other name is Unknown,
// which decode_by_name turns into an error.
TextCodec codec_of(std::string_view encoding) noexcept {
    if (encoding == "utf8") return TextCodec::Utf8;
    if (encoding == "windows_1252" || encoding == "localized") return TextCodec::Windows1252;
    return TextCodec::Unknown;
}

// On invalid UTF-8 the validator's own message becomes the error text; valid input is returned as
// a borrowed view of the same span, while decode_1252 adopts a newly decoded buffer.
[[nodiscard]] SemanticResult<SharedBytes> decode_utf8(std::span<const std::uint8_t> bytes, std::string_view path) {
    if (auto e = text::validate_utf8(bytes)) return std::unexpected(fail(path, e->to_string()));
    return SharedBytes::borrowed(bytes);
}

// Whether any byte has its high bit set (eight at a time).
bool has_high_byte(std::span<const std::uint8_t> bytes) noexcept {
    // The eight-byte words are loaded with memcpy, so the data needs no alignment. Because every
    // byte of the word gets its own 0x80 in the mask, the host byte order does not matter.
    std::size_t i = 0;
    std::uint64_t any = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        any |= word;
    }
    // The tail of fewer than eight bytes is folded in one byte at a time; an empty span leaves
    // `any` at 0 and returns false.
    for (; i < bytes.size(); ++i) any |= bytes[i];
    return (any & 0x8080808080808080ULL) != 0;
}

SharedBytes decode_1252(std::span<const std::uint8_t> bytes) {
    // Only text with a byte of 0x80 or more is converted, since the bytes below that are the same
    // in both encodings.
    if (has_high_byte(bytes)) return SharedBytes::adopt(text::decode_windows_1252(bytes));
    return SharedBytes::borrowed(bytes);  // ASCII reads as itself
}

[[nodiscard]] SemanticResult<SharedBytes> decode_by_name(std::string_view encoding, std::span<const std::uint8_t> bytes,
                                           std::string_view path) {
    switch (codec_of(encoding)) {
        case TextCodec::Utf8:
            return decode_utf8(bytes, path);
        case TextCodec::Windows1252:
            return decode_1252(bytes);
        case TextCodec::Unknown:
            break;
    }
    // Unknown names fail only when they are reached, so an undecodable encoding is harmless for
    // localized-view IDs and for forced encodings that never consult the name.
    return std::unexpected(fail(path, fmt::format("string encoding {} requires a custom decoder", encoding)));
}

void set_text(FieldValue& out, SharedBytes text) { out.variant().emplace<StringValue>(StringValue{std::move(text)}); }

[[nodiscard]] SemanticResult<void> decode_string(const schema::StringType& type, std::span<const std::uint8_t> data,
                                   bool localized_view, std::optional<InlineEncoding> forced,
                                   std::optional<InlineEncoding>& chosen, std::string_view path, FieldValue& out) {
    const bool localizable = is_localizable(type);
    // In a localized view a localizable string is a 4-byte little-endian string-table ID, not
    // text, so it is stored as a number and no framing applies.
    if (localized_view && localizable) {
        if (data.size() != 4) return std::unexpected(decode_length_error(path, 4, data.size()));
        out.variant().emplace<std::uint64_t>(load_unsigned(data, 4, ByteOrder::LittleEndian));
        return {};
    }

    std::span<const std::uint8_t> t = data;
    // The trailing terminator is the outermost byte and is removed first, so the length-prefix
    // check below counts only the prefix and the text.
    if (type.trailing_terminator) {
        const std::uint8_t term = *type.trailing_terminator;
        if (t.empty()) return std::unexpected(fail(path, "string is missing its structural terminator"));
        if (t.back() != term) {
            return std::unexpected(
                fail(path, fmt::format("expected structural terminator 0x{:02X}, got 0x{:02X}", term, t.back())));
        }
        t = t.first(t.size() - 1);
    }

    std::span<const std::uint8_t> text_bytes = t;
    if (type.length_prefix) {
        const auto prefix = *type.length_prefix;
        if (t.size() < prefix.offset) return std::unexpected(decode_length_error(path, prefix.offset, t.size()));
        // With width 2 and offset 2, the data 03 00 'a' 'b' 'c' gives n = 3 and a total of 5,
        // which matches; one extra byte would fail as "expected 5 bytes, got 6".
        auto n = read_string_length(prefix.width, t, path);
        if (!n) return std::unexpected(std::move(n.error()));
        // A u32 plus a u8 cannot overflow 64 bits.
        const std::uint64_t total = std::uint64_t(*n) + prefix.offset;
        if (total != t.size()) return std::unexpected(decode_length_error(path, total, t.size()));
        text_bytes = t.subspan(prefix.offset);
    } else if (type.fixed_length) {
        if (t.size() != *type.fixed_length) return std::unexpected(decode_length_error(path, *type.fixed_length, t.size()));
    }

    // The text ends at its first NUL, so zero padding in a fixed-length field is dropped; without
    // a NUL the whole span is kept.
    if (type.zero_terminated) text_bytes = text_bytes.first(until_zero(text_bytes));

    // Strings that cannot be localized, and localizable ones with no forced encoding, are decoded
    // by the schema's encoding name alone.
    if (!localizable || !forced) {
        auto text = decode_by_name(type.encoding, text_bytes, path);
        if (!text) return std::unexpected(std::move(text.error()));
        set_text(out, std::move(*text));
        return {};
    }

    // The schema's own encoding, with "localized" read as Windows-1252.
    const TextCodec own = codec_of(type.encoding);
    switch (*forced) {
        case InlineEncoding::Utf8: {
            // The choice stands even when the text then fails to decode.
            if (own != TextCodec::Utf8) chosen = InlineEncoding::Utf8;
            auto text = decode_utf8(text_bytes, path);
            if (!text) return std::unexpected(std::move(text.error()));
            set_text(out, std::move(*text));
            return {};
        }
        case InlineEncoding::Windows1252: {
            // Windows-1252 decoding cannot fail, so this branch always succeeds.
            if (own != TextCodec::Windows1252) chosen = InlineEncoding::Windows1252;
            set_text(out, decode_1252(text_bytes));
            return {};
        }
        case InlineEncoding::PreferUtf8: {
            // validate_utf8 returns no error for valid UTF-8, so this branch keeps valid text as
            // it is. For example, C3 A9 under a "localized" schema is kept as UTF-8 and reports
            // Utf8 as chosen, because it has a high byte; pure ASCII reports nothing.
            if (!text::validate_utf8(text_bytes)) {
                bool high = false;
                for (std::uint8_t b : text_bytes) high = high || b >= 0x80;
                if (high && type.encoding != "utf8") chosen = InlineEncoding::Utf8;
                set_text(out, SharedBytes::borrowed(text_bytes));
                return {};
            }
            // Bytes that are not valid UTF-8 fall back to the schema's encoding; for a "utf8"
            // schema that fallback fails too.
            auto text = decode_by_name(type.encoding, text_bytes, path);
            if (!text) return std::unexpected(std::move(text.error()));
            set_text(out, std::move(*text));
            return {};
        }
    }
    return std::unexpected(fail(path, "unknown inline encoding"));
}

// The integer when `data` is exactly its width and the width is supported.
[[gnu::always_inline]] inline bool load_integer(const schema::IntegerType& integer, std::span<const std::uint8_t> data, std::uint64_t& out) noexcept {
    // Each byte count other than exactly the width, and each width other than 1, 2, 4 or 8, is
    // rejected before any read, so load_unsigned never reads past `data`.
    if (data.size() != integer.width || !is_supported_integer_width(integer.width)) return false;
    out = load_unsigned(data, integer.width, integer.byte_order);
    return true;
}

// Why decode_fixed_number could not read a number (it reads every readable one).
SemanticError unreadable_number(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                std::string_view path) {
    // This runs only after decode_fixed_number has returned false, and it repeats that function's
    // checks with error-reporting helpers to name the cause. Enumerations go through
    // integer_as_i64 so that an unsigned value above the int64 range gets its own message.
    const std::size_t len = data.size();
    switch (primitive.kind()) {
        case schema::PrimitiveType::Kind::Integer:
            if (auto n = integer_as_u64(std::get<prim::Integer>(primitive.value).integer, data, path); !n) return n.error();
            break;
        case schema::PrimitiveType::Kind::Enumeration:
            if (auto n = integer_as_i64(std::get<prim::Enumeration>(primitive.value).integer, data, path); !n) return n.error();
            break;
        case schema::PrimitiveType::Kind::Flags:
            if (auto n = integer_as_u64(std::get<prim::Flags>(primitive.value).integer, data, path); !n) return n.error();
            break;
        case schema::PrimitiveType::Kind::Float: {
            const auto& f = std::get<prim::Float>(primitive.value);
            // A float of the right length still fails here, which is the case of a width that
            // read_fixed_number does not handle.
            if (len != f.width) return decode_length_error(path, f.width, len);
            return fail(path, fmt::format("unsupported float width {}", f.width));
        }
        case schema::PrimitiveType::Kind::FormId:
            return decode_length_error(path, 4, len);
        default:
            break;
    }
    return fail(path, "unknown primitive type");
}

}  // namespace

// Reports failure as false instead of building an error, so the common path allocates nothing for
// messages; the caller asks unreadable_number for the reason.
bool decode_fixed_number(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                         FieldValue& out, std::pmr::memory_resource* values) {
    std::uint64_t raw = 0;
    switch (primitive.kind()) {
        case schema::PrimitiveType::Kind::Integer:
        case schema::PrimitiveType::Kind::Float:
        case schema::PrimitiveType::Kind::FormId:
            // The inlined reader's cases, taken only when the data is exactly the number's width.
            return fixed_number_width(primitive) == data.size() && read_fixed_number(primitive, data, out) != 0;
        case schema::PrimitiveType::Kind::Enumeration: {
            const auto& e = *std::get_if<prim::Enumeration>(&primitive.value);
            // Enumeration values are held as int64, so an unsigned raw value above kI64Max is
            // refused instead of being wrapped to a negative number.
            if (!load_integer(e.integer, data, raw) || (!e.integer.is_signed && raw > kI64Max)) return false;
            const std::int64_t n = e.integer.is_signed ? sign_extend(raw, e.integer.width) : std::int64_t(raw);
            EnumValue& value = out.emplace<EnumValue>(EnumValue{n, std::nullopt});
            // The first entry with a matching number names the value; with no match the name stays
            // empty and the number alone is kept.
            for (const auto& [number, name] : e.values) {
                if (number == n) {
                    value.name.emplace(SharedBytes::borrowed(name));
                    break;
                }
            }
            return true;
        }
        case schema::PrimitiveType::Kind::Flags: {
            const auto& f = *std::get_if<prim::Flags>(&primitive.value);
            if (!load_integer(f.integer, data, raw)) return false;
            FlagsValue& value = out.emplace<FlagsValue>(FlagsValue{raw, NameList(ValueAllocator<SharedBytes>(values))});
            std::size_t named = 0;
            // Set, named bits are counted first so that the list is reserved once. Bits of 64 or
            // more are skipped, which keeps the shift defined. For example, raw 0b101 with bits 0,
            // 1 and 2 named A, B and C gives A and C.
            for (const auto& [bit, name] : f.bits) named += bit < 64 && ((raw >> bit) & 1u) != 0;
            value.names.reserve(named);
            for (const auto& [bit, name] : f.bits) {
                if (bit < 64 && ((raw >> bit) & 1u) != 0) value.names.push_back(SharedBytes::borrowed(name));
            }
            return true;
        }
        default:
            return false;
    }
}

SemanticResult<void> decode_primitive_into(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                           bool localized_view, std::optional<InlineEncoding> forced,
                                           std::optional<InlineEncoding>& chosen, std::string_view path, FieldValue& out) {
    // Only the fixed-width numeric kinds try the fast path; every other kind goes straight to the
    // switch.
    if (fixed_number_width(primitive) != 0 && decode_fixed_number(primitive, data, out)) return {};
    const std::size_t len = data.size();
    auto& v = out.variant();
    switch (primitive.kind()) {
        case schema::PrimitiveType::Kind::Integer:
        case schema::PrimitiveType::Kind::Float:
        case schema::PrimitiveType::Kind::FormId:
        case schema::PrimitiveType::Kind::Enumeration:
        case schema::PrimitiveType::Kind::Flags:
            // The fast path has already failed for these kinds, so all that is left is to report
            // why.
            return std::unexpected(unreadable_number(primitive, data, path));
        case schema::PrimitiveType::Kind::PackedUnsigned: {
            auto p = decode_packed_unsigned(data, path);
            if (!p) return std::unexpected(std::move(p.error()));
            // The packed integer must fill the data exactly: if its first byte gives size 2 but
            // the data holds 3 bytes, this fails with "expected 2 bytes, got 3".
            if (p->size != len) return std::unexpected(decode_length_error(path, p->size, len));
            v.emplace<std::uint64_t>(p->value);
            return {};
        }
        case schema::PrimitiveType::Kind::String:
            return decode_string(std::get<prim::String>(primitive.value).string, data, localized_view, forced, chosen,
                                 path, out);
        case schema::PrimitiveType::Kind::Bytes: {
            const auto& b = std::get<prim::Bytes>(primitive.value);
            // A bytes field with no length takes any input, including an empty one; an unused
            // field always has a required length.
            if (b.length && len != *b.length) return std::unexpected(decode_length_error(path, *b.length, len));
            v.emplace<BytesValue>(BytesValue{SharedBytes::borrowed(data)});
            return {};
        }
        case schema::PrimitiveType::Kind::Unused: {
            const auto& u = std::get<prim::Unused>(primitive.value);
            if (len != u.length) return std::unexpected(decode_length_error(path, u.length, len));
            v.emplace<BytesValue>(BytesValue{SharedBytes::borrowed(data)});
            return {};
        }
    }
    return std::unexpected(fail(path, "unknown primitive type"));
}

SemanticResult<FieldValue> decode_primitive(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                            bool localized_view, std::optional<InlineEncoding> forced,
                                            std::optional<InlineEncoding>& chosen, std::string_view path) {
    FieldValue out;
    if (auto r = decode_primitive_into(primitive, data, localized_view, forced, chosen, path, out); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return out;
}

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3 with fmod(-3, 2)
// = -1, so it gives -2. Infinities and NaN come back unchanged.
double round_half_even(double v) noexcept {
    if (!std::isfinite(v)) return v;
    const double down = std::floor(v);
    const double diff = v - down;  // exact: v and its floor are within a factor of two or equal
    if (diff < 0.5) return down;
    if (diff > 0.5) return down + 1.0;
    return std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
}

namespace {

// 10^digits by repeated squaring; a negative exponent takes the reciprocal.
constexpr double power_of_ten(std::int32_t digits) noexcept {
    // The magnitude is negated in 64 bits, so even the most negative int32 digit count has a valid
    // positive exponent.
    std::uint64_t e = digits < 0 ? std::uint64_t(-std::int64_t(digits)) : std::uint64_t(digits);
    double power = 1.0;
    double base = 10.0;
    while (e != 0) {
        if (e & 1u) power *= base;
        e >>= 1;
        // The base is squared only while bits remain, so the last step cannot overflow it
        // needlessly. For 10^5 (binary 101) the power goes 10, then 10 × 10^4.
        if (e != 0) base *= base;
    }
    return digits < 0 ? 1.0 / power : power;
}

// The rounding step 10^-digits of the usual digit counts, made once as the general case makes it.
constexpr std::int32_t kTabledDigits = 16;
// Each step is built with the same 1.0 / power_of_ten expression as the untabled path, so a digit
// count gives the same step whether or not it is in the table.
constexpr auto kRoundingSteps = [] {
    std::array<double, kTabledDigits> steps{};
    for (std::int32_t d = 0; d < kTabledDigits; ++d) steps[std::size_t(d)] = 1.0 / power_of_ten(d);
    return steps;
}();

}  // namespace

// The value is multiplied by the scale, then rounded to `digits` decimals as round_half_even(v /
// c) × c with c = 10^-digits. For example, v = 5, scale 0.5 and digits 0 give 2.5, which rounds to
// 2.
double scale_and_round(double v, double scale, std::int32_t digits) noexcept {
    if (std::isnan(v)) return v;  // unchanged, payload bits included
    v *= scale;
    if (!std::isfinite(v) || digits == schema::primitive::kNoRounding) return v;
    double c = 0.0;
    if (digits >= 0 && digits < kTabledDigits) {
        c = kRoundingSteps[std::size_t(digits)];
    } else {
        const double power = power_of_ten(digits);
        // Digit counts so large that 10^digits overflows to infinity, or so negative that it
        // underflows to zero, leave the scaled value unrounded.
        if (!std::isfinite(power) || power == 0.0) return v;
        c = 1.0 / power;
    }
    const double q = v / c;
    // Once the quotient's magnitude reaches 2^52 it has no fractional part left, so rounding is
    // skipped.
    if (!std::isfinite(q) || std::fabs(q) >= 4503599627370496.0) return v;  // 2^52: already whole
    return round_half_even(q) * c;
}

// Nodes other than float primitives pass through unchanged; a float node whose value is not a
// double is an error instead.
SemanticResult<FieldValue> apply_float_read_semantics(const schema::SchemaNode& node, FieldValue value) {
    const auto* p = node.kind.get_if<schema::SchemaNodeKind::Primitive>();
    if (p == nullptr) return value;
    const auto* f = std::get_if<prim::Float>(&p->primitive.value);
    if (f == nullptr) return value;
    const double* v = value.get_if<double>();
    if (v == nullptr) return std::unexpected(fail(node.path, "float schema node decoded a non-floating-point value"));
    return FieldValue::from_float(scale_and_round(*v, f->scale, f->digits));
}

// ---- Writing ----

namespace {

// The largest float plus half its last place: from here on, rounding to binary32 gives an infinity.
constexpr double kF32Overflow = 0x1.ffffffp127;

// Whether prefer_utf8 reads these bytes as UTF-8 rather than by the schema's encoding: valid
// UTF-8 with a byte above 0x7F.
bool reads_as_utf8(std::string_view bytes) noexcept {
    // The any_of test runs first, so pure ASCII, which is valid UTF-8 but reads the same either
    // way, is never flagged.
    return std::ranges::any_of(bytes, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) && text::is_utf8(bytes);
}

[[nodiscard]] SemanticResult<void> encode_string(const schema::StringType& type, const OwnedFieldValue& value, bool localized,
                                   const InlineCodecChoice& choice, std::string_view path, io::Bytes& out) {
    using encode_errors::fail;
    const bool localizable = is_localizable(type);
    // A numeric value is a string-table ID. It is accepted only for a localizable string in a
    // localized plugin, must fit in 32 bits, and is written as the 4-byte little-endian ID that
    // decode_string reads.
    if (const auto* id = value.get_if<std::uint64_t>()) {
        if (!localized || !localizable) return std::unexpected(fail(path, "value type does not match schema type"));
        if (*id >= (std::uint64_t(1) << 32)) return std::unexpected(fail(path, "localized string ID exceeds u32"));
        const std::size_t at = out.size();
        out.resize(at + 4);
        store_unsigned(out.data() + at, *id, 4, ByteOrder::LittleEndian);
        return {};
    }
    const auto* text = value.get_if<std::string>();
    if (text == nullptr) return std::unexpected(fail(path, "value type does not match schema type"));
    // A localized plugin stores localizable strings only as IDs, so text is refused there.
    if (localizable && localized) {
        return std::unexpected(fail(path, "localized plugin string requires a string-table ID"));
    }

    const std::optional<InlineEncoding> codec = choice.codec;
    bool utf8 = false;
    // A codec in the choice applies only to localizable strings. PreferUtf8 does not say which
    // bytes to write, so it cannot be used to encode.
    if (localizable && codec) {
        if (*codec == InlineEncoding::PreferUtf8) {
            return std::unexpected(fail(path, fmt::format("unsupported string encoding {}", inline_encoding_name(*codec))));
        }
        utf8 = *codec == InlineEncoding::Utf8;
    } else if (type.encoding == "utf8") {
        utf8 = true;
    } else if (type.encoding == "windows_1252" || (localizable && type.encoding == "localized")) {
        utf8 = false;
    } else {
        return std::unexpected(fail(path, fmt::format("unsupported string encoding {}", type.encoding)));
    }

    io::Bytes bytes;
    if (utf8) {
        bytes.assign(text->begin(), text->end());
    } else {
        auto encoded = text::encode_windows_1252(*text);
        if (!encoded) {
            return std::unexpected(fail(path, "string contains characters that Windows-1252 cannot represent"));
        }
        // Without a codec of its own, prefer_utf8 reads text that is valid UTF-8 as UTF-8.
        if (localizable && !codec && choice.prefer_utf8 && reads_as_utf8(*encoded)) {
            return std::unexpected(fail(path, "string reads back as UTF-8 under prefer_utf8"));
        }
        bytes.assign(encoded->begin(), encoded->end());
    }
    // The text is framed in its own buffer before it is appended, so a framing error leaves `out`
    // unchanged.
    if (auto r = finish_string_encoding(type, bytes, path); !r) return r;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

}  // namespace

// A NaN keeps its sign and the top 23 of its 52 mantissa bits. If those bits are all zero the
// pattern would read as an infinity, so the lowest bit is set.
std::uint32_t f32_bits(double value) noexcept {
    std::uint32_t out = 0;
    if (std::isnan(value)) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        std::uint32_t mantissa = static_cast<std::uint32_t>(bits >> 29) & 0x7FFFFFu;
        if (mantissa == 0) mantissa = 1;  // still a NaN, not an infinity
        return static_cast<std::uint32_t>(bits >> 63) << 31 | 0x7F800000u | mantissa;
    }
    // Finite values are converted by the float cast; check_float_fits has already refused those
    // that would overflow binary32.
    const float f = static_cast<float>(value);
    std::memcpy(&out, &f, 4);
    return out;
}

SemanticResult<void> check_float_fits(double given, double stored, std::uint8_t width, std::string_view path) {
    // Only a finite given value can fail: it must stay finite after scaling and, for width 4, stay
    // below kF32Overflow in magnitude. For example, 1e39 fails, while an infinite or NaN value is
    // written as it is.
    if (std::isfinite(given) && (!std::isfinite(stored) || (width == 4 && std::fabs(stored) >= kF32Overflow))) {
        return std::unexpected(encode_errors::fail(path, "float does not fit schema width"));
    }
    return {};
}

SemanticResult<void> encode_integer(const schema::IntegerType& type, const OwnedFieldValue& value, std::string_view path,
                                    io::Bytes& out) {
    const std::uint8_t w = type.width;
    if (!is_supported_integer_width(w)) return std::unexpected(encode_errors::fail(path, "integer does not fit schema width"));
    std::uint64_t bits = 0;
    if (const auto* u = value.get_if<std::uint64_t>()) {
        bits = *u;
        // The bound ignores signedness, so at width 1 the value 255 fits and 256 does not; 255
        // into a signed byte is written as FF.
        if (w < 8 && bits >= (std::uint64_t(1) << (8 * w))) return std::unexpected(encode_errors::fail(path, "integer does not fit schema width"));
    } else if (const auto* i = value.get_if<std::int64_t>()) {
        bits = static_cast<std::uint64_t>(*i);
        if (w < 8) {
            if (*i >= 0) {
                if (bits >= (std::uint64_t(1) << (8 * w))) return std::unexpected(encode_errors::fail(path, "integer does not fit schema width"));
            } else if (!type.is_signed || *i < -(std::int64_t(1) << (8 * w - 1))) {
                return std::unexpected(encode_errors::fail(path, "integer does not fit schema width"));
            }
        }
    } else {
        return std::unexpected(encode_errors::fail(path, "value type does not match schema type"));
    }
    const std::size_t at = out.size();
    out.resize(at + w);
    // Bits above the width are never written, so a negative value's two's-complement low bytes are
    // what is stored.
    store_unsigned(out.data() + at, bits, w, type.byte_order);
    return {};
}

// The framing is applied innermost first: the NUL, then padding to the fixed length, then the
// length prefix, then the trailing terminator. For example, "abc" with a zero terminator and fixed
// length 8 becomes "abc\0" padded with zeros to 8 bytes.
SemanticResult<void> finish_string_encoding(const schema::StringType& type, io::Bytes& bytes, std::string_view path) {
    if (type.zero_terminated) {
        // The reader stops at the first NUL: an inner one would cut the text short, and without
        // a length the bytes after it would be read as the next field.
        if (std::ranges::find(bytes, std::uint8_t(0)) != bytes.end()) {
            return std::unexpected(encode_errors::fail(path, "zero-terminated string contains a NUL character"));
        }
        bytes.push_back(0);
    }
    if (type.fixed_length) {
        if (bytes.size() > *type.fixed_length) return std::unexpected(encode_errors::fail(path, "string exceeds fixed length"));
        bytes.resize(*type.fixed_length, 0);
    }
    if (type.length_prefix) {
        const auto prefix = *type.length_prefix;
        // The prefix counts every byte framed so far, including the NUL and the padding, which
        // matches decode_string's check that n plus the offset equals the data size.
        const std::uint64_t n = bytes.size();
        const bool fits = prefix.width == 1   ? n < 256
                          : prefix.width == 2 ? n < 65536
                          : prefix.width == 4 ? n < (std::uint64_t(1) << 32)
                                              : false;
        if (prefix.width != 1 && prefix.width != 2 && prefix.width != 4) {
            return std::unexpected(encode_errors::fail(path, fmt::format("unsupported string length prefix width {}", prefix.width)));
        }
        if (!fits) return std::unexpected(encode_errors::fail(path, "string exceeds length prefix width"));
        // When the offset exceeds the width, the bytes between the count and the text stay zero.
        // For example, width 2 and offset 2 turn "hi" into 02 00 'h' 'i'.
        const std::size_t head = std::max<std::size_t>(prefix.offset, prefix.width);
        bytes.insert(bytes.begin(), head, 0);
        store_unsigned(bytes.data(), n, prefix.width, ByteOrder::LittleEndian);
    }
    // The trailing terminator is added last, outside the counted bytes, because decode_string
    // removes it before reading the prefix.
    if (type.trailing_terminator) bytes.push_back(*type.trailing_terminator);
    return {};
}

SemanticResult<void> encode_primitive(const schema::PrimitiveType& type, const OwnedFieldValue& value, bool localized,
                                      const InlineCodecChoice& codec, std::string_view path, io::Bytes& out) {
    // Each kind accepts only the value kind its decoder produces: enumerations need Int and flags
    // need Uint, while plain integers take either.
    const auto mismatch = [&] { return std::unexpected(encode_errors::fail(path, "value type does not match schema type")); };
    switch (type.kind()) {
        case schema::PrimitiveType::Kind::Integer:
            if (value.kind() != OwnedFieldValue::Kind::Int && value.kind() != OwnedFieldValue::Kind::Uint) return mismatch();
            return encode_integer(std::get<prim::Integer>(type.value).integer, value, path, out);
        case schema::PrimitiveType::Kind::PackedUnsigned: {
            const auto* u = value.get_if<std::uint64_t>();
            if (u == nullptr) return mismatch();
            return encode_packed_unsigned(*u, path, out);
        }
        case schema::PrimitiveType::Kind::Float: {
            const auto& f = std::get<prim::Float>(type.value);
            const double* v = value.get_if<double>();
            if (v == nullptr || (f.width != 4 && f.width != 8)) return mismatch();
            // Values are given in presented units; the stored value is divided by the scale.
            const double stored = f.scale != 1.0 && !std::isnan(*v) ? *v / f.scale : *v;
            if (auto r = check_float_fits(*v, stored, f.width, path); !r) return r;
            const std::size_t at = out.size();
            out.resize(at + f.width);
            if (f.width == 4) {
                store_unsigned(out.data() + at, f32_bits(stored), 4, f.byte_order);
            } else {
                std::uint64_t bits = 0;
                std::memcpy(&bits, &stored, 8);
                store_unsigned(out.data() + at, bits, 8, f.byte_order);
            }
            return {};
        }
        case schema::PrimitiveType::Kind::String:
            return encode_string(std::get<prim::String>(type.value).string, value, localized, codec, path, out);
        case schema::PrimitiveType::Kind::Bytes: {
            const auto* b = value.get_if<io::Bytes>();
            if (b == nullptr) return mismatch();
            const auto& length = std::get<prim::Bytes>(type.value).length;
            if (length && b->size() != *length) return std::unexpected(encode_errors::fail(path, "byte array has incorrect length"));
            out.insert(out.end(), b->begin(), b->end());
            return {};
        }
        case schema::PrimitiveType::Kind::FormId: {
            const auto* f = value.get_if<OwnedFieldValue::FormId>();
            if (f == nullptr) return mismatch();
            const std::size_t at = out.size();
            out.resize(at + 4);
            // Form IDs are always written as 4 little-endian bytes, with no byte order from the
            // schema.
            store_unsigned(out.data() + at, f->form_id, 4, ByteOrder::LittleEndian);
            return {};
        }
        case schema::PrimitiveType::Kind::Enumeration:
            if (value.kind() != OwnedFieldValue::Kind::Int) return mismatch();
            return encode_integer(std::get<prim::Enumeration>(type.value).integer, value, path, out);
        case schema::PrimitiveType::Kind::Flags:
            if (value.kind() != OwnedFieldValue::Kind::Uint) return mismatch();
            return encode_integer(std::get<prim::Flags>(type.value).integer, value, path, out);
        case schema::PrimitiveType::Kind::Unused: {
            const auto* b = value.get_if<io::Bytes>();
            if (b == nullptr) return mismatch();
            // Unused bytes must be given back in full at their schema length; they are copied as
            // given, not zero-filled.
            if (b->size() != std::get<prim::Unused>(type.value).length) {
                return std::unexpected(encode_errors::fail(path, "unused bytes have incorrect length"));
            }
            out.insert(out.end(), b->begin(), b->end());
            return {};
        }
    }
    return mismatch();
}

}  // namespace orvex::semantic
