#pragma once
// The built-in package compiled from its sources as the build reads them, and its nodes by path,
// for the tests that check the paths handlers and bindings name. Test units bring these in with
// using-declarations.
#include <string>
#include <string_view>
#include <variant>

#include "compile.hpp"
#include "schema/registry.hpp"
#include "source.hpp"

namespace orvex::tools::package_paths {

inline const schema::PackagePayload& package() {
    static const schema::PackagePayload payload = [] {
        const SourceSet set = read_source_directory(ORVEX_SCHEMA_SOURCE_DIR);
        return compile_sources(set.sources, set.data_files);
    }();
    return payload;
}

inline const schema::SchemaRecord* record(std::string_view signature) {
    for (const auto& r : package().records)
        if (r.signature.to_string() == signature) return &r;
    return nullptr;
}

// The node at a full path ("WEAP/3:Name"), or null.
inline const schema::SchemaNode* node(const std::string& path) {
    const schema::SchemaRecord* r = record(std::string_view(path).substr(0, 4));
    return r ? schema::find_node(r->root, path) : nullptr;
}

// "subrecord SIG", a primitive's type name ("integer", "float", "form_id", ...) or the node kind.
inline std::string describe(const std::string& path) {
    const schema::SchemaNode* n = node(path);
    if (!n) return "missing";
    if (const auto* s = std::get_if<schema::SchemaNodeKind::Subrecord>(&n->kind.value)) return "subrecord " + s->signature.to_string();
    if (const auto* p = std::get_if<schema::SchemaNodeKind::Primitive>(&n->kind.value)) return std::string(p->primitive.name());
    return std::string(n->kind.name());
}

}  // namespace orvex::tools::package_paths
