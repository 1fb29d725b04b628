#include <array>
#include "semantic/primitive.hpp"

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

TextCodec codec_of(std::string_view encoding) noexcept {
    if (encoding == "utf8") return TextCodec::Utf8;
    if (encoding == "windows_1252" || encoding == "localized") return TextCodec::Windows1252;
    return TextCodec::Unknown;
}

SemanticResult<SharedBytes> decode_utf8(std::span<const std::uint8_t> bytes, std::string_view path) {
    if (auto e = text::validate_utf8(bytes)) return std::unexpected(fail(path, e->to_string()));
    return SharedBytes::borrowed(bytes);
}

// Whether any byte has its high bit set (eight at a time).
bool has_high_byte(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    std::uint64_t any = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        any |= word;
    }
    for (; i < bytes.size(); ++i) any |= bytes[i];
    return (any & 0x8080808080808080ULL) != 0;
}

SharedBytes decode_1252(std::span<const std::uint8_t> bytes) {
    if (has_high_byte(bytes)) return SharedBytes::adopt(text::decode_windows_1252(bytes));
    return SharedBytes::borrowed(bytes);  // ASCII reads as itself
}

// The length of the bytes before the first zero byte (all of them when there is none).
std::size_t until_zero(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty()) return 0;
    const void* zero = std::memchr(bytes.data(), 0, bytes.size());
    return zero == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes.data());
}

SemanticResult<SharedBytes> decode_by_name(std::string_view encoding, std::span<const std::uint8_t> bytes,
                                           std::string_view path) {
    switch (codec_of(encoding)) {
        case TextCodec::Utf8:
            return decode_utf8(bytes, path);
        case TextCodec::Windows1252:
            return decode_1252(bytes);
        case TextCodec::Unknown:
            break;
    }
    return std::unexpected(fail(path, fmt::format("string encoding {} requires a custom decoder", encoding)));
}

void set_text(FieldValue& out, SharedBytes text) { out.variant().emplace<StringValue>(StringValue{std::move(text)}); }

SemanticResult<void> decode_string(const schema::StringType& type, std::span<const std::uint8_t> data,
                                   bool localized_view, std::optional<InlineEncoding> forced,
                                   std::optional<InlineEncoding>& chosen, std::string_view path, FieldValue& out) {
    const bool localizable = is_localizable(type);
    if (localized_view && localizable) {
        if (data.size() != 4) return std::unexpected(decode_length_error(path, 4, data.size()));
        out.variant().emplace<std::uint64_t>(load_unsigned(data, 4, ByteOrder::LittleEndian));
        return {};
    }

    std::span<const std::uint8_t> t = data;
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
        auto n = read_string_length(prefix.width, t, path);
        if (!n) return std::unexpected(std::move(n.error()));
        // A u32 plus a u8 cannot overflow 64 bits.
        const std::uint64_t total = std::uint64_t(*n) + prefix.offset;
        if (total != t.size()) return std::unexpected(decode_length_error(path, total, t.size()));
        text_bytes = t.subspan(prefix.offset);
    } else if (type.fixed_length) {
        if (t.size() != *type.fixed_length) return std::unexpected(decode_length_error(path, *type.fixed_length, t.size()));
    }

    if (type.zero_terminated) text_bytes = text_bytes.first(until_zero(text_bytes));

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
            if (own != TextCodec::Windows1252) chosen = InlineEncoding::Windows1252;
            set_text(out, decode_1252(text_bytes));
            return {};
        }
        case InlineEncoding::PreferUtf8: {
            if (!text::validate_utf8(text_bytes)) {
                bool high = false;
                for (std::uint8_t b : text_bytes) high = high || b >= 0x80;
                if (high && type.encoding != "utf8") chosen = InlineEncoding::Utf8;
                set_text(out, SharedBytes::borrowed(text_bytes));
                return {};
            }
            auto text = decode_by_name(type.encoding, text_bytes, path);
            if (!text) return std::unexpected(std::move(text.error()));
            set_text(out, std::move(*text));
            return {};
        }
    }
    return std::unexpected(fail(path, "unknown inline encoding"));
}

}  // namespace

std::uint64_t load_unsigned_any(std::span<const std::uint8_t> data, std::uint8_t width, ByteOrder order) noexcept {
    std::uint64_t v = 0;
    if (order == ByteOrder::LittleEndian) {
        for (std::uint8_t i = width; i > 0; --i) v = (v << 8) | data[i - 1];
    } else {
        for (std::uint8_t i = 0; i < width; ++i) v = (v << 8) | data[i];
    }
    return v;
}

