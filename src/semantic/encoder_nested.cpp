// The nested-value steps: walks into a subrecord value to the value at a path (through each
// union's chosen variant), to read it or replace it, and the conversion of a handler's values
// into what a node takes.
#include <algorithm>
#include <limits>

#include "semantic/encoder.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
namespace prim = schema::primitive;

// The path continues below the node.
bool on_the_way(const SchemaNode& node, std::string_view path) {
    return path.size() > node.path.size() && path.starts_with(node.path) && path[node.path.size()] == '/';
}

// Whether the value stands for zero: an integer 0 or `width` zero bytes.
bool is_zero(const OwnedFieldValue& value, std::size_t width) {
    if (const auto* i = value.get_if<std::int64_t>()) return *i == 0;
    if (const auto* u = value.get_if<std::uint64_t>()) return *u == 0;
    if (const auto* b = value.get_if<io::Bytes>()) {
        return b->size() == width && std::all_of(b->begin(), b->end(), [](std::uint8_t x) { return x == 0; });
    }
    return false;
}

std::optional<OwnedFieldValue> as_int(const OwnedFieldValue& value) {
    if (const auto* u = value.get_if<std::uint64_t>(); u != nullptr && *u <= kI64Max) {
        return OwnedFieldValue::from_int(static_cast<std::int64_t>(*u));
    }
    return std::nullopt;
}

std::optional<OwnedFieldValue> as_uint(const OwnedFieldValue& value) {
    if (const auto* i = value.get_if<std::int64_t>(); i != nullptr && *i >= 0) {
        return OwnedFieldValue::from_uint(static_cast<std::uint64_t>(*i));
    }
    return std::nullopt;
}

