#pragma once
// The reader of the package payload map from its CBOR stream. Failures carry the reader messages
// (schema/typed_reader.hpp).
#include "schema/cbor.hpp"
#include "schema/package.hpp"

namespace orvex::schema {

// Reads the payload map from the stream; `map` is the payload map whose head the caller has read
// (one nesting level taken).
[[nodiscard]] cbor::DecodeResult<PackagePayload> read_package_payload(cbor::Reader& reader, cbor::Container& map);

}  // namespace orvex::schema
