#include "semantic/encoder.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "semantic/layout.hpp"
#include "semantic/value_equality.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;

void erase_field(schema::ExpressionFieldMap& map, std::string_view path) {
    auto it = map.find(path);
    if (it != map.end()) map.erase(it);
}

// Whether a new leaf value, in its handler form, equals the previous value (texts and byte
// strings are compared without making the handler form).
bool equals_previous(const OwnedFieldValue& value, const FieldValue& previous) {
    if (const auto* text = value.get_if<std::string>()) {
        const auto* p = previous.get_if<StringValue>();
        return p != nullptr && p->text.text() == *text;
    }
    if (const auto* bytes = value.get_if<io::Bytes>()) {
        const auto* p = previous.get_if<BytesValue>();
        return p != nullptr && std::ranges::equal(p->bytes.bytes(), *bytes);
    }
    return handler_values_equal(owned_leaf_to_handler_value(value), previous);
}

}  // namespace

RecordIdentity EncodeScope::identity(const core::WritableRecord& record) const noexcept {
    return RecordIdentity{record.signature.as_u32(), record.form_id.value, record.form_version,
                          static_cast<std::uint8_t>(context.package().manifest().game),
                          static_cast<std::uint8_t>(localized ? 1 : 0)};
}

// ---- Expression field values ----

schema::ExpressionFieldMap expression_field_values(std::span<const FieldOccurrence> values) {
    schema::ExpressionFieldMap map;
    for (const FieldOccurrence& e : values) collect_expression_field_values(e.path.text(), e.value, map);
    return map;
}

void collect_expression_field_values(std::string_view path, const FieldValue& value, schema::ExpressionFieldMap& map) {
    switch (value.kind()) {
        case FieldValue::Kind::Int:
            set_field_value(map, path, *value.get_if<std::int64_t>());
            break;
        case FieldValue::Kind::Enum:
            set_field_value(map, path, value.get_if<EnumValue>()->value);
            break;
        case FieldValue::Kind::Uint:
        case FieldValue::Kind::Flags: {
            const std::uint64_t u = value.kind() == FieldValue::Kind::Uint ? *value.get_if<std::uint64_t>()
                                                                            : value.get_if<FlagsValue>()->bits;
            if (u <= kI64Max) {
                set_field_value(map, path, static_cast<std::int64_t>(u));
            } else {
                erase_field(map, path);
            }
            break;
        }
        case FieldValue::Kind::Struct:
            for (const auto& m : value.get_if<StructValue>()->members) {
                collect_expression_field_values(m.path.text(), m.value, map);
            }
            break;
        case FieldValue::Kind::Array:
            for (const auto& e : value.get_if<ArrayValue>()->elements) collect_expression_field_values(path, e, map);
            break;
        default:
            break;
    }
}

