#include "schema/package_json.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

namespace orvex::schema {
namespace {

using nlohmann::json;

// Numbers keep their C++ type: unsigned fields become JSON unsigned integers, signed ones signed
// integers, so 64-bit values are written exactly.
json number(std::uint64_t v) { return json(static_cast<json::number_unsigned_t>(v)); }
json number(std::int64_t v) { return json(static_cast<json::number_integer_t>(v)); }
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json signature_json(const SchemaSignature& s) {
    json a = json::array();
    for (std::uint8_t b : s.bytes) a.push_back(number(std::uint64_t{b}));
    return a;
}

json integer_type_json(const IntegerType& t) {
    return json::object({{"width", number(std::uint64_t{t.width})},
                         {"signed", t.is_signed},
                         {"byte_order", byte_order_name(t.byte_order)}});
}

json expression_json(const Expression& e);

json expression_list(const std::vector<Expression>& values) {
    json a = json::array();
    for (const Expression& v : values) a.push_back(expression_json(v));
    return a;
}

json expression_json(const Expression& e) {
    json o = json::object();
    o["op"] = e.name();
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, expr::Bool>) {
                o["value"] = n.value;
            } else if constexpr (std::is_same_v<T, expr::Int>) {
                o["value"] = number(n.value);
            } else if constexpr (std::is_same_v<T, expr::ReadUnsigned>) {
                o["offset"] = number(std::uint64_t{n.offset});
                o["width"] = number(std::uint64_t{n.width});
            } else if constexpr (std::is_same_v<T, expr::ReadField>) {
                o["path"] = n.path;
            } else if constexpr (std::is_same_v<T, expr::RecordSignature>) {
                o["signature"] = signature_json(n.signature);
            } else if constexpr (std::is_base_of_v<expr::Binary, T>) {
                o["left"] = expression_json(*n.left);
                o["right"] = expression_json(*n.right);
            } else if constexpr (std::is_same_v<T, expr::BitSet>) {
                o["value"] = expression_json(*n.value);
                o["bit"] = number(std::uint64_t{n.bit});
            } else if constexpr (std::is_same_v<T, expr::And> || std::is_same_v<T, expr::Or>) {
                o["values"] = expression_list(n.values);
            } else if constexpr (std::is_same_v<T, expr::Not> || std::is_same_v<T, expr::BitCount>) {
                o["value"] = expression_json(*n.value);
            } else if constexpr (std::is_same_v<T, expr::IntegerLookup>) {
                o["value"] = expression_json(*n.value);
                json cases = json::array();
                for (const IntegerLookupCase& c : n.cases)
                    cases.push_back(json::object({{"input", number(c.input)}, {"output", number(c.output)}}));
                o["cases"] = std::move(cases);
                o["default"] = number(n.default_value);
            } else if constexpr (std::is_same_v<T, expr::Select>) {
                o["condition"] = expression_json(*n.condition);
                o["if_true"] = expression_json(*n.if_true);
                o["if_false"] = expression_json(*n.if_false);
            }
            // payload_length and form_version carry nothing beyond "op".
        },
        e.node);
    return o;
}

json string_type_json(const StringType& s) {
    json o = json::object();
    o["encoding"] = s.encoding;
    o["localized"] = s.localized;
    o["zero_terminated"] = s.zero_terminated;
    o["fixed_length"] = s.fixed_length ? number(std::uint64_t{*s.fixed_length}) : json(nullptr);
    if (s.length_prefix)
        o["length_prefix"] = json::object({{"width", number(std::uint64_t{s.length_prefix->width})},
                                           {"offset", number(std::uint64_t{s.length_prefix->offset})}});
    if (s.trailing_terminator) o["trailing_terminator"] = number(std::uint64_t{*s.trailing_terminator});
    if (!s.allowed_values.empty()) o["allowed_values"] = s.allowed_values;
    return o;
}

json primitive_json(const PrimitiveType& p) {
    json o = json::object();
    o["type"] = p.name();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, primitive::Integer>) {
                o["integer"] = integer_type_json(v.integer);
            } else if constexpr (std::is_same_v<T, primitive::Float>) {
                o["width"] = number(std::uint64_t{v.width});
                o["byte_order"] = byte_order_name(v.byte_order);
                o["scale"] = finite_or_null(v.scale);
                o["digits"] = number(std::int64_t{v.digits});
            } else if constexpr (std::is_same_v<T, primitive::String>) {
                o["string"] = string_type_json(v.string);
            } else if constexpr (std::is_same_v<T, primitive::Bytes>) {
                o["length"] = v.length ? number(std::uint64_t{*v.length}) : json(nullptr);
            } else if constexpr (std::is_same_v<T, primitive::FormId>) {
                json targets = json::array();
                for (const SchemaSignature& s : v.targets) targets.push_back(signature_json(s));
                o["targets"] = std::move(targets);
            } else if constexpr (std::is_same_v<T, primitive::Enumeration>) {
                o["integer"] = integer_type_json(v.integer);
                json values = json::array();
                for (const auto& [value, name] : v.values) values.push_back(json::array({number(value), name}));
                o["values"] = std::move(values);
            } else if constexpr (std::is_same_v<T, primitive::Flags>) {
                o["integer"] = integer_type_json(v.integer);
                json bits = json::array();
                for (const auto& [bit, name] : v.bits) bits.push_back(json::array({number(std::uint64_t{bit}), name}));
                o["bits"] = std::move(bits);
            } else if constexpr (std::is_same_v<T, primitive::Unused>) {
                o["length"] = number(std::uint64_t{v.length});
            }
            // packed_unsigned carries nothing beyond "type".
        },
        p.value);
    return o;
}

