#pragma once
// Reading primitive leaves: integers of every supported width and byte order, packed integers,
// floats with their scale and rounding, strings with their layouts and encodings; and the sizes
// of nodes. The record editor's encoder uses the same width rules and sizes.
//
// Every error is DecodeFailed with the path the caller names.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "schema/node.hpp"
#include "schema/types.hpp"
#include "semantic/context.hpp"
#include "semantic/error.hpp"
#include "semantic/value.hpp"

namespace orvex::semantic {

// ---- Integer widths and byte orders ----

// Field integers are 1, 2, 4 or 8 bytes wide.
constexpr bool is_supported_integer_width(std::uint8_t width) noexcept {
    return width == 1 || width == 2 || width == 4 || width == 8;
}

// Any width and byte order, byte by byte (load_unsigned's general case).
std::uint64_t load_unsigned_any(std::span<const std::uint8_t> data, std::uint8_t width, schema::ByteOrder order) noexcept;

// The first `width` bytes of `data` (width 0 to 8, data at least that long) as an unsigned
// number in the byte order.
inline std::uint64_t load_unsigned(std::span<const std::uint8_t> data, std::uint8_t width, schema::ByteOrder order) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (order == schema::ByteOrder::LittleEndian) {
            switch (width) {
                case 1:
                    return data[0];
                case 2: {
                    std::uint16_t x;
                    std::memcpy(&x, data.data(), 2);
                    return x;
                }
                case 4: {
                    std::uint32_t x;
                    std::memcpy(&x, data.data(), 4);
                    return x;
                }
                case 8: {
                    std::uint64_t x;
                    std::memcpy(&x, data.data(), 8);
                    return x;
                }
                default:
                    break;
            }
        }
    }
    return load_unsigned_any(data, width, order);
}
// Writes the low `width` bytes (0 to 8) of `value` in the byte order to `out`, which holds at
// least `width` bytes.
void store_unsigned(std::uint8_t* out, std::uint64_t value, std::uint8_t width, schema::ByteOrder order) noexcept;
// `value` taken from its low 8*width bits (width 1 to 8) and sign-extended.
constexpr std::int64_t sign_extend(std::uint64_t value, std::uint8_t width) noexcept {
    if (width == 0 || width >= 8) return static_cast<std::int64_t>(value);
    const unsigned shift = 64u - 8u * width;
    return static_cast<std::int64_t>(value << shift) >> shift;
}

// DecodeFailed(path, "expected {} bytes, got {}").
SemanticError decode_length_error(std::string_view path, std::uint64_t expected, std::uint64_t actual);
// DecodeFailed(path, "unsupported integer width {}").
SemanticError integer_width_error(std::string_view path, std::uint8_t width);

// Exactly `width` bytes (else "expected {} bytes, got {}"), width 1, 2, 4 or 8 (else
// "unsupported integer width {}"), read unsigned; the signed flag is ignored.
SemanticResult<std::uint64_t> integer_as_u64(const schema::IntegerType& integer, std::span<const std::uint8_t> data,
                                             std::string_view path);
// As integer_as_u64, sign-extended for a signed type; an unsigned value above 2^63 - 1 fails
// with "unsigned integer exceeds i64".
SemanticResult<std::int64_t> integer_as_i64(const schema::IntegerType& integer, std::span<const std::uint8_t> data,
                                            std::string_view path);

struct PackedUnsigned {
    std::uint64_t value = 0;
    std::uint8_t size = 0;  // 1, 2 or 4
};
// The packed integer at the start of `input` (the two low bits of the first byte give its size).
SemanticResult<PackedUnsigned> decode_packed_unsigned(std::span<const std::uint8_t> input, std::string_view path);
// The little-endian length of `width` (1, 2 or 4) bytes at the start of `data`.
SemanticResult<std::uint32_t> read_string_length(std::uint8_t width, std::span<const std::uint8_t> data,
                                                 std::string_view path);

// ---- Primitive values ----

// True for a string whose texts may live in string tables.
inline bool is_localizable(const schema::StringType& s) noexcept { return s.localized || s.encoding == "localized"; }

// The value of a primitive's data (exactly the node's bytes). `chosen` is set to the encoding a
// forced encoding made the text use, where it differs from the schema's own. Values borrow
// `data` where they can.
SemanticResult<FieldValue> decode_primitive(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                            bool localized_view, std::optional<InlineEncoding> forced,
                                            std::optional<InlineEncoding>& chosen, std::string_view path);
// As decode_primitive, writing the value to `out` (absent on entry; left unspecified on error).
SemanticResult<void> decode_primitive_into(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                           bool localized_view, std::optional<InlineEncoding> forced,
                                           std::optional<InlineEncoding>& chosen, std::string_view path, FieldValue& out);