std::optional<OwnedFieldValue> conformed_primitive(const schema::PrimitiveType& type, const OwnedFieldValue& value) {
    switch (type.kind()) {
        case schema::PrimitiveType::Kind::Enumeration:
            return as_int(value);
        case schema::PrimitiveType::Kind::Flags:
        case schema::PrimitiveType::Kind::PackedUnsigned:
            return as_uint(value);
        case schema::PrimitiveType::Kind::FormId:
            if (value.kind() != OwnedFieldValue::Kind::FormId && is_zero(value, 4)) return OwnedFieldValue::from_form_id(0);
            return std::nullopt;
        case schema::PrimitiveType::Kind::Float: {
            const std::size_t width = std::get<prim::Float>(type.value).width;
            if (value.kind() != OwnedFieldValue::Kind::Float && is_zero(value, width)) return OwnedFieldValue::from_float(0.0);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// ---- Walks ----

SemanticResult<const SchemaNode*> Encoder::step_through(const SchemaNode& node, const OwnedFieldValue& value) {
    switch (node.kind.kind()) {
        case NodeKind::Kind::Subrecord:
            return node.kind.get_if<NodeKind::Subrecord>()->payload.operator->();
        case NodeKind::Kind::Compressed:
            return node.kind.get_if<NodeKind::Compressed>()->child.operator->();
        case NodeKind::Kind::Terminated:
            return node.kind.get_if<NodeKind::Terminated>()->child.operator->();
        case NodeKind::Kind::Union: {
            Bytes scratch;
            IndexPath index_path;
            bool encoded = false;
            const auto* un = node.kind.get_if<NodeKind::Union>();
            auto chosen = choose(node, *un, value, scratch, index_path, nullptr, encoded);
            if (!chosen) return std::unexpected(std::move(chosen.error()));
            return &un->variants[*chosen];
        }
        default:
            return nullptr;  // the walk looks into the node's members or items itself
    }
}

SemanticResult<const OwnedFieldValue*> Encoder::nested_value(const SchemaNode& node, const OwnedFieldValue& value,
                                                             std::string_view path, std::uint64_t& counter) {
    if (node.path == path) {
        if (counter == 0) return &value;
        --counter;  // a match passed is not entered
        return nullptr;
    }
    if (!on_the_way(node, path)) return nullptr;
    auto next = step_through(node, value);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != nullptr) return nested_value(**next, value, path, counter);
    const std::vector<SchemaNode>* fields = nullptr;
    if (const auto* st = node.kind.get_if<NodeKind::Struct>()) fields = &st->fields;
    if (const auto* o = node.kind.get_if<NodeKind::OptionalStruct>()) fields = &o->fields;
    if (const auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields != nullptr) {
        for (std::size_t i = 0; i < fields->size() && i < s->members.size(); ++i) {
            auto r = nested_value((*fields)[i], s->members[i], path, counter);
            if (!r || *r != nullptr) return r;
        }
        return nullptr;
    }
    const auto* array = node.kind.get_if<NodeKind::Array>();
    if (const auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && array != nullptr) {
        for (const auto& item : a->elements) {
            auto r = nested_value(*array->element, item, path, counter);
            if (!r || *r != nullptr) return r;
        }
    }
    return nullptr;
}

SemanticResult<bool> Encoder::set_nested_value(const SchemaNode& node, OwnedFieldValue& value, std::string_view path,
                                               std::uint64_t& counter, std::optional<OwnedFieldValue>& replacement) {
    if (node.path == path) {
        if (counter > 0) {
            --counter;
            return false;
        }
        if (!replacement) {
            return std::unexpected(SemanticError::handler_failed("def.after_set", "local mutation has no replacement value"));
        }
        value = std::move(*replacement);
        replacement.reset();
        return true;
    }
    if (!on_the_way(node, path)) return false;
    auto next = step_through(node, value);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != nullptr) return set_nested_value(**next, value, path, counter, replacement);
    const std::vector<SchemaNode>* fields = nullptr;
    if (const auto* st = node.kind.get_if<NodeKind::Struct>()) fields = &st->fields;
    if (const auto* o = node.kind.get_if<NodeKind::OptionalStruct>()) fields = &o->fields;
    if (auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields != nullptr) {
        for (std::size_t i = 0; i < fields->size() && i < s->members.size(); ++i) {
            auto r = set_nested_value((*fields)[i], s->members[i], path, counter, replacement);
            if (!r || *r) return r;
        }
        return false;
    }
    const auto* array = node.kind.get_if<NodeKind::Array>();
    if (auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && array != nullptr) {
        for (auto& item : a->elements) {
            auto r = set_nested_value(*array->element, item, path, counter, replacement);
            if (!r || *r) return r;
        }
    }
    return false;
}

// ---- Conversions ----

std::optional<OwnedFieldValue> Encoder::conformed(const SchemaNode& node, const OwnedFieldValue& value) {
    switch (node.kind.kind()) {
        case NodeKind::Kind::Subrecord:
            return conformed(*node.kind.get_if<NodeKind::Subrecord>()->payload, value);
        case NodeKind::Kind::Compressed:
            return conformed(*node.kind.get_if<NodeKind::Compressed>()->child, value);
        case NodeKind::Kind::Terminated:
            return conformed(*node.kind.get_if<NodeKind::Terminated>()->child, value);
        case NodeKind::Kind::Primitive:
            return conformed_primitive(node.kind.get_if<NodeKind::Primitive>()->primitive, value);
        case NodeKind::Kind::Struct:
        case NodeKind::Kind::OptionalStruct: {
            const auto& fields = node.kind.kind() == NodeKind::Kind::Struct ? node.kind.get_if<NodeKind::Struct>()->fields
                                                                     : node.kind.get_if<NodeKind::OptionalStruct>()->fields;
            const auto* s = value.get_if<OwnedFieldValue::Struct>();
            if (s == nullptr || s->members.size() != fields.size()) return std::nullopt;
            std::optional<OwnedFieldValue> out;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                auto member = conformed(fields[i], s->members[i]);
                if (!member) continue;
                if (!out) out.emplace(value);
                out->get_if<OwnedFieldValue::Struct>()->members[i] = std::move(*member);
            }
            return out;
        }
        case NodeKind::Kind::Array: {
            const auto* a = value.get_if<OwnedFieldValue::Array>();
            if (a == nullptr) return std::nullopt;
            std::optional<OwnedFieldValue> out;
            for (std::size_t i = 0; i < a->elements.size(); ++i) {
                auto item = conformed(*node.kind.get_if<NodeKind::Array>()->element, a->elements[i]);
                if (!item) continue;
                if (!out) out.emplace(value);
                out->get_if<OwnedFieldValue::Array>()->elements[i] = std::move(*item);
            }
            return out;
        }
        case NodeKind::Kind::Union: {
            const auto& variants = node.kind.get_if<NodeKind::Union>()->variants;
            std::vector<std::pair<std::size_t, OwnedFieldValue>> candidates;
            for (std::size_t i = 0; i < variants.size(); ++i) {
                if (auto c = conformed(variants[i], value)) candidates.emplace_back(i, std::move(*c));
            }
            if (candidates.empty()) return std::nullopt;
            // The choices below are made for temporaries: none is remembered.
            const bool saved = remember_;
            remember_ = false;
            std::optional<OwnedFieldValue> out;
            if (!select_variant(node, value)) {
                for (auto& [i, c] : candidates) {
                    auto chosen = select_variant(node, c);
                    if (chosen && *chosen == i) {
                        out = std::move(c);
                        break;
                    }
                }
            }
            remember_ = saved;
            return out;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace orvex::semantic
