#include "encode.hpp"

#include <nlohmann/json.hpp>

#include "schema/cbor_writer.hpp"
#include "schema/container.hpp"

namespace orvex::tools {

using namespace orvex::schema;
using NodeKind = SchemaNodeKind;

namespace {

void write_signature(cbor::Writer& w, const SchemaSignature& s) {
    w.begin_array(4);
    for (std::uint8_t b : s.bytes) w.unsigned_integer(b);
}

void write_integer_type(cbor::Writer& w, const IntegerType& t) {
    w.begin_map(3).text("width").unsigned_integer(t.width).text("signed").boolean(t.is_signed);
    w.text("byte_order").text(byte_order_name(t.byte_order));
}

void write_json(cbor::Writer& w, const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: w.null(); return;
        case nlohmann::json::value_t::boolean: w.boolean(j.get<bool>()); return;
        case nlohmann::json::value_t::number_integer: w.integer(j.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: w.unsigned_integer(j.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: w.float64(j.get<double>()); return;
        case nlohmann::json::value_t::string: w.text(j.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::array:
            w.begin_array(j.size());
            for (const auto& e : j) write_json(w, e);
            return;
        case nlohmann::json::value_t::object:
            w.begin_map(j.size());
            for (const auto& [k, v] : j.items()) {
                w.text(k);
                write_json(w, v);
            }
            return;
        default: throw std::runtime_error("JSON value has no CBOR form");
    }
}

void write_expression(cbor::Writer& w, const Expression& e) {
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            auto head = [&](std::size_t fields) { w.begin_map(1 + fields).text("op").text(e.name()); };
            if constexpr (std::is_same_v<T, expr::Bool>) {
                head(1);
                w.text("value").boolean(n.value);
            } else if constexpr (std::is_same_v<T, expr::Int>) {
                head(1);
                w.text("value").integer(n.value);
            } else if constexpr (std::is_same_v<T, expr::ReadUnsigned>) {
                head(2);
                w.text("offset").unsigned_integer(n.offset).text("width").unsigned_integer(n.width);
            } else if constexpr (std::is_same_v<T, expr::ReadField>) {
                head(1);
                w.text("path").text(n.path);
            } else if constexpr (std::is_same_v<T, expr::RecordSignature>) {
                head(1);
                w.text("signature");
                write_signature(w, n.signature);
            } else if constexpr (std::is_base_of_v<expr::Binary, T>) {
                head(2);
                w.text("left");
                write_expression(w, *n.left);
                w.text("right");
                write_expression(w, *n.right);
            } else if constexpr (std::is_same_v<T, expr::BitSet>) {
                head(2);
                w.text("value");
                write_expression(w, *n.value);
                w.text("bit").unsigned_integer(n.bit);
            } else if constexpr (std::is_same_v<T, expr::And> || std::is_same_v<T, expr::Or>) {
                head(1);
                w.text("values").begin_array(n.values.size());
                for (const Expression& v : n.values) write_expression(w, v);
            } else if constexpr (std::is_same_v<T, expr::Not> || std::is_same_v<T, expr::BitCount>) {
                head(1);
                w.text("value");
                write_expression(w, *n.value);
            } else if constexpr (std::is_same_v<T, expr::IntegerLookup>) {
                head(3);
                w.text("value");
                write_expression(w, *n.value);
                w.text("cases").begin_array(n.cases.size());
                for (const IntegerLookupCase& c : n.cases) w.begin_map(2).text("input").integer(c.input).text("output").integer(c.output);
                w.text("default").integer(n.default_value);
            } else if constexpr (std::is_same_v<T, expr::Select>) {
                head(3);
                w.text("condition");
                write_expression(w, *n.condition);
                w.text("if_true");
                write_expression(w, *n.if_true);
                w.text("if_false");
                write_expression(w, *n.if_false);
            } else {
                head(0);
            }
        },
        e.node);
}

void write_primitive(cbor::Writer& w, const PrimitiveType& p) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            auto head = [&](std::size_t fields) { w.begin_map(1 + fields).text("type").text(p.name()); };
            if constexpr (std::is_same_v<T, primitive::Integer>) {
                head(1);
                w.text("integer");
                write_integer_type(w, v.integer);
            } else if constexpr (std::is_same_v<T, primitive::Float>) {
                head(4);
                w.text("width").unsigned_integer(v.width).text("byte_order").text(byte_order_name(v.byte_order));
                w.text("scale").float_shortest(v.scale).text("digits").integer(v.digits);
            } else if constexpr (std::is_same_v<T, primitive::String>) {
                head(1);
                const StringType& s = v.string;
                const std::size_t n = 4 + (s.length_prefix ? 1 : 0) + (s.trailing_terminator ? 1 : 0) + (s.allowed_values.empty() ? 0 : 1);
                w.text("string").begin_map(n);
                w.text("encoding").text(s.encoding).text("localized").boolean(s.localized);
                w.text("zero_terminated").boolean(s.zero_terminated).text("fixed_length");
                if (s.fixed_length) w.unsigned_integer(*s.fixed_length);
                else w.null();
                if (s.length_prefix)
                    w.text("length_prefix").begin_map(2).text("width").unsigned_integer(s.length_prefix->width).text("offset").unsigned_integer(s.length_prefix->offset);
                if (s.trailing_terminator) w.text("trailing_terminator").unsigned_integer(*s.trailing_terminator);
                if (!s.allowed_values.empty()) {
                    w.text("allowed_values").begin_array(s.allowed_values.size());
                    for (const std::string& a : s.allowed_values) w.text(a);
                }
            } else if constexpr (std::is_same_v<T, primitive::Bytes>) {
                head(1);
                w.text("length");
                if (v.length) w.unsigned_integer(*v.length);
                else w.null();
            } else if constexpr (std::is_same_v<T, primitive::FormId>) {
                head(1);
                w.text("targets").begin_array(v.targets.size());
                for (const SchemaSignature& s : v.targets) write_signature(w, s);
            } else if constexpr (std::is_same_v<T, primitive::Enumeration>) {
                head(2);
                w.text("integer");
                write_integer_type(w, v.integer);
                w.text("values").begin_array(v.values.size());
                for (const auto& [value, label] : v.values) w.begin_array(2).integer(value).text(label);
            } else if constexpr (std::is_same_v<T, primitive::Flags>) {
                head(2);
                w.text("integer");
                write_integer_type(w, v.integer);
                w.text("bits").begin_array(v.bits.size());
                for (const auto& [bit, label] : v.bits) w.begin_array(2).unsigned_integer(bit).text(label);
            } else if constexpr (std::is_same_v<T, primitive::Unused>) {
                head(1);
                w.text("length").unsigned_integer(v.length);
            } else {
                head(0);
            }
        },
        p.value);
}