json optional_terminator(json o, const std::optional<std::uint8_t>& terminator) {
    if (terminator) o["terminator"] = number(std::uint64_t{*terminator});
    return o;
}

json array_count_json(const ArrayCount& c) {
    json o = json::object();
    o["kind"] = c.name();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, count::Fixed>) {
                o["count"] = number(std::uint64_t{v.count});
            } else if constexpr (std::is_same_v<T, count::Prefixed> || std::is_same_v<T, count::SquaredPrefixed>) {
                o["integer"] = integer_type_json(v.integer);
                o = optional_terminator(std::move(o), v.terminator);
            } else if constexpr (std::is_same_v<T, count::PackedPrefixed>) {
                o["square"] = v.square;
                o = optional_terminator(std::move(o), v.terminator);
            } else if constexpr (std::is_same_v<T, count::ExpressionCount>) {
                o["expression"] = expression_json(v.expression);
            } else if constexpr (std::is_same_v<T, count::Callback>) {
                o["callback_id"] = v.callback_id;
            }
            // remainder carries nothing beyond "kind".
        },
        c.value);
    return o;
}

json selector_json(const UnionSelector& s) {
    if (const auto* cb = s.callback()) return json::object({{"callback_id", cb->callback_id}});
    return expression_json(*s.expression());
}

json node_json(const SchemaNode& n);

json node_list(const std::vector<SchemaNode>& nodes) {
    json a = json::array();
    for (const SchemaNode& n : nodes) a.push_back(node_json(n));
    return a;
}

json node_json(const SchemaNode& n) {
    json o = json::object();
    o["id"] = number(std::uint64_t{n.id});
    o["path"] = n.path;
    o["name"] = n.name;
    o["required"] = n.required;
    o["conflict_priority"] = conflict_priority_name(n.conflict_priority);
    o["condition"] = n.condition ? expression_json(*n.condition) : json(nullptr);
    o["kind"] = n.kind.name();
    using NodeKind = SchemaNodeKind;
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, NodeKind::Sequence> || std::is_same_v<T, NodeKind::Unordered>) {
                o["children"] = node_list(k.children);
            } else if constexpr (std::is_same_v<T, NodeKind::Choice>) {
                o["alternatives"] = node_list(k.alternatives);
            } else if constexpr (std::is_same_v<T, NodeKind::SelectedChoice>) {
                o["selector"] = selector_json(k.selector);
                o["alternatives"] = node_list(k.alternatives);
            } else if constexpr (std::is_same_v<T, NodeKind::Repeat>) {
                o["minimum"] = number(std::uint64_t{k.minimum});
                o["maximum"] = k.maximum ? number(std::uint64_t{*k.maximum}) : json(nullptr);
                o["child"] = node_json(*k.child);
            } else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) {
                o["signature"] = signature_json(k.signature);
                o["payload"] = node_json(*k.payload);
            } else if constexpr (std::is_same_v<T, NodeKind::Primitive>) {
                o["primitive"] = primitive_json(k.primitive);
            } else if constexpr (std::is_same_v<T, NodeKind::Struct>) {
                o["fields"] = node_list(k.fields);
            } else if constexpr (std::is_same_v<T, NodeKind::OptionalStruct>) {
                o["fields"] = node_list(k.fields);
                o["optional_from"] = number(std::uint64_t{k.optional_from});
            } else if constexpr (std::is_same_v<T, NodeKind::Array>) {
                o["element"] = node_json(*k.element);
                o["count"] = array_count_json(k.count);
            } else if constexpr (std::is_same_v<T, NodeKind::Union>) {
                o["selector"] = selector_json(k.selector);
                o["variants"] = node_list(k.variants);
            } else if constexpr (std::is_same_v<T, NodeKind::Custom>) {
                o["decoder"] = k.decoder;
                o["configuration"] = k.configuration;
            } else if constexpr (std::is_same_v<T, NodeKind::Compressed>) {
                o["algorithm"] = k.algorithm;
                o["child"] = node_json(*k.child);
            } else if constexpr (std::is_same_v<T, NodeKind::Terminated>) {
                o["terminator"] = number(std::uint64_t{k.terminator});
                o["child"] = node_json(*k.child);
            } else if constexpr (std::is_same_v<T, NodeKind::Reference>) {
                o["target"] = k.target;
            }
        },
        n.kind.value);
    return o;
}

