#pragma once
// The reader of the package manifest from the package payload's CBOR. Failures carry the reader
// messages (schema/typed_reader.hpp).
#include "schema/cbor.hpp"
#include "schema/manifest.hpp"

namespace orvex::schema {

// Reads the manifest map from the stream; `map` is the map whose head the caller has read (one
// nesting level taken).
[[nodiscard]] cbor::DecodeResult<SchemaManifest> read_manifest(cbor::Reader& reader, cbor::Container& map);

}  // namespace orvex::schema