void write_count(cbor::Writer& w, const ArrayCount& c) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            auto head = [&](std::size_t fields) { w.begin_map(1 + fields).text("kind").text(c.name()); };
            if constexpr (std::is_same_v<T, count::Fixed>) {
                head(1);
                w.text("count").unsigned_integer(v.count);
            } else if constexpr (std::is_same_v<T, count::Prefixed> || std::is_same_v<T, count::SquaredPrefixed>) {
                head(v.terminator ? 2 : 1);
                w.text("integer");
                write_integer_type(w, v.integer);
                if (v.terminator) w.text("terminator").unsigned_integer(*v.terminator);
            } else if constexpr (std::is_same_v<T, count::PackedPrefixed>) {
                head(v.terminator ? 2 : 1);
                w.text("square").boolean(v.square);
                if (v.terminator) w.text("terminator").unsigned_integer(*v.terminator);
            } else if constexpr (std::is_same_v<T, count::ExpressionCount>) {
                head(1);
                w.text("expression");
                write_expression(w, v.expression);
            } else if constexpr (std::is_same_v<T, count::Callback>) {
                head(1);
                w.text("callback_id").text(v.callback_id);
            } else {
                head(0);
            }
        },
        c.value);
}

void write_selector(cbor::Writer& w, const UnionSelector& s) {
    if (const auto* cb = s.callback()) w.begin_map(1).text("callback_id").text(cb->callback_id);
    else write_expression(w, *s.expression());
}

void write_node(cbor::Writer& w, const SchemaNode& n);

void write_nodes(cbor::Writer& w, const std::vector<SchemaNode>& nodes) {
    w.begin_array(nodes.size());
    for (const SchemaNode& c : nodes) write_node(w, c);
}

