#pragma once
// An index over one loaded package: record definitions by signature, and nodes by record
// signature and path.
//
//   SchemaRegistry reg(package);                       // takes one reference to the package
//   const SchemaRecord* weap = reg.record("WEAP");     // null when the package has none
//   const SchemaNode* n = reg.get_node("WEAP", "WEAP/0:Editor ID/payload");
//
// Read-only after construction; any number of threads may query one registry.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/package.hpp"

namespace orvex::schema {

class SchemaRegistry {
public:
    // Builds the signature index. Where two records share a signature (a validated package has
    // none) the later one is kept.
    explicit SchemaRegistry(SharedSchemaPackage package);

    const SchemaPackage& package() const noexcept { return *package_; }
    const SharedSchemaPackage& shared_package() const noexcept { return package_; }

    // The position of the record definition with exactly this signature in the package's
    // records, or none.
    std::optional<std::size_t> record_index(SchemaSignature signature) const noexcept;
    // The record definition with exactly this signature, or null.
    const SchemaRecord* record(SchemaSignature signature) const noexcept;
    // The node of that record whose path is exactly `path` (find_node on the record's root), or
    // null when the signature has no definition or no node of the record has the path.
    const SchemaNode* get_node(SchemaSignature signature, std::string_view path) const noexcept;

    // (signature, record position) in ascending signature order, the signature read as a
    // big-endian number.
    std::span<const std::pair<SchemaSignature, std::size_t>> index() const noexcept { return index_; }

private:
    SharedSchemaPackage package_;
    std::vector<std::pair<SchemaSignature, std::size_t>> index_;
};

// The first node, in depth-first pre-order from `node` itself, whose path equals `path` byte for
// byte; null when there is none. A reference node's target is not followed. The result borrows
// from the tree searched.
const SchemaNode* find_node(const SchemaNode& node, std::string_view path) noexcept;

}  // namespace orvex::schema
