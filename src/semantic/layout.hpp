#pragma once
// The layout of a node's bytes, one definition that decoding and encoding share: integer widths
// and byte orders, how a number is read from and written to its bytes, packed integers, the
// prefixes of strings and arrays, the size of a node where it never depends on the bytes, where
// a node lies inside its subrecord's payload, and where a selector's reads land.
//
// Read errors are DecodeFailed, write errors EncodeFailed, each with the path the caller names.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "schema/evaluator.hpp"
#include "schema/expression.hpp"
#include "schema/node.hpp"
#include "schema/types.hpp"
#include "semantic/error.hpp"

namespace orvex::semantic {

// ---- Integer widths and byte orders ----

// Field integers are 1, 2, 4 or 8 bytes wide.
constexpr bool is_supported_integer_width(std::uint8_t width) noexcept {
    return width == 1 || width == 2 || width == 4 || width == 8;
}

// Any width and byte order, byte by byte (load_unsigned's general case).
[[nodiscard]] std::uint64_t load_unsigned_any(std::span<const std::uint8_t> data, std::uint8_t width,
                                              schema::ByteOrder order) noexcept;

// The first `width` bytes of `data` (width 0 to 8, data at least that long) as an unsigned
// number in the byte order.
[[nodiscard]] inline std::uint64_t load_unsigned(std::span<const std::uint8_t> data, std::uint8_t width,
                                                 schema::ByteOrder order) noexcept {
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
[[nodiscard]] SemanticError decode_length_error(std::string_view path, std::uint64_t expected, std::uint64_t actual);
// DecodeFailed(path, "unsupported integer width {}").
[[nodiscard]] SemanticError integer_width_error(std::string_view path, std::uint8_t width);

// Exactly `width` bytes (else "expected {} bytes, got {}"), width 1, 2, 4 or 8 (else
// "unsupported integer width {}"), read unsigned; the signed flag is ignored.
[[nodiscard]] SemanticResult<std::uint64_t> integer_as_u64(const schema::IntegerType& integer,
                                                           std::span<const std::uint8_t> data, std::string_view path);
// As integer_as_u64, sign-extended for a signed type; an unsigned value above 2^63 - 1 fails
// with "unsigned integer exceeds i64".
[[nodiscard]] SemanticResult<std::int64_t> integer_as_i64(const schema::IntegerType& integer,
                                                          std::span<const std::uint8_t> data, std::string_view path);

// ---- Packed integers ----

struct PackedUnsigned {
    std::uint64_t value = 0;
    std::uint8_t size = 0;  // 1, 2 or 4
};
// The packed integer at the start of `input` (the two low bits of the first byte give its size).
[[nodiscard]] SemanticResult<PackedUnsigned> decode_packed_unsigned(std::span<const std::uint8_t> input,
                                                                    std::string_view path);
// Appends `value` packed in the fewest bytes that hold it; "packed integer exceeds 30 bits" from
// 2^30 on.
[[nodiscard]] SemanticResult<void> encode_packed_unsigned(std::uint64_t value, std::string_view path,
                                                          io::Bytes& out);

// ---- Prefixes and terminators ----

// The length of the bytes before the first zero byte (all of them when there is none).
[[nodiscard]] std::size_t until_zero(std::span<const std::uint8_t> bytes) noexcept;

// The little-endian length of `width` (1, 2 or 4) bytes at the start of `data`.
[[nodiscard]] SemanticResult<std::uint32_t> read_string_length(std::uint8_t width, std::span<const std::uint8_t> data,
                                                               std::string_view path);
// The unsigned integer in front of a prefixed count ("array count prefix must be unsigned" for
// a signed type).
[[nodiscard]] SemanticResult<std::uint64_t> decode_unsigned_integer(const schema::IntegerType& integer,
                                                                    std::span<const std::uint8_t> input,
                                                                    std::string_view path);
// The prefix bytes before the first element: `size`, plus the terminator byte that must follow.
[[nodiscard]] SemanticResult<std::uint64_t> array_prefix_size(std::uint64_t size, std::optional<std::uint8_t> terminator,
                                                              std::span<const std::uint8_t> input,
                                                              std::string_view path);
// The bytes a count stored in front of an array's items takes, with its terminator, judged from
// the array's stored bytes (a packed count's first byte gives its size); 0 for a count stored
// elsewhere; none for stored bytes that cannot hold a packed count.
[[nodiscard]] std::optional<std::uint64_t> stored_count_size(const schema::ArrayCount& count,
                                                             std::span<const std::uint8_t> bytes) noexcept;

// ---- Sizes ----

// True for a string whose texts may live in string tables.
[[nodiscard]] inline bool is_localizable(const schema::StringType& s) noexcept {
    return s.localized || s.encoding == "localized";
}
// The width of a number whose size never depends on its bytes (integers, floats, form ids,
// enumerations, flags); 0 for other primitives.
[[nodiscard]] inline std::uint8_t fixed_number_width(const schema::PrimitiveType& primitive) noexcept {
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

// The bytes a node takes when it is present, where they never depend on the bytes or the field
// values: a primitive of a fixed width or length (a localizable string has none: a localized
// plugin stores an ID), a struct whose members all have such sizes and no condition, a fixed
// count of such elements, a union whose variants all take the same such size, a terminated node
// around such a child; none for everything else.
[[nodiscard]] std::optional<std::uint64_t> fixed_node_size(const schema::SchemaNode& node) noexcept;
// The bytes a node takes where it stands: none for a node with a condition (it may take none),
// else fixed_node_size.
[[nodiscard]] std::optional<std::uint64_t> fixed_place_size(const schema::SchemaNode& node) noexcept;
// The data size of a primitive node within its input (a localizable string in a localized view
// takes 4 bytes); may exceed the input, which the caller checks.
[[nodiscard]] SemanticResult<std::uint64_t> node_data_size_with_resolver(const schema::SchemaNode& node,
                                                                         std::span<const std::uint8_t> input,
                                                                         bool localized_view);

// ---- Places ----

// Whether the schema path is the node's own or lies below it.
[[nodiscard]] bool node_holds_path(const schema::SchemaNode& node, std::string_view path) noexcept;
// The subrecord node at or above the node with exactly this path (the node itself when it is a
// subrecord), or null when no node has the path or it lies above every subrecord.
[[nodiscard]] const schema::SchemaNode* find_containing_subrecord(const schema::SchemaNode& root,
                                                                  std::string_view path);
// The offset of the node with `path` inside `payload` (a payload node), through struct members
// of fixed place sizes only; none when some node on the way has a condition or a member before
// it has no fixed place size.
[[nodiscard]] std::optional<std::uint64_t> fixed_offset(const schema::SchemaNode& payload, std::string_view path);

// ---- Where a selector's reads land ----

// Whether the expression reads bytes past the first `length`.
[[nodiscard]] bool has_forward_reads(const schema::Expression& expression, std::uint64_t length);
// Rewrites each read of the expression that lies past the first `length` bytes of a union's
// input into the value of the field it lands on: the union lies at `union_offset` of the
// payload node, and a read that falls exactly on a little-endian integer (or form id) of its
// width, placed at a fixed offset, becomes that field's value in `fields` (when there is one and
// it is not negative). Other reads are left as they are.
void resolve_forward_reads(schema::Expression& expression, std::uint64_t length, const schema::SchemaNode& payload,
                           std::uint64_t union_offset, const schema::ExpressionFieldMap& fields);

}  // namespace orvex::semantic
