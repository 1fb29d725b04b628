#pragma once
// Field types of schema packages: how a primitive leaf's bytes are laid out and what they hold,
// and the readers of their CBOR forms.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "schema/cbor.hpp"

namespace orvex::schema {

// The four stored bytes naming a record or subrecord. Signatures order by their bytes read as an
// unsigned big-endian number (byte by byte from the first).
using SchemaSignature = core::Signature;

enum class ByteOrder : std::uint8_t { LittleEndian, BigEndian };
inline constexpr std::array<std::string_view, 2> kByteOrderNames{"little_endian", "big_endian"};
constexpr std::string_view byte_order_name(ByteOrder b) noexcept { return kByteOrderNames[std::size_t(b)]; }

// A stored integer: its size in bytes, signedness and byte order.
struct IntegerType {
    std::uint8_t width = 0;
    bool is_signed = false;  // "signed"
    ByteOrder byte_order = ByteOrder::LittleEndian;

    bool operator==(const IntegerType&) const = default;
};

// A little-endian length in front of a text: its width, and where the text starts counted from
// the start of the prefix.
struct StringLengthPrefix {
    std::uint8_t width = 0;
    std::uint8_t offset = 0;

    bool operator==(const StringLengthPrefix&) const = default;
};

struct StringType {
    std::string encoding;  // "utf8", "windows_1252", ...
    bool localized = false;
    bool zero_terminated = false;
    std::optional<std::uint32_t> fixed_length;
    std::optional<StringLengthPrefix> length_prefix;
    std::optional<std::uint8_t> trailing_terminator;
    std::vector<std::string> allowed_values;

    bool operator==(const StringType&) const = default;
};

namespace primitive {

// "digits" when a float is not rounded (the smallest i32).
inline constexpr std::int32_t kNoRounding = std::numeric_limits<std::int32_t>::min();

struct Integer {
    IntegerType integer;
    bool operator==(const Integer&) const = default;
};
struct PackedUnsigned {
    bool operator==(const PackedUnsigned&) const = default;
};
struct Float {
    std::uint8_t width = 0;
    ByteOrder byte_order = ByteOrder::LittleEndian;
    double scale = 1.0;
    std::int32_t digits = kNoRounding;
    bool operator==(const Float&) const = default;
};
struct String {
    StringType string;
    bool operator==(const String&) const = default;
};
struct Bytes {
    std::optional<std::uint32_t> length;
    bool operator==(const Bytes&) const = default;
};
struct FormId {
    std::vector<SchemaSignature> targets;
    bool operator==(const FormId&) const = default;
};
struct Enumeration {
    IntegerType integer;
    std::vector<std::pair<std::int64_t, std::string>> values;
    bool operator==(const Enumeration&) const = default;
};
struct Flags {
    IntegerType integer;
    std::vector<std::pair<std::uint8_t, std::string>> bits;
    bool operator==(const Flags&) const = default;
};
struct Unused {
    std::uint32_t length = 0;
    bool operator==(const Unused&) const = default;
};

}  // namespace primitive

// What a primitive leaf holds: nine kinds, in this order (the order of the "type" tag).
struct PrimitiveType {
    enum class Kind : std::uint8_t { Integer, PackedUnsigned, Float, String, Bytes, FormId, Enumeration, Flags, Unused };
    using Value = std::variant<primitive::Integer, primitive::PackedUnsigned, primitive::Float, primitive::String,
                               primitive::Bytes, primitive::FormId, primitive::Enumeration, primitive::Flags,
                               primitive::Unused>;
    Value value;

    Kind kind() const noexcept { return Kind(value.index()); }
    // The "type" name ("integer", "packed_unsigned", ...).
    std::string_view name() const noexcept;
    bool operator==(const PrimitiveType&) const = default;
};
inline constexpr std::array<std::string_view, 9> kPrimitiveTypeNames{
    "integer", "packed_unsigned", "float", "string", "bytes", "form_id", "enumeration", "flags", "unused"};
inline std::string_view PrimitiveType::name() const noexcept { return kPrimitiveTypeNames[value.index()]; }

// ---- Readers of the CBOR forms (buffered items). Failures carry the reader messages. ----

// An array of exactly four integers 0..255. Fewer: "invalid length {}, expected an array of
// length 4"; more: "... expected 4 elements in sequence"; an element out of range: invalid value
// "u8"; another item: invalid type "an array of length 4".
cbor::DecodeResult<SchemaSignature> read_signature(const cbor::Item& item);
// The stream form (a record definition's "signature"): the array, or a byte string of four bytes.
cbor::DecodeResult<SchemaSignature> read_signature(cbor::Reader& reader);

cbor::DecodeResult<ByteOrder> read_byte_order(const cbor::Item& item);
cbor::DecodeResult<IntegerType> read_integer_type(const cbor::Item& item);
cbor::DecodeResult<StringLengthPrefix> read_string_length_prefix(const cbor::Item& item);
cbor::DecodeResult<StringType> read_string_type(const cbor::Item& item);
// The item under a primitive node's "primitive" key: a map tagged by "type", or an array whose
// first element is the tag.
cbor::DecodeResult<PrimitiveType> read_primitive_type(const cbor::Item& item);

}  // namespace orvex::schema
