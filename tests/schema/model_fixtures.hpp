#pragma once
// Fixtures of the package-model reader tests: the manifest map of tests/support, node maps and a
// way to run a stream reader over one encoded map.
#include <string>
#include <utility>
#include <vector>

#include "package_builder.hpp"
#include "package_manifest.hpp"
#include "schema/cbor.hpp"
#include "schema_test_util.hpp"

namespace orvex::schema::testing {

using orvex::test::Bytes;
using Entries = orvex::test::CborEntries;

// Runs `read(reader, container)` over the map that `c` encodes (its head read, one level taken).
template <class F>
auto read_stream_map(const Cbor& c, F&& read)
    -> decltype(read(std::declval<cbor::Reader&>(), std::declval<cbor::Container&>())) {
    const Bytes bytes = c.encode();
    cbor::Reader reader(bytes);
    auto map = reader.begin_map();
    if (!map) return std::unexpected(map.error());
    return read(reader, *map);
}

using orvex::test::manifest_entries;
using orvex::test::replaced;

// A node map with the six own keys in the built-in order, then "kind" and the kind's fields.
inline Cbor node(std::uint32_t id, std::string path, std::string name, Cbor kind, Entries fields = {}) {
    Entries e = {{"id", id},
                 {"path", std::move(path)},
                 {"name", std::move(name)},
                 {"required", false},
                 {"conflict_priority", "normal"},
                 {"condition", Cbor::null()},
                 {"kind", std::move(kind)}};
    e.insert(e.end(), fields.begin(), fields.end());
    return Cbor::map(e);
}

// A leaf node: an unsigned 8-bit integer primitive.
inline Cbor cbor_leaf(std::uint32_t id, std::string path, std::string name = "Value") {
    return node(id, std::move(path), std::move(name), "primitive",
                {{"primitive", orvex::test::tagged("type", "integer", {{"integer", orvex::test::integer_type(1)}})}});
}

}  // namespace orvex::schema::testing
