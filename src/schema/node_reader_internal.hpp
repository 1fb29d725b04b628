#pragma once
// What the two node readers share: the general reader (node_reader.cpp), which reads nested
// nodes from buffered items, and the direct reader (node_direct_reader.cpp), which takes them
// straight from the stream. Used by these two files only.
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "schema/cbor.hpp"
#include "schema/typed_reader.hpp"
#include "schema/node.hpp"

namespace orvex::schema::node_reading {

constexpr std::array<std::string_view, 6> kNodeKeys = {"id",       "path", "name", "required", "conflict_priority",
                                                       "condition"};
enum NodeKey : std::size_t { kId, kPath, kName, kRequired, kPriority, kCondition };

// Inlined where keys are read: it runs for every key of every node.
[[gnu::always_inline]] inline std::optional<std::size_t> node_key_index(std::string_view name) {
    // By length first: only one key has each of the lengths 2, 8, 9 and 17, two have length 4.
    const char* p = name.data();
    switch (name.size()) {
        case 2:
            if (std::memcmp(p, "id", 2) == 0) return kId;
            break;
        case 4:
            if (std::memcmp(p, "path", 4) == 0) return kPath;
            if (std::memcmp(p, "name", 4) == 0) return kName;
            break;
        case 8:
            if (std::memcmp(p, "required", 8) == 0) return kRequired;
            break;
        case 9:
            if (std::memcmp(p, "condition", 9) == 0) return kCondition;
            break;
        case 17:
            if (std::memcmp(p, "conflict_priority", 17) == 0) return kPriority;
            break;
        default: break;
    }
    return std::nullopt;
}

// A kind's node list, child node, primitive type or selector already read from the stream by the
// direct reader. Its entry carries the address of kStreamedValue in place of a buffered value.
struct Streamed {
    std::vector<SchemaNode> nodes;
    // Formed only when read (most nodes have none of them).
    std::optional<SchemaNode> child;
    std::optional<PrimitiveType> primitive;
    std::optional<UnionSelector> selector;
};
inline const cbor::Item kStreamedValue;  // one object: both readers compare its address

// After the node's map: the first of id, path, name, required never seen.
cbor::DecodeResult<void> check_node_keys(const std::array<bool, 6>& seen);

// The kind's value from its entries other than "kind", in stored order. With `streamed`, an entry
// whose value is kStreamedValue takes the member already read by the direct reader.
cbor::DecodeResult<SchemaNodeKind::Value> read_kind_fields(SchemaNodeKind::Kind tag,
                                                           std::span<const typed::EntryRef> entries,
                                                           Streamed* streamed = nullptr);

// One of the node's own keys (`k`, a NodeKey), read from the stream.
cbor::DecodeResult<void> read_root_own_key(cbor::Reader& reader, std::size_t k, SchemaNode& node);

// The direct reader on a record's root map, whose head the caller has read: true with the node
// formed in `out`; false where it gives up, leaving the reader and `map` anywhere (the caller
// restores both and reads the root with the general reader).
bool read_root_node_direct(cbor::Reader& reader, cbor::Container& map, SchemaNode& out);

}  // namespace orvex::schema::node_reading
