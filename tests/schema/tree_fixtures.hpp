#pragma once
// Package models built in C++ (no CBOR) for the validation and registry tests.
#include <string>
#include <utility>
#include <vector>

#include "schema/package.hpp"

namespace orvex::schema::testing {

using NodeKind = SchemaNodeKind;

inline SchemaNode make_node(SchemaNodeId id, std::string path, NodeKind::Value kind) {
    SchemaNode n;
    n.id = id;
    n.path = std::move(path);
    n.name = "Node";
    n.kind.value = std::move(kind);
    return n;
}

inline IntegerType u32_type() { return IntegerType{4, false, ByteOrder::LittleEndian}; }

inline SchemaNode leaf(SchemaNodeId id, std::string path) {
    return make_node(id, std::move(path), NodeKind::Primitive{PrimitiveType{primitive::Integer{u32_type()}}});
}
inline SchemaNode primitive_node(SchemaNodeId id, std::string path, PrimitiveType::Value p) {
    return make_node(id, std::move(path), NodeKind::Primitive{PrimitiveType{std::move(p)}});
}
inline SchemaNode seq(SchemaNodeId id, std::string path, std::vector<SchemaNode> children) {
    return make_node(id, std::move(path), NodeKind::Sequence{std::move(children)});
}
inline SchemaNode unordered(SchemaNodeId id, std::string path, std::vector<SchemaNode> children) {
    return make_node(id, std::move(path), NodeKind::Unordered{std::move(children)});
}
inline SchemaNode choice(SchemaNodeId id, std::string path, std::vector<SchemaNode> children) {
    return make_node(id, std::move(path), NodeKind::Choice{std::move(children)});
}
inline SchemaNode structure(SchemaNodeId id, std::string path, std::vector<SchemaNode> fields) {
    return make_node(id, std::move(path), NodeKind::Struct{std::move(fields)});
}
inline SchemaNode optional_struct(SchemaNodeId id, std::string path, std::vector<SchemaNode> fields, std::uint32_t from) {
    return make_node(id, std::move(path), NodeKind::OptionalStruct{std::move(fields), from});
}
inline SchemaNode subrecord(SchemaNodeId id, std::string path, SchemaSignature sig, SchemaNode payload) {
    return make_node(id, std::move(path), NodeKind::Subrecord{sig, std::move(payload)});
}
inline SchemaNode repeat(SchemaNodeId id, std::string path, SchemaNode child) {
    return make_node(id, std::move(path), NodeKind::Repeat{0, std::nullopt, std::move(child)});
}
inline SchemaNode array(SchemaNodeId id, std::string path, ArrayCount::Value count, SchemaNode element) {
    return make_node(id, std::move(path), NodeKind::Array{std::move(element), ArrayCount{std::move(count)}});
}
inline SchemaNode union_node(SchemaNodeId id, std::string path, UnionSelector selector, std::vector<SchemaNode> variants) {
    return make_node(id, std::move(path), NodeKind::Union{std::move(selector), std::move(variants)});
}
inline SchemaNode selected_choice(SchemaNodeId id, std::string path, UnionSelector selector,
                                  std::vector<SchemaNode> alternatives) {
    return make_node(id, std::move(path), NodeKind::SelectedChoice{std::move(selector), std::move(alternatives)});
}
inline SchemaNode compressed(SchemaNodeId id, std::string path, SchemaNode child) {
    return make_node(id, std::move(path), NodeKind::Compressed{"zlib", std::move(child)});
}
inline SchemaNode terminated(SchemaNodeId id, std::string path, SchemaNode child) {
    return make_node(id, std::move(path), NodeKind::Terminated{0, std::move(child)});
}
inline SchemaNode reference(SchemaNodeId id, std::string path, std::string target) {
    return make_node(id, std::move(path), NodeKind::Reference{std::move(target)});
}
inline SchemaNode custom(SchemaNodeId id, std::string path) {
    return make_node(id, std::move(path), NodeKind::Custom{"vevir.dtinteger", nlohmann::json::object()});
}

inline Expression read_field(std::string path) { return Expression{expr::ReadField{std::move(path)}}; }
inline Expression int_expr(std::int64_t v) { return Expression{expr::Int{v}}; }
inline UnionSelector expr_selector(Expression e) { return UnionSelector{std::move(e)}; }
inline UnionSelector callback_selector(std::string id) { return UnionSelector{UnionSelector::Callback{std::move(id)}}; }
inline SchemaNode with_condition(SchemaNode n, Expression e) {
    n.condition = std::move(e);
    return n;
}

inline SchemaRecord record(SchemaSignature sig, SchemaNode root) { return SchemaRecord{sig, "Record", std::move(root)}; }

inline std::string fingerprint(char c = 'a') { return std::string(64, c); }

// A candidate, format-3 package of the given records and bindings, whose callback counts match.
inline PackagePayload payload_of(std::vector<SchemaRecord> records, std::vector<CallbackBinding> bindings = {}) {
    PackagePayload p;
    p.manifest.format_version = 3;
    p.manifest.game = SchemaGame::SkyrimSe;
    p.manifest.callbacks_total = p.manifest.callbacks_classified = bindings.size();
    p.records = std::move(records);
    p.callback_bindings = std::move(bindings);
    return p;
}

// "ok", or the text of the first fault validation finds.
inline std::string validation_text(PackagePayload p, const SchemaLimits& limits = {}) {
    auto pkg = SchemaPackage::from_payload(std::move(p), {});
    auto r = pkg->validate(limits);
    return r ? std::string("ok") : r.error().to_string();
}

}  // namespace orvex::schema::testing