void write_node(cbor::Writer& w, const SchemaNode& n) {
    w.begin_map_indefinite();
    w.text("id").unsigned_integer(n.id).text("path").text(n.path).text("name").text(n.name);
    w.text("required").boolean(n.required).text("conflict_priority").text(conflict_priority_name(n.conflict_priority));
    w.text("condition");
    if (n.condition) write_expression(w, *n.condition);
    else w.null();
    w.text("kind").text(n.kind.name());
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, NodeKind::Sequence> || std::is_same_v<T, NodeKind::Unordered>) {
                w.text("children");
                write_nodes(w, k.children);
            } else if constexpr (std::is_same_v<T, NodeKind::Choice>) {
                w.text("alternatives");
                write_nodes(w, k.alternatives);
            } else if constexpr (std::is_same_v<T, NodeKind::SelectedChoice>) {
                w.text("selector");
                write_selector(w, k.selector);
                w.text("alternatives");
                write_nodes(w, k.alternatives);
            } else if constexpr (std::is_same_v<T, NodeKind::Repeat>) {
                w.text("minimum").unsigned_integer(k.minimum).text("maximum");
                if (k.maximum) w.unsigned_integer(*k.maximum);
                else w.null();
                w.text("child");
                write_node(w, *k.child);
            } else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) {
                w.text("signature");
                write_signature(w, k.signature);
                w.text("payload");
                write_node(w, *k.payload);
            } else if constexpr (std::is_same_v<T, NodeKind::Primitive>) {
                w.text("primitive");
                write_primitive(w, k.primitive);
            } else if constexpr (std::is_same_v<T, NodeKind::Struct>) {
                w.text("fields");
                write_nodes(w, k.fields);
            } else if constexpr (std::is_same_v<T, NodeKind::OptionalStruct>) {
                w.text("fields");
                write_nodes(w, k.fields);
                w.text("optional_from").unsigned_integer(k.optional_from);
            } else if constexpr (std::is_same_v<T, NodeKind::Array>) {
                w.text("element");
                write_node(w, *k.element);
                w.text("count");
                write_count(w, k.count);
            } else if constexpr (std::is_same_v<T, NodeKind::Union>) {
                w.text("selector");
                write_selector(w, k.selector);
                w.text("variants");
                write_nodes(w, k.variants);
            } else if constexpr (std::is_same_v<T, NodeKind::Custom>) {
                w.text("decoder").text(k.decoder).text("configuration");
                write_json(w, k.configuration);
            } else if constexpr (std::is_same_v<T, NodeKind::Compressed>) {
                w.text("algorithm").text(k.algorithm).text("child");
                write_node(w, *k.child);
            } else if constexpr (std::is_same_v<T, NodeKind::Terminated>) {
                w.text("terminator").unsigned_integer(k.terminator).text("child");
                write_node(w, *k.child);
            } else if constexpr (std::is_same_v<T, NodeKind::Reference>) {
                w.text("target").text(k.target);
            }
        },
        n.kind.value);
    w.end_indefinite();
}

void write_implementation(cbor::Writer& w, const CallbackImplementation& impl) {
    using C = CallbackImplementation;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            auto head = [&](std::size_t fields) { w.begin_map(1 + fields).text("kind").text(impl.name()); };
            if constexpr (std::is_same_v<T, C::Declarative>) {
                head(1);
                w.text("expression");
                write_expression(w, v.expression);
            } else if constexpr (std::is_same_v<T, C::BuiltIn>) {
                head(1);
                w.text("operation").begin_map(3).text("id").text(v.operation.id);
                w.text("minimum_version").unsigned_integer(v.operation.minimum_version).text("configuration");
                write_json(w, v.operation.configuration);
            } else if constexpr (std::is_same_v<T, C::PayloadDecoder>) {
                head(2);
                w.text("decoder").text(v.decoder).text("minimum_decoder_version").unsigned_integer(v.minimum_decoder_version);
            } else if constexpr (std::is_same_v<T, C::CustomHandler>) {
                head(2);
                w.text("handler").text(v.handler).text("minimum_handler_version").unsigned_integer(v.minimum_handler_version);
            } else {
                head(0);
            }
        },
        impl.value);
}

template <class Requirement>
void write_requirements(cbor::Writer& w, const std::vector<Requirement>& list) {
    w.begin_array(list.size());
    for (const Requirement& r : list) w.begin_map(2).text("id").text(r.id).text("minimum_version").unsigned_integer(r.minimum_version);
}

