#pragma once
// The reader of array counts from the package payload's CBOR. Failures carry the reader messages
// (schema/typed_reader.hpp).
#include "schema/array_count.hpp"
#include "schema/cbor.hpp"

namespace orvex::schema {

// The item under an array node's "count" key: a map tagged by "kind", or an array whose first
// element is the tag.
[[nodiscard]] cbor::DecodeResult<ArrayCount> read_array_count(const cbor::Item& item);

}  // namespace orvex::schema
