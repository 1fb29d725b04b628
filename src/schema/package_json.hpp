#pragma once
// The JSON forms of a loaded package: the manifest object and the whole package graph (manifest,
// record definitions with their node trees, callback bindings, condition-function table and the
// payload digest). Objects are nlohmann::json values whose keys stay in ascending byte order;
// every value is written as stored, nothing is validated or defaulted on the way.
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "schema/manifest.hpp"
#include "schema/package.hpp"

namespace orvex::schema {

// 64 lower-case hexadecimal digits, two per byte in byte order, high nibble first.
std::string schema_hash_hex(std::span<const std::uint8_t, 32> digest);

// The manifest object: all 23 fields; a non-finite byte_coverage is written as null.
nlohmann::json manifest_json(const SchemaManifest& manifest);

// The package graph document: "callback_bindings", "condition_function_table", "format_version"
// (1), "manifest", "payload_sha256", "records".
nlohmann::json package_graph_json(const SchemaPackage& package);

}  // namespace orvex::schema
