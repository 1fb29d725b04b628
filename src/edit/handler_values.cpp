// Values that handlers hand the editor (mutations, after-set answers, defaults) are made into
// what their node takes before they are encoded: handlers speak of numbers, the schema of
// enumerations, flag sets, form ids and floats.
#include <algorithm>
#include <limits>

#include "edit/encoder.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using K = schema::SchemaNodeKind;
namespace prim = schema::primitive;
using Bytes = std::vector<std::uint8_t>;

using semantic::kI64Max;

// Whether the value stands for zero: an integer 0 or `width` zero bytes.
bool is_zero(const OwnedFieldValue& value, std::size_t width) {
    // Both integer kinds count as zero whatever the width; bytes count only when there are exactly
    // `width` of them and all are zero, so with width 4 the bytes {0,0,0} are not zero.
    if (const auto* i = value.get_if<std::int64_t>()) return *i == 0;
    if (const auto* u = value.get_if<std::uint64_t>()) return *u == 0;
    if (const auto* b = value.get_if<Bytes>()) {
        return b->size() == width && std::all_of(b->begin(), b->end(), [](std::uint8_t x) { return x == 0; });
    }
    return false;
}

// Gives a signed value only for an unsigned one that fits: 5u becomes 5, while anything above
// kI64Max, a value already signed or any other kind gives nullopt, which callers read as leaving
// the value as it is.
std::optional<OwnedFieldValue> as_int(const OwnedFieldValue& value) {
    if (const auto* u = value.get_if<std::uint64_t>(); u != nullptr && *u <= kI64Max) {
        return OwnedFieldValue::from_int(static_cast<std::int64_t>(*u));
    }
    return std::nullopt;
}

// The mirror of as_int: a non-negative signed value becomes unsigned (7 becomes 7u); negative
// numbers and every other kind give nullopt.
std::optional<OwnedFieldValue> as_uint(const OwnedFieldValue& value) {
    if (const auto* i = value.get_if<std::int64_t>(); i != nullptr && *i >= 0) {
        return OwnedFieldValue::from_uint(static_cast<std::uint64_t>(*i));
    }
    return std::nullopt;
}

// Returns the value recast into the kind this primitive stores, or nullopt when no recast applies;
// form ids and floats accept only a zero, and any other number is left as it is.
std::optional<OwnedFieldValue> conformed_primitive(const schema::PrimitiveType& type, const OwnedFieldValue& value) {
    switch (type.kind()) {
        case schema::PrimitiveType::Kind::Enumeration:
            return as_int(value);
        case schema::PrimitiveType::Kind::Flags:
        case schema::PrimitiveType::Kind::PackedUnsigned:
            return as_uint(value);
        case schema::PrimitiveType::Kind::FormId:
            // An integer 0 of either kind, or exactly four zero bytes, becomes form id 0; a value
            // that already is a form id gives nullopt, and so do two zero bytes.
            if (value.kind() != OwnedFieldValue::Kind::FormId && is_zero(value, 4)) return OwnedFieldValue::from_form_id(0);
            return std::nullopt;
        case schema::PrimitiveType::Kind::Float: {
            // The zero byte count follows the float's declared width, so a width-8 float accepts
            // eight zero bytes but not four.
            const std::size_t width = std::get<prim::Float>(type.value).width;
            if (value.kind() != OwnedFieldValue::Kind::Float && is_zero(value, width)) return OwnedFieldValue::from_float(0.0);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// Runs the union choice against throwaway scratch bytes and index path; only the chosen variant
// index, or the error, is kept.
SemanticResult<std::size_t> Encoder::select_variant(const SchemaNode& node, const OwnedFieldValue& value) {
    Bytes scratch;
    IndexPath index_path;
    bool encoded = false;
    return choose(node, *node.kind.get_if<K::Union>(), value, scratch, index_path, nullptr, encoded);
}

// Walks the schema beside the value and returns a rebuilt copy only when some leaf was recast,
// nullopt otherwise; wrapper kinds pass straight through to their child or payload.
std::optional<OwnedFieldValue> Encoder::conformed(const SchemaNode& node, const OwnedFieldValue& value) {
    switch (node.kind.kind()) {
        case K::Kind::Subrecord:
            return conformed(*node.kind.get_if<K::Subrecord>()->payload, value);
        case K::Kind::Compressed:
            return conformed(*node.kind.get_if<K::Compressed>()->child, value);
        case K::Kind::Terminated:
            return conformed(*node.kind.get_if<K::Terminated>()->child, value);
        case K::Kind::Primitive:
            return conformed_primitive(node.kind.get_if<K::Primitive>()->primitive, value);
        case K::Kind::Struct:
        case K::Kind::OptionalStruct: {
            const auto& fields = node.kind.kind() == K::Kind::Struct ? node.kind.get_if<K::Struct>()->fields
                                                                     : node.kind.get_if<K::OptionalStruct>()->fields;
            const auto* s = value.get_if<OwnedFieldValue::Struct>();
            // A struct value whose member count differs from the schema's field count is not
            // conformed at all.
            if (s == nullptr || s->members.size() != fields.size()) return std::nullopt;
            std::optional<OwnedFieldValue> out;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                auto member = conformed(fields[i], s->members[i]);
                if (!member) continue;
                // The copy is taken on the first changed member only, so an unchanged struct still
                // yields nullopt; later changes go into the same copy.
                if (!out) out.emplace(value);
                out->get_if<OwnedFieldValue::Struct>()->members[i] = std::move(*member);
            }
            return out;
        }
        case K::Kind::Array: {
            const auto* a = value.get_if<OwnedFieldValue::Array>();
            if (a == nullptr) return std::nullopt;
            std::optional<OwnedFieldValue> out;
            for (std::size_t i = 0; i < a->elements.size(); ++i) {
                auto item = conformed(*node.kind.get_if<K::Array>()->element, a->elements[i]);
                if (!item) continue;
                if (!out) out.emplace(value);
                out->get_if<OwnedFieldValue::Array>()->elements[i] = std::move(*item);
            }
            return out;
        }
        case K::Kind::Union: {
            const auto& variants = node.kind.get_if<K::Union>()->variants;
            std::vector<std::pair<std::size_t, OwnedFieldValue>> candidates;
            for (std::size_t i = 0; i < variants.size(); ++i) {
                if (auto c = conformed(variants[i], value)) candidates.emplace_back(i, std::move(*c));
            }
            if (candidates.empty()) return std::nullopt;
            // The choices below are made for temporaries: none is remembered.
            const bool saved = remember_;
            remember_ = false;
            std::optional<OwnedFieldValue> out;
            // A value the union already accepts is left alone; otherwise the first candidate that
            // makes the union choose the very variant it was conformed for wins. Example: uint 3
            // is rejected, variant 0 is an enumeration giving int 3, and if int 3 selects variant
            // 0 it is returned.
            if (!select_variant(node, value)) {
                for (auto& [i, c] : candidates) {
                    auto chosen = select_variant(node, c);
                    if (chosen && *chosen == i) {
                        out = std::move(c);
                        break;
                    }
                }
            }
            // Restored before returning, whether a candidate was found or not.
            remember_ = saved;
            return out;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace orvex::edit