void store_unsigned(std::uint8_t* out, std::uint64_t value, std::uint8_t width, ByteOrder order) noexcept {
    for (std::uint8_t i = 0; i < width; ++i) {
        const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
        out[order == ByteOrder::LittleEndian ? i : width - 1 - i] = byte;
    }
}

SemanticError decode_length_error(std::string_view path, std::uint64_t expected, std::uint64_t actual) {
    return fail(path, fmt::format("expected {} bytes, got {}", expected, actual));
}

SemanticError integer_width_error(std::string_view path, std::uint8_t width) {
    return fail(path, fmt::format("unsupported integer width {}", width));
}

SemanticResult<std::uint64_t> integer_as_u64(const schema::IntegerType& integer, std::span<const std::uint8_t> data,
                                             std::string_view path) {
    if (data.size() != integer.width) return std::unexpected(decode_length_error(path, integer.width, data.size()));
    if (!is_supported_integer_width(integer.width)) return std::unexpected(integer_width_error(path, integer.width));
    return load_unsigned(data, integer.width, integer.byte_order);
}

SemanticResult<std::int64_t> integer_as_i64(const schema::IntegerType& integer, std::span<const std::uint8_t> data,
                                            std::string_view path) {
    auto u = integer_as_u64(integer, data, path);
    if (!u) return std::unexpected(std::move(u.error()));
    if (integer.is_signed) return sign_extend(*u, integer.width);
    if (*u > kI64Max) return std::unexpected(fail(path, "unsigned integer exceeds i64"));
    return static_cast<std::int64_t>(*u);
}

SemanticResult<PackedUnsigned> decode_packed_unsigned(std::span<const std::uint8_t> input, std::string_view path) {
    if (input.empty()) return std::unexpected(decode_length_error(path, 1, 0));
    const std::uint8_t tag = input[0] & 3u;
    const std::uint8_t size = tag == 1 ? 2 : tag == 2 ? 4 : 1;
    if (input.size() < size) return std::unexpected(decode_length_error(path, size, input.size()));
    return PackedUnsigned{load_unsigned(input, size, ByteOrder::LittleEndian) >> 2, size};
}

SemanticResult<std::uint32_t> read_string_length(std::uint8_t width, std::span<const std::uint8_t> data,
                                                 std::string_view path) {
    if (width != 1 && width != 2 && width != 4) {
        return std::unexpected(fail(path, fmt::format("unsupported string length prefix width {}", width)));
    }
    if (data.size() < width) return std::unexpected(decode_length_error(path, width, data.size()));
    return static_cast<std::uint32_t>(load_unsigned(data, width, ByteOrder::LittleEndian));
}

