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

namespace {

// A new catalog handle, or NULL with the schema error's text.
OrvexSchemaCatalog* catalog_handle(schema::SchemaResult<schema::SchemaCatalog>&& r) {
    if (!r) {
        set_last_error(r.error().to_string());
        return nullptr;
    }
    return new OrvexSchemaCatalog{std::move(*r)};
}

}  // namespace

extern "C" {

ORVEX_API OrvexSchemaCatalog* orvex_schema_catalog_embedded(void) {
    return guard<OrvexSchemaCatalog*>(nullptr, [&] {
        return catalog_handle(schema::catalog_from_package(builtin_package_bytes(), schema::SchemaLimits{}));
    });
}

ORVEX_API OrvexSchemaCatalog* orvex_schema_catalog_open(const char* path) {
    auto p = cstr_to_str(path, "orvex_schema_catalog_open/path");
    if (!p) return nullptr;
    return guard<OrvexSchemaCatalog*>(nullptr, [&]() -> OrvexSchemaCatalog* {
        const schema::SchemaLimits limits;
        auto bytes = schema::read_bundle_file(std::string(*p), limits);
        if (!bytes) {
            set_last_error(bytes.error().to_string());
            return nullptr;
        }
        return catalog_handle(schema::catalog_from_bundle(bytes->span(), limits));
    });
}

ORVEX_API OrvexSchemaPackage* orvex_schema_catalog_package(const OrvexSchemaCatalog* catalog, OrvexGame game) {
    if (null_arg(catalog, "orvex_schema_catalog_package", "catalog")) return nullptr;
    return guard<OrvexSchemaPackage*>(nullptr, [&]() -> OrvexSchemaPackage* {
        if (!game_arg(game, "orvex_schema_catalog_package")) return nullptr;
        // The C game codes are the SchemaGame values.
        auto package = catalog->catalog.get(static_cast<schema::SchemaGame>(game));
        if (!package) {
            set_last_error(package.error().to_string());
            return nullptr;
        }
        return new OrvexSchemaPackage(std::move(*package));
    });
}

ORVEX_API void orvex_schema_catalog_free(OrvexSchemaCatalog* catalog) { delete catalog; }

ORVEX_API char* orvex_schema_package_graph_json(const OrvexSchemaPackage* package) {
    if (null_arg(package, "orvex_schema_package_graph_json", "package")) return nullptr;
    return guard<char*>(nullptr, [&] { return owned_json(schema::package_graph_json(*package->package)); });
}

ORVEX_API char* orvex_schema_package_manifest_json(const OrvexSchemaPackage* package) {
    if (null_arg(package, "orvex_schema_package_manifest_json", "package")) return nullptr;
    return guard<char*>(nullptr, [&] { return owned_json(schema::manifest_json(package->package->manifest())); });
}

}  // extern "C"
