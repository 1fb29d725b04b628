#pragma once
// Fixtures of the package-model reader tests: a complete manifest map, node maps and a way to
// run a stream reader over one encoded map.
#include <string>
#include <utility>
#include <vector>

#include "package_builder.hpp"
#include "schema/cbor.hpp"
#include "schema_test_util.hpp"

namespace orvex::schema::testing {

using orvex::test::Bytes;
using Entries = std::vector<std::pair<Cbor, Cbor>>;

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

// Every manifest field in declaration order, with values a package would carry.
inline Entries manifest_entries() {
    return {
        {"format_version", 3},
        {"game", "skyrim_se"},
        {"package_version", "0.1.0"},
        {"source_repository", "https://example.invalid/defs"},
        {"source_tag", "v1"},
        {"source_commit", std::string(40, 'a')},
        {"source_archive_sha256", std::string(64, '1')},
        {"exporter_version", "2"},
        {"exporter_binary_sha256", std::string(64, '2')},
        {"exporter_map_sha256", std::string(64, '3')},
        {"exporter_patch_sha256", std::string(64, '4')},
        {"exporter_build_sha256", std::string(64, '5')},
        {"conversion_rules_sha256", std::string(64, '6')},
        {"minimum_orvex_version", "0.4.0"},
        {"minimum_abi_version", 2},
        {"validation_status", "candidate"},
        {"corpus_sha256", ""},
        {"validated_records", 0},
        {"byte_coverage", Cbor::half(0x0000)},
        {"callbacks_total", 1},
        {"callbacks_classified", 1},
        {"required_decoders", Cbor::array({Cbor::map({{"id", "vevir.dtinteger"}, {"minimum_version", 1}})})},
        {"required_handlers", Cbor::array({Cbor::map({{"id", "select.ctda_parameter"}, {"minimum_version", 1}})})},
    };
}

// Entries with the one named entry's value replaced (or dropped when `value` is absent).
inline Entries replaced(Entries entries, std::string_view key, std::optional<Cbor> value) {
    Entries out;
    for (auto& e : entries) {
        if (orvex::test::Cbor(key).encode() == e.first.encode()) {
            if (value) out.emplace_back(std::move(e.first), *value);
        } else {
            out.push_back(std::move(e));
        }
    }
    return out;
}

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
inline Cbor leaf(std::uint32_t id, std::string path, std::string name = "Value") {
    return node(id, std::move(path), std::move(name), "primitive",
                {{"primitive", orvex::test::tagged("type", "integer", {{"integer", orvex::test::integer_type(1)}})}});
}

}  // namespace orvex::schema::testing
