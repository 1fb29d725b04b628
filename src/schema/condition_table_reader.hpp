#pragma once
// The reader of the condition-function table from the package payload's CBOR. Failures carry the
// reader messages (schema/typed_reader.hpp).
#include "schema/cbor.hpp"
#include "schema/condition_table.hpp"

namespace orvex::schema {

// Reads the table map from the stream; `map` is the map whose head the caller has read (one
// nesting level taken).
[[nodiscard]] cbor::DecodeResult<ConditionFunctionTable> read_condition_function_table(cbor::Reader& reader, cbor::Container& map);

}  // namespace orvex::schema