void collect_owned_expression_field_values(const SchemaNode& node, const OwnedFieldValue& value,
                                           schema::ExpressionFieldMap& map) {
    switch (node.kind.kind()) {
        case NodeKind::Kind::Subrecord:
            return collect_owned_expression_field_values(*node.kind.get_if<NodeKind::Subrecord>()->payload, value, map);
        case NodeKind::Kind::Compressed:
            return collect_owned_expression_field_values(*node.kind.get_if<NodeKind::Compressed>()->child, value, map);
        case NodeKind::Kind::Terminated:
            return collect_owned_expression_field_values(*node.kind.get_if<NodeKind::Terminated>()->child, value, map);
        case NodeKind::Kind::Union:
            for (const auto& v : node.kind.get_if<NodeKind::Union>()->variants) collect_owned_expression_field_values(v, value, map);
            return;
        case NodeKind::Kind::Struct:
        case NodeKind::Kind::OptionalStruct: {
            const auto& fields = node.kind.kind() == NodeKind::Kind::Struct ? node.kind.get_if<NodeKind::Struct>()->fields
                                                                     : node.kind.get_if<NodeKind::OptionalStruct>()->fields;
            const auto* s = value.get_if<OwnedFieldValue::Struct>();
            if (s == nullptr || s->members.size() != fields.size() || fields.empty()) return;
            for (std::size_t i = 0; i < fields.size(); ++i) collect_owned_expression_field_values(fields[i], s->members[i], map);
            return;
        }
        case NodeKind::Kind::Array: {
            const auto* a = value.get_if<OwnedFieldValue::Array>();
            if (a == nullptr || a->elements.empty()) return;
            for (const auto& e : a->elements) collect_owned_expression_field_values(*node.kind.get_if<NodeKind::Array>()->element, e, map);
            return;
        }
        case NodeKind::Kind::Primitive:
            if (const auto* i = value.get_if<std::int64_t>()) {
                set_field_value(map, node.path, *i);
            } else if (const auto* u = value.get_if<std::uint64_t>()) {
                if (*u <= kI64Max) {
                    set_field_value(map, node.path, static_cast<std::int64_t>(*u));
                } else {
                    erase_field(map, node.path);
                }
            } else if (const auto* f = value.get_if<OwnedFieldValue::FormId>()) {
                set_field_value(map, node.path, static_cast<std::int64_t>(f->form_id));
            }
            return;
        default:
            return;
    }
}

bool reads_expression_fields(const SchemaNode& node) noexcept {
    if (node.condition) return true;
    const auto any = [](const std::vector<SchemaNode>& nodes) {
        return std::any_of(nodes.begin(), nodes.end(), [](const SchemaNode& n) { return reads_expression_fields(n); });
    };
    switch (node.kind.kind()) {
        case NodeKind::Kind::Primitive:
            return false;
        case NodeKind::Kind::Subrecord:
            return reads_expression_fields(*node.kind.get_if<NodeKind::Subrecord>()->payload);
        case NodeKind::Kind::Compressed:
            return reads_expression_fields(*node.kind.get_if<NodeKind::Compressed>()->child);
        case NodeKind::Kind::Terminated:
            return reads_expression_fields(*node.kind.get_if<NodeKind::Terminated>()->child);
        case NodeKind::Kind::Struct:
            return any(node.kind.get_if<NodeKind::Struct>()->fields);
        case NodeKind::Kind::OptionalStruct:
            return any(node.kind.get_if<NodeKind::OptionalStruct>()->fields);
        case NodeKind::Kind::Array:
            return reads_expression_fields(*node.kind.get_if<NodeKind::Array>()->element);
        default:
            return true;
    }
}

// ---- Value forms ----

FieldValue owned_leaf_to_handler_value(const OwnedFieldValue& value) {
    switch (value.kind()) {
        case OwnedFieldValue::Kind::Int:
            return FieldValue::from_int(*value.get_if<std::int64_t>());
        case OwnedFieldValue::Kind::Uint:
            return FieldValue::from_uint(*value.get_if<std::uint64_t>());
        case OwnedFieldValue::Kind::Float:
            return FieldValue::from_float(*value.get_if<double>());
        case OwnedFieldValue::Kind::String:
            return FieldValue::from_string(SharedBytes::copy_of(std::string_view(*value.get_if<std::string>())));
        case OwnedFieldValue::Kind::FormId:
            return FieldValue(FormIdValue{value.get_if<OwnedFieldValue::FormId>()->form_id, {}});
        case OwnedFieldValue::Kind::Bytes:
            return FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(*value.get_if<io::Bytes>())));
        case OwnedFieldValue::Kind::Struct:
        case OwnedFieldValue::Kind::Array: {
            const auto& items = value.kind() == OwnedFieldValue::Kind::Struct
                                    ? value.get_if<OwnedFieldValue::Struct>()->members
                                    : value.get_if<OwnedFieldValue::Array>()->elements;
            ArrayValue out;
            out.elements.reserve(items.size());
            for (const auto& i : items) out.elements.push_back(owned_leaf_to_handler_value(i));
            return FieldValue(std::move(out));
        }
        case OwnedFieldValue::Kind::Absent:
            break;
    }
    return FieldValue::absent();
}