namespace {

// The integer when `data` is exactly its width and the width is supported.
[[gnu::always_inline]] inline bool load_integer(const schema::IntegerType& integer, std::span<const std::uint8_t> data, std::uint64_t& out) noexcept {
    if (data.size() != integer.width || !is_supported_integer_width(integer.width)) return false;
    out = load_unsigned(data, integer.width, integer.byte_order);
    return true;
}

// Why decode_fixed_number could not read a number (it reads every readable one).
SemanticError unreadable_number(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                std::string_view path) {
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

bool decode_fixed_number(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                         FieldValue& out) {
    std::uint64_t raw = 0;
    switch (primitive.kind()) {
        case schema::PrimitiveType::Kind::Integer:
        case schema::PrimitiveType::Kind::Float:
        case schema::PrimitiveType::Kind::FormId:
            // The inlined reader's cases, taken only when the data is exactly the number's width.
            return fixed_number_width(primitive) == data.size() && read_fixed_number(primitive, data, out) != 0;
        case schema::PrimitiveType::Kind::Enumeration: {
            const auto& e = *std::get_if<prim::Enumeration>(&primitive.value);
            if (!load_integer(e.integer, data, raw) || (!e.integer.is_signed && raw > kI64Max)) return false;
            const std::int64_t n = e.integer.is_signed ? sign_extend(raw, e.integer.width) : std::int64_t(raw);
            EnumValue& value = out.emplace<EnumValue>(EnumValue{n, std::nullopt});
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
            FlagsValue& value = out.emplace<FlagsValue>(FlagsValue{raw, {}});
            std::size_t named = 0;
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
    if (fixed_number_width(primitive) != 0 && decode_fixed_number(primitive, data, out)) return {};
    const std::size_t len = data.size();
    auto& v = out.variant();
    switch (primitive.kind()) {
        case schema::PrimitiveType::Kind::Integer:
        case schema::PrimitiveType::Kind::Float:
        case schema::PrimitiveType::Kind::FormId:
        case schema::PrimitiveType::Kind::Enumeration:
        case schema::PrimitiveType::Kind::Flags:
            return std::unexpected(unreadable_number(primitive, data, path));
        case schema::PrimitiveType::Kind::PackedUnsigned: {
            auto p = decode_packed_unsigned(data, path);
            if (!p) return std::unexpected(std::move(p.error()));
            if (p->size != len) return std::unexpected(decode_length_error(path, p->size, len));
            v.emplace<std::uint64_t>(p->value);
            return {};
        }
        case schema::PrimitiveType::Kind::String:
            return decode_string(std::get<prim::String>(primitive.value).string, data, localized_view, forced, chosen,
                                 path, out);
        case schema::PrimitiveType::Kind::Bytes: {
            const auto& b = std::get<prim::Bytes>(primitive.value);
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
    std::uint64_t e = digits < 0 ? std::uint64_t(-std::int64_t(digits)) : std::uint64_t(digits);
    double power = 1.0;
    double base = 10.0;
    while (e != 0) {
        if (e & 1u) power *= base;
        e >>= 1;
        if (e != 0) base *= base;
    }
    return digits < 0 ? 1.0 / power : power;
}

// The rounding step 10^-digits of the usual digit counts, made once as the general case makes it.
constexpr std::int32_t kTabledDigits = 16;
constexpr auto kRoundingSteps = [] {
    std::array<double, kTabledDigits> steps{};
    for (std::int32_t d = 0; d < kTabledDigits; ++d) steps[std::size_t(d)] = 1.0 / power_of_ten(d);
    return steps;
}();

}  // namespace

double scale_and_round(double v, double scale, std::int32_t digits) noexcept {
    if (std::isnan(v)) return v;  // unchanged, payload bits included
    v *= scale;
    if (!std::isfinite(v) || digits == schema::primitive::kNoRounding) return v;
    double c = 0.0;
    if (digits >= 0 && digits < kTabledDigits) {
        c = kRoundingSteps[std::size_t(digits)];
    } else {
        const double power = power_of_ten(digits);
        if (!std::isfinite(power) || power == 0.0) return v;
        c = 1.0 / power;
    }
    const double q = v / c;
    if (!std::isfinite(q) || std::fabs(q) >= 4503599627370496.0) return v;  // 2^52: already whole
    return round_half_even(q) * c;
}

SemanticResult<FieldValue> apply_float_read_semantics(const schema::SchemaNode& node, FieldValue value) {
    const auto* p = node.kind.get_if<schema::SchemaNodeKind::Primitive>();
    if (p == nullptr) return value;
    const auto* f = std::get_if<prim::Float>(&p->primitive.value);
    if (f == nullptr) return value;
    const double* v = value.get_if<double>();
    if (v == nullptr) return std::unexpected(fail(node.path, "float schema node decoded a non-floating-point value"));
    return FieldValue::from_float(scale_and_round(*v, f->scale, f->digits));
}

namespace {

// The size of a primitive that does not depend on the bytes, or none. Inlined into its callers:
// as a call its optional answer goes through memory and stalls the load that reads it back.
[[gnu::always_inline]] inline std::optional<std::uint64_t> fixed_primitive_size(const schema::PrimitiveType& t) noexcept {
    switch (t.kind()) {
        case schema::PrimitiveType::Kind::Integer:
            return std::get_if<prim::Integer>(&t.value)->integer.width;
        case schema::PrimitiveType::Kind::PackedUnsigned:
            return std::nullopt;
        case schema::PrimitiveType::Kind::Float:
            return std::get_if<prim::Float>(&t.value)->width;
        case schema::PrimitiveType::Kind::String: {
            const auto& s = std::get_if<prim::String>(&t.value)->string;
            if (is_localizable(s) || !s.fixed_length) return std::nullopt;
            return std::uint64_t(*s.fixed_length) + (s.trailing_terminator ? 1 : 0);
        }
        case schema::PrimitiveType::Kind::Bytes: {
            const auto& b = *std::get_if<prim::Bytes>(&t.value);
            if (!b.length) return std::nullopt;
            return *b.length;
        }
        case schema::PrimitiveType::Kind::FormId:
            return 4;
        case schema::PrimitiveType::Kind::Enumeration:
            return std::get_if<prim::Enumeration>(&t.value)->integer.width;
        case schema::PrimitiveType::Kind::Flags:
            return std::get_if<prim::Flags>(&t.value)->integer.width;
        case schema::PrimitiveType::Kind::Unused:
            return std::get_if<prim::Unused>(&t.value)->length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> fixed_node_size(const schema::SchemaNode& node) noexcept {
    using K = schema::SchemaNodeKind;
    if (const auto* p = node.kind.get_if<K::Primitive>()) return fixed_primitive_size(p->primitive);
    if (const auto* s = node.kind.get_if<K::Struct>()) {
        std::uint64_t sum = 0;
        for (const auto& field : s->fields) {
            auto size = fixed_node_size(field);
            if (!size) return std::nullopt;
            if (__builtin_add_overflow(sum, *size, &sum)) return std::nullopt;
        }
        return sum;
    }
    if (const auto* a = node.kind.get_if<K::Array>()) {
        const auto* fixed = std::get_if<schema::count::Fixed>(&a->count.value);
        if (fixed == nullptr) return std::nullopt;
        auto size = fixed_node_size(*a->element);
        if (!size) return std::nullopt;
        std::uint64_t total = 0;
        if (__builtin_mul_overflow(*size, std::uint64_t(fixed->count), &total)) return std::nullopt;
        return total;
    }
    if (const auto* t = node.kind.get_if<K::Terminated>()) {
        auto size = fixed_node_size(*t->child);
        if (!size || *size == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        return *size + 1;
    }
    return std::nullopt;
}

SemanticResult<std::uint64_t> node_data_size_with_resolver(const schema::SchemaNode& node,
                                                           std::span<const std::uint8_t> input, bool localized_view) {
    const auto* p = node.kind.get_if<schema::SchemaNodeKind::Primitive>();
    if (p == nullptr) return input.size();
    if (const auto* st = std::get_if<prim::String>(&p->primitive.value)) {
        const auto& s = st->string;
        const std::uint64_t t = s.trailing_terminator ? 1 : 0;
        if (localized_view && is_localizable(s)) return 4;
        if (s.length_prefix) {
            auto n = read_string_length(s.length_prefix->width, input, node.path);
            if (!n) return std::unexpected(std::move(n.error()));
            // u32 + u8 + 1 never overflows 64 bits; the check keeps the rule visible.
            std::uint64_t size = std::uint64_t(*n) + s.length_prefix->offset;
            if (__builtin_add_overflow(size, t, &size)) return std::unexpected(fail(node.path, "string size overflowed"));
            return size;
        }
        if (s.fixed_length) return std::uint64_t(*s.fixed_length) + t;
        if (s.zero_terminated) {
            const std::size_t text = until_zero(input);
            const std::uint64_t size = text < input.size() ? text + 1 : input.size();
            return size + t;
        }
        return input.size();
    }
    if (auto size = fixed_primitive_size(p->primitive)) return *size;
    return input.size();
}

SemanticResult<std::uint64_t> decode_unsigned_integer(const schema::IntegerType& integer,
                                                      std::span<const std::uint8_t> input, std::string_view path) {
    if (integer.is_signed) return std::unexpected(fail(path, "array count prefix must be unsigned"));
    if (input.size() < integer.width) return std::unexpected(decode_length_error(path, integer.width, input.size()));
    return integer_as_u64(integer, input.first(integer.width), path);
}

SemanticResult<std::uint64_t> array_prefix_size(std::uint64_t size, std::optional<std::uint8_t> terminator,
                                                std::span<const std::uint8_t> input, std::string_view path) {
    if (!terminator) return size;
    if (size < input.size()) {
        const std::uint8_t found = input[size];
        if (found != *terminator) {
            return std::unexpected(
                fail(path, fmt::format("expected array prefix terminator 0x{:02X}, got 0x{:02X}", *terminator, found)));
        }
        return size + 1;
    }
    return std::unexpected(fail(path, "array count prefix is missing its terminator"));
}

}  // namespace orvex::semantic