// The width of a number whose size never depends on its bytes (integers, floats, form ids,
// enumerations, flags); 0 for other primitives.
inline std::uint8_t fixed_number_width(const schema::PrimitiveType& primitive) noexcept {
    namespace prim = schema::primitive;
    switch (primitive.kind()) {
        case schema::PrimitiveType::Kind::Integer:
            return std::get_if<prim::Integer>(&primitive.value)->integer.width;
        case schema::PrimitiveType::Kind::Float:
            return std::get_if<prim::Float>(&primitive.value)->width;
        case schema::PrimitiveType::Kind::FormId:
            return 4;
        case schema::PrimitiveType::Kind::Enumeration:
            return std::get_if<prim::Enumeration>(&primitive.value)->integer.width;
        case schema::PrimitiveType::Kind::Flags:
            return std::get_if<prim::Flags>(&primitive.value)->integer.width;
        default:
            return 0;
    }
}
// The value of such a number when `data` is exactly its width and it reads without error (as
// decode_primitive_into would write it) into `out`, which is absent; false, with `out`
// untouched, otherwise.
bool decode_fixed_number(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data, FieldValue& out);

// A float32's bits as a double. A NaN keeps its payload bits, the signalling ones included (a
// conversion by the processor would set the quiet bit), so that it is written back as read.
inline double float_from_bits(std::uint32_t bits) noexcept {
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0) {
        const std::uint64_t wide =
            std::uint64_t(bits >> 31) << 63 | 0x7FF0000000000000ull | std::uint64_t(bits & 0x7FFFFFu) << 29;
        double x;
        std::memcpy(&x, &wide, 8);
        return x;
    }
    float x;
    std::memcpy(&x, &bits, 4);
    return static_cast<double>(x);
}

// decode_fixed_number over the start of `input` into `out`, which is absent: the number's width
// when it fits and reads, else 0 with `out` untouched. Integers, floats and form ids, the bulk
// of most records, are read here without a call.
[[gnu::always_inline]] inline std::uint8_t read_fixed_number(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> input,
                                      FieldValue& out) {
    namespace prim = schema::primitive;
    switch (primitive.kind()) {
        case schema::PrimitiveType::Kind::Integer: {
            const auto& integer = std::get_if<prim::Integer>(&primitive.value)->integer;
            const std::uint8_t w = integer.width;
            if (!is_supported_integer_width(w) || w > input.size()) return 0;
            const std::uint64_t raw = load_unsigned(input, w, integer.byte_order);
            if (integer.is_signed) {
                out.fill<std::int64_t>(sign_extend(raw, w));
            } else {
                out.fill<std::uint64_t>(raw);
            }
            return w;
        }
        case schema::PrimitiveType::Kind::Float: {
            const auto& f = *std::get_if<prim::Float>(&primitive.value);
            if (f.width > input.size()) return 0;
            if (f.width == 4) {
                out.fill<double>(float_from_bits(static_cast<std::uint32_t>(load_unsigned(input, 4, f.byte_order))));
                return 4;
            }
            if (f.width != 8) return 0;
            const std::uint64_t bits = load_unsigned(input, 8, f.byte_order);
            double x;
            std::memcpy(&x, &bits, 8);
            out.fill<double>(x);
            return 8;
        }
        case schema::PrimitiveType::Kind::FormId:
            if (input.size() < 4) return 0;
            out.fill<FormIdValue>(FormIdValue{
                static_cast<std::uint32_t>(load_unsigned(input, 4, schema::ByteOrder::LittleEndian)),
                SharedList<schema::SchemaSignature>::view(std::get_if<prim::FormId>(&primitive.value)->targets)});
            return 4;
        case schema::PrimitiveType::Kind::Enumeration:
        case schema::PrimitiveType::Kind::Flags: {
            const std::uint8_t w = fixed_number_width(primitive);
            return w != 0 && w <= input.size() && decode_fixed_number(primitive, input.first(w), out) ? w : 0;
        }
        default:
            return 0;
    }
}

// v rounded to the nearest integer, halfway cases to the even one, whatever the rounding mode.
double round_half_even(double v) noexcept;
// A stored float with its scale and decimal digits applied: v * scale rounded to `digits`
// decimals (none when digits is the smallest i32). Rounding leaves the value unchanged where it
// cannot be carried out exactly: a product that is not finite, a power of ten that is not, or a
// quotient of 2^52 or more (already a whole number).
double scale_and_round(double v, double scale, std::int32_t digits) noexcept;
// The float read rule of a node: unchanged for a node that is not a float primitive; a value
// other than a float fails with "float schema node decoded a non-floating-point value".
SemanticResult<FieldValue> apply_float_read_semantics(const schema::SchemaNode& node, FieldValue value);

// ---- Sizes ----

// The size of a node that does not depend on the bytes, or none.
std::optional<std::uint64_t> fixed_node_size(const schema::SchemaNode& node) noexcept;
// The data size of a primitive node within its input (a localizable string in a localized view
// takes 4 bytes); may exceed the input, which the caller checks.
SemanticResult<std::uint64_t> node_data_size_with_resolver(const schema::SchemaNode& node,
                                                           std::span<const std::uint8_t> input, bool localized_view);
// The unsigned integer in front of a prefixed count ("array count prefix must be unsigned" for
// a signed type).
SemanticResult<std::uint64_t> decode_unsigned_integer(const schema::IntegerType& integer,
                                                      std::span<const std::uint8_t> input, std::string_view path);
// The prefix bytes before the first element: `size`, plus the terminator byte that must follow.
SemanticResult<std::uint64_t> array_prefix_size(std::uint64_t size, std::optional<std::uint8_t> terminator,
                                                std::span<const std::uint8_t> input, std::string_view path);

}  // namespace orvex::semantic