bool same_array_shape(const FieldValue& previous, const OwnedFieldValue& value) {
    if (const auto* s = previous.get_if<StructValue>()) {
        const auto* n = value.get_if<OwnedFieldValue::Struct>();
        if (n == nullptr || n->members.size() != s->members.size()) return false;
        for (std::size_t i = 0; i < s->members.size(); ++i) {
            if (!same_array_shape(s->members[i].value, n->members[i])) return false;
        }
        return true;
    }
    if (const auto* a = previous.get_if<ArrayValue>()) {
        const auto* n = value.get_if<OwnedFieldValue::Array>();
        if (n == nullptr || n->elements.size() != a->elements.size()) return false;
        for (std::size_t i = 0; i < a->elements.size(); ++i) {
            if (!same_array_shape(a->elements[i], n->elements[i])) return false;
        }
        return true;
    }
    return value.kind() != OwnedFieldValue::Kind::Struct && value.kind() != OwnedFieldValue::Kind::Array;
}

// ---- The encoder ----

Encoder::Encoder(const EncodeScope& scope, std::span<const FieldOccurrence> values,
                 std::optional<std::size_t> subrecord_index, const core::WritableRecord& record)
    : scope_(scope), values_(values), subrecord_index_(subrecord_index), record_(record) {}

Encoder::Encoder(const EncodeScope& scope, const schema::ExpressionFieldMap& fields,
                 std::optional<std::size_t> subrecord_index, const core::WritableRecord& record)
    : scope_(scope), fields_(fields), subrecord_index_(subrecord_index), record_(record) {}

const schema::ExpressionFieldMap& Encoder::fields() {
    if (!fields_) {
        fields_.emplace(expression_field_values(values_));
        for (const auto& [node, value] : overlays_) collect_owned_expression_field_values(*node, *value, *fields_);
    }
    return *fields_;
}

void Encoder::overlay(const SchemaNode& node, const OwnedFieldValue& value) {
    if (fields_) {
        collect_owned_expression_field_values(node, value, *fields_);
    } else {
        overlays_.emplace_back(&node, &value);
    }
    if (top_node_ == nullptr) {
        top_node_ = &node;
        top_value_ = &value;
    }
}

void Encoder::keep_unchanged(const FieldValue& previous, std::span<const std::uint8_t> payload) {
    previous_ = &previous;
    payload_ = payload;
}

Encoder::Prev Encoder::variant_prev(const Prev& prev, const SchemaNode& variant) {
    Prev out = prev;
    // A nested union judges its own variants against the innermost variant read.
    if (variant.kind.kind() != NodeKind::Kind::Union) out.identified = prev.identified && prev.variant == variant.path;
    return out;
}

bool Encoder::spans_tile(const StructValue& members, std::span<const std::uint8_t> bytes) const {
    std::uint64_t at = offset_in_payload(bytes);
    for (const auto& m : members.members) {
        if (m.span_start != at || m.span_end < m.span_start) return false;
        at = m.span_end;
    }
    return at == offset_in_payload(bytes) + bytes.size();
}

void Encoder::adopt_spans(const OwnedFieldValue& value, const FieldValue& previous, std::int64_t shift) {
    if (const auto* s = value.get_if<OwnedFieldValue::Struct>()) {
        const auto* p = previous.get_if<StructValue>();
        if (p == nullptr || p->members.size() != s->members.size()) return;
        for (std::size_t j = 0; j < s->members.size(); ++j) {
            const auto& m = p->members[j];
            spans_[&s->members[j]] = {m.span_start + std::uint64_t(shift), m.span_end + std::uint64_t(shift)};
            adopt_spans(s->members[j], m.value, shift);
        }
    } else if (const auto* a = value.get_if<OwnedFieldValue::Array>()) {
        const auto* p = previous.get_if<ArrayValue>();
        if (p == nullptr || p->elements.size() != a->elements.size()) return;
        for (std::size_t k = 0; k < a->elements.size(); ++k) adopt_spans(a->elements[k], p->elements[k], shift);
    }
}

