#pragma once
// The reader of callback bindings from the package payload's CBOR. Failures carry the reader
// messages (schema/typed_reader.hpp).
#include "schema/binding.hpp"
#include "schema/cbor.hpp"

namespace orvex::schema {

// Reads one binding from the stream; `map` is the binding map whose head the caller has read
// (one nesting level taken).
[[nodiscard]] cbor::DecodeResult<CallbackBinding> read_callback_binding(cbor::Reader& reader, cbor::Container& map);

}  // namespace orvex::schema
