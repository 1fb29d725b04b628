#pragma once
// Readers of record definitions' node trees from the package payload's CBOR. Failures carry the
// reader messages (schema/typed_reader.hpp).
#include <span>

#include <nlohmann/json.hpp>

#include "schema/cbor.hpp"
#include "schema/typed_reader.hpp"
#include "schema/node.hpp"

namespace orvex::schema {

// A record definition's root node, read straight from the stream: `map` is the node map, whose
// head the caller has read (one nesting level taken).
[[nodiscard]] cbor::DecodeResult<SchemaNode> read_root_node(cbor::Reader& reader, cbor::Container& map);
// A nested node from a buffered item (a map, else "invalid type: {}, expected struct SchemaNode").
[[nodiscard]] cbor::DecodeResult<SchemaNode> read_node(const cbor::Item& item);
// The kind of a node from the node map's entries that are not the node's own, in stored order.
[[nodiscard]] cbor::DecodeResult<SchemaNodeKind> read_node_kind(std::span<const typed::EntryRef> entries);
// An expression, or else a map naming a "callback_id".
[[nodiscard]] cbor::DecodeResult<UnionSelector> read_union_selector(const cbor::Item& item);
// The JSON value of a custom node's or built-in operation's configuration.
[[nodiscard]] cbor::DecodeResult<nlohmann::json> read_configuration(const cbor::Item& item);

}  // namespace orvex::schema