SemanticResult<io::Bytes> Encoder::encode_top(const SchemaNode& node, const OwnedFieldValue& value) {
    overlay(node, value);
    Bytes out;
    IndexPath index_path;
    top_out_ = &out;
    spans_.clear();
    Prev prev;
    if (previous_ != nullptr) prev = Prev{previous_, payload_, true, std::nullopt};
    bool unchanged = false;
    // The field values are kept in step with the members only where something of the value may
    // read them: otherwise the overlay of the whole value already holds what the upkeep leaves.
    upkeep_ = reads_expression_fields(node);
    auto r = encode(node, value, out, index_path, nullptr, previous_ != nullptr ? &prev : nullptr, &unchanged);
    upkeep_ = true;
    top_out_ = nullptr;
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

SemanticResult<bool> Encoder::applies(const SchemaNode& node, std::span<const std::uint8_t> so_far) {
    if (!node.condition) return true;
    schema::ExpressionContext ctx{so_far, &fields(), record_.signature, record_.form_version};
    auto v = node.condition->evaluate(ctx);
    if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
    if (!v->is_bool()) return std::unexpected(encode_errors::fail(node.path, "field condition did not return a boolean"));
    return v->bool_value;
}

bool Encoder::has_callback_union(const SchemaNode& node) {
    auto it = callback_unions_.find(&node);
    if (it != callback_unions_.end()) return it->second;
    bool found = false;
    const auto any = [&](const std::vector<SchemaNode>& nodes) {
        for (const auto& n : nodes) found = found || has_callback_union(n);
    };
    switch (node.kind.kind()) {
        case NodeKind::Kind::Subrecord:
            found = has_callback_union(*node.kind.get_if<NodeKind::Subrecord>()->payload);
            break;
        case NodeKind::Kind::Terminated:
            found = has_callback_union(*node.kind.get_if<NodeKind::Terminated>()->child);
            break;
        case NodeKind::Kind::Struct:
            any(node.kind.get_if<NodeKind::Struct>()->fields);
            break;
        case NodeKind::Kind::OptionalStruct:
            any(node.kind.get_if<NodeKind::OptionalStruct>()->fields);
            break;
        case NodeKind::Kind::Array:
            found = has_callback_union(*node.kind.get_if<NodeKind::Array>()->element);
            break;
        case NodeKind::Kind::Union: {
            const auto* u = node.kind.get_if<NodeKind::Union>();
            found = u->selector.is_callback();
            any(u->variants);
            break;
        }
        default:
            break;
    }
    callback_unions_.emplace(&node, found);
    return found;
}

SemanticResult<void> Encoder::encode(const SchemaNode& node, const OwnedFieldValue& value, Bytes& out,
                                     IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                     bool* unchanged) {
    bool same = false;
    if (unchanged != nullptr) *unchanged = false;
    auto ok = applies(node, out);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) {
        // A node that does not apply takes no bytes; its place is unchanged when it held nothing before.
        if (unchanged != nullptr) *unchanged = prev != nullptr && prev->identified && prev->value->is_absent();
        return {};
    }
    const std::size_t mark = out.size();
    if (auto r = encode_applying(node, value, out, index_path, scope, prev, same); !r) return r;
    if (!same) return {};
    if (unchanged != nullptr) *unchanged = true;
    if (!prev->bytes) return {};
    const std::span<const std::uint8_t> before = *prev->bytes;
    const std::span<const std::uint8_t> now = std::span<const std::uint8_t>(out).subspan(mark);
    if (std::ranges::equal(before, now)) return {};
    if (node.kind.kind() == NodeKind::Kind::Primitive) {
        // A primitive of a fixed size keeps only bytes of that size.
        const auto size = fixed_node_size(node);
        if (size && *size != before.size()) return {};
    }
    out.resize(mark);
    out.insert(out.end(), before.begin(), before.end());
    if (&out == top_out_) adopt_spans(value, *prev->value, std::int64_t(mark) - std::int64_t(offset_in_payload(before)));
    return {};
}

