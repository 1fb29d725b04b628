#pragma once
// The codec of primitive leaves: integers of every supported width and byte order, floats with
// their scale and rounding, strings with their layouts and encodings, byte strings; each read
// from its bytes and written back to them, side by side. Widths, prefixes and sizes are the
// layout's (semantic/layout.hpp).
//
// Read errors are DecodeFailed, write errors EncodeFailed, with the path the caller names.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "io/list.hpp"
#include "schema/node.hpp"
#include "schema/types.hpp"
#include "semantic/context.hpp"
#include "semantic/error.hpp"
#include "semantic/layout.hpp"
#include "semantic/layout.hpp"
#include "semantic/value.hpp"

namespace orvex::semantic {

// ---- Primitive values ----

// The value of a primitive's data (exactly the node's bytes). `chosen` is set to the encoding a
// forced encoding made the text use, where it differs from the schema's own. Values borrow
// `data` where they can.
[[nodiscard]] SemanticResult<FieldValue> decode_primitive(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                            bool localized_view, std::optional<InlineEncoding> forced,
                                            std::optional<InlineEncoding>& chosen, std::string_view path);
// As decode_primitive, writing the value to `out` (absent on entry; left unspecified on error).
[[nodiscard]] SemanticResult<void> decode_primitive_into(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data,
                                           bool localized_view, std::optional<InlineEncoding> forced,
                                           std::optional<InlineEncoding>& chosen, std::string_view path, FieldValue& out);
// The value of such a number when `data` is exactly its width and it reads without error (as
// decode_primitive_into would write it) into `out`, which is absent; false, with `out`
// untouched, otherwise. A flag set's list of names is made in `values` (null: the heap).
bool decode_fixed_number(const schema::PrimitiveType& primitive, std::span<const std::uint8_t> data, FieldValue& out,
                         std::pmr::memory_resource* values = nullptr);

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
                                      FieldValue& out, std::pmr::memory_resource* values = nullptr) {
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
            return w != 0 && w <= input.size() && decode_fixed_number(primitive, input.first(w), out, values) ? w : 0;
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
[[nodiscard]] SemanticResult<FieldValue> apply_float_read_semantics(const schema::SchemaNode& node, FieldValue value);

// ---- Writing ----

// The binary32 bit pattern of a double: rounded to nearest (ties to even); a NaN keeps its sign
// and the top of its payload.
[[nodiscard]] std::uint32_t f32_bits(double value) noexcept;
// A finite value given for a float of `width` bytes must be stored as a finite one: `stored`
// (the value divided by the node's scale) must not have become an infinity, nor be one once
// rounded to binary32 ("float does not fit schema width").
[[nodiscard]] SemanticResult<void> check_float_fits(double given, double stored, std::uint8_t width,
                                                    std::string_view path);
// Appends an int or uint at an integer type: "integer does not fit schema width" for a value
// out of its range (or an unsupported width), "value type does not match schema type" for a
// value of another kind.
[[nodiscard]] SemanticResult<void> encode_integer(const schema::IntegerType& type, const OwnedFieldValue& value,
                                                  std::string_view path, io::Bytes& out);
// Lays a string's text bytes out as its type stores them: the NUL (refused inside a
// zero-terminated text), the fixed length, the length prefix, the trailing terminator.
[[nodiscard]] SemanticResult<void> finish_string_encoding(const schema::StringType& type,
                                                          io::Bytes& bytes, std::string_view path);
// How the text of an inline localizable string is written: with `codec` when it has one (its
// recorded codec, or the one the context forces), else by its schema's encoding; with
// `prefer_utf8` (the context reads such texts as UTF-8 where they are valid), a text whose bytes
// would read back as UTF-8 is refused.
struct InlineCodecChoice {
    std::optional<InlineEncoding> codec;
    bool prefer_utf8 = false;
};
// Appends the bytes of a value at a primitive type, as decode_primitive reads them back (a value
// that would not read back the same is refused): a float given in presented units is divided by
// its scale, a localizable string takes its ID in a localized plugin.
[[nodiscard]] SemanticResult<void> encode_primitive(const schema::PrimitiveType& type, const OwnedFieldValue& value,
                                                    bool localized, const InlineCodecChoice& codec,
                                                    std::string_view path, io::Bytes& out);

}  // namespace orvex::semantic
