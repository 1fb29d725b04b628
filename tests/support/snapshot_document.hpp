#pragma once
// The snapshot document and the validation report made as JSON values and dumped by the JSON
// writer: the plain form of what the library writes straight as text, kept as the oracle its
// text is compared with.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "semantic/address.hpp"
#include "semantic/snapshot.hpp"
#include "semantic/validation.hpp"
#include "semantic/wire.hpp"

namespace orvex::test::oracle {

using namespace orvex::semantic;
using Json = nlohmann::json;
using K = schema::SchemaNodeKind;

inline core::Signature signature_of(const FieldAddress& a) { return core::Signature(a.record_signature); }

// The indices of the address's index steps, in order.
inline std::vector<std::uint64_t> index_path_of(const FieldAddress& a) {
    std::vector<std::uint64_t> out;
    for (const auto& s : a.value_steps)
        if (const auto* i = std::get_if<ValueStep::Index>(&s.value)) out.push_back(i->index);
    return out;
}

inline bool same_indices(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

inline FieldAddress with_step(const FieldAddress& a, ValueStep step) {
    FieldAddress out = a;
    out.value_steps.push_back(std::move(step));
    return out;
}

// The node at `path` in the address's record definition, through the index when there is one.
inline const schema::SchemaNode* lookup(const WireContext& ctx, const FieldAddress& a, std::string_view path) {
    if (ctx.index != nullptr) return ctx.index->node(ctx.record, path);
    return find_record_node(*ctx.registry, signature_of(a), path);
}

// The node of a struct member: at its effective path when it has one, else at its path.
inline const schema::SchemaNode* member_node(const WireContext& ctx, const FieldAddress& a, const NamedValue& m) {
    return lookup(ctx, a, m.effective_path ? m.effective_path->text() : m.path.text());
}

inline Json span_json(std::uint64_t start, std::uint64_t end) { return Json{{"end", end}, {"start", start}}; }

inline Json member_entry(const NamedValue& m, const WireContext& ctx, Json address, Json value) {
    return Json{
        {"address", std::move(address)},
        {"effective_path", m.effective_path ? Json(std::string(m.effective_path->text())) : Json(nullptr)},
        {"name", std::string(m.name.text())},
        {"node_id", m.node_id},
        {"origin", std::string(ctx.origin)},
        {"path", std::string(m.path.text())},
        {"span", span_json(m.span_start, m.span_end)},
        {"value", std::move(value)},
    };
}

inline const schema::SchemaNode* element_node(const schema::SchemaNode* selected) {
    if (selected == nullptr) return nullptr;
    const auto* a = selected->kind.get_if<K::Array>();
    return a ? &*a->element : nullptr;
}

inline Json wire_value(const FieldValue& value, const FieldAddress& address, const schema::SchemaNode* node,
                          const WireContext& ctx) {
    const schema::SchemaNode* selected = node ? selected_payload_node(ctx, address, *node) : nullptr;
    const bool translatable = selected != nullptr && is_translatable(*selected);
    Json out = Json::object();
    using VK = FieldValue::Kind;
    switch (value.kind()) {
        case VK::Int:
            out["kind"] = "int";
            out["value"] = *value.get_if<std::int64_t>();
            break;
        case VK::Uint:
            out["kind"] = "uint";
            out["value"] = *value.get_if<std::uint64_t>();
            break;
        case VK::Float: {
            const double f = *value.get_if<double>();
            out["kind"] = "float";
            if (std::isnan(f)) out["value"] = "NaN";
            else if (std::isinf(f)) out["value"] = f > 0 ? "Infinity" : "-Infinity";
            else out["value"] = f;
            break;
        }
        case VK::String:
            out["kind"] = "string";
            out["value"] = std::string(value.get_if<StringValue>()->text.text());
            break;
        case VK::FormId: {
            const auto& f = *value.get_if<FormIdValue>();
            out["kind"] = "form_id";
            out["value"] = f.form_id;
            Json sigs = Json::array();
            for (const auto& s : f.allowed_signatures) sigs.push_back({s.bytes[0], s.bytes[1], s.bytes[2], s.bytes[3]});
            out["allowed_signatures"] = std::move(sigs);
            break;
        }
        case VK::Enum: {
            const auto& e = *value.get_if<EnumValue>();
            out["kind"] = "enum";
            out["value"] = e.value;
            out["names"] = e.name ? Json::array({std::string(e.name->text())}) : Json::array();
            break;
        }
        case VK::Flags: {
            const auto& f = *value.get_if<FlagsValue>();
            out["kind"] = "flags";
            out["value"] = f.bits;
            Json names = Json::array();
            for (const auto& n : f.names) names.push_back(std::string(n.text()));
            out["names"] = std::move(names);
            break;
        }
        case VK::Bytes: {
            out["kind"] = "bytes";
            Json bytes = Json::array();
            for (auto b : value.get_if<BytesValue>()->bytes.bytes()) bytes.push_back(b);
            out["value"] = std::move(bytes);
            break;
        }
        case VK::Struct: {
            out["kind"] = "struct";
            Json fields = Json::array();
            const auto& members = value.get_if<StructValue>()->members;
            for (std::size_t i = 0; i < members.size(); ++i) {
                const auto& m = members[i];
                FieldAddress ma = with_step(address, ValueStep{ValueStep::Field{i, std::string(m.path.text())}});
                Json v = wire_value(m.value, ma, member_node(ctx, address, m), ctx);
                fields.push_back(member_entry(m, ctx, field_address_to_json(ma), std::move(v)));
            }
            out["fields"] = std::move(fields);
            break;
        }
        case VK::Array: {
            out["kind"] = "array";
            Json items = Json::array();
            const auto& elements = value.get_if<ArrayValue>()->elements;
            const auto* en = element_node(selected);
            for (std::size_t i = 0; i < elements.size(); ++i)
                items.push_back(wire_value(elements[i], with_step(address, ValueStep{ValueStep::Index{i}}), en, ctx));
            out["items"] = std::move(items);
            break;
        }
        case VK::Absent:
            out["kind"] = "absent";
            out["value"] = nullptr;
            break;
    }
    out["address"] = field_address_to_json(address);
    out["schema_path"] = selected ? Json(selected->path) : Json(nullptr);
    out["translatable"] = translatable;
    out["string_table"] = translatable && ctx.localized
                              ? Json(string_table(signature_of(address), ctx.subrecord_signature))
                              : Json(nullptr);
    if (selected != nullptr && value.kind() == VK::String && translatable && !ctx.localized) {
        const auto indices = index_path_of(address);
        const InlineStringCodec* codec = nullptr;
        for (const auto& c : ctx.inline_codecs) {
            if (c.path == selected->path && same_indices(c.index_path, indices)) {
                codec = &c;
                break;
            }
        }
        if (codec != nullptr) {
            out["inline_encoding"] = codec->encoding == InlineEncoding::Utf8         ? "utf8"
                                     : codec->encoding == InlineEncoding::PreferUtf8 ? "prefer_utf8"
                                                                                     : "windows_1252";
            out["encoding_source"] = codec->source == CodecSource::Forced ? "forced" : "heuristic";
        } else {
            const auto* p = selected->kind.get_if<K::Primitive>();
            const auto& enc = std::get<schema::primitive::String>(p->primitive.value).string.encoding;
            out["inline_encoding"] = enc == "localized" ? std::string("windows_1252") : enc;
            out["encoding_source"] = "schema";
        }
    }
    return out;
}

// The parts of the value that hold translatable text, or nothing.
inline std::optional<Json> wire_strings(const FieldValue& value, const FieldAddress& address,
                                         const schema::SchemaNode* node, const WireContext& ctx) {
    const schema::SchemaNode* selected = node ? selected_payload_node(ctx, address, *node) : nullptr;
    if (selected != nullptr && !can_contain_strings(*ctx.registry, signature_of(address), *selected)) return std::nullopt;
    auto container = [&](const char* kind, const char* list_key, Json list) {
        return Json{{"address", field_address_to_json(address)},
                    {"kind", kind},
                    {list_key, std::move(list)},
                    {"schema_path", selected ? Json(selected->path) : Json(nullptr)},
                    {"string_table", nullptr},
                    {"translatable", false}};
    };
    if (const auto* s = value.get_if<StructValue>()) {
        Json fields = Json::array();
        for (std::size_t i = 0; i < s->members.size(); ++i) {
            const auto& m = s->members[i];
            FieldAddress ma = with_step(address, ValueStep{ValueStep::Field{i, std::string(m.path.text())}});
            auto p = wire_strings(m.value, ma, member_node(ctx, address, m), ctx);
            if (!p) continue;
            fields.push_back(member_entry(m, ctx, field_address_to_json(ma), std::move(*p)));
        }
        if (fields.empty()) return std::nullopt;
        return container("struct", "fields", std::move(fields));
    }
    if (const auto* a = value.get_if<ArrayValue>()) {
        Json items = Json::array();
        const auto* en = element_node(selected);
        for (std::size_t i = 0; i < a->elements.size(); ++i) {
            auto p = wire_strings(a->elements[i], with_step(address, ValueStep{ValueStep::Index{i}}), en, ctx);
            if (p) items.push_back(std::move(*p));
        }
        if (items.empty()) return std::nullopt;
        return container("array", "items", std::move(items));
    }
    if (selected != nullptr && is_translatable(*selected)) return wire_value(value, address, selected, ctx);
    return std::nullopt;
}

// The node a field's value was decoded by, if the package defines the record.
inline const schema::SchemaNode* field_node(const SemanticContext& context, std::optional<std::size_t> record, const Field& f) {
    const auto node_path = f.effective_path ? f.effective_path->text() : f.path.text();
    return record ? context.index().node(*record, node_path) : nullptr;
}

inline Json snapshot_document(const SemanticContext& context, std::span<const Field> fields,
                                 core::Signature record_signature, std::uint32_t form_id, bool localized,
                                 Projection projection) {
    const std::string payload_text = schema_hash_hex(context.package().payload_sha256());
    const std::string structure_text = structure_hash(fields);
    const auto record = context.schema().record_index(record_signature);
    Json entries = Json::array();
    for (const auto& f : fields) {
        FieldAddress address;
        address.schema_payload_sha256 = payload_text;
        address.structure_hash = structure_text;
        address.record_signature = record_signature.bytes;
        address.form_id = form_id;
        address.subrecord_index = f.subrecord_index;
        address.subrecord_path = std::string(f.path.text());
        address.repeat_scopes.reserve(f.repeat_scopes.size());
        for (const auto& s : f.repeat_scopes) address.repeat_scopes.push_back(AddressScope{std::string(s.path), s.occurrence});

        const schema::SchemaNode* node = field_node(context, record, f);
        const WireContext wc = field_wire_context(context, record, f, localized);

        Json value;
        if (projection == Projection::Full) {
            value = wire_value(f.value, address, node, wc);
        } else {
            auto p = wire_strings(f.value, address, node, wc);
            if (!p) continue;
            value = std::move(*p);
        }
        entries.push_back(Json{
            {"address", field_address_to_json(address)},
            {"effective_path", f.effective_path ? Json(std::string(f.effective_path->text())) : Json(nullptr)},
            {"name", std::string(f.name.text())},
            {"node_id", f.node_id},
            {"origin", std::string(field_origin_name(f.origin))},
            {"path", std::string(f.path.text())},
            {"span", span_json(f.span_start, f.span_end)},
            {"value", std::move(value)},
        });
    }
    return Json{
        {"fields", std::move(entries)},
        {"form_id", form_id},
        {"format_version", 1},
        {"projection", projection == Projection::Full ? "full" : "strings"},
        {"record_signature", record_signature.to_string()},
        {"schema_payload_sha256", payload_text},
        {"structure_hash", structure_text},
    };
}

// The validation report of the findings.
inline Json validation_report(std::span<const Diagnostic> diagnostics) {
    static constexpr const char* kCodes[] = {"missing_required",     "invalid_order",     "unexpected_duplicate",
                                             "invalid_payload",      "uncovered_bytes",   "overlapping_bytes",
                                             "invalid_form_id_target", "callback_validation",
                                             "invalid_string_enumeration", "unknown_subrecord"};
    static constexpr const char* kSeverities[] = {"information", "warning", "error"};
    Json list = Json::array();
    bool has_errors = false;
    for (const auto& d : diagnostics) {
        has_errors = has_errors || d.severity == DiagnosticSeverity::Error;
        list.push_back(Json{
            {"code", kCodes[static_cast<std::size_t>(d.code)]},
            {"form_id", d.form_id},
            {"message", d.message},
            {"node_id", d.node_id ? Json(*d.node_id) : Json(nullptr)},
            {"path", d.path ? Json(*d.path) : Json(nullptr)},
            {"record_signature", d.record_signature.to_string()},
            {"severity", kSeverities[static_cast<std::size_t>(d.severity)]},
            {"span", d.span ? Json{{"end", d.span->second}, {"start", d.span->first}} : Json(nullptr)},
        });
    }
    return Json{{"diagnostics", std::move(list)}, {"format_version", 1}, {"has_errors", has_errors}};
}

// The JSON writer's text of a document (compact, refusing text that is not UTF-8 with its
// exception).
inline std::string dump(const Json& document) { return document.dump(-1, ' ', false, Json::error_handler_t::strict); }

}  // namespace orvex::test::oracle
