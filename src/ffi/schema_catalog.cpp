// The schema catalog functions of the C interface, and the JSON forms of a package.
#include <memory>
#include <string>

#include "ffi/builtin_package.hpp"
#include "ffi/frame.hpp"
#include "ffi/json.hpp"
#include "ffi/schema_handles.hpp"
#include "orvex.h"
#include "schema/catalog.hpp"
#include "schema/package_file.hpp"
#include "schema/package_json.hpp"

using namespace orvex;
using namespace orvex::ffi;

// A catalog: at most one package per game, each held by one reference.
struct OrvexSchemaCatalog {
    schema::SchemaCatalog catalog;
};

// Placed by the generated assembly around the embedded container.
extern "C" const std::uint8_t orvex_builtin_package_begin[];
extern "C" const std::uint8_t orvex_builtin_package_end[];

namespace orvex::ffi {

std::span<const std::uint8_t> builtin_package_bytes() noexcept {
    return {orvex_builtin_package_begin, static_cast<std::size_t>(orvex_builtin_package_end - orvex_builtin_package_begin)};
}

}  // namespace orvex::ffi

extern "C" {

ORVEX_API OrvexSchemaCatalog* orvex_schema_catalog_embedded(void) {
    return guard(ORVEX_FN, nullptr, [] {
        return deliver(schema::catalog_from_package(builtin_package_bytes(), schema::SchemaLimits{}), nullptr,
                       new_handle<OrvexSchemaCatalog>);
    });
}

ORVEX_API OrvexSchemaCatalog* orvex_schema_catalog_open(const char* path) {
    auto p = ORVEX_STR_ARG(path);
    if (!p) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] {
        const schema::SchemaLimits limits;
        return deliver(schema::read_bundle_file(std::string(*p), limits), nullptr, [&](const io::Buffer& bytes) {
            return deliver(schema::catalog_from_bundle(bytes.span(), limits), nullptr, new_handle<OrvexSchemaCatalog>);
        });
    });
}

ORVEX_API OrvexSchemaPackage* orvex_schema_catalog_package(const OrvexSchemaCatalog* catalog, OrvexGame game) {
    if (ORVEX_NULL_ARG(catalog)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN]() -> OrvexSchemaPackage* {
        if (!game_arg(game, fn)) return nullptr;
        // The C game codes are the SchemaGame values.
        return deliver(catalog->catalog.get(static_cast<schema::SchemaGame>(game)), nullptr, new_handle<OrvexSchemaPackage>);
    });
}

ORVEX_API void orvex_schema_catalog_free(OrvexSchemaCatalog* catalog) { delete catalog; }

ORVEX_API char* orvex_schema_package_graph_json(const OrvexSchemaPackage* package) {
    if (ORVEX_NULL_ARG(package)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] { return owned_json(schema::package_graph_json(*package->package)); });
}

ORVEX_API char* orvex_schema_package_manifest_json(const OrvexSchemaPackage* package) {
    if (ORVEX_NULL_ARG(package)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] { return owned_json(schema::manifest_json(package->package->manifest())); });
}

}  // extern "C"