SemanticResult<void> Encoder::encode_applying(const SchemaNode& node, const OwnedFieldValue& value, Bytes& out,
                                              IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                              bool& unchanged) {
    // A leaf read at this node whose new value equals the previous one.
    const auto same_leaf = [&] { return prev != nullptr && prev->identified && equals_previous(value, *prev->value); };
    switch (node.kind.kind()) {
        case NodeKind::Kind::Union:
            return encode_union(node, *node.kind.get_if<NodeKind::Union>(), value, out, index_path, scope, prev, unchanged);
        case NodeKind::Kind::Primitive: {
            const auto& type = node.kind.get_if<NodeKind::Primitive>()->primitive;
            if (auto r = encode_primitive_node(node, type, value, out, index_path); !r) return r;
            // A string whose codec was forced is written with it, whatever it held.
            const auto* codec = type.kind() == schema::PrimitiveType::Kind::String ? recorded_codec(node, index_path) : nullptr;
            unchanged = same_leaf() && (codec == nullptr || codec->source != CodecSource::Forced);
            return {};
        }
        case NodeKind::Kind::Struct:
            return encode_struct(node, node.kind.get_if<NodeKind::Struct>()->fields, std::nullopt, value, out, index_path,
                                 prev, unchanged);
        case NodeKind::Kind::OptionalStruct: {
            const auto* o = node.kind.get_if<NodeKind::OptionalStruct>();
            return encode_struct(node, o->fields, o->optional_from, value, out, index_path, prev, unchanged);
        }
        case NodeKind::Kind::Array:
            return encode_array(node, *node.kind.get_if<NodeKind::Array>(), value, out, index_path, scope, prev, unchanged);
        case NodeKind::Kind::Custom: {
            const std::string& id = node.kind.get_if<NodeKind::Custom>()->decoder;
            const CustomDecoder* decoder = scope_.context.decoders().get(id);
            if (decoder == nullptr) return std::unexpected(SemanticError::decoder_unavailable(id));
            auto bytes = decoder->encode(value);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            out.insert(out.end(), bytes->begin(), bytes->end());
            unchanged = same_leaf();
            return {};
        }
        case NodeKind::Kind::Terminated: {
            const auto* t = node.kind.get_if<NodeKind::Terminated>();
            Prev inner;
            if (prev != nullptr) {
                inner = *prev;
                const auto b = prev->bytes;
                inner.bytes = b && !b->empty() && b->back() == t->terminator ? std::optional(b->first(b->size() - 1))
                                                                               : std::nullopt;
            }
            if (auto r = encode(*t->child, value, out, index_path, scope, prev != nullptr ? &inner : nullptr, &unchanged); !r) {
                return r;
            }
            out.push_back(t->terminator);
            return {};
        }
        default:
            return std::unexpected(encode_errors::fail(node.path, "this schema node requires a specialized encoder"));
    }
}

SemanticResult<std::int64_t> Encoder::ask_selector(const schema::CallbackBinding& binding, const FieldValue* scope,
                                                   const FieldValue& argument, std::string_view what) {
    auto answer = scope_.context.invoke(
        binding, scope_.identity(record_),
        subrecord_index_ ? std::optional<std::uint64_t>(*subrecord_index_) : std::nullopt,
        InvocationRecord{nullptr, &record_}, {}, scope, InvocationKind::UnionSelect, &argument, nullptr);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto* n = answer->get_if<HandlerOutput::Integer>();
    if (n == nullptr) {
        return std::unexpected(SemanticError::handler_failed(binding.callback_id, fmt::format("{} returned a non-integer result", what)));
    }
    return n->value;
}