void write_manifest(cbor::Writer& w, const SchemaManifest& m) {
    w.begin_map(23);
    w.text("format_version").unsigned_integer(m.format_version);
    w.text("game").text(schema_game_name(m.game));
    w.text("package_version").text(m.package_version);
    w.text("source_repository").text(m.source_repository);
    w.text("source_tag").text(m.source_tag);
    w.text("source_commit").text(m.source_commit);
    w.text("source_archive_sha256").text(m.source_archive_sha256);
    w.text("exporter_version").text(m.exporter_version);
    w.text("exporter_binary_sha256").text(m.exporter_binary_sha256);
    w.text("exporter_map_sha256").text(m.exporter_map_sha256);
    w.text("exporter_patch_sha256").text(m.exporter_patch_sha256);
    w.text("exporter_build_sha256").text(m.exporter_build_sha256);
    w.text("conversion_rules_sha256").text(m.conversion_rules_sha256);
    w.text("minimum_orvex_version").text(m.minimum_orvex_version);
    w.text("minimum_abi_version").unsigned_integer(m.minimum_abi_version);
    w.text("validation_status").text(validation_status_name(m.validation_status));
    w.text("corpus_sha256").text(m.corpus_sha256);
    w.text("validated_records").unsigned_integer(m.validated_records);
    w.text("byte_coverage").float_shortest(m.byte_coverage);
    w.text("callbacks_total").unsigned_integer(m.callbacks_total);
    w.text("callbacks_classified").unsigned_integer(m.callbacks_classified);
    w.text("required_decoders");
    write_requirements(w, m.required_decoders);
    w.text("required_handlers");
    write_requirements(w, m.required_handlers);
}

void write_condition_table(cbor::Writer& w, const ConditionFunctionTable& t) {
    w.begin_map(3).text("alias_variant");
    if (t.alias_variant) w.unsigned_integer(*t.alias_variant);
    else w.null();
    w.text("packdata_variant");
    if (t.packdata_variant) w.unsigned_integer(*t.packdata_variant);
    else w.null();
    w.text("functions").begin_array(t.functions.size());
    for (const ConditionFunction& f : t.functions) {
        w.begin_map(5).text("index").integer(f.index).text("name").text(f.name).text("description").text(f.description);
        w.text("parameter_variants").begin_array(3);
        for (std::uint16_t v : f.parameter_variants) w.unsigned_integer(v);
        w.text("aliasable_parameters").begin_array(3);
        for (bool a : f.aliasable_parameters) w.boolean(a);
    }
}

}  // namespace

std::vector<std::uint8_t> encode_implementation(const CallbackImplementation& impl) {
    cbor::Writer w;
    write_implementation(w, impl);
    return std::move(w).take();
}

std::vector<std::uint8_t> encode_payload(const PackagePayload& p) {
    cbor::Writer w;
    w.begin_map(4);
    w.text("manifest");
    write_manifest(w, p.manifest);
    w.text("records").begin_array(p.records.size());
    for (const SchemaRecord& r : p.records) {
        w.begin_map(3).text("signature");
        write_signature(w, r.signature);
        w.text("name").text(r.name).text("root");
        write_node(w, r.root);
    }
    w.text("callback_bindings").begin_array(p.callback_bindings.size());
    for (const CallbackBinding& b : p.callback_bindings) {
        w.begin_map(5).text("path").text(b.path).text("callback_id").text(b.callback_id).text("callback_slot");
        if (b.callback_slot) w.unsigned_integer(*b.callback_slot);
        else w.null();
        w.text("implementation_fingerprint").text(b.implementation_fingerprint).text("implementation");
        write_implementation(w, b.implementation);
    }
    w.text("condition_function_table");
    if (p.condition_function_table) write_condition_table(w, *p.condition_function_table);
    else w.null();
    return std::move(w).take();
}

std::vector<std::uint8_t> make_container(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out = {'O', 'V', 'S', 'C', 3, 0, 0, 0};
    const std::uint64_t n = payload.size();
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(n >> (8 * i)));
    const auto digest = schema::sha256(payload);
    out.insert(out.end(), digest.begin(), digest.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : schema::sha256(bytes)) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace orvex::tools