json implementation_json(const CallbackImplementation& impl) {
    json o = json::object();
    o["kind"] = impl.name();
    using I = CallbackImplementation;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, I::Declarative>) {
                o["expression"] = expression_json(v.expression);
            } else if constexpr (std::is_same_v<T, I::BuiltIn>) {
                o["operation"] = json::object({{"id", v.operation.id},
                                               {"minimum_version", number(std::uint64_t{v.operation.minimum_version})},
                                               {"configuration", v.operation.configuration}});
            } else if constexpr (std::is_same_v<T, I::PayloadDecoder>) {
                o["decoder"] = v.decoder;
                o["minimum_decoder_version"] = number(std::uint64_t{v.minimum_decoder_version});
            } else if constexpr (std::is_same_v<T, I::CustomHandler>) {
                o["handler"] = v.handler;
                o["minimum_handler_version"] = number(std::uint64_t{v.minimum_handler_version});
            }
            // user_interface_only carries nothing beyond "kind".
        },
        impl.value);
    return o;
}

json binding_json(const CallbackBinding& b) {
    return json::object({{"path", b.path},
                         {"callback_id", b.callback_id},
                         {"callback_slot", b.callback_slot ? number(std::uint64_t{*b.callback_slot}) : json(nullptr)},
                         {"implementation_fingerprint", b.implementation_fingerprint},
                         {"implementation", implementation_json(b.implementation)}});
}

json optional_u16(const std::optional<std::uint16_t>& v) { return v ? number(std::uint64_t{*v}) : json(nullptr); }

json condition_table_json(const ConditionFunctionTable& t) {
    json functions = json::array();
    for (const ConditionFunction& f : t.functions) {
        json variants = json::array();
        for (std::uint16_t v : f.parameter_variants) variants.push_back(number(std::uint64_t{v}));
        json aliasable = json::array();
        for (bool a : f.aliasable_parameters) aliasable.push_back(a);
        functions.push_back(json::object({{"index", number(std::int64_t{f.index})},
                                          {"name", f.name},
                                          {"description", f.description},
                                          {"parameter_variants", std::move(variants)},
                                          {"aliasable_parameters", std::move(aliasable)}}));
    }
    return json::object({{"alias_variant", optional_u16(t.alias_variant)},
                         {"packdata_variant", optional_u16(t.packdata_variant)},
                         {"functions", std::move(functions)}});
}

template <class Requirement>
json requirements_json(const std::vector<Requirement>& list) {
    json a = json::array();
    for (const Requirement& r : list)
        a.push_back(json::object({{"id", r.id}, {"minimum_version", number(std::uint64_t{r.minimum_version})}}));
    return a;
}

}  // namespace

std::string schema_hash_hex(std::span<const std::uint8_t, 32> digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

json manifest_json(const SchemaManifest& m) {
    json o = json::object();
    o["format_version"] = number(std::uint64_t{m.format_version});
    o["game"] = schema_game_name(m.game);
    o["package_version"] = m.package_version;
    o["source_repository"] = m.source_repository;
    o["source_tag"] = m.source_tag;
    o["source_commit"] = m.source_commit;
    o["source_archive_sha256"] = m.source_archive_sha256;
    o["exporter_version"] = m.exporter_version;
    o["exporter_binary_sha256"] = m.exporter_binary_sha256;
    o["exporter_map_sha256"] = m.exporter_map_sha256;
    o["exporter_patch_sha256"] = m.exporter_patch_sha256;
    o["exporter_build_sha256"] = m.exporter_build_sha256;
    o["conversion_rules_sha256"] = m.conversion_rules_sha256;
    o["minimum_orvex_version"] = m.minimum_orvex_version;
    o["minimum_abi_version"] = number(std::uint64_t{m.minimum_abi_version});
    o["validation_status"] = validation_status_name(m.validation_status);
    o["corpus_sha256"] = m.corpus_sha256;
    o["validated_records"] = number(m.validated_records);
    o["byte_coverage"] = finite_or_null(m.byte_coverage);
    o["callbacks_total"] = number(m.callbacks_total);
    o["callbacks_classified"] = number(m.callbacks_classified);
    o["required_decoders"] = requirements_json(m.required_decoders);
    o["required_handlers"] = requirements_json(m.required_handlers);
    return o;
}

json package_graph_json(const SchemaPackage& package) {
    json records = json::array();
    for (const SchemaRecord& r : package.records())
        records.push_back(json::object({{"signature", signature_json(r.signature)},
                                        {"name", r.name},
                                        {"root", node_json(r.root)}}));
    json bindings = json::array();
    for (const CallbackBinding& b : package.callback_bindings()) bindings.push_back(binding_json(b));
    const auto& table = package.condition_function_table();

    json doc = json::object();
    doc["format_version"] = number(std::uint64_t{1});
    doc["manifest"] = manifest_json(package.manifest());
    doc["records"] = std::move(records);
    doc["callback_bindings"] = std::move(bindings);
    doc["condition_function_table"] = table ? condition_table_json(*table) : json(nullptr);
    doc["payload_sha256"] = schema_hash_hex(std::span<const std::uint8_t, 32>(package.payload_sha256()));
    return doc;
}

}  // namespace orvex::schema