// ---- Handler values ----

SemanticResult<FieldValue> Encoder::handler_value(const SchemaNode& node, const OwnedFieldValue& value) {
    return handler_value_of(node, value, nullptr);
}

SemanticResult<FieldValue> Encoder::handler_value_of(const SchemaNode& start, const OwnedFieldValue& value,
                                                     const SchemaNode** variant) {
    const SchemaNode* node = &start;
    for (;;) {
        switch (node->kind.kind()) {
            case NodeKind::Kind::Subrecord:
                node = node->kind.get_if<NodeKind::Subrecord>()->payload.operator->();
                continue;
            case NodeKind::Kind::Compressed:
                node = node->kind.get_if<NodeKind::Compressed>()->child.operator->();
                continue;
            case NodeKind::Kind::Terminated:
                node = node->kind.get_if<NodeKind::Terminated>()->child.operator->();
                continue;
            case NodeKind::Kind::Union: {
                Bytes scratch;
                IndexPath index_path;
                bool encoded = false;
                const auto* un = node->kind.get_if<NodeKind::Union>();
                auto chosen = choose(*node, *un, value, scratch, index_path, nullptr, encoded);
                if (!chosen) return std::unexpected(std::move(chosen.error()));
                node = &un->variants[*chosen];
                if (variant != nullptr) *variant = node;  // the innermost one stays
                continue;
            }
            case NodeKind::Kind::Struct:
            case NodeKind::Kind::OptionalStruct: {
                const auto* s = value.get_if<OwnedFieldValue::Struct>();
                if (s == nullptr) break;
                const auto& fields = node->kind.kind() == NodeKind::Kind::Struct ? node->kind.get_if<NodeKind::Struct>()->fields
                                                                          : node->kind.get_if<NodeKind::OptionalStruct>()->fields;
                if (s->members.size() != fields.size()) {
                    return std::unexpected(encode_errors::fail(
                        node->path, fmt::format("struct expects {} fields, got {}", fields.size(), s->members.size())));
                }
                StructValue out;
                out.members.reserve(fields.size());
                for (std::size_t j = 0; j < fields.size(); ++j) {
                    // A member read through a union names the variant, as decoding does.
                    const SchemaNode* chosen = nullptr;
                    auto member = handler_value_of(fields[j], s->members[j], &chosen);
                    if (!member) return std::unexpected(std::move(member.error()));
                    std::optional<SharedBytes> effective;
                    if (chosen != nullptr) effective.emplace(SharedBytes::borrowed(chosen->path));
                    std::pair<std::uint64_t, std::uint64_t> span{0, 0};
                    if (!spans_.empty()) {
                        if (auto it = spans_.find(&s->members[j]); it != spans_.end()) span = it->second;
                    }
                    out.members.push_back(NamedValue{SharedBytes::borrowed(fields[j].path),
                                                               SharedBytes::borrowed(fields[j].name), std::move(effective),
                                                               std::move(*member), span.first, span.second, fields[j].id});
                }
                return FieldValue(std::move(out));
            }
            case NodeKind::Kind::Array: {
                const auto* a = value.get_if<OwnedFieldValue::Array>();
                if (a == nullptr) break;
                ArrayValue out;
                out.elements.reserve(a->elements.size());
                for (const auto& item : a->elements) {
                    auto element = handler_value(*node->kind.get_if<NodeKind::Array>()->element, item);
                    if (!element) return std::unexpected(std::move(element.error()));
                    out.elements.push_back(std::move(*element));
                }
                return FieldValue(std::move(out));
            }
            default:
                break;
        }
        return owned_leaf_to_handler_value(value);
    }
}

}  // namespace orvex::semantic
