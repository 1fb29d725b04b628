#pragma once
// Readers of the primitive types and signatures from the package payload's CBOR. Failures carry the
// reader messages (schema/typed_reader.hpp).
#include "schema/cbor.hpp"
#include "schema/types.hpp"

namespace orvex::schema {

// An array of exactly four integers 0..255. Fewer: "invalid length {}, expected an array of
// length 4"; more: "... expected 4 elements in sequence"; an element out of range: invalid value
// "u8"; another item: invalid type "an array of length 4".
[[nodiscard]] cbor::DecodeResult<SchemaSignature> read_signature(const cbor::Item& item);
// The stream form (a record definition's "signature"): the array, or a byte string of four bytes.
[[nodiscard]] cbor::DecodeResult<SchemaSignature> read_signature(cbor::Reader& reader);

[[nodiscard]] cbor::DecodeResult<ByteOrder> read_byte_order(const cbor::Item& item);
[[nodiscard]] cbor::DecodeResult<IntegerType> read_integer_type(const cbor::Item& item);
[[nodiscard]] cbor::DecodeResult<StringLengthPrefix> read_string_length_prefix(const cbor::Item& item);
[[nodiscard]] cbor::DecodeResult<StringType> read_string_type(const cbor::Item& item);
// The item under a primitive node's "primitive" key: a map tagged by "type", or an array whose
// first element is the tag.
[[nodiscard]] cbor::DecodeResult<PrimitiveType> read_primitive_type(const cbor::Item& item);

}  // namespace orvex::schema
